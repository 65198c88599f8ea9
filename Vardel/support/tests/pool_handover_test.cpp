#include "Vardel/support/pool_handover.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

namespace vardel {
namespace {

// A task started while the pool's only thread is busy is taken from the pool's queue by that
// thread, with no ordering the thread sanitizer can see but the task's hand-over. The task copies
// what it captured before it is called (a lambda's copy of a const reference is const: it is
// copied, not moved, when the task is moved into its call): a shared object's reference count and
// a container's elements, all written on this thread after the busy task had started. The
// sanitizer's build reports a race here unless the task takes over before those copies.
TEST(PoolHandoverTest, ATaskQueuedBehindABusyThreadSeesWhatItsStarterMade) {
    QThreadPool pool;
    pool.setMaxThreadCount(1);

    std::mutex bookkeeping;
    std::atomic<bool> go{false};
    std::atomic<bool> busyStarted{false};
    startHandedOver(&pool, [&go, &busyStarted] {
        busyStarted.store(true, std::memory_order_relaxed);
        while (!go.load(std::memory_order_relaxed)) {
        }
    });
    while (!busyStarted.load(std::memory_order_relaxed)) {
    }

    const auto shared = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4});
    std::vector<int> values(64);
    std::iota(values.begin(), values.end(), 1);
    const std::shared_ptr<std::vector<int>>& sharedRef = shared;
    const std::vector<int>& valuesRef = values;
    {
        // The starter's own bookkeeping under a lock of its own, as a service's task start has.
        std::lock_guard lock(bookkeeping);
    }

    std::atomic<long> seen{-1};
    auto future = runHandedOver(&pool, [sharedRef, valuesRef, &seen] {
        seen.store(std::accumulate(sharedRef->begin(), sharedRef->end(), 0L) +
                   std::accumulate(valuesRef.begin(), valuesRef.end(), 0L));
    });
    go.store(true, std::memory_order_relaxed);
    // Not future.waitForFinished(): it would take the queued task and run it on this thread.
    while (seen.load() < 0) {
    }
    pool.waitForDone();
    EXPECT_TRUE(future.isFinished());

    EXPECT_EQ(seen.load(), 10 + 64 * 65 / 2);
    EXPECT_EQ(shared.use_count(), 1) << "the task's copies are gone once the pool is done";
}

}  // namespace
}  // namespace vardel
