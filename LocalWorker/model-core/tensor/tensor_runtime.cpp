#include "LocalWorker/model-core/tensor/tensor_runtime.h"

#include <ATen/Parallel.h>

#include <ATen/ATen.h>

#include <dlfcn.h>
#include <malloc.h>
#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "LocalWorker/model-core/tensor/product_precision.h"
#include "LocalWorker/model-core/tensor/q4_kernels.h"
#include "LocalWorker/model-core/tensor/row_pool.h"

namespace lumagen {

namespace {

// Multiply-adds below which a GEMM is not worth a team of threads.
constexpr double smallGemmWork = 1 << 21;

using SgemmFn = void (*)(const char*, const char*, const int*, const int*, const int*, const float*, const float*,
                         const int*, const float*, const int*, const float*, float*, const int*);
using DnnlSgemmFn = int (*)(char, char, int64_t, int64_t, int64_t, float, const float*, int64_t, const float*,
                            int64_t, float, float*, int64_t);
using DnnlBFloat16GemmFn = int (*)(char, char, int64_t, int64_t, int64_t, float, const uint16_t*, int64_t,
                                   const uint16_t*, int64_t, float, float*, int64_t);
using SetThreadsFn = void (*)(int);
using GetThreadsFn = int (*)();
using GetConfigFn = char* (*)();

struct BlasSymbols {
  SgemmFn sgemm = nullptr;
  DnnlSgemmFn dnnlSgemm = nullptr;
  DnnlBFloat16GemmFn dnnlBFloat16Gemm = nullptr;
  SetThreadsFn setThreads = nullptr;
  GetThreadsFn getThreads = nullptr;
  GetConfigFn getConfig = nullptr;
  std::string library;
};

const BlasSymbols& blasSymbols() {
  static const BlasSymbols symbols = [] {
    BlasSymbols s;
    // libtorch is linked against libblas.so.3, so its symbols are in the global scope already.
    s.sgemm = reinterpret_cast<SgemmFn>(dlsym(RTLD_DEFAULT, "sgemm_"));
    s.dnnlSgemm = reinterpret_cast<DnnlSgemmFn>(dlsym(RTLD_DEFAULT, "dnnl_sgemm"));
    s.dnnlBFloat16Gemm = reinterpret_cast<DnnlBFloat16GemmFn>(dlsym(RTLD_DEFAULT, "dnnl_gemm_bf16bf16f32"));
    s.setThreads = reinterpret_cast<SetThreadsFn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    s.getThreads = reinterpret_cast<GetThreadsFn>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    s.getConfig = reinterpret_cast<GetConfigFn>(dlsym(RTLD_DEFAULT, "openblas_get_config"));
    Dl_info info{};
    if (s.sgemm != nullptr && dladdr(reinterpret_cast<void*>(s.sgemm), &info) != 0 && info.dli_fname != nullptr) {
      s.library = info.dli_fname;
    }
    return s;
  }();
  return symbols;
}

std::mutex& runtimeMutex() {
  static std::mutex m;
  return m;
}

TensorRuntimeInfo& currentInfo() {
  static TensorRuntimeInfo info;
  return info;
}

bool& configured() {
  static bool value = false;
  return value;
}

TensorRuntimeInfo configureLocked(int threads) {
  if (threads <= 0) threads = RowPool::defaultThreads();
  at::set_num_threads(threads);
  RowPool::setThreads(threads);
  const BlasSymbols& s = blasSymbols();
  if (s.setThreads != nullptr) s.setThreads(threads);

  TensorRuntimeInfo info;
  info.threads = at::get_num_threads();
  info.blasLibrary = s.library.empty() ? std::string("none") : s.library;
  // The reference BLAS has no openblas_* entry points; OpenBLAS's libblas.so.3 provides sgemm_ itself.
  info.openBlas = s.setThreads != nullptr && s.getConfig != nullptr &&
                  (s.library.find("openblas") != std::string::npos ||
                   dlsym(RTLD_DEFAULT, "openblas_get_parallel") != nullptr);
  if (s.getConfig != nullptr) {
    const char* config = s.getConfig();
    info.openBlasConfig = config != nullptr ? config : "";
  }
  info.kernelInstructionSet = q4::kernelInstructionSet();
  info.modelPrecisionProducts = modelPrecisionDescription();
  std::istringstream parallel(at::get_parallel_info());
  std::string line;
  while (std::getline(parallel, line)) {
    if (line.find("ATen parallel backend") != std::string::npos) {
      info.atenParallel = line;
      break;
    }
  }
  currentInfo() = info;
  configured() = true;
  return info;
}

}  // namespace

std::string TensorRuntimeInfo::describe() const {
  std::ostringstream out;
  out << "tensor: threads " << threads << ", BLAS " << (openBlas ? "OpenBLAS" : "not OpenBLAS (slow reference BLAS?)");
  if (!openBlasConfig.empty()) out << " [" << openBlasConfig << "]";
  out << " from " << blasLibrary << ", 4-bit kernels " << kernelInstructionSet;
  if (!atenParallel.empty()) out << ", " << atenParallel;
  if (!modelPrecisionProducts.empty()) out << "; products at the models' precision: " << modelPrecisionProducts;
  return out.str();
}

TensorRuntimeInfo TensorRuntime::configure(int threads) {
  std::lock_guard lock(runtimeMutex());
  return configureLocked(threads);
}

const TensorRuntimeInfo& TensorRuntime::info() {
  std::lock_guard lock(runtimeMutex());
  if (!configured()) configureLocked(0);
  return currentInfo();
}

MemoryFigures TensorRuntime::memory() {
  MemoryFigures figures;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    auto kilobytes = [&line] { return static_cast<uint64_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024; };
    if (line.rfind("VmRSS:", 0) == 0) figures.activeBytes = kilobytes();
    if (line.rfind("VmHWM:", 0) == 0) figures.peakBytes = kilobytes();
  }
  return figures;
}

