/*
 * Computes softmax, RMS and layer normalisation, the SiLU gate and rotated attention heads on raw
 * float32 pointers, writing float32 or bfloat16 bits. The exported functions at the end lead to an
 * AVX-512 or a plain form, chosen by a processor check whose answer is kept. The vector forms
 * handle a last, partial group of sixteen with lane masks, so nothing beyond a row's width is read
 * or written. How rows are divided between calls does not change a result, but the two forms may
 * differ in the last bits because they add in different orders.
 */
#include "LocalWorker/model-core/tensor/row_kernels.h"

// GCC 12's AVX-512 intrinsics start from deliberately undefined registers (_mm512_undefined_*), which
// its uninitialised-value warnings report once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "LocalWorker/model-core/tensor/avx512_exp.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

// Only functions marked with this are compiled for AVX-512, so the rest can run on processors
// without it. Calls into them have to stay behind cpuHasAvx512, or such a processor stops on an
// illegal instruction.
#define LUMAGEN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

namespace lumagen::rows {

namespace {

bool cpuHasAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

// Keeps the upper 16 bits after adding just under half a unit of them, plus the lowest kept bit,
// which settles ties towards even. 0x3F808000 lies halfway and becomes 0x3F80, while 0x3F818000,
// whose kept part is odd, goes up to 0x3F82.
inline uint16_t bfloat16Rounded(float value) {
  uint32_t u;
  std::memcpy(&u, &value, sizeof u);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Subtracting the maximum first keeps the exponents at or below 0, so exp does not overflow and
// the largest score contributes 1 to the sum. Scores 1 and 3 become exp(-2) = 0.135 and 1, and the
// weights are about 0.119 and 0.881.
void softmaxScalar(float* s, int64_t columns, uint16_t* out) {
  float most = -std::numeric_limits<float>::infinity();
  bool nan = false;
  for (int64_t c = 0; c < columns; ++c) {
    nan = nan || std::isnan(s[c]);
    most = std::max(most, s[c]);
  }
  // std::max keeps its first argument when the second is NaN, so the flag is what carries a NaN
  // into every column.
  if (nan) most = std::numeric_limits<float>::quiet_NaN();
  float sum = 0.0f;
  for (int64_t c = 0; c < columns; ++c) {
    // In a row of -inf throughout, -inf minus -inf is NaN, and the sum passes it to every weight.
    s[c] = std::exp(s[c] - most);
    sum += s[c];
  }
  const float inverse = 1.0f / sum;
  for (int64_t c = 0; c < columns; ++c) out[c] = bfloat16Rounded(s[c] * inverse);
}

// exp(x) for x <= 0 (or NaN).
LUMAGEN_AVX512 inline __m512 expNonPositive(__m512 x) { return simd::exp16(x); }

// Sixteen float32 to bfloat16 bits, nearest with ties to even.
LUMAGEN_AVX512 inline __m256i bfloat16x16(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  return _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), lsb), 16));
}

// Makes the same three passes as softmaxScalar, sixteen columns at a time: find the maximum,
// overwrite the scores with exponentials while summing, then scale and round. With 35 columns,
// whole is 32 and tail has its lowest 3 bits set; a multiple of 16 gives tail 0 and skips the
// masked steps.
LUMAGEN_AVX512 void softmaxAvx512(float* s, int64_t columns, uint16_t* out) {
  const __m512 minusInfinity = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  const int64_t whole = columns / 16 * 16;
  const auto tail = static_cast<__mmask16>((1u << (columns - whole)) - 1u);
  // The maximum; a NaN anywhere makes the row NaN (vmaxps alone would drop it).
  __m512 most = minusInfinity;
  __mmask16 nan = 0;
  for (int64_t c = 0; c < whole; c += 16) {
    const __m512 v = _mm512_loadu_ps(s + c);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    most = _mm512_max_ps(most, v);
  }
  if (tail != 0) {
    // Unused lanes are filled with -inf, which can neither raise the maximum nor count as NaN.
    const __m512 v = _mm512_mask_loadu_ps(minusInfinity, tail, s + whole);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    most = _mm512_max_ps(most, v);
  }
  const float top = nan != 0 ? std::numeric_limits<float>::quiet_NaN() : _mm512_reduce_max_ps(most);
  const __m512 shift = _mm512_set1_ps(top);
  __m512 sum = _mm512_setzero_ps();
  for (int64_t c = 0; c < whole; c += 16) {
    const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_loadu_ps(s + c), shift));
    _mm512_storeu_ps(s + c, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (tail != 0) {
    // Lanes past the row hold exp(0 - top), which means nothing, so the mask keeps them out of
    // both the stored scores and the sum.
    const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, s + whole), shift));
    _mm512_mask_storeu_ps(s + whole, tail, e);
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(tail, e));
  }
  const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
  for (int64_t c = 0; c < whole; c += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), bfloat16x16(_mm512_mul_ps(_mm512_loadu_ps(s + c), inverse)));
  }
  if (tail != 0) {
    _mm256_mask_storeu_epi16(out + whole, tail, bfloat16x16(_mm512_mul_ps(_mm512_maskz_loadu_ps(tail, s + whole), inverse)));
  }
}

