#include "Vardel/indexing/cancellation_token.h"

#include <vector>

namespace vardel {

void CancellationToken::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true)) return;
        callbacks.swap(callbacks_);
    }
    for (auto& [id, callback] : callbacks) callback();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load()) {
            const auto id = next_++;
            callbacks_.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancellationToken::removeCallback(Registration registration) {
    std::lock_guard lock(mutex_);
    callbacks_.erase(registration);
}

}  // namespace vardel
