// Heap reuse during a run (TensorRuntime::HeapReuse): a freed large block is handed out again without fresh page faults, and the
// free pages go back to the system when the run ends.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen::testing {
namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr size_t blockBytes = size_t{256} << 20;  // far above glibc's largest mapping threshold
constexpr long blockPages = static_cast<long>(blockBytes / 4096);

// Allocates a block, writes every page and frees it; the minor faults that took.
long touchOnce() {
  const long before = minorFaults();
  auto* p = static_cast<char*>(std::malloc(blockBytes));
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return 0;
  std::memset(p, 1, blockBytes);
  // Read back so the stores cannot be dropped.
  EXPECT_EQ(p[blockBytes / 2], 1);
  std::free(p);
  return minorFaults() - before;
}

TEST(HeapReuse, FreedBlocksAreReusedDuringARunAndReturnedAfterIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's heap";
#endif
  // Without the guard each block is mapped afresh: every page faults again.
  touchOnce();
  EXPECT_GT(touchOnce(), blockPages / 2);
  long heldDuring = 0;
  {
    const TensorRuntime::HeapReuse heap;
    touchOnce();
    EXPECT_LT(touchOnce(), blockPages / 20);
    heldDuring = residentKiB();
    {
      // A nested guard keeps the reuse when it ends.
      const TensorRuntime::HeapReuse inner;
    }
    EXPECT_LT(touchOnce(), blockPages / 20);
  }
  const long after = residentKiB();
  EXPECT_GT(heldDuring - after, static_cast<long>(blockBytes / 1024) / 2) << "free pages stay resident after the run";
  // glibc's defaults again: the block is mapped afresh.
  EXPECT_GT(touchOnce(), blockPages / 2);
}

TEST(HeapReuse, AProcessThatKeepsLargeAllocationsStillKeepsThemAfterARun) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's heap";
#endif
  // In a child: the setting is for the whole process and is never undone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TensorRuntime::keepLargeAllocations();
    { const TensorRuntime::HeapReuse heap; }
    touchOnce();
    _exit(touchOnce() < blockPages / 20 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a large block was mapped afresh after the run";
}

}  // namespace
}  // namespace lumagen::testing
