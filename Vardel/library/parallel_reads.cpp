/*
 * Spreads a list of read callbacks over the caller's connection and helper threads that each own a
 * connection. run starts missing helpers, publishes the list as a new generation under mutex_, and
 * takes parts itself while the helpers do the same through the shared counter next_. It returns or
 * rethrows only once pending_ is zero, since the helpers use the caller's vector by pointer.
 */
#include "Vardel/library/parallel_reads.h"

#include "Vardel/library/library_store.h"
#include "Vardel/library/sqlite_database.h"

#include <algorithm>
#include <stdexcept>

namespace vardel {

struct ParallelReads::Worker {
    std::unique_ptr<SqliteConnection> connection;
    bool assigned = false;    // takes parts in the current generation
    std::uint64_t taken = 0;  // the last generation it took parts in
    std::thread thread;
};

ParallelReads::ParallelReads(const LibraryStore& store, int width) : store_(store), width_(std::max(width, 2)) {}

ParallelReads::~ParallelReads() {
    {
        // Setting the flag under the mutex keeps a worker from missing the wake-up between testing
        // its condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

void ParallelReads::drain(SqliteConnection& connection) {
    const auto& parts = *parts_;
    for (std::size_t i = next_.fetch_add(1); i < parts.size(); i = next_.fetch_add(1)) {
        try {
            parts[i](connection);
        } catch (...) {
            // Kept by part index, so one failing part does not stop the others and run rethrows
            // the lowest-numbered failure.
            errors_[i] = std::current_exception();
        }
    }
}

void ParallelReads::work(Worker& worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (worker.assigned && worker.taken != generation_); });
        if (stopping_) return;
        worker.taken = generation_;
        lock.unlock();
        drain(*worker.connection);
        lock.lock();
        worker.assigned = false;
        if (--pending_ == 0) done_.notify_all();
    }
}

bool ParallelReads::run(SqliteConnection& own, const std::vector<Part>& parts) {
    if (parts.empty()) return true;
    // The caller counts as one reader: 3 parts with width 4 need 2 helpers, and a single part
    // needs none.
    const std::size_t helpers = std::min(parts.size(), static_cast<std::size_t>(width_)) - 1;
    // Connections are opened here so that a failure to open reaches the caller.
    while (workers_.size() < helpers) {
        auto worker = std::make_unique<Worker>();
        worker->connection = store_.openConnection(ConnectionRole::background);
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        w->thread = std::thread([this, w] { work(*w); });
    }
    // SQLite changes this value when another connection commits, so a difference at the end means
    // the parts may have read different states.
    const std::int64_t before = own.scalarInt("PRAGMA data_version");
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        parts_ = &parts;
        errors_.assign(parts.size(), nullptr);
        next_.store(0);
        for (std::size_t i = 0; i < helpers; ++i) workers_[i]->assigned = true;
        pending_ = static_cast<int>(helpers);
    }
    wake_.notify_all();
    drain(own);
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        parts_ = nullptr;
    }
    for (const auto& error : errors_)
        if (error) std::rethrow_exception(error);
    return own.scalarInt("PRAGMA data_version") == before;
}

}  // namespace vardel