namespace {

// The heap's settings, changed under this lock: whether keepLargeAllocations was called, and how
// many HeapReuse scopes live.
std::mutex heapMutex;
bool keepingLargeAllocations = false;
int heapReuses = 0;

// glibc's defaults (mallopt(3)).
constexpr int defaultMappedBlocks = 65536;
constexpr int defaultTrimThreshold = 128 * 1024;

void keepBlocksOnTheHeap() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

void TensorRuntime::keepLargeAllocations() {
  const std::lock_guard lock(heapMutex);
  keepBlocksOnTheHeap();
  keepingLargeAllocations = true;
}

TensorRuntime::HeapReuse::HeapReuse() {
  const std::lock_guard lock(heapMutex);
  if (heapReuses++ > 0) return;
  keepBlocksOnTheHeap();
  // Untouched pages of a step cost nothing.
  mallopt(M_TOP_PAD, 64 << 20);
}

TensorRuntime::HeapReuse::~HeapReuse() {
  const std::lock_guard lock(heapMutex);
  if (--heapReuses > 0) return;
  mallopt(M_TOP_PAD, 0);
  if (!keepingLargeAllocations) {
    mallopt(M_MMAP_MAX, defaultMappedBlocks);
    mallopt(M_TRIM_THRESHOLD, defaultTrimThreshold);
  }
  malloc_trim(0);
}

void TensorRuntime::releaseFreeMemory() { malloc_trim(0); }

void TensorRuntime::resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string TensorRuntime::buildConfig() { return at::show_config(); }

namespace blas {

bool sgemm(char transA, char transB, int m, int n, int k, float alpha, const float* a, int lda, const float* b,
           int ldb, float beta, float* c, int ldc) {
  const BlasSymbols& s = blasSymbols();
  if (s.sgemm == nullptr) return false;
  s.sgemm(&transA, &transB, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
  return true;
}

namespace {

// A oneDNN status (dnnl_status_t) as the wrappers' answer: 0 is success; 1, out of memory, is thrown as
// the allocation failure it is, so that a job that runs out of memory says so rather than reporting a
// refused call; any other status is a refusal, and the caller falls back.
bool gemmDone(int status) {
  constexpr int success = 0;
  constexpr int outOfMemory = 1;
  if (status == outOfMemory) throw std::bad_alloc();
  return status == success;
}

}  // namespace

bool sgemmRowMajor(char transA, char transB, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                   int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const BlasSymbols& s = blasSymbols();
  if (s.dnnlSgemm == nullptr) return false;
  // A small product runs on the calling thread: oneDNN sizes its team by omp_get_max_threads(), and a
  // team costs more than a product of a few hundred thousand multiplications, much more on a busy
  // machine.
  const bool small = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < smallGemmWork;
  const int threads = small && !omp_in_parallel() ? omp_get_max_threads() : 0;
  if (threads > 1) omp_set_num_threads(1);
  const int status = s.dnnlSgemm(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  if (threads > 1) omp_set_num_threads(threads);
  return gemmDone(status);
}

bool haveRowMajorSgemm() { return blasSymbols().dnnlSgemm != nullptr; }

bool gemmBFloat16RowMajor(char transA, char transB, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a,
                          int64_t lda, const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const BlasSymbols& s = blasSymbols();
  if (s.dnnlBFloat16Gemm == nullptr) return false;
  const bool small = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < smallGemmWork;
  const int threads = small && !omp_in_parallel() ? omp_get_max_threads() : 0;
  if (threads > 1) omp_set_num_threads(1);
  const int status = s.dnnlBFloat16Gemm(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  if (threads > 1) omp_set_num_threads(threads);
  return gemmDone(status);
}

bool haveRowMajorBFloat16Gemm() { return blasSymbols().dnnlBFloat16Gemm != nullptr; }

}  // namespace blas

}  // namespace lumagen
