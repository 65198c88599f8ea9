#pragma once
// The matrix rate the pipelines' benchmarks compare a transformer step with, chosen for this CPU: the
// bfloat16 GEMM where it is fast (the better of ATen's and oneDNN's, bfloat16_rate.h), else the
// float32 GEMM on all threads; and, where the 4-bit layers multiply through integer products, their
// own rate at the same shape (random codes), the peak those layers can reach here. A bfloat16 GEMM
// that is not fast (ATen's scalar loop without AVX-512, minutes on one thread) is never timed.
//
// Also the accuracy figures of the products at a released shape: one linear layer's output through the
// integer products and through bfloat16 operands (x and the dequantised weight rounded to bfloat16,
// summed in float32), each against the float32 product, beside the 4-bit weights' own difference from
// the dense weights they were quantised from, as relative L2 difference and cosine.

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "LocalWorker/model-core/tensor/bench/bfloat16_rate.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen::bench {

struct ReferenceRate {
  std::string name;          // "bf16 matmul" or "fp32 matmul"
  double gflops = 0;         // the reference's rate
  double integerGflops = 0;  // the integer 4-bit product at the same shape; 0 where it does not run
  std::string integerKernel;
};

// What the 4-bit layers multiply with at the model's precision on this CPU, for the step lines.
inline IntegerActivations benchIntegerActivations() { return modelPrecisionActivations(); }

inline std::string modelPrecisionProducts() { return modelPrecisionDescription(); }

namespace detail {

struct RandomPacked {
  at::Tensor w, scales, biases;
};

inline RandomPacked randomPacked(int64_t n, int64_t k) {
  RandomPacked p;
  p.w = at::randint(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), {n, k / 8}, at::kInt);
  p.scales = (at::rand({n, k / 64}) * 0.004 + 0.001).to(at::kBFloat16);
  p.biases = (at::rand({n, k / 64}) * -0.03).to(at::kBFloat16);
  return p;
}

}  // namespace detail

// [m, k] by [k, n]: the best of five timed products after a warm-up, the reference's and the integer
// product's in interleaved rounds.
inline ReferenceRate measureReferenceRate(int64_t m, int64_t k, int64_t n) {
  c10::InferenceMode guard;
  using Clock = std::chrono::steady_clock;
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  ReferenceRate rate;
  if (haveFastBFloat16Gemm()) {
    rate.name = "bf16 matmul";
    rate.gflops = measureBFloat16Rate(m, k, n).best();
    return rate;
  }
  rate.name = "fp32 matmul";
  const auto a = at::randn({m, k});
  const auto b = at::randn({n, k}) * 0.02;
  const bool integer = haveIntegerProducts();
  const auto p = detail::randomPacked(n, k);
  const auto gflops = [&](auto&& product) {
    const auto start = Clock::now();
    product();
    return flops / std::chrono::duration<double>(Clock::now() - start).count() * 1e-9;
  };
  const auto reference = [&] { return matmulTransposed(a, b); };
  const auto quantized = [&] {
    return quantizedMatmulInteger(a, p.w, p.scales, p.biases, 64, 4, benchIntegerActivations());
  };
  reference();
  if (integer) quantized();
  for (int i = 0; i < 5; ++i) {
    rate.gflops = std::max(rate.gflops, gflops(reference));
    if (integer) rate.integerGflops = std::max(rate.integerGflops, gflops(quantized));
  }
  if (integer) rate.integerKernel = integerProductKernel();
  return rate;
}

inline void printReference(const ReferenceRate& r, int64_t m, int64_t k, int64_t n, int threads) {
  std::printf("reference [%lld x %lld] x [%lld x %lld] on %d threads: %s %.1f GFLOP/s", static_cast<long long>(m),
              static_cast<long long>(k), static_cast<long long>(k), static_cast<long long>(n), threads, r.name.c_str(),
              r.gflops);
  if (r.integerGflops > 0) {
    std::printf("; integer 4-bit product (%s) %.1f GFLOP/s = %.2fx the reference", r.integerKernel.c_str(),
                r.integerGflops, r.integerGflops / r.gflops);
  }
  std::printf("\n");
}

// Relative L2 difference and cosine of got against want.
struct Agreement {
  double relativeL2 = 0;
  double cosine = 0;
};

inline Agreement agreement(const at::Tensor& got, const at::Tensor& want) {
  const auto g = got.to(at::kDouble).flatten();
  const auto w = want.to(at::kDouble).flatten();
  return {((g - w).norm() / w.norm()).item<double>(), (g.dot(w) / (g.norm() * w.norm())).item<double>()};
}

// One released-shape linear layer [m, k] by a 4-bit [n, k] quantised from random dense bfloat16
// weights: the integer products (one byte per activation, the default where the CPU has no native
// bfloat16 products, and the other two forms) and the bfloat16 products against the float32 one on
// the same 4-bit weights, beside what the 4-bit weights differ from the dense ones (the yardstick of
// the products: the default stays within a tenth of it). Activations with a spread of magnitudes
// across features, as a transformer's hidden states have.
inline void printProductAgreement(int64_t m, int64_t k, int64_t n) {
  c10::InferenceMode guard;
  const auto dense = (at::randn({n, k}) / std::sqrt(static_cast<double>(k))).to(at::kBFloat16);
  const QuantizedWeight p = quantize(dense, 64, 4);
  const auto x = at::randn({m, k}) * at::exp(at::randn({k}) * 0.7);
  const auto float32 = quantizedMatmul(x, p.weight, p.scales, p.biases);
  const auto quantisation = agreement(float32, matmulTransposed(x, dense.to(at::kFloat)));
  const auto weight = dequantize(p.weight, p.scales, p.biases, 64, 4, at::kFloat);
  const auto bfloat16 = matmulTransposed(x.to(at::kBFloat16).to(at::kFloat), weight.to(at::kBFloat16).to(at::kFloat));
  const auto b = agreement(bfloat16, float32);
  std::printf("products of [%lld x %lld] by a 4-bit [%lld x %lld]: the 4-bit weights against the dense ones relative "
              "L2 %.2e; against float32 products on the 4-bit weights: bfloat16 operands %.2e (1/%.0f of the "
              "quantisation's), cosine %.7f",
              static_cast<long long>(m), static_cast<long long>(k), static_cast<long long>(n),
              static_cast<long long>(k), quantisation.relativeL2, b.relativeL2, quantisation.relativeL2 / b.relativeL2,
              b.cosine);
  if (haveIntegerProducts()) {
    const auto one = agreement(quantizedMatmulInteger(x, p.weight, p.scales, p.biases), float32);
    const auto two = agreement(
        quantizedMatmulInteger(x, p.weight, p.scales, p.biases, 64, 4, IntegerActivations::twoBytes), float32);
    const auto wide = agreement(
        quantizedMatmulInteger(x, p.weight, p.scales, p.biases, 64, 4, IntegerActivations::sixteenBits), float32);
    std::printf("; integer, one byte per activation %.2e (1/%.0f of the quantisation's), cosine %.7f (a byte and "
                "its remainder %.2e, 16 bits %.2e)",
                one.relativeL2, quantisation.relativeL2 / one.relativeL2, one.cosine, two.relativeL2, wide.relativeL2);
  }
  std::printf("\n");
}

}  // namespace lumagen::bench
