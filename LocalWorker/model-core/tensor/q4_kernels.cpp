/*
 * Multiplies 4-bit group-quantised weight rows by float32 or bfloat16 input rows without expanding
 * the matrix first, and can also write chosen rows out as float32 or bfloat16. A product takes two
 * calls: prepareInputs reorders the inputs to match how codes lie in their words and sums them per
 * group, then fusedRows reads both results. The two must be given the same instruction set and
 * group size, because the AVX-512 layout differs from the one the plain and AVX2 forms share. The
 * bfloat16 pair has its own layout and works only with its own product. A single dispatch helper
 * picks the form for the other entry points.
 */
#include "LocalWorker/model-core/tensor/q4_kernels.h"

// GCC 12's AVX-512 intrinsics start from deliberately undefined registers (_mm512_undefined_*), which
// its uninitialised-value warnings report once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

// The vector forms assume group size 64: one group is eight words (one 256-bit load) and a pair of
// groups sixteen words (one 512-bit load). Other group sizes take the plain forms.
#define LUMAGEN_AVX2 __attribute__((target("avx2,fma,f16c")))
// This list contains all that LUMAGEN_AVX2 names, so the 256-bit helpers such as codesAvx2 can be
// inlined into the 512-bit functions. Keep it in step with cpuHasAvx512, which must test each
// feature the compiler may use here, or a CPU lacking one stops on an illegal instruction.
#define LUMAGEN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))
#define LUMAGEN_AVX512BF16 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,avx2,fma,f16c")))

namespace lumagen::q4 {

// Widens by moving the fields: the exponent is rebiased by 127 - 15 = 112 and the ten mantissa
// bits go to the top of float32's 23. No rounding occurs, since each half value is exact in
// float32. For example 0x3C00 has exponent 15, which becomes 127, giving 1.0.
float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // A subnormal half is normal in float32, so its leading one is shifted up to bit 10 and the
      // exponent lowered once per shift. For h = 1 that takes ten shifts, 113 - 10 = 103, which is
      // 2^-24. The loop ends because the mantissa is known to be nonzero here.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3FFu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1F) {
    // Infinities and NaNs keep an all-ones exponent, and the mantissa bits tell one from the
    // other, so they must be carried over.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Reads one scale or one bias, both being stored with the same type. The index counts elements,
// not bytes, and the callers here pass row * groupsPerRow + group.
float scaleAt(const void* base, ScaleType type, int64_t index) {
  switch (type) {
    case ScaleType::bfloat16: {
      // A bfloat16 is the upper half of a float32, so a shift by 16 restores the value exactly.
      const uint32_t bits = static_cast<uint32_t>(static_cast<const uint16_t*>(base)[index]) << 16;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case ScaleType::float16:
      return halfToFloat(static_cast<const uint16_t*>(base)[index]);
    case ScaleType::float32:
      return static_cast<const float*>(base)[index];
  }
  return 0.0f;
}

namespace {

inline size_t scaleBytes(ScaleType type) { return type == ScaleType::float32 ? 4 : 2; }

// Rounds to nearest with ties to even on the bit pattern: just under half a unit is added, plus
// one more when the kept part is odd. The tie 0x3F808000 becomes 0x3F80FFFF and keeps 0x3F80,
// while the tie 0x3F818000 becomes 0x3F820000 and gives 0x3F82. A carry out of the mantissa moves
// into the exponent, which is the correct next value.
inline uint16_t bfloat16Rounded(float value) {
  uint32_t u;
  std::memcpy(&u, &value, sizeof u);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// FMA and F16C are tested along with AVX2 because the functions marked LUMAGEN_AVX2 use fused
// multiply-adds and half conversions as well.
bool cpuHasAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
}

bool cpuHasAvx512() {
  return cpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

// The form a call really runs: the vector forms exist only for groups of 64, and a set this CPU lacks
// is replaced by the best one it has.
InstructionSet effective(InstructionSet isa, int64_t groupSize) {
  // Tested before the instruction set, so a group size other than 64 never reaches a vector form
  // whatever the caller asks for. The result depends only on the arguments and the CPU, which is
  // why equal arguments to prepareInputs and fusedRows agree on one layout.
  if (groupSize != 64) return InstructionSet::scalar;
  return supported(isa) ? isa : bestInstructionSet();
}

// ---- plain forms (any group size) ----

void dequantizeRowsScalar(const PackedMatrix& m, int64_t row0, int64_t count, float* out) {
  // A row takes columns / 8 words and groupsPerRow scales. With 128 columns in groups of 64, row 3
  // starts at word 48 and its scales and biases at index 6. The output is indexed by r, not row,
  // so the first row asked for lands at the start of out.
  const int64_t groupsPerRow = m.columns / m.groupSize;
  const int64_t wordsPerGroup = m.groupSize / 8;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    float* dst = out + r * m.columns;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const float s = scaleAt(m.scales, m.scaleType, row * groupsPerRow + g);
      const float b = scaleAt(m.biases, m.scaleType, row * groupsPerRow + g);
      for (int64_t k = 0; k < wordsPerGroup; ++k) {
        const uint32_t w = words[g * wordsPerGroup + k];
        for (int i = 0; i < 8; ++i) {
          // The lowest nibble is the first column: a word of 0x53 gives code 3 to column 8k and
          // code 5 to column 8k + 1.
          dst[g * m.groupSize + 8 * k + i] = s * static_cast<float>((w >> (4 * i)) & 15u) + b;
        }
      }
    }
  }
}

// Inputs of one group in nibble order: input 8k + n goes to slot n * wordsPerGroup + k, so nibble n of
// every word of the group meets its inputs side by side.
void prepareSingle(const float* x, int64_t inputRows, int64_t columns, int64_t groupSize, float* permuted,
                   float* groupSums) {
  // The reordering is by value and position only, so each group stays within its own 64 (or
  // groupSize) slots. With groupSize 64, input 19 = 8 * 2 + 3 goes to slot 3 * 8 + 2 = 26, beside
  // the other inputs that meet nibble 3.
  const int64_t groupsPerRow = columns / groupSize;
  const int64_t wordsPerGroup = groupSize / 8;
  for (int64_t i = 0; i < inputRows; ++i) {
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const float* src = x + i * columns + g * groupSize;
      float* dst = permuted + i * columns + g * groupSize;
      float sum = 0.0f;
      for (int64_t k = 0; k < wordsPerGroup; ++k) {
        for (int n = 0; n < 8; ++n) {
          dst[n * wordsPerGroup + k] = src[8 * k + n];
          sum += src[8 * k + n];
        }
      }
      // The sum is all the product needs for the bias, since the bias is the same for every weight
      // of a group.
      groupSums[i * groupsPerRow + g] = sum;
    }
  }
}

// Pairs of groups of 64 for 512-bit loads: in pair p, input 8k + n of the pair's group h goes to slot
// n * 16 + h * 8 + k. A last unpaired group keeps the single-group order.
void preparePairs(const float* x, int64_t inputRows, int64_t columns, float* permuted, float* groupSums) {
  const int64_t groupsPerRow = columns / 64;
  // Run over all groups first: it supplies the group sums and the order of an unpaired last group.
  // The loop below then overwrites the paired groups, reading x again, so permuted must not
  // overlap x.
  prepareSingle(x, inputRows, columns, 64, permuted, groupSums);
  for (int64_t i = 0; i < inputRows; ++i) {
    // With three groups only p = 0 forms a pair and group 2 keeps its single order. Inside a pair,
    // input 83 is h = 1, k = 2, n = 3 and goes to slot 3 * 16 + 8 + 2 = 58.
    for (int64_t p = 0; p + 1 < groupsPerRow; p += 2) {
      const float* src = x + i * columns + p * 64;
      float* dst = permuted + i * columns + p * 64;
      for (int h = 0; h < 2; ++h) {
        for (int k = 0; k < 8; ++k) {
          for (int n = 0; n < 8; ++n) dst[n * 16 + h * 8 + k] = src[h * 64 + 8 * k + n];
        }
      }
    }
  }
}

// Reads inputs in prepareSingle's order, which is also what the AVX2 form reads. The columns of y
// are absolute weight rows, unlike the output rows of dequantizeRows, so calls for separate row
// ranges can fill one y.
void fusedRowsScalar(const PackedMatrix& m, const float* permuted, const float* groupSums, int64_t inputRows,
                     int64_t row0, int64_t count, float* y, int64_t ldy) {
  const int64_t groupsPerRow = m.columns / m.groupSize;
  const int64_t wordsPerGroup = m.groupSize / 8;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    for (int64_t i = 0; i < inputRows; ++i) {
      const float* xp = permuted + i * m.columns;
      const float* xs = groupSums + i * groupsPerRow;
      float total = 0.0f;
      for (int64_t g = 0; g < groupsPerRow; ++g) {
        float dot = 0.0f;
        for (int n = 0; n < 8; ++n) {
          for (int64_t k = 0; k < wordsPerGroup; ++k) {
            const uint32_t code = (words[g * wordsPerGroup + k] >> (4 * n)) & 15u;
            dot += static_cast<float>(code) * xp[g * m.groupSize + n * wordsPerGroup + k];
          }
        }
        // The group's scale and bias are applied after summing, as s * sum(code * x) + b * sum(x).
        // With s = 0.5, b = -4, codes 5 and 8 and inputs 2 and 3, that is 0.5 * 34 - 4 * 5 = -3,
        // the same as weights -1.5 and 0 would give.
        total += scaleAt(m.scales, m.scaleType, row * groupsPerRow + g) * dot +
                 scaleAt(m.biases, m.scaleType, row * groupsPerRow + g) * xs[g];
      }
      y[i * ldy + row] = total;
    }
  }
}

