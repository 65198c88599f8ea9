#pragma once

// A cancellation flag that blocking work can wait on: callbacks registered while the flag is
// clear run once when it is set (a callback registered after that runs at once).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vardel {

class CancellationToken {
public:
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    void cancel();

    using Registration = std::uint64_t;
    // Zero when the token was already cancelled (the callback has then run).
    Registration onCancel(std::function<void()> callback);
    void removeCallback(Registration registration);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// Keeps one callback registered for the lifetime of a scope.
class CancellationCallback {
public:
    CancellationCallback(const std::shared_ptr<CancellationToken>& token, std::function<void()> callback)
        : token_(token) {
        if (token_) registration_ = token_->onCancel(std::move(callback));
    }
    ~CancellationCallback() {
        if (token_ && registration_) token_->removeCallback(registration_);
    }
    CancellationCallback(const CancellationCallback&) = delete;
    CancellationCallback& operator=(const CancellationCallback&) = delete;

private:
    std::shared_ptr<CancellationToken> token_;
    CancellationToken::Registration registration_ = 0;
};

inline bool isCancelled(const std::shared_ptr<CancellationToken>& token) { return token && token->isCancelled(); }

}  // namespace vardel
