#include "Vardel/support/usable_processors.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vardel {
namespace {

// The affinity read is the calling thread's: a thread narrowed to one processor sees that one.
TEST(UsableProcessorsTest, FollowTheAffinity) {
    const std::vector<int> all = usableProcessors();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(usableProcessorCount(), static_cast<int>(all.size()));

    std::vector<int> narrowed;
    int narrowedCount = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(all.back(), &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        narrowed = usableProcessors();
        narrowedCount = usableProcessorCount();
    }).join();
    EXPECT_EQ(narrowed, std::vector<int>{all.back()});
    EXPECT_EQ(narrowedCount, 1);
}

}  // namespace
}  // namespace vardel