// ---- AVX2 + FMA + F16C ----

// Up to eight consecutive scales (or biases) as float32; lanes past count are zero.
LUMAGEN_AVX2 inline __m256 loadScales8(const void* base, ScaleType type, int64_t index, int64_t count) {
  alignas(32) unsigned char tmp[32] = {};
  const unsigned char* src = static_cast<const unsigned char*>(base) + index * static_cast<int64_t>(scaleBytes(type));
  // A full load would read past the last scale when fewer than eight remain, so a short tail goes
  // through the zeroed buffer. Its 32 bytes cover eight values of the widest type.
  if (count < 8) {
    std::memcpy(tmp, src, static_cast<size_t>(count) * scaleBytes(type));
    src = tmp;
  }
  switch (type) {
    case ScaleType::bfloat16:
      return _mm256_castsi256_ps(
          _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))), 16));
    case ScaleType::float16:
      return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    case ScaleType::float32:
    default:
      return _mm256_loadu_ps(reinterpret_cast<const float*>(src));
  }
}

// Folds the upper half onto the lower and then adds neighbours twice. The order of additions
// differs from a plain left-to-right sum, so the last bits of a result can differ between forms.
LUMAGEN_AVX2 inline float horizontalSum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_hadd_ps(s, s);
  s = _mm_hadd_ps(s, s);
  return _mm_cvtss_f32(s);
}

// Codes 0..7 of a group's eight words as float32: nibble n of each word.
LUMAGEN_AVX2 inline __m256 codesAvx2(__m256i w, int n) {
  const __m256i mask = _mm256_set1_epi32(15);
  if (n == 0) return _mm256_cvtepi32_ps(_mm256_and_si256(w, mask));
  // The top nibble needs no mask, because the logical shift already fills the upper bits with
  // zeros; likewise nibble 0 needs no shift.
  if (n == 7) return _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 28));
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 4 * n), mask));
}

// Unlike the products, this works one word at a time, because the output must be in column order
// and a word holds eight neighbouring columns. Rows are written densely, m.columns floats apart.
LUMAGEN_AVX2 void dequantizeRowsAvx2(const PackedMatrix& m, int64_t row0, int64_t count, float* out) {
  const int64_t groupsPerRow = m.columns / 64;
  // Codes of word k sit at columns 8k .. 8k+7; spread each word's nibbles over eight lanes.
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i mask = _mm256_set1_epi32(15);
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    float* dst = out + r * m.columns;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const __m256 s = _mm256_set1_ps(scaleAt(m.scales, m.scaleType, row * groupsPerRow + g));
      const __m256 b = _mm256_set1_ps(scaleAt(m.biases, m.scaleType, row * groupsPerRow + g));
      for (int k = 0; k < 8; ++k) {
        const __m256i w = _mm256_set1_epi32(static_cast<int>(words[g * 8 + k]));
        const __m256i codes = _mm256_and_si256(_mm256_srlv_epi32(w, shifts), mask);
        _mm256_storeu_ps(dst + g * 64 + 8 * k, _mm256_fmadd_ps(s, _mm256_cvtepi32_ps(codes), b));
      }
    }
  }
}