float inverseRmsScalar(const float* x, int64_t width, float eps) {
  float sum = 0.0f;
  for (int64_t c = 0; c < width; ++c) sum += x[c] * x[c];
  return 1.0f / std::sqrt(sum / static_cast<float>(width) + eps);
}

// Four running sums let the multiply-adds overlap instead of each waiting for the last. A width of
// 100 takes one step of 64, two of 16 into sums[0], and the last 4 values through a mask into
// sums[1]. This grouping depends only on width, so equal rows give equal bits wherever they lie in
// a batch.
LUMAGEN_AVX512 float inverseRmsAvx512(const float* x, int64_t width, float eps) {
  const int64_t whole = width / 16 * 16;
  __m512 sums[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  int64_t c = 0;
  for (; c + 64 <= whole; c += 64) {
    for (int j = 0; j < 4; ++j) {
      const __m512 v = _mm512_loadu_ps(x + c + 16 * j);
      sums[j] = _mm512_fmadd_ps(v, v, sums[j]);
    }
  }
  for (; c < whole; c += 16) {
    const __m512 v = _mm512_loadu_ps(x + c);
    sums[0] = _mm512_fmadd_ps(v, v, sums[0]);
  }
  if (whole < width) {
    const __m512 v = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (width - whole)) - 1u), x + whole);
    sums[1] = _mm512_fmadd_ps(v, v, sums[1]);
  }
  const float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(sums[0], sums[1]), _mm512_add_ps(sums[2], sums[3])));
  return 1.0f / std::sqrt(sum / static_cast<float>(width) + eps);
}

// out = x * inverse * weight (Out float or bfloat16 bits), or out = base + x * inverse * weight.
template <class Out, bool accumulate>
LUMAGEN_AVX512 void scaledRowAvx512(const float* x, int64_t width, float inverse, const float* weight, const float* base,
                                    Out* out) {
  const __m512 f = _mm512_set1_ps(inverse);
  for (int64_t c = 0; c < width; c += 16) {
    // Full groups get all sixteen bits; with width 20 the second step has 4 values left and the
    // mask 0xF, so the padding between width and ld stays untouched in out.
    const auto mask = static_cast<__mmask16>(width - c >= 16 ? 0xFFFFu : (1u << (width - c)) - 1u);
    const __m512 v = _mm512_mul_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + c), f), _mm512_maskz_loadu_ps(mask, weight + c));
    if constexpr (std::is_same_v<Out, uint16_t>) {
      _mm256_mask_storeu_epi16(out + c, mask, bfloat16x16(v));
    } else if constexpr (accumulate) {
      _mm512_mask_storeu_ps(out + c, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, base + c), v));
    } else {
      _mm512_mask_storeu_ps(out + c, mask, v);
    }
  }
}

// The inverse is found from the whole row before anything is written, and each value of base is
// read before the same column of out is stored, which is what lets out be base.
template <class Out, bool accumulate>
void normRows(const float* x, int64_t rows, int64_t width, int64_t ld, const float* weight, float eps,
              const float* base, Out* out, bool scalar) {
  static const bool vector = cpuHasAvx512();
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * ld;
    const float* add = accumulate ? base + r * ld : nullptr;
    Out* dst = out + r * ld;
    if (vector && !scalar) {
      scaledRowAvx512<Out, accumulate>(row, width, inverseRmsAvx512(row, width, eps), weight, add, dst);
      continue;
    }
    const float inverse = inverseRmsScalar(row, width, eps);
    for (int64_t c = 0; c < width; ++c) {
      const float v = row[c] * inverse * weight[c];
      if constexpr (std::is_same_v<Out, uint16_t>) {
        dst[c] = bfloat16Rounded(v);
      } else if constexpr (accumulate) {
        dst[c] = add[c] + v;
      } else {
        dst[c] = v;
      }
    }
  }
}

