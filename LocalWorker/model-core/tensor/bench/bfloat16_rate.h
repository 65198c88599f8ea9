#pragma once
// The machine's bfloat16 matrix rate as the pipelines' benchmarks compare against it: the better of the
// tensor layer's two bfloat16 GEMMs at one shape, ATen's matmul (bfloat16 result) and oneDNN's
// bfloat16 GEMM with float32 sums and result (the one the 4-bit projections and attention call). On
// machines with matrix units the second can be several times the first; comparing a step against the
// slower one alone would report more than 100 %.

#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen::bench {

struct BFloat16Rate {
  double atenGflops = 0;   // at::matmul of bfloat16 [m, k] by [k, n]
  double oneDnnGflops = 0; // oneDNN bfloat16 GEMM into float32, 0 when oneDNN is not there
  double best() const { return std::max(atenGflops, oneDnnGflops); }
  void print(int64_t m, int64_t k, int64_t n, int threads) const {
    std::printf("bf16 matmul [%lld x %lld] x [%lld x %lld] on %d threads: ATen %.1f GFLOP/s, oneDNN into "
                "float32 %.1f GFLOP/s; the better, %.1f GFLOP/s, is the reference\n",
                static_cast<long long>(m), static_cast<long long>(k), static_cast<long long>(k),
                static_cast<long long>(n), threads, atenGflops, oneDnnGflops, best());
  }
};

// Best of three timed products of each GEMM after one warm-up each.
inline BFloat16Rate measureBFloat16Rate(int64_t m, int64_t k, int64_t n) {
  c10::InferenceMode guard;
  using Clock = std::chrono::steady_clock;
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  const auto a = at::randn({m, k}).to(at::kBFloat16);
  const auto b = (at::randn({k, n}) * 0.02).to(at::kBFloat16);
  BFloat16Rate rate;
  at::matmul(a, b);
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto c = at::matmul(a, b);
    rate.atenGflops = std::max(rate.atenGflops, flops / std::chrono::duration<double>(Clock::now() - start).count() * 1e-9);
  }
  if (blas::haveRowMajorBFloat16Gemm()) {
    auto c = at::empty({m, n}, at::kFloat);
    const auto* pa = reinterpret_cast<const uint16_t*>(a.data_ptr<at::BFloat16>());
    const auto* pb = reinterpret_cast<const uint16_t*>(b.data_ptr<at::BFloat16>());
    const auto product = [&] {
      return blas::gemmBFloat16RowMajor('N', 'N', m, n, k, 1.0f, pa, k, pb, n, 0.0f, c.data_ptr<float>(), n);
    };
    if (product()) {
      for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        product();
        rate.oneDnnGflops =
            std::max(rate.oneDnnGflops, flops / std::chrono::duration<double>(Clock::now() - start).count() * 1e-9);
      }
    }
  }
  return rate;
}

}  // namespace lumagen::bench