// float32 to bfloat16 bit patterns, nearest with ties to even, sixteen values.
LUMAGEN_AVX2 inline __m256i bfloat16x8Avx2(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  // The logical shift leaves each result between 0 and 65535 in its 32-bit lane, so the unsigned
  // saturating pack that follows cannot change it.
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), lsb), 16);
}

LUMAGEN_AVX2 inline __m256i bfloat16x16Avx2(__m256 lo, __m256 hi) {
  // packus works within 128-bit lanes; the permute puts the sixteen results back in order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(bfloat16x8Avx2(lo), bfloat16x8Avx2(hi)), 0xD8);
}

// Dequantises in float32 and rounds once at the end, two words or sixteen columns per step to fill
// one 256-bit store. ldOut is the distance between output rows in elements, so they need not be
// contiguous.
LUMAGEN_AVX2 void dequantizeRowsBFloat16Avx2(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out,
                                             int64_t ldOut) {
  const int64_t groupsPerRow = m.columns / 64;
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i mask = _mm256_set1_epi32(15);
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    uint16_t* dst = out + r * ldOut;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const __m256 s = _mm256_set1_ps(scaleAt(m.scales, m.scaleType, row * groupsPerRow + g));
      const __m256 b = _mm256_set1_ps(scaleAt(m.biases, m.scaleType, row * groupsPerRow + g));
      for (int k = 0; k < 8; k += 2) {
        const __m256i w0 = _mm256_set1_epi32(static_cast<int>(words[g * 8 + k]));
        const __m256i w1 = _mm256_set1_epi32(static_cast<int>(words[g * 8 + k + 1]));
        const __m256 v0 = _mm256_fmadd_ps(s, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(w0, shifts), mask)), b);
        const __m256 v1 = _mm256_fmadd_ps(s, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(w1, shifts), mask)), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * 64 + 8 * k), bfloat16x16Avx2(v0, v1));
      }
    }
  }
}

// Bias terms of one row: sum over groups of bias * (sum of the group's inputs).
LUMAGEN_AVX2 inline __m256 biasTermsAvx2(const PackedMatrix& m, int64_t row, const float* sums) {
  const int64_t groupsPerRow = m.columns / 64;
  __m256 acc = _mm256_setzero_ps();
  for (int64_t g = 0; g < groupsPerRow; g += 8) {
    const int64_t n = std::min<int64_t>(8, groupsPerRow - g);
    alignas(32) float xs[8] = {};
    // Only n sums are copied, as a row's sums may end here. The unused lanes of both factors are
    // zero and add nothing.
    std::memcpy(xs, sums + g, static_cast<size_t>(n) * sizeof(float));
    acc = _mm256_fmadd_ps(loadScales8(m.biases, m.scaleType, row * groupsPerRow + g, n), _mm256_load_ps(xs), acc);
  }
  // Returned as eight partial sums, so that the caller can add them to its own accumulator and pay
  // for one horizontal sum.
  return acc;
}

// R weight rows times I inputs. Each group's dot product runs in C chains (C > 1 when there are few
// rows and inputs, so the adds do not wait on each other), then is scaled into the row's accumulator.
template <int R, int I>
LUMAGEN_AVX2 void fusedBlockAvx2(const PackedMatrix& m, const float* permuted, const float* sums, int64_t row,
                                 float* y, int64_t ldy) {
  // A fused multiply-add takes several cycles, so with few products in flight a single chain would
  // wait on itself. One row and three inputs use 1 * 3 * 2 = 6 running sums, one row and four
  // inputs use 4, which are enough apart from each other without splitting. The codes, inputs and
  // sums must also fit in AVX2's sixteen registers.
  constexpr int C = R * I >= 4 ? 1 : 2;
  const int64_t groupsPerRow = m.columns / 64;
  const uint32_t* words[R];
  #pragma GCC unroll 16
  for (int r = 0; r < R; ++r) words[r] = m.weight + (row + r) * (m.columns / 8);
  __m256 acc[R][I];
  #pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 16
    for (int i = 0; i < I; ++i) acc[r][i] = _mm256_setzero_ps();
  // Scales are fetched eight groups at a time, so their conversion to float32 is paid once per
  // batch and not once per group. The last batch loads just the ng that remain.
  for (int64_t g0 = 0; g0 < groupsPerRow; g0 += 8) {
    const int64_t ng = std::min<int64_t>(8, groupsPerRow - g0);
    __m256 sv[R];
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) sv[r] = loadScales8(m.scales, m.scaleType, (row + r) * groupsPerRow + g0, ng);
    for (int64_t j = 0; j < ng; ++j) {
      const int64_t g = g0 + j;
      __m256i w[R];
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) w[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[r] + g * 8));
      __m256 d[R][I][C];
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r)
        #pragma GCC unroll 16
        for (int i = 0; i < I; ++i)
          #pragma GCC unroll 16
          for (int c = 0; c < C; ++c) d[r][i][c] = _mm256_setzero_ps();
      #pragma GCC unroll 16
      for (int n = 0; n < 8; ++n) {
        __m256 codes[R];
        #pragma GCC unroll 16
        for (int r = 0; r < R; ++r) codes[r] = codesAvx2(w[r], n);
        #pragma GCC unroll 16
        for (int i = 0; i < I; ++i) {
          // Eight inputs that all meet nibble n, one for each of the group's words; this load is
          // the reason for the reordering in prepareSingle. One load serves all R weight rows.
          const __m256 xv = _mm256_loadu_ps(permuted + i * m.columns + g * 64 + 8 * n);
          #pragma GCC unroll 16
          // Even nibbles go to chain 0 and odd ones to chain 1 when C is 2. With C = 1 the index
          // is always 0.
          for (int r = 0; r < R; ++r) d[r][i][n % C] = _mm256_fmadd_ps(codes[r], xv, d[r][i][n % C]);
        }
      }
      const __m256i lane = _mm256_set1_epi32(static_cast<int>(j));
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        // Broadcasts scale j of the batch to all eight lanes, since all of this register's words
        // belong to one group.
        const __m256 s = _mm256_permutevar8x32_ps(sv[r], lane);
        #pragma GCC unroll 16
        for (int i = 0; i < I; ++i) {
          __m256 dot = d[r][i][0];
          if constexpr (C > 1) dot = _mm256_add_ps(dot, d[r][i][1]);
          acc[r][i] = _mm256_fmadd_ps(dot, s, acc[r][i]);
        }
      }
    }
  }
  #pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 16
    for (int i = 0; i < I; ++i) {
      // Biases are added once per row and input, outside the main loop, and join the accumulator
      // before its lanes are summed.
      const __m256 bias = biasTermsAvx2(m, row + r, sums + i * groupsPerRow);
      y[i * ldy + row + r] = horizontalSum(_mm256_add_ps(acc[r][i], bias));
    }
  }
}

