#pragma once

// The one token that lets either local generation or local upscaling own a worker process. A
// service takes it before it starts a worker and gives it back when its worker is gone; a service
// that finds it held leaves a callback, resumed first come first served when the gate is released.
// GUI thread only; the callbacks run synchronously inside release().

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vardel {

class LocalWorkerGate {
public:
    enum class Owner { generation, upscale };

    // Free, or already held by the owner: held by the owner, true. Otherwise false, unchanged.
    bool tryAcquire(Owner owner);
    // Appends a waiter unless that owner already waits (the earlier callback stays).
    void enqueue(Owner owner, std::function<void()> resume);
    // The holder frees the gate; waiters are resumed, oldest first, until one takes it.
    void release(Owner owner);
    // Removes the owner's waiter without calling it.
    void cancelWaiting(Owner owner);
    bool hasWaiter(Owner owner) const;

    std::optional<Owner> owner() const { return owner_; }

private:
    std::optional<Owner> owner_;
    std::vector<std::pair<Owner, std::function<void()>>> waiters_;
};

}  // namespace vardel