// Takes the mean in one pass and the squared deviations from it in a second, before the output
// pass. [1, 3] has mean 2 and variance 1 and becomes about -1 and 1 before the affine map. For an
// all-zero row a positive eps keeps the inverse finite, and the result is shift.
template <class Out>
void layerNormScalar(const float* x, int64_t width, const float* multiplier, const float* shift, float eps, Out* out) {
  float sum = 0.0f;
  for (int64_t c = 0; c < width; ++c) sum += x[c];
  const float mean = sum / static_cast<float>(width);
  float squares = 0.0f;
  for (int64_t c = 0; c < width; ++c) squares += (x[c] - mean) * (x[c] - mean);
  const float inverse = 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
  for (int64_t c = 0; c < width; ++c) {
    const float v = (x[c] - mean) * inverse * multiplier[c] + shift[c];
    if constexpr (std::is_same_v<Out, uint16_t>) {
      out[c] = bfloat16Rounded(v);
    } else {
      out[c] = v;
    }
  }
}

template <class Out>
LUMAGEN_AVX512 void layerNormAvx512(const float* x, int64_t width, const float* multiplier, const float* shift,
                                    float eps, Out* out) {
  const auto maskAt = [width](int64_t c) {
    return static_cast<__mmask16>(width - c >= 16 ? 0xFFFFu : (1u << (width - c)) - 1u);
  };
  __m512 sum = _mm512_setzero_ps();
  for (int64_t c = 0; c < width; c += 16) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(maskAt(c), x + c));
  const float meanValue = _mm512_reduce_add_ps(sum) / static_cast<float>(width);
  const __m512 mean = _mm512_set1_ps(meanValue);
  __m512 squares = _mm512_setzero_ps();
  for (int64_t c = 0; c < width; c += 16) {
    const __mmask16 m = maskAt(c);
    // The subtraction is masked as well as the load: otherwise each unused lane would add the
    // squared mean, 14 times over for a width of 18.
    const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, x + c), mean);
    squares = _mm512_fmadd_ps(d, d, squares);
  }
  const __m512 inverse =
      _mm512_set1_ps(1.0f / std::sqrt(_mm512_reduce_add_ps(squares) / static_cast<float>(width) + eps));
  for (int64_t c = 0; c < width; c += 16) {
    const __mmask16 m = maskAt(c);
    const __m512 n = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + c), mean), inverse);
    const __m512 v = _mm512_add_ps(_mm512_mul_ps(n, _mm512_maskz_loadu_ps(m, multiplier + c)),
                                   _mm512_maskz_loadu_ps(m, shift + c));
    if constexpr (std::is_same_v<Out, uint16_t>) {
      _mm256_mask_storeu_epi16(out + c, m, bfloat16x16(v));
    } else {
      _mm512_mask_storeu_ps(out + c, m, v);
    }
  }
}

template <class Out>
void layerNormRows(const float* x, int64_t rows, int64_t width, int64_t ldX, const float* multiplier,
                   const float* shift, float eps, Out* out, int64_t ldOut, bool scalar) {
  static const bool vector = cpuHasAvx512();
  for (int64_t r = 0; r < rows; ++r) {
    if (vector && !scalar) {
      layerNormAvx512<Out>(x + r * ldX, width, multiplier, shift, eps, out + r * ldOut);
    } else {
      layerNormScalar<Out>(x + r * ldX, width, multiplier, shift, eps, out + r * ldOut);
    }
  }
}

// silu(g) u for sixteen values: with e = exp(-|g|), sigmoid(g) is 1 / (1 + e) for g >= 0 and e / (1 + e)
// below, so the exponential never overflows.
LUMAGEN_AVX512 inline __m512 siluGate16(__m512 g, __m512 u) {
  const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(g)));
  const __m512 one = _mm512_set1_ps(1.0f);
  const __mmask16 negative = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LT_OQ);
  const __m512 sigmoid = _mm512_div_ps(_mm512_mask_blend_ps(negative, one, e), _mm512_add_ps(one, e));
  return _mm512_mul_ps(_mm512_mul_ps(g, sigmoid), u);
}

LUMAGEN_AVX512 void siluGateAvx512(const float* gate, const float* up, int64_t count, uint16_t* out) {
  for (int64_t i = 0; i < count; i += 16) {
    const auto mask = static_cast<__mmask16>(count - i >= 16 ? 0xFFFFu : (1u << (count - i)) - 1u);
    const __m512 v = siluGate16(_mm512_maskz_loadu_ps(mask, gate + i), _mm512_maskz_loadu_ps(mask, up + i));
    _mm256_mask_storeu_epi16(out + i, mask, bfloat16x16(v));
  }
}

}  // namespace