// Turns the run-time number of inputs into a template argument, so that the block's loops have
// constant bounds and can be unrolled fully. The caller passes 1 to 4; anything outside 1 to 3 is
// run as four.
template <int R>
LUMAGEN_AVX2 void fusedInputsAvx2(const PackedMatrix& m, const float* permuted, const float* sums, int64_t inputs,
                                  int64_t row, float* y, int64_t ldy) {
  switch (inputs) {
    case 1: fusedBlockAvx2<R, 1>(m, permuted, sums, row, y, ldy); break;
    case 2: fusedBlockAvx2<R, 2>(m, permuted, sums, row, y, ldy); break;
    case 3: fusedBlockAvx2<R, 3>(m, permuted, sums, row, y, ldy); break;
    default: fusedBlockAvx2<R, 4>(m, permuted, sums, row, y, ldy); break;
  }
}

// Walks the inputs in blocks of four and takes the weight rows inside each block. With five
// inputs, the first four share each weight row's unpacked codes and the fifth runs alone.
LUMAGEN_AVX2 void fusedRowsAvx2(const PackedMatrix& m, const float* permuted, const float* groupSums,
                                int64_t inputRows, int64_t row0, int64_t count, float* y, int64_t ldy) {
  const int64_t groupsPerRow = m.columns / 64;
  for (int64_t i0 = 0; i0 < inputRows; i0 += 4) {
    const int64_t ni = std::min<int64_t>(4, inputRows - i0);
    const float* xp = permuted + i0 * m.columns;
    const float* xs = groupSums + i0 * groupsPerRow;
    float* yi = y + i0 * ldy;
    int64_t r = 0;
    if (ni == 1) {
      // A lone input gives too few independent sums, so two weight rows are taken together. An odd
      // last row falls through to the loop below.
      for (; r + 2 <= count; r += 2) fusedBlockAvx2<2, 1>(m, xp, xs, row0 + r, yi, ldy);
    }
    for (; r < count; ++r) fusedInputsAvx2<1>(m, xp, xs, ni, row0 + r, yi, ldy);
  }
}

// ---- AVX-512 ----

// Up to sixteen consecutive scales (or biases) as float32; lanes past count are zero.
LUMAGEN_AVX512 inline __m512 loadScales16(const void* base, ScaleType type, int64_t index, int64_t count) {
  // Masked loads do not touch memory for lanes whose bit is clear, so a short tail needs no copy
  // as in loadScales8. A count of 6 gives the mask 0x3F.
  const __mmask16 k = static_cast<__mmask16>(count >= 16 ? 0xFFFFu : (1u << count) - 1u);
  switch (type) {
    case ScaleType::bfloat16:
      return _mm512_castsi512_ps(_mm512_slli_epi32(
          _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(base) + index)), 16));
    case ScaleType::float16:
      return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(base) + index));
    case ScaleType::float32:
    default:
      return _mm512_maskz_loadu_ps(k, static_cast<const float*>(base) + index);
  }
}

// Codes of nibble n of sixteen words as float32.
LUMAGEN_AVX512 inline __m512 codesAvx512(__m512i w, int n) {
  const __m512i mask = _mm512_set1_epi32(15);
  if (n == 0) return _mm512_cvtepi32_ps(_mm512_and_si512(w, mask));
  if (n == 7) return _mm512_cvtepi32_ps(_mm512_srli_epi32(w, 28));
  return _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(w, 4 * n), mask));
}

// Sixteen dequantised values of words k and k + 1 of a group, in column order.
LUMAGEN_AVX512 inline __m512 wordPairAvx512(const uint32_t* words, __m512 s, __m512 b) {
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
  // Reads exactly the two words' eight bytes. The cast leaves the upper lanes undefined, which is
  // harmless because spread picks only lanes 0 and 1.
  const __m512i pair = _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(words)));
  const __m512i w = _mm512_permutexvar_epi32(spread, pair);
  const __m512i codes = _mm512_and_si512(_mm512_srlv_epi32(w, shifts), _mm512_set1_epi32(15));
  return _mm512_fmadd_ps(s, _mm512_cvtepi32_ps(codes), b);
}

LUMAGEN_AVX512 void dequantizeRowsAvx512(const PackedMatrix& m, int64_t row0, int64_t count, float* out) {
  const int64_t groupsPerRow = m.columns / 64;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    float* dst = out + r * m.columns;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const __m512 s = _mm512_set1_ps(scaleAt(m.scales, m.scaleType, row * groupsPerRow + g));
      const __m512 b = _mm512_set1_ps(scaleAt(m.biases, m.scaleType, row * groupsPerRow + g));
      // Each step takes two words, sixteen columns, and four steps fill the group's 64 columns.
      for (int k = 0; k < 8; k += 2) _mm512_storeu_ps(dst + g * 64 + 8 * k, wordPairAvx512(words + g * 8 + k, s, b));
    }
  }
}

// The same tie-to-even rounding on integers as the AVX2 form, but the 512-bit narrowing keeps the
// lanes in order, so no permute follows.
LUMAGEN_AVX512 inline __m256i bfloat16x16Avx512(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  return _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), lsb), 16));
}

LUMAGEN_AVX512 void dequantizeRowsBFloat16Avx512(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out,
                                                 int64_t ldOut) {
  const int64_t groupsPerRow = m.columns / 64;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    uint16_t* dst = out + r * ldOut;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const __m512 s = _mm512_set1_ps(scaleAt(m.scales, m.scaleType, row * groupsPerRow + g));
      const __m512 b = _mm512_set1_ps(scaleAt(m.biases, m.scaleType, row * groupsPerRow + g));
      for (int k = 0; k < 8; k += 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * 64 + 8 * k),
                            bfloat16x16Avx512(wordPairAvx512(words + g * 8 + k, s, b)));
      }
    }
  }
}

