#include "LocalWorker/model-core/tensor/tensor_runtime.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace lumagen {
namespace {

TEST(TensorRuntime, ReportsThreadsAndTheBlasInUse) {
  const auto info = TensorRuntime::configure(2);
  EXPECT_EQ(info.threads, 2);
  EXPECT_NE(info.blasLibrary, "none");
  EXPECT_NE(info.describe().find("threads 2"), std::string::npos);
  {
    float a[4] = {1, 2, 3, 4};
    float b[4] = {1, 0, 0, 1};
    float c[4] = {};
    ASSERT_TRUE(blas::sgemm('N', 'N', 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2));
    EXPECT_EQ(std::vector<float>(c, c + 4), std::vector<float>(a, a + 4));
  }
  {
    // Row-major C = A * B^T through oneDNN: [[1, 2], [3, 4]] times the transpose of [[1, 0], [1, 1]].
    const float a[4] = {1, 2, 3, 4};
    const float b[4] = {1, 0, 1, 1};
    float c[4] = {};
    // libtorch links oneDNN, so its GEMM is there.
    ASSERT_TRUE(blas::sgemmRowMajor('N', 'T', 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2));
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{1, 3, 3, 7}));
  }
  EXPECT_EQ(TensorRuntime::configure(0).threads, TensorRuntime::info().threads);
}

TEST(TensorRuntime, PeakMemoryFollowsAllocationsAndResets) {
  TensorRuntime::resetPeakMemory();
  const auto before = TensorRuntime::memory();
  EXPECT_GT(before.activeBytes, 0u);
  EXPECT_EQ(before.cacheBytes, 0u);
  {
    // Fresh pages (a heap block could reuse memory that is resident already).
    const size_t size = 64u << 20;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, size);
    EXPECT_GE(TensorRuntime::memory().peakBytes, before.activeBytes + (60u << 20));
    munmap(block, size);
  }
  TensorRuntime::resetPeakMemory();
  EXPECT_LT(TensorRuntime::memory().peakBytes, before.activeBytes + (60u << 20));
}

}  // namespace
}  // namespace lumagen
