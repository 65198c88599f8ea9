#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/model-core/tensor/tests/process_status.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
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

// In a child: one GEMM in an address space capped where it stands, so that oneDNN's packing buffers
// cannot be mapped. Says how it ended on standard error; exits 0 only on std::bad_alloc.
[[noreturn]] void gemmWithoutMemory(bool bfloat16) {
  constexpr int64_t n = 2048;
  const size_t bytes = static_cast<size_t>(n * n) * sizeof(float);
  // The operands outside the heap, so that no free heap block is left to serve the buffers.
  void* a = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* b = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* c = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (a == MAP_FAILED || b == MAP_FAILED || c == MAP_FAILED) std::_Exit(3);
  std::memset(a, 0, bytes);
  std::memset(b, 0, bytes);
  // Once with memory, so that oneDNN's generated kernels and OpenMP's threads exist before the cap.
  const auto gemm = [&] {
    return bfloat16 ? blas::gemmBFloat16RowMajor('N', 'T', n, n, n, 1.0f, static_cast<const uint16_t*>(a), n,
                                                 static_cast<const uint16_t*>(b), n, 0.0f, static_cast<float*>(c), n)
                    : blas::sgemmRowMajor('N', 'T', n, n, n, 1.0f, static_cast<const float*>(a), n,
                                          static_cast<const float*>(b), n, 0.0f, static_cast<float*>(c), n);
  };
  if (!gemm()) std::_Exit(3);
  malloc_trim(0);
  // The address space where it stands (VmSize).
  const int64_t kilobytes = testing::statusKilobytes("VmSize");
  const rlimit cap{static_cast<rlim_t>(kilobytes) << 10, static_cast<rlim_t>(kilobytes) << 10};
  if (kilobytes <= 0 || setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  try {
    const bool done = gemm();
    std::fprintf(stderr, done ? "the GEMM ran\n" : "the GEMM was refused\n");
    std::_Exit(2);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "out of memory\n");
    std::_Exit(0);
  }
}

// A GEMM that oneDNN cannot find memory for is an allocation failure (std::bad_alloc), not a refusal
// that the caller would report as a fault of the call or try again another way.
TEST(TensorRuntimeDeathTest, AGemmWithoutMemoryThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process instead of failing an allocation";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gemmWithoutMemory(false), ::testing::ExitedWithCode(0), "out of memory") << "float32";
  if (blas::haveRowMajorBFloat16Gemm()) {
    EXPECT_EXIT(gemmWithoutMemory(true), ::testing::ExitedWithCode(0), "out of memory") << "bfloat16";
  }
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