// The 512-bit counterpart of biasTermsAvx2: sixteen groups per step, with the mask zeroing both
// biases and sums beyond the row's last group. It also covers an unpaired last group, which
// therefore needs only its scaled dot product in the block code.
LUMAGEN_AVX512 inline __m512 biasTermsAvx512(const PackedMatrix& m, int64_t row, const float* sums) {
  const int64_t groupsPerRow = m.columns / 64;
  __m512 acc = _mm512_setzero_ps();
  for (int64_t g = 0; g < groupsPerRow; g += 16) {
    const int64_t n = std::min<int64_t>(16, groupsPerRow - g);
    const __mmask16 k = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
    acc = _mm512_fmadd_ps(loadScales16(m.biases, m.scaleType, row * groupsPerRow + g, n),
                          _mm512_maskz_loadu_ps(k, sums + g), acc);
  }
  return acc;
}

// R weight rows times I inputs over pairs of groups: one 512-bit load holds a pair's sixteen words,
// lanes 0..7 the first group's and 8..15 the second's, so one scale vector carries both groups' scales.
template <int R, int I>
LUMAGEN_AVX512 void fusedBlockAvx512(const PackedMatrix& m, const float* permuted, const float* sums, int64_t row,
                                     float* y, int64_t ldy) {
  // The threshold is higher than in the AVX2 form, as AVX-512 has 32 registers to hold sums. Two
  // rows by three inputs run 2 * 3 * 2 = 12 sums, two by four run 8 with one chain each.
  constexpr int C = R * I >= 8 ? 1 : 2;
  // In bytes. A pair of groups is 64 bytes of codes per row, so this reaches 32 pairs ahead. Near
  // the end of the weights the address lies past them, which is allowed because a prefetch does
  // not fault.
  constexpr int prefetchAhead = 2048;
  const int64_t groupsPerRow = m.columns / 64;
  const int64_t pairs = groupsPerRow / 2;
  const uint32_t* words[R];
  #pragma GCC unroll 16
  for (int r = 0; r < R; ++r) words[r] = m.weight + (row + r) * (m.columns / 8);
  __m512 acc[R][I];
  #pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 16
    for (int i = 0; i < I; ++i) acc[r][i] = _mm512_setzero_ps();
  const __m512i pairLanes = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  for (int64_t p0 = 0; p0 < pairs; p0 += 8) {
    const int64_t np = std::min<int64_t>(8, pairs - p0);
    __m512 sv[R];
    #pragma GCC unroll 16
    // Sixteen scales cover eight pairs, hence the factor 2 in both the index and the count.
    for (int r = 0; r < R; ++r) sv[r] = loadScales16(m.scales, m.scaleType, (row + r) * groupsPerRow + 2 * p0, 2 * np);
    for (int64_t q = 0; q < np; ++q) {
      const int64_t p = p0 + q;
      __m512i w[R];
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        w[r] = _mm512_loadu_si512(words[r] + p * 16);
        _mm_prefetch(reinterpret_cast<const char*>(words[r] + p * 16) + prefetchAhead, _MM_HINT_T0);
      }
      __m512 d[R][I][C];
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r)
        #pragma GCC unroll 16
        for (int i = 0; i < I; ++i)
          #pragma GCC unroll 16
          for (int c = 0; c < C; ++c) d[r][i][c] = _mm512_setzero_ps();
      #pragma GCC unroll 16
      for (int n = 0; n < 8; ++n) {
        __m512 codes[R];
        #pragma GCC unroll 16
        for (int r = 0; r < R; ++r) codes[r] = codesAvx512(w[r], n);
        #pragma GCC unroll 16
        for (int i = 0; i < I; ++i) {
          // Sixteen inputs for nibble n, the pair's first group in the lower eight lanes and its
          // second in the upper eight, matching the words in w. This holds only for the order
          // written by preparePairs.
          const __m512 xv = _mm512_loadu_ps(permuted + i * m.columns + p * 128 + 16 * n);
          #pragma GCC unroll 16
          for (int r = 0; r < R; ++r) d[r][i][n % C] = _mm512_fmadd_ps(codes[r], xv, d[r][i][n % C]);
        }
      }
      // Selects the scales of both groups of pair q: for q = 3 the lower eight lanes take scale 6
      // and the upper eight scale 7.
      const __m512i lanes = _mm512_add_epi32(pairLanes, _mm512_set1_epi32(static_cast<int>(2 * q)));
      #pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m512 s = _mm512_permutexvar_ps(lanes, sv[r]);
        #pragma GCC unroll 16
        for (int i = 0; i < I; ++i) {
          __m512 dot = d[r][i][0];
          if constexpr (C > 1) dot = _mm512_add_ps(dot, d[r][i][1]);
          acc[r][i] = _mm512_fmadd_ps(dot, s, acc[r][i]);
        }
      }
    }
  }
  if (groupsPerRow % 2 != 0) {
    // The unpaired last group, in the single-group order, through the lower half of the registers.
    const int64_t g = groupsPerRow - 1;
    #pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[r] + g * 8));
      const __m256 s = _mm256_set1_ps(scaleAt(m.scales, m.scaleType, (row + r) * groupsPerRow + g));
      #pragma GCC unroll 16
      for (int i = 0; i < I; ++i) {
        __m256 dot = _mm256_setzero_ps();
        #pragma GCC unroll 16
        for (int n = 0; n < 8; ++n) {
          dot = _mm256_fmadd_ps(codesAvx2(w, n), _mm256_loadu_ps(permuted + i * m.columns + g * 64 + 8 * n), dot);
        }
        // The zero-extending cast matters: a plain cast would leave the upper eight lanes
        // undefined, and they would enter the final sum.
        acc[r][i] = _mm512_add_ps(acc[r][i], _mm512_zextps256_ps512(_mm256_mul_ps(dot, s)));
      }
    }
  }
  #pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 16
    for (int i = 0; i < I; ++i) {
      const __m512 bias = biasTermsAvx512(m, row + r, sums + i * groupsPerRow);
      y[i * ldy + row + r] = _mm512_reduce_add_ps(_mm512_add_ps(acc[r][i], bias));
    }
  }
}

