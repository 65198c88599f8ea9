/*
 * Checks the arithmetic that decides whether an image run fits in memory: reading what the machine
 * has free, printing byte counts, and turning a need and a known figure into a refusal text or
 * nothing. The last test goes through require, which throws that text as an exception type chosen
 * by the caller. The first and last tests read the live machine, so there they check bounds and
 * not exact figures.
 */
#include "LocalWorker/model-core/memory_budget.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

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
  // Small counts print as whole MiB, the larger ones as GiB with one decimal: 23 GiB plus 300 MiB
  // is 23.29 GiB, shown as 23.3.
  EXPECT_EQ(MemoryBudget::describe(512ll << 20), "512 MiB");
  EXPECT_EQ(MemoryBudget::describe(3ll << 30), "3.0 GiB");
  EXPECT_EQ(MemoryBudget::describe((23ll << 30) + (300ll << 20)), "23.3 GiB");
}

TEST(MemoryBudget, ARunIsRefusedOnlyWhenItNeedsMoreThanIsKnownToBeAvailable) {
  const int64_t gib = int64_t{1} << 30;
  struct Case {
    int64_t needed;
    std::optional<int64_t> available;
    std::optional<std::string> refusal;
  };
  // The third case is one byte over, so it is refused although both figures round to 8.0 GiB. A
  // negative available figure is reported as 0 MiB.
  const Case cases[] = {
      {12 * gib, 8 * gib, "a 1024x768 image with Tiny needs about 12.0 GiB of memory, but only 8.0 GiB is available"},
      {8 * gib, 8 * gib, std::nullopt},       // exactly what is there
      {8 * gib + 1, 8 * gib, "a 1024x768 image with Tiny needs about 8.0 GiB of memory, but only 8.0 GiB is available"},
      {gib, -5, "a 1024x768 image with Tiny needs about 1.0 GiB of memory, but only 0 MiB is available"},
      {1000 * gib, std::nullopt, std::nullopt},  // nothing known: nothing refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needed);
    EXPECT_EQ(MemoryBudget::shortfall(c.needed, c.available, 1024, 768, "Tiny"), c.refusal);
  }
}

TEST(MemoryBudget, TheEngineCheckThrowsTheEnginesErrorAndAsksTheMachineWithoutAReport) {
  struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const std::function<std::optional<int64_t>()> fourBytes = [] { return std::optional<int64_t>(4); };
  EXPECT_NO_THROW(MemoryBudget::require<Refusal>(4, fourBytes, 8, 8, "Tiny"));
  try {
    // 5 << 20 bytes is 5 MiB, while the reported 4 bytes round down to 0 MiB in the message.
    MemoryBudget::require<Refusal>(5 << 20, fourBytes, 8, 16, "Tiny");
    FAIL() << "more than is available must be refused";
  } catch (const Refusal& e) {
    EXPECT_STREQ(e.what(), "a 8x16 image with Tiny needs about 5 MiB of memory, but only 0 MiB is available");
  }
  // Without a report the machine's figure counts: more than the whole address space is refused.
  ASSERT_TRUE(MemoryBudget::availableBytes());
  // The empty braces stand for no report function.
  EXPECT_THROW(MemoryBudget::require<Refusal>(std::numeric_limits<int64_t>::max(), {}, 8, 8, "Tiny"), Refusal);
  EXPECT_NO_THROW(MemoryBudget::require<Refusal>(1, {}, 8, 8, "Tiny"));
}

}  // namespace
}  // namespace lumagen
