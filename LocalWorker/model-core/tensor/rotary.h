#pragma once
// Rotary position embeddings that rotate adjacent pairs of channels, (0, 1), (2, 3), ... (the
// half-split form is QwenOps::rotateHalf).

#include <ATen/ATen.h>

#include <cstdint>

namespace lumagen {

// One table [length, dimension / 2, 2], float32: entry [p, j] holds cos(p w_j) and sin(p w_j) with
// w_j = 1 / theta^(2j / dimension), computed in float32 (the exponents 0, 2, ..., d - 2 divided by d,
// the power of the scalar base, its reciprocal, then the outer product with the positions).
at::Tensor pairRotaryTable(int64_t dimension, int64_t length, double theta);

// x [..., L, heads, D] with freqs [L, D / 2, 2] of (cos, sin) pairs: every pair (x0, x1) of channels
// 2j, 2j + 1 becomes (x0 cos - x1 sin, x0 sin + x1 cos). The result has x's element type.
at::Tensor applyPairRotary(const at::Tensor& x, const at::Tensor& freqs);

// The bfloat16 operand of attention from projected heads x [B, L, H, D] (float32, unit stride along D):
// applyPairRotary(rmsNorm(x, weight, eps), ...) times factor, rounded to bfloat16, in one pass, written
// into out [B, H, outLength, D] (bfloat16, contiguous) at positions [positionOffset, positionOffset + L).
// cos and sin [outLength, D / 2] hold the turns of every position of out (any strides).
void normRotateHeadsInto(const at::Tensor& x, const at::Tensor& weight, double eps, const at::Tensor& cos,
                         const at::Tensor& sin, double factor, at::Tensor& out, int64_t positionOffset);

}  // namespace lumagen