void rmsNormRows(const float* x, int64_t rows, int64_t width, int64_t ld, const float* weight, float eps, float* out,
                 bool scalar) {
  normRows<float, false>(x, rows, width, ld, weight, eps, nullptr, out, scalar);
}

void rmsNormRowsToBFloat16(const float* x, int64_t rows, int64_t width, int64_t ld, const float* weight, float eps,
                           uint16_t* out, bool scalar) {
  normRows<uint16_t, false>(x, rows, width, ld, weight, eps, nullptr, out, scalar);
}

void addRmsNormRows(const float* base, const float* a, int64_t rows, int64_t width, int64_t ld, const float* weight,
                    float eps, float* out, bool scalar) {
  normRows<float, true>(a, rows, width, ld, weight, eps, base, out, scalar);
}

void layerNormAffineRows(const float* x, int64_t rows, int64_t width, int64_t ldX, const float* multiplier,
                         const float* shift, float eps, float* out, int64_t ldOut, bool scalar) {
  layerNormRows<float>(x, rows, width, ldX, multiplier, shift, eps, out, ldOut, scalar);
}

void layerNormAffineRowsToBFloat16(const float* x, int64_t rows, int64_t width, int64_t ldX, const float* multiplier,
                                   const float* shift, float eps, uint16_t* out, int64_t ldOut, bool scalar) {
  layerNormRows<uint16_t>(x, rows, width, ldX, multiplier, shift, eps, out, ldOut, scalar);
}

void siluGateToBFloat16(const float* gate, const float* up, int64_t count, uint16_t* out, bool scalar) {
  static const bool vector = cpuHasAvx512();
  if (vector && !scalar) {
    siluGateAvx512(gate, up, count, out);
    return;
  }
  // For a gate of -100 the exponential overflows to infinity and the quotient is -0, next to the
  // true value, which is tiny.
  for (int64_t i = 0; i < count; ++i) out[i] = bfloat16Rounded(gate[i] / (1.0f + std::exp(-gate[i])) * up[i]);
}

// Row numbers run over heads fastest, then positions, then batch, while out keeps the positions of
// one head together, so this pass also transposes. With 3 positions and 2 heads, row 9 is head 1,
// position 1, batch 1. Disjoint row ranges can run in parallel, because each row writes only its
// own D values.
void normRotateHeadsToBFloat16(const HeadRows& h, int64_t rowBegin, int64_t rowEnd) {
  static const bool vector = cpuHasAvx512();
  const int64_t d = h.width;
  std::vector<float> normed(static_cast<size_t>(d));
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    const int64_t head = r % h.heads;
    const int64_t l = r / h.heads % h.length;
    const int64_t b = r / h.heads / h.length;
    const float* x = h.x + b * h.strideB + l * h.strideL + head * h.strideH;
    const float inverse = vector ? inverseRmsAvx512(x, d, h.eps) : inverseRmsScalar(x, d, h.eps);
    // The weight goes on before the turn, because it differs per channel and the turn mixes the
    // two channels of a pair.
    for (int64_t c = 0; c < d; ++c) normed[static_cast<size_t>(c)] = x[c] * inverse * h.weight[c];
    // The same p selects the table row and the place in out: with an offset of 5, position 2 of x
    // uses turn 7 and lands at 7, and positions before the offset are left as they were.
    const int64_t p = h.positionOffset + l;
    const float* cs = h.cos + p * h.ldTable;
    const float* sn = h.sin + p * h.ldTable;
    uint16_t* dst = h.out + ((b * h.heads + head) * h.outLength + p) * d;
    for (int64_t j = 0; j < d / 2; ++j) {
      const float x0 = normed[static_cast<size_t>(2 * j)];
      const float x1 = normed[static_cast<size_t>(2 * j + 1)];
      const float c = cs[j * h.step];
      const float s = sn[j * h.step];
      // factor is applied before rounding, so the value is rounded to bfloat16 only once.
      dst[2 * j] = bfloat16Rounded((x0 * c - x1 * s) * h.factor);
      dst[2 * j + 1] = bfloat16Rounded((x0 * s + x1 * c) * h.factor);
    }
  }
}

void softmaxToBFloat16(float* scores, int64_t rows, int64_t columns, int64_t ldScores, uint16_t* out, int64_t ldOut,
                       bool scalar) {
  static const bool vector = cpuHasAvx512();
  for (int64_t r = 0; r < rows; ++r) {
    if (vector && !scalar) {
      softmaxAvx512(scores + r * ldScores, columns, out + r * ldOut);
    } else {
      softmaxScalar(scores + r * ldScores, columns, out + r * ldOut);
    }
  }
}

}  // namespace lumagen::rows
