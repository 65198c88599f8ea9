/*
 * Keeps one owner slot and a first-in list of callbacks; release empties the slot and runs
 * callbacks until one of them takes it again through tryAcquire.
 */
#include "Vardel/local/local_worker_gate.h"

#include <algorithm>

namespace vardel {

bool LocalWorkerGate::tryAcquire(Owner owner) {
    if (owner_ && *owner_ != owner) return false;
    owner_ = owner;
    return true;
}

void LocalWorkerGate::enqueue(Owner owner, std::function<void()> resume) {
    if (hasWaiter(owner)) return;
    waiters_.emplace_back(owner, std::move(resume));
}

void LocalWorkerGate::release(Owner owner) {
    if (!owner_ || *owner_ != owner) return;
    owner_.reset();
    while (!owner_ && !waiters_.empty()) {
        // Moved out and erased before the call, since resume may itself call enqueue or
        // cancelWaiting and change waiters_.
        auto resume = std::move(waiters_.front().second);
        waiters_.erase(waiters_.begin());
        if (resume) resume();
    }
}

void LocalWorkerGate::cancelWaiting(Owner owner) {
    std::erase_if(waiters_, [owner](const auto& w) { return w.first == owner; });
}

bool LocalWorkerGate::hasWaiter(Owner owner) const {
    return std::any_of(waiters_.begin(), waiters_.end(), [owner](const auto& w) { return w.first == owner; });
}

}  // namespace vardel
