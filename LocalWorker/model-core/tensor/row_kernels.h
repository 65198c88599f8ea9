#pragma once
// Row-wise kernels between the matrix products of the transformers, each one pass over its rows: the
// softmax of attention scores into the bfloat16 weights of the value product, RMS normalisation into
// the bfloat16 input of a projection or onto a residual stream, and the SiLU gate of a feed-forward
// layer. No libtorch here.
//
// An AVX-512 form, compiled through target attributes and chosen at run time, and a plain C++ form.

#include <cstdint>

namespace lumagen::rows {

// Each of `rows` rows of `columns` float32 scores (rows ldScores apart) to its softmax, rounded to
// bfloat16 (nearest, ties to even) into out (rows ldOut apart): exp(s - max) / sum in float32. The
// scores are overwritten (they hold the exponentials afterwards). A row holding a NaN, or -inf
// everywhere, gives NaN throughout, as the plain formula does. scalar forces the plain form.
void softmaxToBFloat16(float* scores, int64_t rows, int64_t columns, int64_t ldScores, uint16_t* out,
                       int64_t ldOut, bool scalar = false);

// The inverse root mean square of each row: 1 / sqrt(mean(x^2) + eps), the squares summed in float32.
// Then, per row r of `width` values (rows `ld` apart in x, a, base and out):
//   out = x * inverse * weight                  (rmsNormRows, float32 or bfloat16 out)
//   out = base + a * inverse(a) * weight        (addRmsNormRows; out may be base)
void rmsNormRows(const float* x, int64_t rows, int64_t width, int64_t ld, const float* weight, float eps, float* out,
                 bool scalar = false);
void rmsNormRowsToBFloat16(const float* x, int64_t rows, int64_t width, int64_t ld, const float* weight, float eps,
                           uint16_t* out, bool scalar = false);
void addRmsNormRows(const float* base, const float* a, int64_t rows, int64_t width, int64_t ld, const float* weight,
                    float eps, float* out, bool scalar = false);

// Layer normalisation without weight and bias, then an affine map per column: per row of `width`
// values (rows ldX apart in x, ldOut apart in out), out = (x - mean) / sqrt(variance + eps) * multiplier
// + shift, the mean and the variance (of the deviations) summed in float32; float32 or bfloat16 out.
void layerNormAffineRows(const float* x, int64_t rows, int64_t width, int64_t ldX, const float* multiplier,
                         const float* shift, float eps, float* out, int64_t ldOut, bool scalar = false);
void layerNormAffineRowsToBFloat16(const float* x, int64_t rows, int64_t width, int64_t ldX, const float* multiplier,
                                   const float* shift, float eps, uint16_t* out, int64_t ldOut, bool scalar = false);

// The queries or keys of attention heads, one pass: for rows [rowBegin, rowEnd) of the heads of x
// [B, L, H, D] (element (b, l, h, 0) at x + b * strideB + l * strideL + h * strideH, unit stride along
// D), each row normalised to unit root mean square (eps added) times weight [D], its adjacent pairs
// (2j, 2j + 1) turned by (cos, sin) of its position p = positionOffset + l (cos[p * ldTable + j * step],
// sin likewise), times factor, rounded to bfloat16 into out [B, H, outLength, D] at position p. Row r
// is (b, l, h) with r = (b * L + l) * H + h.
struct HeadRows {
  const float* x = nullptr;
  int64_t batch = 0, length = 0, heads = 0, width = 0;
  int64_t strideB = 0, strideL = 0, strideH = 0;
  const float* weight = nullptr;
  float eps = 0.0f;
  const float* cos = nullptr;
  const float* sin = nullptr;
  int64_t ldTable = 0, step = 1;
  float factor = 1.0f;
  uint16_t* out = nullptr;
  int64_t outLength = 0, positionOffset = 0;
};
void normRotateHeadsToBFloat16(const HeadRows& h, int64_t rowBegin, int64_t rowEnd);

// out[i] = silu(gate[i]) * up[i] = gate[i] / (1 + exp(-gate[i])) * up[i] for i < count, rounded to
// bfloat16 into out.
void siluGateToBFloat16(const float* gate, const float* up, int64_t count, uint16_t* out, bool scalar = false);

}  // namespace lumagen::rows
