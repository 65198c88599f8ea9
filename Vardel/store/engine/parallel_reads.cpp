#include "Vardel/store/engine/parallel_reads.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/support/thread_handover.h"

#include <algorithm>

namespace vardel {

ParallelReads::ParallelReads(const LibraryStore& store, int width) : store_(store), width_(std::max(width, 2)) {
    pool_.setMaxThreadCount(width_ - 1);
    // The threads stay for the next read instead of starting anew.
    pool_.setExpiryTimeout(-1);
}

ParallelReads::~ParallelReads() { pool_.waitForDone(); }

void ParallelReads::drain(SqliteConnection& connection) {
    const auto& parts = *parts_;
    for (std::size_t i = next_.fetch_add(1); i < parts.size(); i = next_.fetch_add(1)) {
        try {
            parts[i](connection);
        } catch (...) {
            errors_[i] = std::current_exception();
        }
    }
}

bool ParallelReads::run(SqliteConnection& own, const std::vector<Task>& parts) {
    if (parts.empty()) return true;
    const std::size_t helpers = std::min(parts.size(), static_cast<std::size_t>(width_)) - 1;
    // Connections are opened here so that a failure to open reaches the caller.
    while (connections_.size() < helpers) {
        connections_.push_back(store_.openConnection(ConnectionRole::background));
        free_.push_back(connections_.back().get());
    }
    const std::int64_t before = own.scalarInt("PRAGMA data_version");
    parts_ = &parts;
    errors_.assign(parts.size(), nullptr);
    next_.store(0);
    pending_ = static_cast<int>(helpers);
    // The helpers read the parts and the free connections set here: handed over with each start
    // (thread_handover.h), since the pool's own lock is not seen by the thread sanitizer.
    handOver(&pool_);
    for (std::size_t i = 0; i < helpers; ++i)
        handingOver([&] { pool_.start(takingOver(&pool_, [this] {
            SqliteConnection* connection = nullptr;
            {
                std::lock_guard lock(mutex_);
                connection = free_.back();
                free_.pop_back();
            }
            drain(*connection);
            std::lock_guard lock(mutex_);
            free_.push_back(connection);
            if (--pending_ == 0) done_.notify_all();
        })); });
    drain(own);
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
    }
    parts_ = nullptr;
    for (const auto& error : errors_)
        if (error) std::rethrow_exception(error);
    return own.scalarInt("PRAGMA data_version") == before;
}

}  // namespace vardel
