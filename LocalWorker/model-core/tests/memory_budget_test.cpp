#include "LocalWorker/model-core/memory_budget.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <unistd.h>

#include <algorithm>

namespace lumagen {
namespace {

TEST(MemoryBudget, AvailableMemoryIsKnownAndWithinThePhysicalMemory) {
  // The system's figure moves while other programs run: read it on both sides.
  const auto systemBefore = MemoryBudget::systemAvailableBytes();
  const auto available = MemoryBudget::availableBytes();
  const auto systemAfter = MemoryBudget::systemAvailableBytes();
  ASSERT_TRUE(available.has_value() && systemBefore && systemAfter);
  const int64_t physical = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  EXPECT_GT(*available, 0);
  EXPECT_LE(*available, physical);
  EXPECT_LE(*available, std::max(*systemBefore, *systemAfter));
}

TEST(MemoryBudget, DescribesByteCounts) {
  EXPECT_EQ(MemoryBudget::describe(512ll << 20), "512 MiB");
  EXPECT_EQ(MemoryBudget::describe(3ll << 30), "3.0 GiB");
  EXPECT_EQ(MemoryBudget::describe((23ll << 30) + (300ll << 20)), "23.3 GiB");
}

}  // namespace
}  // namespace lumagen
