#pragma once

// Read connections of one context that run the parts of one large read at the same time, one
// thread each, and tell whether all parts read the same committed state of the store.
//
// Every part is one or more statements in autocommit mode, so each connection takes its own
// snapshot when a statement starts. The state is the same for all parts when no other connection
// committed between the first and the last snapshot: the calling connection reads PRAGMA
// data_version before and after the parts, and that number changes once another connection has
// committed in between.

#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vardel {

class LibraryStore;
class SqliteConnection;

class ParallelReads {
public:
    // width: connections in use at once, the caller's own one included (at least 2).
    ParallelReads(const LibraryStore& store, int width);
    ~ParallelReads();
    ParallelReads(const ParallelReads&) = delete;
    ParallelReads& operator=(const ParallelReads&) = delete;

    int width() const { return width_; }

    using Task = std::function<void(SqliteConnection&)>;
    // Runs every part once, at most width() at a time: the calling thread on own and the pool's
    // threads on connections of their own each take the next part not yet taken, so that a part
    // that runs long, or a thread that waits for a core, holds up no more than its own share.
    // Returns false when another connection committed while they ran: their results then mix
    // states and are to be dropped. The exception of the first part that threw is rethrown once
    // all parts have finished. own must not be inside a transaction.
    bool run(SqliteConnection& own, const std::vector<Task>& parts);

private:
    void drain(SqliteConnection& connection);

    const LibraryStore& store_;
    int width_;
    // The pool's connections; a helper takes a free one for the time of its run.
    std::vector<std::unique_ptr<SqliteConnection>> connections_;
    std::vector<SqliteConnection*> free_;
    QThreadPool pool_;
    std::mutex mutex_;
    std::condition_variable done_;
    int pending_ = 0;
    const std::vector<Task>* parts_ = nullptr;
    std::vector<std::exception_ptr> errors_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace vardel
