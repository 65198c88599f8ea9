// Heap reuse during a run (TensorRuntime::HeapReuse): a freed large block is handed out again without fresh page faults, and the
// free pages go back to the system when the run ends.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/model-core/tensor/tests/process_status.h"

namespace lumagen::testing {
namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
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

// Set in the fresh process of runInFreshProcess.
constexpr const char* freshProcessVariable = "LUMAGEN_HEAP_REUSE_FRESH_PROCESS";

// Runs the current test alone in a new process of this program, without GoogleTest's shard settings;
// the process's exit status (-1 when it did not exit), with its output in `output`.
int runCurrentTestInFreshProcess(std::string& output) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "GTEST_", 6) != 0) variables.emplace_back(*entry);
  }
  variables.push_back(std::string(freshProcessVariable) + "=1");
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::array<int, 2> pipeEnds{};
  if (pipe(pipeEnds.data()) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::array<char*, 3> arguments{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    execve("/proc/self/exe", arguments.data(), environment.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = read(pipeEnds[0], buffer.data(), buffer.size())) != 0;) {
    if (n > 0) output.append(buffer.data(), static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  close(pipeEnds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HeapReuse, FreedBlocksAreReusedDuringARunAndReturnedAfterIt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's heap";
#endif
  // The test starts from glibc's settings, which an engine earlier in this program changes for the
  // rest of its process (engines keep large allocations, TensorRuntime::keepLargeAllocations): it runs
  // in a process of its own.
  if (std::getenv(freshProcessVariable) == nullptr) {
    std::string output;
    EXPECT_EQ(runCurrentTestInFreshProcess(output), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return;
  }
  // Without the guard each block is mapped afresh: every page faults again.
  touchOnce();
  EXPECT_GT(touchOnce(), blockPages / 2);
  long heldDuring = 0;
  {
    const TensorRuntime::HeapReuse heap;
    touchOnce();
    EXPECT_LT(touchOnce(), blockPages / 20);
    heldDuring = statusKilobytes("VmRSS");
    {
      // A nested guard keeps the reuse when it ends.
      const TensorRuntime::HeapReuse inner;
    }
    EXPECT_LT(touchOnce(), blockPages / 20);
  }
  const long after = statusKilobytes("VmRSS");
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
