#pragma once
// Element-wise steps of the SeedVR2 VAE in bfloat16 precision, on channels-last feature maps and fused
// so that each step reads and writes a map once (ATen's group norm, bfloat16 conversion, SiLU and
// mixed-type sums take a pass each and cost more than the bfloat16 convolutions between them). They
// use AVX-512 (F, BW, VL, DQ) and are called only where haveFastBFloat16Gemm() holds, which implies it.

#include <ATen/ATen.h>

namespace lumagen {

struct SeedVR2VAEKernels {
  // Group normalisation of x [B, C, H, W] (float32 or bfloat16, any layout) in `groups` groups of C /
  // groups consecutive channels, statistics over every position and channel of a group (in double),
  // then times weight plus bias (float32 [C]); the result rounded to bfloat16 (nearest, ties to even)
  // and with silu, x * sigmoid(x) of the rounded value rounded again. bfloat16 [B, C, H, W],
  // channels-last.
  static at::Tensor groupNormToBFloat16(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                        int64_t groups, double epsilon, bool silu);

  // a + b in float32, channels-last; a and b float32 or bfloat16 [B, C, H, W] of the same sizes.
  static at::Tensor sum(const at::Tensor& a, const at::Tensor& b);
};

}  // namespace lumagen
