#include "LocalWorker/model-core/tensor/q4_kernels.h"

#include <cstring>
#include <vector>
#include <immintrin.h>

namespace lumagen::q4 {

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3FFu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

namespace {

inline float scaleAt(const void* base, ScaleType type, int64_t index) {
  switch (type) {
    case ScaleType::bfloat16: {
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

// ---- scalar forms ----

void dequantizeRowsScalar(const PackedMatrix& m, int64_t row0, int64_t count, float* out) {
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
          dst[g * m.groupSize + 8 * k + i] = s * static_cast<float>((w >> (4 * i)) & 15u) + b;
        }
      }
    }
  }
}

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
        total += scaleAt(m.scales, m.scaleType, row * groupsPerRow + g) * dot +
                 scaleAt(m.biases, m.scaleType, row * groupsPerRow + g) * xs[g];
      }
      y[i * ldy + row] = total;
    }
  }
}

// ---- AVX2 + FMA forms (groups of 64: eight words, one 256-bit load) ----

__attribute__((target("avx2,fma"))) inline __m256 loadScales8(const void* base, ScaleType type, int64_t index) {
  switch (type) {
    case ScaleType::bfloat16: {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(base) + index));
      return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    case ScaleType::float32:
      return _mm256_loadu_ps(static_cast<const float*>(base) + index);
    case ScaleType::float16:
    default: {
      alignas(32) float tmp[8];
      for (int i = 0; i < 8; ++i) tmp[i] = scaleAt(base, type, index + i);
      return _mm256_load_ps(tmp);
    }
  }
}

__attribute__((target("avx2,fma"))) void dequantizeRowsAvx2(const PackedMatrix& m, int64_t row0, int64_t count,
                                                              float* out) {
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

__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_hadd_ps(s, s);
  s = _mm_hadd_ps(s, s);
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) void fusedRowsAvx2(const PackedMatrix& m, const float* permuted,
                                                         const float* groupSums, int64_t inputRows, int64_t row0,
                                                         int64_t count, float* y, int64_t ldy) {
  const int64_t groupsPerRow = m.columns / 64;
  const __m256i mask = _mm256_set1_epi32(15);
  constexpr int64_t maxInputs = 8;
  for (int64_t i0 = 0; i0 < inputRows; i0 += maxInputs) {
    const int64_t ni = inputRows - i0 < maxInputs ? inputRows - i0 : maxInputs;
    for (int64_t r = 0; r < count; ++r) {
      const int64_t row = row0 + r;
      const uint32_t* words = m.weight + row * (m.columns / 8);
      __m256 acc[maxInputs];
      for (int64_t i = 0; i < ni; ++i) acc[i] = _mm256_setzero_ps();
      // Eight groups at a time share one load of scales and biases.
      for (int64_t g0 = 0; g0 < groupsPerRow; g0 += 8) {
        const int64_t ng = groupsPerRow - g0 < 8 ? groupsPerRow - g0 : 8;
        alignas(32) float sv[8];
        alignas(32) float bv[8];
        if (ng == 8) {
          _mm256_store_ps(sv, loadScales8(m.scales, m.scaleType, row * groupsPerRow + g0));
          _mm256_store_ps(bv, loadScales8(m.biases, m.scaleType, row * groupsPerRow + g0));
        } else {
          for (int64_t j = 0; j < ng; ++j) {
            sv[j] = scaleAt(m.scales, m.scaleType, row * groupsPerRow + g0 + j);
            bv[j] = scaleAt(m.biases, m.scaleType, row * groupsPerRow + g0 + j);
          }
        }
        for (int64_t j = 0; j < ng; ++j) {
          const int64_t g = g0 + j;
          const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + g * 8));
          __m256 codes[8];
          codes[0] = _mm256_cvtepi32_ps(_mm256_and_si256(w, mask));
          codes[1] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 4), mask));
          codes[2] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 8), mask));
          codes[3] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 12), mask));
          codes[4] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 16), mask));
          codes[5] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 20), mask));
          codes[6] = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 24), mask));
          codes[7] = _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 28));
          const __m256 s = _mm256_set1_ps(sv[j]);
          for (int64_t i = 0; i < ni; ++i) {
            const float* xp = permuted + (i0 + i) * m.columns + g * 64;
            __m256 dot = _mm256_mul_ps(codes[0], _mm256_loadu_ps(xp));
            for (int n = 1; n < 8; ++n) dot = _mm256_fmadd_ps(codes[n], _mm256_loadu_ps(xp + 8 * n), dot);
            acc[i] = _mm256_fmadd_ps(s, dot, acc[i]);
          }
        }
        for (int64_t i = 0; i < ni; ++i) {
          // Bias terms: sum over groups of bias * (sum of the group's inputs), added lane-wise.
          const float* xs = groupSums + (i0 + i) * groupsPerRow + g0;
          float extra = 0.0f;
          for (int64_t j = 0; j < ng; ++j) extra += bv[j] * xs[j];
          acc[i] = _mm256_add_ps(acc[i], _mm256_setr_ps(extra, 0, 0, 0, 0, 0, 0, 0));
        }
      }
      for (int64_t i = 0; i < ni; ++i) y[(i0 + i) * ldy + row] = horizontalSum(acc[i]);
    }
  }
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

}  // namespace

void prepareInputs(const float* x, int64_t inputRows, int64_t columns, int64_t groupSize, float* permuted,
                   float* groupSums) {
  const int64_t groupsPerRow = columns / groupSize;
  const int64_t wordsPerGroup = groupSize / 8;
  for (int64_t i = 0; i < inputRows; ++i) {
    for (int64_t g = 0; g < groupsPerRow; ++g) {
      const float* src = x + i * columns + g * groupSize;
      float* dst = permuted + i * columns + g * groupSize;
      float sum = 0.0f;
      // Input 8k + n goes to slot n * wordsPerGroup + k: nibble n of every word of the group together.
      for (int64_t k = 0; k < wordsPerGroup; ++k) {
        for (int n = 0; n < 8; ++n) {
          dst[n * wordsPerGroup + k] = src[8 * k + n];
          sum += src[8 * k + n];
        }
      }
      groupSums[i * groupsPerRow + g] = sum;
    }
  }
}

void dequantizeRows(const PackedMatrix& m, int64_t row0, int64_t count, float* out) {
  if (m.groupSize == 64 && haveAvx2()) {
    dequantizeRowsAvx2(m, row0, count, out);
  } else {
    dequantizeRowsScalar(m, row0, count, out);
  }
}

void dequantizeRowsBFloat16(const PackedMatrix& m, int64_t row0, int64_t count, uint16_t* out) {
  std::vector<float> row(static_cast<size_t>(m.columns));
  for (int64_t r = 0; r < count; ++r) {
    dequantizeRows(m, row0 + r, 1, row.data());
    uint16_t* dst = out + r * m.columns;
    for (int64_t c = 0; c < m.columns; ++c) {
      uint32_t u;
      std::memcpy(&u, &row[c], sizeof u);
      dst[c] = static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
    }
  }
}

void fusedRows(const PackedMatrix& m, const float* permuted, const float* groupSums, int64_t inputRows,
               int64_t row0, int64_t count, float* y, int64_t ldy) {
  if (m.groupSize == 64 && haveAvx2()) {
    fusedRowsAvx2(m, permuted, groupSums, inputRows, row0, count, y, ldy);
  } else {
    fusedRowsScalar(m, permuted, groupSums, inputRows, row0, count, y, ldy);
  }
}

const char* kernelInstructionSet() { return haveAvx2() ? "avx2+fma" : "scalar"; }

}  // namespace lumagen::q4
