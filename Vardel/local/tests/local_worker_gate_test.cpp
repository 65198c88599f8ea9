// The worker gate between generation and upscaling: holding, waiting in order, resuming inside
// the release, and withdrawing a waiter.

#include "Vardel/local/local_worker_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardel {
namespace {

using Owner = LocalWorkerGate::Owner;

TEST(LocalWorkerGate, AHolderKeepsItAndTheOtherOwnerIsRefused) {
    LocalWorkerGate gate;
    EXPECT_TRUE(gate.tryAcquire(Owner::generation));
    EXPECT_TRUE(gate.tryAcquire(Owner::generation));
    EXPECT_FALSE(gate.tryAcquire(Owner::upscale));
    int resumed = 0;
    gate.enqueue(Owner::upscale, [&] { ++resumed; });
    gate.release(Owner::upscale);  // not the holder: nothing happens
    EXPECT_EQ(gate.owner(), Owner::generation);
    EXPECT_EQ(resumed, 0);
}

TEST(LocalWorkerGate, WaitersResumeOldestFirstInsideTheReleaseUntilOneTakesIt) {
    LocalWorkerGate gate;
    std::vector<std::string> calls;
    ASSERT_TRUE(gate.tryAcquire(Owner::upscale));
    gate.enqueue(Owner::generation, [&] {
        calls.push_back("generation");
        EXPECT_TRUE(gate.tryAcquire(Owner::generation));
    });
    gate.enqueue(Owner::generation, [&] { calls.push_back("second generation callback"); });
    gate.release(Owner::upscale);
    EXPECT_EQ(calls, (std::vector<std::string>{"generation"}));
    EXPECT_EQ(gate.owner(), Owner::generation);

    // An upscale waiter that finds nothing to do lets the next waiter run in the same release.
    gate.enqueue(Owner::upscale, [&] { calls.push_back("upscale passes"); });
    gate.release(Owner::generation);
    EXPECT_EQ(calls, (std::vector<std::string>{"generation", "upscale passes"}));
    EXPECT_EQ(gate.owner(), std::nullopt);
}

TEST(LocalWorkerGate, ACancelledWaiterIsNeverCalled) {
    LocalWorkerGate gate;
    ASSERT_TRUE(gate.tryAcquire(Owner::generation));
    int resumed = 0;
    gate.enqueue(Owner::upscale, [&] { ++resumed; });
    EXPECT_TRUE(gate.hasWaiter(Owner::upscale));
    gate.cancelWaiting(Owner::upscale);
    EXPECT_FALSE(gate.hasWaiter(Owner::upscale));
    gate.release(Owner::generation);
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(gate.owner(), std::nullopt);
}

}  // namespace
}  // namespace vardel