template <int R>
LUMAGEN_AVX512 void fusedInputsAvx512(const PackedMatrix& m, const float* permuted, const float* sums,
                                      int64_t inputs, int64_t row, float* y, int64_t ldy) {
  switch (inputs) {
    case 1: fusedBlockAvx512<R, 1>(m, permuted, sums, row, y, ldy); break;
    case 2: fusedBlockAvx512<R, 2>(m, permuted, sums, row, y, ldy); break;
    case 3: fusedBlockAvx512<R, 3>(m, permuted, sums, row, y, ldy); break;
    default: fusedBlockAvx512<R, 4>(m, permuted, sums, row, y, ldy); break;
  }
}

// Inputs go in blocks of at most four, and the number of weight rows per step depends on how many
// there are. Seven weight rows take one step of four and three single ones for a lone input, but
// three steps of two and one single for two to four inputs.
LUMAGEN_AVX512 void fusedRowsAvx512(const PackedMatrix& m, const float* permuted, const float* groupSums,
                                    int64_t inputRows, int64_t row0, int64_t count, float* y, int64_t ldy) {
  const int64_t groupsPerRow = m.columns / 64;
  for (int64_t i0 = 0; i0 < inputRows; i0 += 4) {
    const int64_t ni = std::min<int64_t>(4, inputRows - i0);
    const float* xp = permuted + i0 * m.columns;
    const float* xs = groupSums + i0 * groupsPerRow;
    float* yi = y + i0 * ldy;
    int64_t r = 0;
    if (ni == 1) {
      for (; r + 4 <= count; r += 4) fusedBlockAvx512<4, 1>(m, xp, xs, row0 + r, yi, ldy);
    } else {
      for (; r + 2 <= count; r += 2) fusedInputsAvx512<2>(m, xp, xs, ni, row0 + r, yi, ldy);
    }
    for (; r < count; ++r) fusedInputsAvx512<1>(m, xp, xs, ni, row0 + r, yi, ldy);
  }
}

// ---- AVX512-BF16 (bfloat16 inputs) ----

bool cpuHasBFloat16Dot() { return cpuHasAvx512() && __builtin_cpu_supports("avx512bf16"); }

// dequantizeRowsBFloat16Avx512 with vcvtne2ps2bf16 rounding 32 values at once (nearest, ties to even,
// as the integer form), in place of six integer operations and a narrowing per 16 values.
LUMAGEN_AVX512BF16 void dequantizeRowsBFloat16Bf16(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out,
                                                   int64_t ldOut) {
  const int64_t groupsPerRow = m.columns / 64;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = row0 + r;
    const uint32_t* words = m.weight + row * (m.columns / 8);
    uint16_t* dst = out + r * ldOut;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const __m512 s = _mm512_set1_ps(scaleAt(m.scales, m.scaleType, row * groupsPerRow + g));
      const __m512 b = _mm512_set1_ps(scaleAt(m.biases, m.scaleType, row * groupsPerRow + g));
      // Four words give 32 columns, one full 512-bit store of bfloat16, so a group takes two
      // steps.
      for (int k = 0; k < 8; k += 4) {
        const __m512 low = wordPairAvx512(words + g * 8 + k, s, b);
        const __m512 high = wordPairAvx512(words + g * 8 + k + 2, s, b);
        // The conversion puts its first argument in the upper half of the result, hence high
        // before low to keep column order.
        _mm512_storeu_si512(dst + g * 64 + 8 * k, (__m512i)_mm512_cvtne2ps_pbh(high, low));
      }
    }
  }
}

float bfloat16Value(uint16_t bits) {
  const uint32_t u = static_cast<uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// bfloat16 of 0..15, twice: vpermw looks up five index bits, and after a shift the fifth is the lowest
// bit of the next nibble.
alignas(64) constexpr uint16_t bfloat16Codes[32] = {
    0x0000, 0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0, 0x40C0, 0x40E0, 0x4100, 0x4110, 0x4120,
    0x4130, 0x4140, 0x4150, 0x4160, 0x4170, 0x0000, 0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0,
    0x40C0, 0x40E0, 0x4100, 0x4110, 0x4120, 0x4130, 0x4140, 0x4150, 0x4160, 0x4170};

// A word's low half holds nibbles 0..3 and its high half nibbles 4..7, so after a shift by 4j the two
// halves of word k carry the codes of inputs 8k + j and 8k + j + 4: vdpbf16ps multiplies both pairs
// into the word's float32 lane. In pair p, slot 32j + 2(8h + k) holds input 8k + j of the pair's group
// h and the next slot input 8k + j + 4; an unpaired last group uses slots 16j + 2k and 16j + 2k + 1.
void prepareBFloat16(const uint16_t* x, int64_t inputRows, int64_t columns, uint16_t* permuted, float* groupSums) {
  const int64_t groupsPerRow = columns / 64;
  for (int64_t i = 0; i < inputRows; ++i) {
    const uint16_t* src = x + i * columns;
    uint16_t* dst = permuted + i * columns;
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      float sum = 0.0f;
      // Summed in float32 from the original order, since the bias term is computed by
      // biasTermsAvx512 just as for float32 inputs.
      for (int c = 0; c < 64; ++c) sum += bfloat16Value(src[g * 64 + c]);
      groupSums[i * groupsPerRow + g] = sum;
    }
    int64_t g = 0;
    for (; g + 1 < groupsPerRow; g += 2) {
      for (int j = 0; j < 4; ++j) {
        for (int h = 0; h < 2; ++h) {
          for (int k = 0; k < 8; ++k) {
            // Input and its partner four columns on must be neighbours, because the dot
            // instruction adds products in pairs. For j = 1, h = 1, k = 2 slot 32 + 2 * 10 = 52
            // gets input 64 + 17 = 81 and slot 53 gets input 85.
            uint16_t* slot = dst + g * 64 + 32 * j + 2 * (8 * h + k);
            slot[0] = src[(g + h) * 64 + 8 * k + j];
            slot[1] = src[(g + h) * 64 + 8 * k + j + 4];
          }
        }
      }
    }
    // Laid out for 256-bit loads, as the product handles this group apart from the pairs. For j =
    // 1 and k = 2, slots 20 and 21 get inputs 17 and 21.
    if (g < groupsPerRow) {
      for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 8; ++k) {
          dst[g * 64 + 16 * j + 2 * k] = src[g * 64 + 8 * k + j];
          dst[g * 64 + 16 * j + 2 * k + 1] = src[g * 64 + 8 * k + j + 4];
        }
      }
    }
  }
}

