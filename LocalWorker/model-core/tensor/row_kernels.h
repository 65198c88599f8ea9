#pragma once
// Row-wise kernels between the matrix products of the transformers, each one pass over its rows: the
// softmax of attention scores into the bfloat16 weights of the value product. No libtorch here.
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

}  // namespace lumagen::rows
