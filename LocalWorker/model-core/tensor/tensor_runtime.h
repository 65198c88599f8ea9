#pragma once
// Process-wide set-up of the tensor layer: intra-op thread count, which BLAS libtorch runs on, and the
// process's memory figures. The layer never calls the BLAS from inside a parallel region (OpenBLAS
// serialises concurrent callers), so ATen's OpenMP threads and OpenBLAS's threads take turns.

#include <cstdint>
#include <string>

namespace lumagen {

struct TensorRuntimeInfo {
  int threads = 0;             // intra-op threads of ATen, OpenBLAS and the 4-bit kernels' row pool
  std::string blasLibrary;     // file of the loaded library that provides sgemm_
  bool openBlas = false;       // OpenBLAS (not the reference BLAS) is what libtorch calls
  std::string openBlasConfig;  // openblas_get_config(), when OpenBLAS is loaded
  std::string kernelInstructionSet;
  std::string atenParallel;    // at::get_parallel_info() first line
  std::string modelPrecisionProducts;  // modelPrecisionDescription(): the road of the models' 4-bit layers

  // One line for the log: "tensor: threads 8, BLAS OpenBLAS ... (/usr/lib/...), 4-bit kernels avx2, ...;
  // products at the models' precision: integer (one byte per activation, avx2 kernel)".
  std::string describe() const;
};

// Memory of the process as the metric lines report it. The CPU has no separate allocator cache, so
// cacheBytes is 0; active and peak are the resident set and its high-water mark since the last reset.
struct MemoryFigures {
  uint64_t activeBytes = 0;
  uint64_t cacheBytes = 0;
  uint64_t peakBytes = 0;
};

class TensorRuntime {
public:
  static MemoryFigures memory();
  // Restarts the peak from the current resident set (Linux clear_refs).
  static void resetPeakMemory();

  // Sets ATen's and OpenBLAS's thread counts (threads <= 0: the number of online processors) and
  // inspects the BLAS. Safe to call more than once; the last call wins.
  static TensorRuntimeInfo configure(int threads);
  // Large tensors come from the heap and their memory is kept for the next ones: glibc otherwise maps
  // every block above 32 MiB afresh and unmaps it on free, so each large tensor faults in and zeroes all
  // of its pages again, with the threads that first touch them contending for the address space (about a
  // third of a klein step). After this call no block is mapped on its own and the heap gives memory back
  // only beyond 1 GiB free at its top. Process-wide; call before the first large computation.
  static void keepLargeAllocations();
  // The same for as long as one of these lives (an upscale, whose large feature maps and products
  // would otherwise fault in afresh: about a third of its run), with the heap growing in steps of
  // 64 MiB. When the last one ends the free pages go back to the system and glibc's defaults return,
  // unless keepLargeAllocations was called in this process. Blocks allocated off the main thread
  // above the size of a thread heap (64 MiB) are still mapped: glibc has no other place for them.
  class HeapReuse {
  public:
    HeapReuse();
    ~HeapReuse();
    HeapReuse(const HeapReuse&) = delete;
    HeapReuse& operator=(const HeapReuse&) = delete;
  };
  // Gives the heap's free memory back to the system (malloc_trim): between the phases of a pipeline,
  // so that what one phase kept does not add to the next one's peak.
  static void releaseFreeMemory();
  // The current state (configures with the default once when configure() was never called).
  static const TensorRuntimeInfo& info();
  // ATen's own build configuration text (at::show_config()).
  static std::string buildConfig();
};

namespace blas {
// Column-major single-precision GEMM (Fortran sgemm_ of the BLAS libtorch loaded). Returns false when no
// BLAS symbol is available; callers then fall back to ATen.
bool sgemm(char transA, char transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
           int ldb, float beta, float* c, int ldc);
// Row-major single-precision GEMM of oneDNN (dnnl_sgemm, the library libtorch links): C[m, n] =
// alpha * op(A) * op(B) + beta * C, op given by 'N' or 'T'. It runs on ATen's OpenMP threads, so it does
// not compete with them the way OpenBLAS's own threads do. Returns false when oneDNN is not loaded or
// refuses the call; callers then fall back to sgemm. Throws std::bad_alloc when oneDNN runs out of
// memory (inside a RowPool loop or ATen's parallel_for the exception reaches the loop's caller).
bool sgemmRowMajor(char transA, char transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                   int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);
// Whether sgemmRowMajor has oneDNN to call. Called inside a parallel region, oneDNN's GEMM runs on the
// calling thread alone.
bool haveRowMajorSgemm();
// Row-major bfloat16 GEMM of oneDNN (dnnl_gemm_bf16bf16f32): bfloat16 operands given by their bits,
// float32 sums and result, otherwise as sgemmRowMajor. Returns false when oneDNN is not loaded or
// refuses the call, and throws std::bad_alloc when it runs out of memory.
bool gemmBFloat16RowMajor(char transA, char transB, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a,
                          int64_t lda, const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc);
// Whether gemmBFloat16RowMajor has oneDNN to call.
bool haveRowMajorBFloat16Gemm();
}  // namespace blas

}  // namespace lumagen