// Has the structure of fusedBlockAvx512, but each step handles two nibbles per word, so four steps
// cover a group pair where the float32 form needs eight. Accumulation stays in float32; only the
// codes and inputs are bfloat16.
template <int R, int I>
LUMAGEN_AVX512BF16 void fusedBlockBFloat16(const PackedMatrix& m, const uint16_t* permuted, const float* sums,
                                           int64_t row, float* y, int64_t ldy) {
  constexpr int C = R * I >= 8 ? 1 : 2;
  constexpr int prefetchAhead = 2048;
  const int64_t groupsPerRow = m.columns / 64;
  const int64_t pairs = groupsPerRow / 2;
  const __m512i table = _mm512_load_si512(bfloat16Codes);
  const uint32_t* words[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) words[r] = m.weight + (row + r) * (m.columns / 8);
  __m512 acc[R][I];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int i = 0; i < I; ++i) acc[r][i] = _mm512_setzero_ps();
  const __m512i pairLanes = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  for (int64_t p0 = 0; p0 < pairs; p0 += 8) {
    const int64_t np = std::min<int64_t>(8, pairs - p0);
    __m512 sv[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) sv[r] = loadScales16(m.scales, m.scaleType, (row + r) * groupsPerRow + 2 * p0, 2 * np);
    for (int64_t q = 0; q < np; ++q) {
      const int64_t p = p0 + q;
      __m512i w[R];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        w[r] = _mm512_loadu_si512(words[r] + p * 16);
        _mm_prefetch(reinterpret_cast<const char*>(words[r] + p * 16) + prefetchAhead, _MM_HINT_T0);
      }
      __m512 d[R][I][C];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int i = 0; i < I; ++i)
#pragma GCC unroll 16
          for (int c = 0; c < C; ++c) d[r][i][c] = _mm512_setzero_ps();
#pragma GCC unroll 16
      for (int j = 0; j < 4; ++j) {
        __m512i codes[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          // The shift works on 16-bit halves, so nibbles of the upper half do not leak into the
          // lower. No mask is needed either: if a half ends in 0x53, the five index bits are 0x13
          // = 19, and entry 19 is again the value 3.
          codes[r] = _mm512_permutexvar_epi16(j == 0 ? w[r] : _mm512_srli_epi16(w[r], 4 * j), table);
        }
#pragma GCC unroll 16
        for (int i = 0; i < I; ++i) {
          const __m512i xv = _mm512_loadu_si512(permuted + i * m.columns + p * 128 + 32 * j);
#pragma GCC unroll 16
          for (int r = 0; r < R; ++r) {
            // Each float32 lane gains two products, code times input for nibble j and for nibble j
            // + 4 of the same word.
            d[r][i][j % C] = _mm512_dpbf16_ps(d[r][i][j % C], (__m512bh)codes[r], (__m512bh)xv);
          }
        }
      }
      const __m512i lanes = _mm512_add_epi32(pairLanes, _mm512_set1_epi32(static_cast<int>(2 * q)));
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m512 s = _mm512_permutexvar_ps(lanes, sv[r]);
#pragma GCC unroll 16
        for (int i = 0; i < I; ++i) {
          __m512 dot = d[r][i][0];
          if constexpr (C > 1) dot = _mm512_add_ps(dot, d[r][i][1]);
          acc[r][i] = _mm512_fmadd_ps(dot, s, acc[r][i]);
        }
      }
    }
  }
  if (groupsPerRow % 2 != 0) {
    const int64_t g = groupsPerRow - 1;
    // The 256-bit lookup uses only four index bits, so the first sixteen entries are enough and
    // the next nibble is ignored.
    const __m256i table16 = _mm512_castsi512_si256(table);
    for (int r = 0; r < R; ++r) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[r] + g * 8));
      const __m256 s = _mm256_set1_ps(scaleAt(m.scales, m.scaleType, (row + r) * groupsPerRow + g));
      for (int i = 0; i < I; ++i) {
        __m256 dot = _mm256_setzero_ps();
        for (int j = 0; j < 4; ++j) {
          const __m256i codes = _mm256_permutexvar_epi16(j == 0 ? w : _mm256_srli_epi16(w, 4 * j), table16);
          const __m256i xv =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(permuted + i * m.columns + g * 64 + 16 * j));
          dot = _mm256_dpbf16_ps(dot, (__m256bh)codes, (__m256bh)xv);
        }
        acc[r][i] = _mm512_add_ps(acc[r][i], _mm512_zextps256_ps512(_mm256_mul_ps(dot, s)));
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int i = 0; i < I; ++i) {
      const __m512 bias = biasTermsAvx512(m, row + r, sums + i * groupsPerRow);
      y[i * ldy + row + r] = _mm512_reduce_add_ps(_mm512_add_ps(acc[r][i], bias));
    }
  }
}

// As for float32, the number of inputs becomes a template argument, with every value other than 1,
// 2 and 3 run as four.
template <int R>
LUMAGEN_AVX512BF16 void fusedInputsBFloat16(const PackedMatrix& m, const uint16_t* permuted, const float* sums,
                                            int64_t inputs, int64_t row, float* y, int64_t ldy) {
  switch (inputs) {
    case 1: fusedBlockBFloat16<R, 1>(m, permuted, sums, row, y, ldy); break;
    case 2: fusedBlockBFloat16<R, 2>(m, permuted, sums, row, y, ldy); break;
    case 3: fusedBlockBFloat16<R, 3>(m, permuted, sums, row, y, ldy); break;
    default: fusedBlockBFloat16<R, 4>(m, permuted, sums, row, y, ldy); break;
  }
}

