#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumagen {

namespace {

[[noreturn]] void programmingError(const char* what) {
  std::fprintf(stderr, "KleinQ4Quantizer: %s\n", what);
  std::abort();
}

float floatFromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

uint16_t KleinQ4Quantizer::bfloat16Bits(float value) {
  uint32_t u;
  std::memcpy(&u, &value, sizeof u);
  if (std::isnan(value)) {
    return static_cast<uint16_t>((u >> 16) | 0x0040u);
  }
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

float KleinQ4Quantizer::toFloat(uint16_t bfloat16Bits) {
  return floatFromBits(static_cast<uint32_t>(bfloat16Bits) << 16);
}

namespace {

// Starting values of the extremes as MLX uses them: hi is never below 0, lo starts at the largest
// finite BF16 value.
constexpr uint32_t loStartBits = 0x7F7F0000u;

// The group's scale and bias from its extremes. Only the values of hi and lo matter, not the sign of a
// zero among them: a zero extreme never becomes the edge, and a span of zero gives the minimum step.
void groupParameters(float hi, float lo, float& scaleOut, float& biasOut) {
  const float minStep = floatFromBits(0x33D6BF95u);  // 1e-7
  const float span = (hi - lo) / 15.0f;
  const float step = span <= minStep ? minStep : span;
  float edge;
  float scale;
  if (std::fabs(lo) > std::fabs(hi)) {
    edge = lo;
    scale = step;
  } else {
    edge = hi;
    scale = -step;
  }
  const float q0 = std::round(edge / scale);
  float bias = 0.0f;
  if (q0 != 0.0f) {
    scale = edge / q0;
    bias = edge;
  }
  scaleOut = scale;
  biasOut = bias;
}

}  // namespace

void KleinQ4Quantizer::quantizeGroup(const float* x, uint32_t* words, float& scaleOut, float& biasOut) {
  float hi = 0.0f;
  float lo = floatFromBits(loStartBits);
  for (int i = 0; i < groupSize; ++i) {
    if (hi <= x[i]) hi = x[i];
    if (lo > x[i]) lo = x[i];
  }
  float scale;
  float bias;
  groupParameters(hi, lo, scale, bias);
  for (int k = 0; k < valuesPerWord; ++k) {
    uint32_t word = 0;
    for (int i = 0; i < valuesPerWord; ++i) {
      float c = std::round((x[8 * k + i] - bias) / scale);
      // !(c > 0) also sends a NaN code (from a non-finite input) to 0.
      if (!(c > 0.0f)) c = 0.0f;
      if (c > 15.0f) c = 15.0f;
      word |= static_cast<uint32_t>(c) << (4 * i);
    }
    words[k] = word;
  }
  scaleOut = scale;
  biasOut = bias;
}

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline __m256 bf16ToFloat8(const uint16_t* p) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16));
}

