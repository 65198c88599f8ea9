#pragma once

// Lets at most two full-size decodes run at once in the whole application; further callers wait in
// arrival order and the freed place passes straight to the first of them. Waiting callers are not
// blocked: acquire() hands back a future that finishes when the caller holds the gate.

#include <QFuture>
#include <QPromise>

#include <deque>
#include <memory>
#include <mutex>

namespace vardel {

class DecodeGate {
public:
    explicit DecodeGate(int limit = 2) : limit_(limit) {}

    static DecodeGate& shared();

    // Finished at once when a place is free; otherwise when an earlier holder releases.
    QFuture<void> acquire();
    // Called once after each completed acquire().
    void release();

    int running() const;
    int waiting() const;

private:
    const int limit_;
    mutable std::mutex mutex_;
    int running_ = 0;
    std::deque<std::shared_ptr<QPromise<void>>> waiters_;
};

}  // namespace vardel
