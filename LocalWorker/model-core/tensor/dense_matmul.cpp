#include "LocalWorker/model-core/tensor/dense_matmul.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("matmul: " + what); }

// A matrix view that a row-major GEMM can read: unit stride along the last axis.
at::Tensor rowMajor(const at::Tensor& t) { return t.stride(-1) == 1 ? t : t.contiguous(); }

}  // namespace

namespace {

// AMX tiles with bfloat16 products (CPUID leaf 7, EDX bits 24 and 22) whose state the operating system
// saves (XCR0 bits 17 and 18).
bool cpuHasAmxBFloat16() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0u), "c"(0u));
  if (eax < 7) return false;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1u), "c"(0u));
  if ((ecx & (1u << 27)) == 0) return false;  // no OSXSAVE: XCR0 cannot be read
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7u), "c"(0u));
  if ((edx & (1u << 24)) == 0 || (edx & (1u << 22)) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
  return (lo & (3u << 17)) == (3u << 17);
}

}  // namespace

bool haveAmxBFloat16() {
  static const bool have = cpuHasAmxBFloat16();
  return have;
}

bool haveFastBFloat16Gemm() {
  // ATen's CPU matmul hands bfloat16 products to oneDNN where the CPU has AVX-512 BW/VL/DQ, but only
  // bfloat16 instructions (AVX512_BF16, AMX) make them fast: without them oneDNN emulates each product
  // and runs about three times slower than its float32 GEMM.
  static const bool fast = at::hasMKLDNN() && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                           (__builtin_cpu_supports("avx512bf16") || cpuHasAmxBFloat16());
  return fast;
}

at::Tensor matmulTransposed(const at::Tensor& a, const at::Tensor& b) {
  c10::InferenceMode guard;
  if (a.dim() < 1 || b.dim() != 2 || a.size(-1) != b.size(1)) fail("shapes do not match for a times b^T");
  const auto resultType = at::promote_types(a.scalar_type(), b.scalar_type());
  if (!at::isFloatingType(resultType)) fail("operands must be floating point");
  if (resultType == at::kBFloat16 && haveFastBFloat16Gemm()) return at::matmul(a, b.t());
  const int64_t k = b.size(1);
  const int64_t n = b.size(0);
  const auto a2 = a.reshape({-1, k}).to(at::kFloat).contiguous();
  const auto b2 = b.to(at::kFloat).contiguous();
  const int64_t m = a2.size(0);
  auto out = at::empty({m, n}, at::kFloat);
  if (m > 0 && n > 0) {
    if (k == 0) {
      out.zero_();
    } else if (!blas::sgemmRowMajor('N', 'T', m, n, k, 1.0f, a2.data_ptr<float>(), k, b2.data_ptr<float>(), k, 0.0f,
                                    out.data_ptr<float>(), n)) {
      out = at::mm(a2, b2.t());
    }
  }
  std::vector<int64_t> shape(a.sizes().begin(), a.sizes().end());
  shape.back() = n;
  return out.view(shape).to(resultType);
}

void batchedMatmulInto(const at::Tensor& a, const at::Tensor& b, bool transposeB, at::Tensor& out) {
  c10::InferenceMode guard;
  if (a.dim() != 3 || b.dim() != 3 || out.dim() != 3) fail("batched products take [B, M, K] operands");
  if (a.scalar_type() != at::kFloat || b.scalar_type() != at::kFloat || out.scalar_type() != at::kFloat) {
    fail("batched products take float32 operands");
  }
  const int64_t batch = a.size(0);
  const int64_t m = a.size(1);
  const int64_t k = a.size(2);
  const int64_t n = transposeB ? b.size(1) : b.size(2);
  if (b.size(0) != batch || (transposeB ? b.size(2) : b.size(1)) != k || out.size(0) != batch ||
      out.size(1) != m || out.size(2) != n) {
    fail("batched operands do not match");
  }
  if (out.stride(2) != 1) fail("the output's rows must be contiguous");
  const auto a2 = rowMajor(a);
  const auto b2 = rowMajor(b);
  if (batch == 0 || m == 0 || n == 0) return;
  if (k == 0) {
    out.zero_();
    return;
  }
  for (int64_t i = 0; i < batch; ++i) {
    const float* pa = a2.data_ptr<float>() + i * a2.stride(0);
    const float* pb = b2.data_ptr<float>() + i * b2.stride(0);
    float* pc = out.data_ptr<float>() + i * out.stride(0);
    if (!blas::sgemmRowMajor('N', transposeB ? 'T' : 'N', m, n, k, 1.0f, pa, a2.stride(1), pb, b2.stride(1), 0.0f,
                             pc, out.stride(1))) {
      auto slice = out.select(0, i);
      slice.copy_(at::mm(a2.select(0, i), transposeB ? b2.select(0, i).t() : b2.select(0, i)));
    }
  }
}

}  // namespace lumagen
