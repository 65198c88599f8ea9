/*
 * Pins down the request order of a loader that runs one query at a time and keeps only the newest
 * waiting request. A finished query hands its value to its apply callback unless a newer request
 * is waiting. The callbacks fill plain vectors that the tests read without a lock, so the tests
 * count on a callback having finished before isRunning turns false.
 */
#include "Vardel/browsing/latest_only_loader.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

#include <atomic>
#include <future>
#include <vector>

namespace vardel {
namespace {

using testing::waitUntil;

TEST(LatestOnlyLoader, OneLoadRunsOnceAndAppliesOnce) {
    LatestOnlyLoader<int> loader;
    std::atomic<int> runs{0};
    std::vector<int> applied;
    loader.load([&] { return ++runs; }, [&](int v) { applied.push_back(v); });
    EXPECT_TRUE(loader.isRunning());
    ASSERT_TRUE(waitUntil([&] { return !loader.isRunning(); }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(applied, std::vector<int>{1});
}

TEST(LatestOnlyLoader, OfThreeQueuedLoadsOnlyTheLastRunsAndApplies) {
    LatestOnlyLoader<int> loader;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<int> ran;  // touched only by queries, one at a time
    std::vector<int> applied;
    const auto query = [&](int value) {
        // The value is copied because the parameter is gone by the time the returned lambda runs.
        return [&, value] {
            ++started;
            // Holds request 0 open so that 1, 2 and 3 all arrive while it runs.
            if (value == 0) gate.wait();
            ran.push_back(value);
            return value;
        };
    };
    loader.load(query(0), [&](int v) { applied.push_back(v); });
    // Request 0 must have started, or a later load could replace it while it still waits and it
    // would never run.
    ASSERT_TRUE(waitUntil([&] { return started.load() == 1; }));
    for (int i = 1; i <= 3; ++i) loader.load(query(i), [&](int v) { applied.push_back(v); });
    EXPECT_TRUE(loader.hasWaiting());
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return !loader.isRunning(); }));
    // Request 0 ran but was outdated when it finished; 3 replaced 2, which had replaced 1.
    EXPECT_EQ(ran, (std::vector<int>{0, 3}));
    EXPECT_EQ(applied, std::vector<int>{3});
}

TEST(LatestOnlyLoader, LoadFromInsideApplyStartsAfterTheCurrentRequest) {
    LatestOnlyLoader<int> loader;
    std::vector<int> applied;
    bool runningDuringApply = false;
    loader.load([] { return 1; }, [&](int v) {
        applied.push_back(v);
        runningDuringApply = loader.isRunning();
        // The loader still counts as running inside apply, so this request is queued and starts
        // after the callback.
        loader.load([] { return 2; }, [&](int w) { applied.push_back(w); });
    });
    ASSERT_TRUE(waitUntil([&] { return applied.size() == 2 && !loader.isRunning(); }));
    EXPECT_TRUE(runningDuringApply);
    EXPECT_EQ(applied, (std::vector<int>{1, 2}));
}

TEST(LatestOnlyLoader, AFailingQueryAppliesNothingAndTheNextRequestStillRuns) {
    LatestOnlyLoader<int> loader;
    std::vector<int> applied;
    // The return type is spelled out since a lambda that only throws would deduce void.
    loader.load([]() -> int { throw std::runtime_error("boom"); }, [&](int v) { applied.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return !loader.isRunning(); }));
    EXPECT_TRUE(applied.empty());
    loader.load([] { return 7; }, [&](int v) { applied.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return !loader.isRunning(); }));
    EXPECT_EQ(applied, std::vector<int>{7});
}

}  // namespace
}  // namespace vardel