// Steps through inputs and weight rows exactly as fusedRowsAvx512 does, but over the bfloat16
// layout. Both permuted and groupSums advance by whole input rows, four at a time.
LUMAGEN_AVX512BF16 void fusedRowsBFloat16Avx512(const PackedMatrix& m, const uint16_t* permuted,
                                                const float* groupSums, int64_t inputRows, int64_t row0,
                                                int64_t count, float* y, int64_t ldy) {
  const int64_t groupsPerRow = m.columns / 64;
  for (int64_t i0 = 0; i0 < inputRows; i0 += 4) {
    const int64_t ni = std::min<int64_t>(4, inputRows - i0);
    const uint16_t* xp = permuted + i0 * m.columns;
    const float* xs = groupSums + i0 * groupsPerRow;
    float* yi = y + i0 * ldy;
    int64_t r = 0;
    if (ni == 1) {
      for (; r + 4 <= count; r += 4) fusedBlockBFloat16<4, 1>(m, xp, xs, row0 + r, yi, ldy);
    } else {
      for (; r + 2 <= count; r += 2) fusedInputsBFloat16<2>(m, xp, xs, ni, row0 + r, yi, ldy);
    }
    for (; r < count; ++r) fusedInputsBFloat16<1>(m, xp, xs, ni, row0 + r, yi, ldy);
  }
}

}  // namespace

bool haveBFloat16Dot() {
  static const bool have = cpuHasBFloat16Dot();
  return have;
}

// The reordering is plain C++ and runs on any CPU, but its output suits only fusedRowsBFloat16. It
// assumes groups of 64, whatever the matrix says.
void prepareInputsBFloat16(const uint16_t* x, int64_t inputRows, int64_t columns, uint16_t* permuted,
                           float* groupSums) {
  prepareBFloat16(x, inputRows, columns, permuted, groupSums);
}

// There is no dispatch and no fallback here: call it only where haveBFloat16Dot() is true and the
// matrix has groups of 64, with inputs from prepareInputsBFloat16.
void fusedRowsBFloat16(const PackedMatrix& m, const uint16_t* permuted, const float* groupSums, int64_t inputRows,
                       int64_t row0, int64_t count, float* y, int64_t ldy) {
  fusedRowsBFloat16Avx512(m, permuted, groupSums, inputRows, row0, count, y, ldy);
}

// Tried from widest to narrowest and kept after the first call. The AVX-512 test includes the AVX2
// one, so a set is chosen only if all the features its functions are compiled for are present.
InstructionSet bestInstructionSet() {
  static const InstructionSet best = cpuHasAvx512() ? InstructionSet::avx512
                                     : cpuHasAvx2() ? InstructionSet::avx2
                                                    : InstructionSet::scalar;
  return best;
}

bool supported(InstructionSet isa) {
  switch (isa) {
    case InstructionSet::scalar: return true;
    case InstructionSet::avx2: return cpuHasAvx2();
    case InstructionSet::avx512: return cpuHasAvx512();
  }
  // Reached only by a value outside the enumeration, which then counts as unsupported and makes
  // the dispatch fall back to the best set.
  return false;
}

const char* instructionSetName(InstructionSet isa) {
  switch (isa) {
    case InstructionSet::avx512: return "avx512";
    case InstructionSet::avx2: return "avx2+fma";
    case InstructionSet::scalar: break;
  }
  return "scalar";
}

// Writes the layout that fusedRows will read, so isa and groupSize must be those given to it
// later. Only AVX-512 reads pairs; if inputs were prepared for one layout and read in the other,
// the codes would meet the wrong inputs with no error. permuted needs inputRows * columns floats
// and groupSums one float per group of each row.
void prepareInputs(const float* x, int64_t inputRows, int64_t columns, int64_t groupSize, float* permuted,
                   float* groupSums, InstructionSet isa) {
  if (effective(isa, groupSize) == InstructionSet::avx512) {
    preparePairs(x, inputRows, columns, permuted, groupSums);
  } else {
    prepareSingle(x, inputRows, columns, groupSize, permuted, groupSums);
  }
}

void dequantizeRows(const PackedMatrix& m, int64_t row0, int64_t count, float* out, InstructionSet isa) {
  switch (effective(isa, m.groupSize)) {
    case InstructionSet::avx512: dequantizeRowsAvx512(m, row0, count, out); break;
    case InstructionSet::avx2: dequantizeRowsAvx2(m, row0, count, out); break;
    case InstructionSet::scalar: dequantizeRowsScalar(m, row0, count, out); break;
  }
}

void dequantizeRowsBFloat16(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out, int64_t ldOut,
                            InstructionSet isa) {
  switch (effective(isa, m.groupSize)) {
    case InstructionSet::avx512:
      // The BF16 extension is not an instruction set of its own in the enumeration, so it is
      // looked for within the AVX-512 case.
      if (haveBFloat16Dot()) {
        dequantizeRowsBFloat16Bf16(m, row0, count, out, ldOut);
      } else {
        dequantizeRowsBFloat16Avx512(m, row0, count, out, ldOut);
      }
      return;
    case InstructionSet::avx2: dequantizeRowsBFloat16Avx2(m, row0, count, out, ldOut); return;
    case InstructionSet::scalar: break;
  }
  // The plain path dequantises into a one-row buffer and then rounds, so the temporary stays at
  // m.columns floats however many rows are asked for.
  std::vector<float> row(static_cast<size_t>(m.columns));
  for (int64_t r = 0; r < count; ++r) {
    dequantizeRowsScalar(m, row0 + r, 1, row.data());
    uint16_t* dst = out + r * ldOut;
    for (int64_t c = 0; c < m.columns; ++c) dst[c] = bfloat16Rounded(row[static_cast<size_t>(c)]);
  }
}

// Overwrites y for weight rows row0 to row0 + count and all input rows, leaving its other columns
// alone. Inputs must come from prepareInputs with the same isa and with m's group size and column
// count.
void fusedRows(const PackedMatrix& m, const float* permuted, const float* groupSums, int64_t inputRows,
               int64_t row0, int64_t count, float* y, int64_t ldy, InstructionSet isa) {
  switch (effective(isa, m.groupSize)) {
    case InstructionSet::avx512: fusedRowsAvx512(m, permuted, groupSums, inputRows, row0, count, y, ldy); break;
    case InstructionSet::avx2: fusedRowsAvx2(m, permuted, groupSums, inputRows, row0, count, y, ldy); break;
    case InstructionSet::scalar: fusedRowsScalar(m, permuted, groupSums, inputRows, row0, count, y, ldy); break;
  }
}

// Names the best set for this CPU, not what a given call runs: a matrix with groups of 32, for
// instance, still takes the plain form.
const char* kernelInstructionSet() { return instructionSetName(bestInstructionSet()); }

}  // namespace lumagen::q4
