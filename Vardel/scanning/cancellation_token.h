#pragma once

// A cancellation flag that blocking work can wait on, over std::stop_source: callbacks registered
// while the flag is clear run once, on the cancelling thread, when it is set; one registered after
// that runs at once, in the registration. Destroying a registration whose callback is running on
// another thread waits for the callback to return, so a callback may use what its scope holds.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vardel {

class CancellationToken {
public:
    bool isCancelled() const { return source_.stop_requested(); }
    void cancel() { source_.request_stop(); }
    std::stop_token stopToken() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

// Keeps one callback registered for the lifetime of a scope.
class CancellationCallback {
public:
    CancellationCallback(const std::shared_ptr<CancellationToken>& token, std::function<void()> callback) {
        if (token) registration_.emplace(token->stopToken(), std::move(callback));
    }
    CancellationCallback(const CancellationCallback&) = delete;
    CancellationCallback& operator=(const CancellationCallback&) = delete;

private:
    std::optional<std::stop_callback<std::function<void()>>> registration_;
};

inline bool isCancelled(const std::shared_ptr<CancellationToken>& token) { return token && token->isCancelled(); }

}  // namespace vardel
