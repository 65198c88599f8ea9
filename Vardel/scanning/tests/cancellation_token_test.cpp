/*
 * Checks how callbacks registered on a shared cancellation token behave when cancellation races
 * with their removal, and when they are registered early, late or without a token. Promises fix
 * the order of the threads, so the race is staged without sleeping.
 */
#include "Vardel/scanning/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace vardel {
namespace {

TEST(CancellationTokenTest, ACallbackNeverRunsAfterItsRegistrationWasDestroyed) {
    // The order is: the first callback blocks inside cancel(), the second registration is
    // destroyed, then the first is released. A destructor that waited for the whole cancel() would
    // hang here.
    auto token = std::make_shared<CancellationToken>();
    std::promise<void> firstRunning, scopeLeft;
    std::shared_future<void> left = scopeLeft.get_future().share();
    auto lateCalls = std::make_shared<std::atomic<int>>(0);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    CancellationCallback first(token, [&] {
        firstRunning.set_value();
        left.wait();
    });
    std::thread canceller;
    {
        CancellationCallback second(token, [lateCalls, gone] {
            // A run before the scope ends is allowed and not counted. Shared pointers are captured
            // by value so that a late run would still find its counters alive.
            if (gone->load()) ++*lateCalls;
        });
        canceller = std::thread([&] { token->cancel(); });
        // One callback runs on the cancelling thread while this scope ends.
        firstRunning.get_future().wait();
    }
    gone->store(true);
    scopeLeft.set_value();
    canceller.join();
    EXPECT_EQ(lateCalls->load(), 0);
    EXPECT_TRUE(token->isCancelled());
}

TEST(CancellationTokenTest, CallbacksRunOnceWhereverTheyAreRegistered) {
    auto token = std::make_shared<CancellationToken>();
    int before = 0, after = 0;
    std::thread::id ranOn;
    CancellationCallback early(token, [&] { ++before; });
    std::optional<CancellationCallback> removed;
    removed.emplace(token, [&] { ADD_FAILURE() << "a removed callback ran"; });
    removed.reset();
    std::thread([&] { token->cancel(); }).join();
    // The second cancel() must not run the early callback again.
    token->cancel();
    EXPECT_EQ(before, 1);
    // Registered after the cancellation: runs at once, here.
    CancellationCallback late(token, [&] {
        ++after;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(after, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // A scope without a token registers nothing and runs nothing.
    CancellationCallback none(nullptr, [&] { ADD_FAILURE() << "ran without a token"; });
    EXPECT_FALSE(isCancelled(nullptr));
}

}  // namespace
}  // namespace vardel
