#include "Vardel/imaging/decode_gate.h"

#include "Vardel/support/thread_handover.h"

namespace vardel {

DecodeGate& DecodeGate::shared() {
    static DecodeGate gate;
    return gate;
}

QFuture<void> DecodeGate::acquire() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    {
        std::lock_guard lock(mutex_);
        if (running_ >= limit_) {
            waiters_.push_back(std::move(promise));
            return future;
        }
        ++running_;
    }
    promise->finish();
    return future;
}

void DecodeGate::release() {
    std::shared_ptr<QPromise<void>> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            if (running_ > 0) --running_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The place passes on; running stays the same. The waiter's future takes a continuation for a pool
    // (then(pool, …)) or a wait: finishing it here makes that continuation's task on this thread, which
    // Qt hands to the pool under its own lock.
    handingOver([&] { next->finish(); });
}

int DecodeGate::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int DecodeGate::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiters_.size());
}

}  // namespace vardel
