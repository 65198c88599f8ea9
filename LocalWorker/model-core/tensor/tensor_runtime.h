#pragma once
// Process-wide set-up of the tensor layer: intra-op thread count, which BLAS libtorch runs on, and the
// guard that keeps OpenBLAS single-threaded inside the layer's own parallel regions.

#include <string>

namespace lumagen {

struct TensorRuntimeInfo {
  int threads = 0;             // intra-op threads of ATen and OpenBLAS outside parallel regions
  std::string blasLibrary;     // file of the loaded library that provides sgemm_
  bool openBlas = false;       // OpenBLAS (not the reference BLAS) is what libtorch calls
  std::string openBlasConfig;  // openblas_get_config(), when OpenBLAS is loaded
  std::string kernelInstructionSet;
  std::string atenParallel;    // at::get_parallel_info() first line

  // One line for the log: "tensor: threads 8, BLAS OpenBLAS ... (/usr/lib/...), kernels avx2+fma".
  std::string describe() const;
};

class TensorRuntime {
public:
  // Sets ATen's and OpenBLAS's thread counts (threads <= 0: the number of online processors) and
  // inspects the BLAS. Safe to call more than once; the last call wins.
  static TensorRuntimeInfo configure(int threads);
  // The current state (configures with the default once when configure() was never called).
  static const TensorRuntimeInfo& info();
  // ATen's own build configuration text (at::show_config()).
  static std::string buildConfig();
};

// While alive, OpenBLAS runs every call on the calling thread (the layer calls BLAS from many threads at
// once inside its parallel regions). The setting is process-wide: the layer is used from one job thread.
class SingleThreadedBlas {
public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
  int previous_ = 0;
};

namespace blas {
// Column-major single-precision GEMM (Fortran sgemm_ of the BLAS libtorch loaded). Returns false when no
// BLAS symbol is available; callers then fall back to ATen.
bool sgemm(char transA, char transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
           int ldb, float beta, float* c, int ldc);
}  // namespace blas

}  // namespace lumagen
