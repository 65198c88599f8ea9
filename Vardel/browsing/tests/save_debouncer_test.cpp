/*
 * Drives delayed saves with a clock moved by hand: a new schedule replaces the waiting save and
 * restarts its 300 ms, a cancel drops it, and destroying the debouncer leaves it to run.
 */
#include "Vardel/browsing/save_debouncer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vardel {
namespace {

using namespace std::chrono_literals;

TEST(SaveDebouncer, OfFiveSchedulesOnlyTheLastRuns300msAfterIt) {
    auto clock = std::make_shared<ManualFeedClock>();
    SaveDebouncer debouncer(clock);
    std::vector<std::pair<int, FeedClock::Duration>> ran;
    for (int i = 1; i <= 5; ++i) {
        debouncer.schedule([&, i] { ran.emplace_back(i, clock->now()); });
        // Steps of 100 ms stay below the delay, so each call arrives before the previous save is
        // due.
        clock->advance(100ms);
    }
    EXPECT_TRUE(debouncer.isPending());
    clock->advance(1s);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].first, 5);
    EXPECT_EQ(ran[0].second, 400ms + 300ms);  // fifth call at 400 ms
    EXPECT_FALSE(debouncer.isPending());
}

TEST(SaveDebouncer, CancelReportsWhetherASaveWasPending) {
    auto clock = std::make_shared<ManualFeedClock>();
    SaveDebouncer debouncer(clock);
    EXPECT_FALSE(debouncer.cancel());
    int runs = 0;
    debouncer.schedule([&] { ++runs; });
    EXPECT_TRUE(debouncer.cancel());
    clock->advance(1s);
    EXPECT_EQ(runs, 0);
    // Cancelling also takes the timer off the clock.
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(SaveDebouncer, APendingSaveOutlivesItsDebouncer) {
    auto clock = std::make_shared<ManualFeedClock>();
    int runs = 0;
    {
        SaveDebouncer debouncer(clock);
        debouncer.schedule([&] { ++runs; });
    }
    // The clock still holds the save, which touches only runs, declared outside the block.
    clock->advance(300ms);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vardel
