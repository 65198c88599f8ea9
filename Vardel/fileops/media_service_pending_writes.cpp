// Pending metadata writes of the project windows and the bounded wait for them at quit.

#include "Vardel/fileops/media_service.h"

#include "Vardel/support/app_logger.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QTimer>

namespace vardel {

// Tracks metadata writes in flight by token, so that quitting can wait for them without blocking
// the event loop. A caller registers a write, keeps the returned token and gives it back when the
// write ends. The drain polls the shared count on a timer and answers true once it reaches zero,
// or false with a logged list of what was left when the limit passes.
std::uint64_t MediaService::beginPendingWrite(std::string description) {
    const std::uint64_t token = nextPendingWrite_++;
    pendingWriteDescriptions_.emplace(token, std::move(description));
    ++pendingWrites_;
    return token;
}

void MediaService::endPendingWrite(std::uint64_t token) {
    // A token that is unknown or already ended changes nothing, so ending a write twice cannot
    // lower the count on behalf of another write.
    if (pendingWriteDescriptions_.erase(token) == 0) return;
    if (pendingWrites_ > 0) --pendingWrites_;
}

QFuture<bool> MediaService::drainPendingWrites(std::chrono::milliseconds limit) {
    if (pendingWrites_ < 1) return QtFuture::makeReadyFuture(true);
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    auto* timer = new QTimer(this);
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    timer->setInterval(10);
    connect(timer, &QTimer::timeout, this, [this, timer, promise, elapsed, limit] {
        const bool drained = pendingWrites_ < 1;
        // The limit is only noticed on a tick: with 25 ms it is about the third tick, near 30 ms,
        // that gives up.
        if (!drained && elapsed->elapsed() < limit.count()) return;
        timer->stop();
        timer->deleteLater();
        if (!drained) {
            std::string left;
            for (const auto& [token, description] : pendingWriteDescriptions_) {
                if (!left.empty()) left += "; ";
                left += description;
            }
            AppLogger::coreData().error("Quitting with {} metadata write(s) unfinished after {:.2f} s: {}",
                                        pendingWrites_, static_cast<double>(elapsed->elapsed()) / 1000.0,
                                        priv(left));
        }
        promise->addResult(drained);
        promise->finish();
    });
    timer->start();
    return future;
}

}  // namespace vardel
