#include "Vardel/window/window_write_queue.h"

#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"

#include <QFutureWatcher>
#include <QMetaObject>

namespace vardel {

std::shared_ptr<WindowWriteQueue> WindowWriteQueue::make(MediaService& mediaService, std::shared_ptr<FeedClock> clock,
                                                         FeedClock::Duration timeLimit) {
    return std::shared_ptr<WindowWriteQueue>(new WindowWriteQueue(mediaService, std::move(clock), timeLimit));
}

WindowWriteQueue::WindowWriteQueue(MediaService& mediaService, std::shared_ptr<FeedClock> clock,
                                   FeedClock::Duration timeLimit)
    : mediaService_(mediaService), clock_(std::move(clock)), timeLimit_(timeLimit) {}

WindowWriteQueue::~WindowWriteQueue() {
    // Only reached with nothing pending: every pending write holds the queue.
    for (Chain* chain : {&undo_, &batch_})
        if (chain->limitTimer != 0) clock_->cancelTimer(chain->limitTimer);
}

void WindowWriteQueue::enqueueUndoWrite(Write write, std::string description) {
    enqueue(undo_, std::move(write), std::move(description));
}

void WindowWriteQueue::enqueueBatchWrite(Write write, std::string description) {
    enqueue(batch_, std::move(write), std::move(description));
}

void WindowWriteQueue::setCount(Chain& chain, int delta) {
    if (chain.isBatch) {
        Q_EMIT shownChange();
        batchWritesInFlight_ += delta;
    } else {
        queuedUndoCount_ += delta;
    }
}

void WindowWriteQueue::enqueue(Chain& chain, Write write, std::string description) {
    setCount(chain, +1);
    Entry entry;
    entry.pendingToken = mediaService_.beginPendingWrite(description);
    entry.write = std::move(write);
    entry.description = std::move(description);
    chain.waiting.push_back(std::move(entry));
    if (!chain.running) postStart(chain);
}

void WindowWriteQueue::postStart(Chain& chain) {
    if (chain.startPosted) return;
    chain.startPosted = true;
    QMetaObject::invokeMethod(
        this,
        [self = shared_from_this(), &chain] {
            chain.startPosted = false;
            self->startNext(chain);
        },
        Qt::QueuedConnection);
}

void WindowWriteQueue::startNext(Chain& chain) {
    if (chain.running || chain.waiting.empty()) return;
    chain.running = std::move(chain.waiting.front());
    chain.waiting.pop_front();
    const std::uint64_t token = ++chain.runToken;
    auto self = shared_from_this();
    chain.limitTimer = clock_->startTimer(timeLimit_, [self, &chain, token] {
        chain.limitTimer = 0;
        if (token != chain.runToken || !chain.running) return;
        AppLogger::ui().error("A queued {} did not finish within {} ms; the next write goes ahead",
                              chain.running->description, self->timeLimit_.count());
        self->finish(chain, token);
    });

    QFuture<void> done;
    try {
        done = chain.running->write();
    } catch (const std::exception& error) {
        AppLogger::ui().error("A queued {} failed: {}", chain.running->description, priv(std::string(error.what())));
        finish(chain, token);
        return;
    } catch (...) {
        AppLogger::ui().error("A queued {} failed", chain.running->description);
        finish(chain, token);
        return;
    }
    // A watcher sees every end of the future: finished, failed or cancelled.
    auto* watcher = new QFutureWatcher<void>(this);
    chain.watcher = watcher;
    connect(watcher, &QFutureWatcher<void>::finished, this, [self, watcher, &chain, token] {
        QFuture<void> future = watcher->future();
        const std::string& description = chain.running && token == chain.runToken ? chain.running->description
                                                                                  : std::string();
        if (future.isCanceled()) {
            AppLogger::ui().error("A queued {} was cancelled", description);
        } else {
            try {
                future.waitForFinished();
            } catch (const std::exception& error) {
                AppLogger::ui().error("A queued {} failed: {}", description, priv(std::string(error.what())));
            } catch (...) {
                AppLogger::ui().error("A queued {} failed", description);
            }
        }
        self->finish(chain, token);
    });
    watcher->setFuture(done);
}

void WindowWriteQueue::finish(Chain& chain, std::uint64_t token) {
    // A write given up after its time limit may still finish later: that end is not counted again.
    if (token != chain.runToken || !chain.running) return;
    if (chain.limitTimer != 0) {
        clock_->cancelTimer(chain.limitTimer);
        chain.limitTimer = 0;
    }
    if (chain.watcher) {
        // A given-up write's late end is not waited for; the watcher (and its hold on the queue) goes.
        chain.watcher->disconnect(this);
        chain.watcher->deleteLater();
        chain.watcher = nullptr;
    }
    const std::uint64_t pending = chain.running->pendingToken;
    chain.running.reset();
    setCount(chain, -1);
    mediaService_.endPendingWrite(pending);
    if (!chain.waiting.empty()) postStart(chain);
}

}  // namespace vardel

#include "moc_window_write_queue.cpp"