// One group of 64 values as eight vectors of eight: the same comparisons, subtraction, division and
// rounding as quantizeGroup, lane by lane, so every code, scale and bias has the same bits.
__attribute__((target("avx2"))) void quantizeAvx2(const uint16_t* source, int64_t groupCount, uint32_t* weight,
                                                  uint16_t* scales, uint16_t* biases) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 fifteen = _mm256_set1_ps(15.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256 loStart = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(loStartBits)));
  for (int64_t g = 0; g < groupCount; ++g) {
    const uint16_t* src = source + g * KleinQ4Quantizer::groupSize;
    __m256 x[8];
    for (int k = 0; k < 8; ++k) x[k] = bf16ToFloat8(src + 8 * k);
    // max(x, hi) keeps hi unless x > hi, min(x, lo) keeps lo unless x < lo: a NaN never replaces an
    // extreme, as in the scalar comparisons.
    __m256 hi = zero;
    __m256 lo = loStart;
    for (int k = 0; k < 8; ++k) {
      hi = _mm256_max_ps(x[k], hi);
      lo = _mm256_min_ps(x[k], lo);
    }
    __m128 h4 = _mm_max_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
    __m128 l4 = _mm_min_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
    h4 = _mm_max_ps(h4, _mm_movehl_ps(h4, h4));
    l4 = _mm_min_ps(l4, _mm_movehl_ps(l4, l4));
    h4 = _mm_max_ss(h4, _mm_shuffle_ps(h4, h4, 1));
    l4 = _mm_min_ss(l4, _mm_shuffle_ps(l4, l4, 1));
    float scale;
    float bias;
    groupParameters(_mm_cvtss_f32(h4), _mm_cvtss_f32(l4), scale, bias);
    const __m256 vs = _mm256_set1_ps(scale);
    const __m256 vb = _mm256_set1_ps(bias);
    __m256i w[8];
    for (int k = 0; k < 8; ++k) {
      const __m256 q = _mm256_div_ps(_mm256_sub_ps(x[k], vb), vs);
      // Clamping before rounding to the nearest, halves away from zero, gives the clamped rounding since
      // 0 and 15 are integers; max(q, 0) sends a NaN to 0. On [0, 15] the truncation is exact and
      // q - trunc(q) is exact, so comparing it with 0.5 decides a tie as round() does.
      const __m256 c = _mm256_min_ps(_mm256_max_ps(q, zero), fifteen);
      const __m256i t = _mm256_cvttps_epi32(c);
      const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(c, _mm256_cvtepi32_ps(t)), half, _CMP_GE_OQ);
      const __m256i code = _mm256_add_epi32(t, _mm256_and_si256(_mm256_castps_si256(up), one));
      w[k] = _mm256_sllv_epi32(code, shifts);
    }
    // The nibbles do not overlap, so a horizontal sum of each vector is its word.
    const __m256i a0 = _mm256_hadd_epi32(w[0], w[1]);
    const __m256i a1 = _mm256_hadd_epi32(w[2], w[3]);
    const __m256i a2 = _mm256_hadd_epi32(w[4], w[5]);
    const __m256i a3 = _mm256_hadd_epi32(w[6], w[7]);
    const __m256i b0 = _mm256_hadd_epi32(a0, a1);
    const __m256i b1 = _mm256_hadd_epi32(a2, a3);
    const __m256i words = _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20),
                                           _mm256_permute2x128_si256(b0, b1, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(weight + g * KleinQ4Quantizer::valuesPerWord), words);
    scales[g] = KleinQ4Quantizer::bfloat16Bits(scale);
    biases[g] = KleinQ4Quantizer::bfloat16Bits(bias);
  }
}

}  // namespace
#endif

void KleinQ4Quantizer::quantize(const uint16_t* source, int64_t groupCount, uint32_t* weight,
                                uint16_t* scales, uint16_t* biases) {
#if defined(__x86_64__)
  static const bool vectors = __builtin_cpu_supports("avx2");
  if (vectors) {
    quantizeAvx2(source, groupCount, weight, scales, biases);
    return;
  }
#endif
  quantizeReference(source, groupCount, weight, scales, biases);
}

void KleinQ4Quantizer::quantizeReference(const uint16_t* source, int64_t groupCount, uint32_t* weight,
                                         uint16_t* scales, uint16_t* biases) {
  float row[groupSize];
  for (int64_t g = 0; g < groupCount; ++g) {
    for (int i = 0; i < groupSize; ++i) row[i] = toFloat(source[g * groupSize + i]);
    float scale;
    float bias;
    quantizeGroup(row, weight + g * valuesPerWord, scale, bias);
    scales[g] = bfloat16Bits(scale);
    biases[g] = bfloat16Bits(bias);
  }
}

KleinQ4Quantizer::Output KleinQ4Quantizer::quantize(std::span<const uint16_t> values, int64_t rows,
                                                    int64_t columns) {
  if (rows < 0 || columns < 0 || columns % groupSize != 0) programmingError("columns must be a multiple of 64");
  if (static_cast<int64_t>(values.size()) != rows * columns) programmingError("value count differs from rows * columns");
  const int64_t groups = rows * columns / groupSize;
  Output out;
  out.weight.assign(static_cast<size_t>(groups * valuesPerWord), 0u);
  out.scales.assign(static_cast<size_t>(groups), 0u);
  out.biases.assign(static_cast<size_t>(groups), 0u);
  quantize(values.data(), groups, out.weight.data(), out.scales.data(), out.biases.data());
  return out;
}

}  // namespace lumagen
