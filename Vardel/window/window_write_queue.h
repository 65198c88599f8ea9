#pragma once

// The order of a project window's writes to the library that may wait on the way: one chain for
// the writes that undo and redo perform, one for the batch writes of ratings, colour labels and
// metadata. A write starts once the one queued before it in its chain has finished; the two chains
// do not wait for each other. Every queued write is counted in the media service's pending writes
// until it has run, and the queue keeps itself alive while a write is pending, so that a closed
// window's writes still finish.
//
// A write that fails (throws, or its future fails or is cancelled) ends its entry with a logged
// error; one that has not finished after the time limit is given up with a logged error, so that
// neither the chain nor quitting waits for it for ever. GUI thread only.

#include "Vardel/store/schema/media_change_feed_clock.h"

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vardel {

class MediaService;

class WindowWriteQueue : public QObject, public std::enable_shared_from_this<WindowWriteQueue> {
    Q_OBJECT
public:
    // A write runs on the GUI thread; its future finishes when the write is done.
    using Write = std::function<QFuture<void>()>;

    static constexpr FeedClock::Duration defaultTimeLimit{30000};

    static std::shared_ptr<WindowWriteQueue> make(MediaService& mediaService,
                                                  std::shared_ptr<FeedClock> clock = FeedClock::system(),
                                                  FeedClock::Duration timeLimit = defaultTimeLimit);
    ~WindowWriteQueue() override;

    // Both return at once; the write starts on a later turn of the event loop. The description
    // names the write in the log of what quitting left behind.
    void enqueueUndoWrite(Write write, std::string description = "undo write");
    void enqueueBatchWrite(Write write, std::string description = "batch write");

    int queuedUndoCount() const { return queuedUndoCount_; }
    int batchWritesInFlight() const { return batchWritesInFlight_; }

Q_SIGNALS:
    // Sent just before batchWritesInFlight changes (undo writes announce nothing).
    void shownChange();

private:
    struct Entry {
        Write write;
        std::string description;
        std::uint64_t pendingToken = 0;
    };
    struct Chain {
        bool isBatch = false;
        std::deque<Entry> waiting;
        std::optional<Entry> running;
        std::uint64_t runToken = 0;
        FeedClock::TimerId limitTimer = 0;
        // Watches the running write's future; it holds the queue until it is gone.
        QObject* watcher = nullptr;
        bool startPosted = false;
    };

    WindowWriteQueue(MediaService& mediaService, std::shared_ptr<FeedClock> clock, FeedClock::Duration timeLimit);
    void enqueue(Chain& chain, Write write, std::string description);
    void postStart(Chain& chain);
    void startNext(Chain& chain);
    void finish(Chain& chain, std::uint64_t token);
    void setCount(Chain& chain, int delta);

    MediaService& mediaService_;
    std::shared_ptr<FeedClock> clock_;
    FeedClock::Duration timeLimit_;
    int queuedUndoCount_ = 0;
    int batchWritesInFlight_ = 0;
    Chain undo_;
    Chain batch_ = batchChain();

    static Chain batchChain() {
        Chain chain;
        chain.isBatch = true;
        return chain;
    }
};

}  // namespace vardel
