#pragma once
// Element-wise steps of SeedVR2 in bfloat16 precision, fused so that each step reads and writes its
// tensors once (ATen's group norm, bfloat16 conversion, SiLU, products and mixed-type sums take a pass
// each and cost more than the bfloat16 convolutions and matrix products between them). They use
// AVX-512 (F, BW, VL, DQ) and are called only where haveFastBFloat16Gemm() holds, which implies it.

#include <ATen/ATen.h>

namespace lumagen {

struct SeedVR2Kernels {
  // The VAE's steps, on channels-last feature maps.

  // Group normalisation of x [B, C, H, W] (float32 or bfloat16, any layout) in `groups` groups of C /
  // groups consecutive channels, statistics over every position and channel of a group (in double),
  // then times weight plus bias (float32 [C]); the result rounded to bfloat16 (nearest, ties to even)
  // and with silu, x * sigmoid(x) of the rounded value rounded again. bfloat16 [B, C, H, W],
  // channels-last.
  static at::Tensor groupNormToBFloat16(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                        int64_t groups, double epsilon, bool silu);

  // a + b in float32, channels-last; a and b float32 or bfloat16 [B, C, H, W] of the same sizes.
  static at::Tensor sum(const at::Tensor& a, const at::Tensor& b);

  // The transformer's gated feed-forward step: SiLU(gate) * value in float32 of gate and value (both
  // bfloat16 or both float32, the same sizes), rounded once to bfloat16.
  static at::Tensor gatedProduct(const at::Tensor& gate, const at::Tensor& value);

  // The transformer's large products.

  // A 4-bit weight [rows, columns / 8] (MLX packing, groups of 64, bfloat16 scales and biases)
  // dequantised to bfloat16 [rows, columns] on all threads.
  static at::Tensor dequantizeBFloat16(const at::Tensor& weight, const at::Tensor& scales, const at::Tensor& biases);
  // x [M, K] times the transpose of w [N, K], both bfloat16, into out (float32 [M, N] with unit column
  // stride, any row stride): one oneDNN GEMM on all threads, float32 sums.
  static void productBFloat16(const at::Tensor& x, const at::Tensor& w, at::Tensor& out);
  static at::Tensor productBFloat16(const at::Tensor& x, const at::Tensor& w);

  // Row kernels of the attention, on the calling thread.

  // n float32 values rounded to bfloat16 bits (nearest, ties to even).
  static void toBFloat16(const float* in, int64_t n, uint16_t* out);
  // The softmax of each of `rows` rows of `columns` float32 scores (row stride ld), rounded to
  // bfloat16 bits into out (row stride ldOut).
  static void softmaxToBFloat16(const float* scores, int64_t rows, int64_t columns, int64_t ld, uint16_t* out,
                                int64_t ldOut);
};

}  // namespace lumagen
