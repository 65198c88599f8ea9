/*
 * Checks how permits for media work are counted and handed out, and how a pool of children runs on
 * them. A permit is held under a QUuid, and the same id given to release ends the hold. Requests
 * that are expected to block run through std::async, and the test polls the limiter until each has
 * queued before it goes on. The order of arrival therefore rests on the limiter's state and not on
 * thread timing.
 */
#include "Vardel/scanning/bounded_pool.h"
#include "Vardel/scanning/media_work_limiter.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace vardel {
namespace {

using Priority = MediaWorkLimiter::Priority;

// Waits until the limiter shows the expected number of waiters of a priority.
bool waitForWaiters(const MediaWorkLimiter& limiter, Priority p, std::size_t n) {
    // 2000 polls, 2 ms apart, give up after at least four seconds, and the caller's ASSERT then
    // reports the request that never queued.
    for (int i = 0; i < 2000; ++i) {
        if (limiter.waiting(p) == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(MediaWorkLimiterTest, PermitsFollowPhysicalCoresClampedToTwoToEight) {
    // Twelve cores are cut to 8 and one core is raised to 2. With no core count, 8 processors give
    // 4, half of them. A count of zero still ends at the lower bound of 2.
    EXPECT_EQ(mediaWorkPermits(12, 24), 8);
    EXPECT_EQ(mediaWorkPermits(1, 2), 2);
    EXPECT_EQ(mediaWorkPermits(std::nullopt, 8), 4);
    EXPECT_EQ(mediaWorkPermits(0, 2), 2);
    const int d = defaultMediaWorkPermits();
    EXPECT_GE(d, 2);
    EXPECT_LE(d, 8);
}

// A process narrowed to some processors (taskset, a container's cpuset) counts only those: eight
// permits on a slice of two processors would put eight decodes on two.
TEST(MediaWorkLimiterTest, OnlyTheProcessorsThisProcessMayRunOnCount) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // Processor 0 may itself be closed to this process, so the test takes the first one in its
    // current mask; narrowing to a processor outside the allowed set would fail.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
    ASSERT_LT(first, CPU_SETSIZE);

    std::optional<int> whole, narrowed;
    int narrowedPermits = 0;
    // On a thread of its own: the affinity read is the calling thread's.
    std::thread([&] {
        whole = physicalCoreCount();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Pid 0 means the calling thread, so the narrowing ends with this thread and later tests
        // keep their processors. A failed ASSERT leaves only the lambda; narrowed then stays empty
        // and stops the test after the join.
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        narrowed = physicalCoreCount();
        narrowedPermits = defaultMediaWorkPermits();
    }).join();
    if (!whole) GTEST_SKIP() << "this machine's processor topology cannot be read";
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(*narrowed, 1);
    EXPECT_GE(*whole, *narrowed);
    EXPECT_EQ(narrowedPermits, 2) << "one processor still gets the least of two permits";
}

TEST(MediaWorkLimiterTest, AReleaseHandsThePermitToTheVisibleWaiterFirst) {
    MediaWorkLimiter limiter(2);
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), bg = QUuid::createUuid(), vis = QUuid::createUuid();
    ASSERT_TRUE(limiter.acquire(Priority::background, a));
    ASSERT_TRUE(limiter.acquire(Priority::background, b));
    auto background = std::async(std::launch::async, [&] { return limiter.acquire(Priority::background, bg); });
    // The background request has to be queued first: served by arrival it would get the permit, so
    // the visible one can win by priority alone.
    ASSERT_TRUE(waitForWaiters(limiter, Priority::background, 1));
    auto visible = std::async(std::launch::async, [&] { return limiter.acquire(Priority::visible, vis); });
    ASSERT_TRUE(waitForWaiters(limiter, Priority::visible, 1));
    limiter.release(a);
    EXPECT_TRUE(visible.get());
    EXPECT_EQ(background.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // The permit of a went straight to vis, so the count stays at 2 with b still holding the
    // other.
    EXPECT_EQ(limiter.inUse(), 2);
    limiter.release(b);
    EXPECT_TRUE(background.get());
    limiter.release(vis);
    limiter.release(bg);
    EXPECT_EQ(limiter.inUse(), 0);
    EXPECT_EQ(limiter.peakInUse(), 2);
}

TEST(MediaWorkLimiterTest, DeferredWorkWaitsForScansEvenWithFreePermits) {
    MediaWorkLimiter limiter(3);
    limiter.scanStarted();
    const QUuid d = QUuid::createUuid(), v = QUuid::createUuid();
    auto deferred = std::async(std::launch::async, [&] { return limiter.acquire(Priority::deferred, d); });
    ASSERT_TRUE(waitForWaiters(limiter, Priority::deferred, 1));
    EXPECT_TRUE(limiter.acquire(Priority::visible, v));
    limiter.release(v);  // passes over the deferred waiter while the scan runs
    EXPECT_EQ(limiter.waiting(Priority::deferred), 1u);
    EXPECT_EQ(limiter.inUse(), 0);
    // The last running scan ends here, and that alone must wake the deferred request, since no
    // release follows.
    limiter.scanFinished();
    EXPECT_TRUE(deferred.get());
    limiter.release(d);
    limiter.scanFinished();  // more ends than starts never go below zero
    EXPECT_EQ(limiter.activeScans(), 0);
}

TEST(MediaWorkLimiterTest, PromotionAndCancellation) {
    MediaWorkLimiter limiter(1);
    const QUuid holder = QUuid::createUuid(), early = QUuid::createUuid(), waiter = QUuid::createUuid(),
                other = QUuid::createUuid();
    limiter.promote(early);  // before it asks: its request counts as visible, once
    ASSERT_TRUE(limiter.acquire(Priority::background, holder));
    auto earlyRequest = std::async(std::launch::async, [&] { return limiter.acquire(Priority::deferred, early); });
    ASSERT_TRUE(waitForWaiters(limiter, Priority::visible, 1));
    auto cancellation = std::make_shared<CancellationToken>();
    auto cancelled = std::async(std::launch::async, [&] { return limiter.acquire(Priority::background, waiter, cancellation); });
    ASSERT_TRUE(waitForWaiters(limiter, Priority::background, 1));
    // The request is already blocked in acquire, so cancelling has to wake it. It returns false
    // without a permit and needs no release; the one still in use is the holder's.
    cancellation->cancel();
    EXPECT_FALSE(cancelled.get());
    EXPECT_EQ(limiter.waiting(Priority::background), 0u);
    EXPECT_EQ(limiter.inUse(), 1);
    limiter.release(holder);
    EXPECT_TRUE(earlyRequest.get());
    limiter.release(early);
    // An already cancelled request gets nothing even with a permit free.
    EXPECT_FALSE(limiter.acquire(Priority::visible, other, cancellation));
    EXPECT_EQ(limiter.inUse(), 0);
}

TEST(BoundedPoolTest, NeverRunsMoreThanThePermitsAndStopsAddingAfterARefusal) {
    MediaWorkLimiter limiter(3);
    std::atomic<int> running{0}, peak{0};
    // These are plain ints, so neither callback may run at the same time as itself; the children
    // share running and peak across threads, hence the atomics.
    int next = 0, accepted = 0;
    runBoundedPool<int, int>(
        Priority::background, limiter,
        [&]() -> std::optional<int> { return next < 10 ? std::optional<int>(next++) : std::nullopt; },
        [&](const int& i) -> std::optional<int> {
            const int now = ++running;
            int p = peak;
            // A failed exchange reloads p, so the loop ends once peak is at least now, whichever
            // child stored it.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            return i;
        },
        [&](std::optional<int>&& r) {
            EXPECT_TRUE(r.has_value());
            return ++accepted < 5;
        },
        [] {}, nullptr);
    EXPECT_LE(peak.load(), 3);
    // The children 0, 1 and 2 start. Results one to four return true and each draws one more,
    // which brings next to 7. The fifth returns false, and the two still running bring accepted to
    // 7 as well.
    EXPECT_EQ(next, 3 + 4);  // the first wave, then one per accepted result until the refusal
    EXPECT_EQ(accepted, 7);  // children already running are still handed over
    EXPECT_EQ(limiter.inUse(), 0);
}

}  // namespace
}  // namespace vardel
