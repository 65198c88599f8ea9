#include "LocalWorker/model-core/tensor/q4_integer_kernels.h"

// GCC 12's AVX-512 intrinsics start from deliberately undefined registers (_mm512_undefined_*), which
// its uninitialised-value warnings report once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#define LUMAGEN_INT_AVX2 __attribute__((target("avx2,fma,f16c")))
#define LUMAGEN_INT_AVXVNNI __attribute__((target("avx2,fma,f16c,avxvnni")))
// vpdpbusd and vpdpwssd in their EVEX form (AVX512_VNNI with AVX512VL): the byte products without
// remainders on 512-bit registers, the others on 256-bit ones as AVX-VNNI's (Cascade Lake, Ice Lake,
// Zen 4 and 5).
#define LUMAGEN_INT_AVX512VNNI __attribute__((target("avx2,fma,f16c,avx512f,avx512vl,avx512vnni")))

namespace lumagen::q4 {

namespace {

// Weight rows of one panel, and columns of one panel block: a block's expanded codes (16 KiB) stay in
// the first-level cache while the input rows stream past them. A multiple of every group size.
constexpr int64_t panelRows = 16;
constexpr int64_t blockColumns = 1024;
// Columns of a pass of the packed kernel: the pair of panels' expanded codes (32 bytes a column, up to
// 512 KiB) are read from the second-level cache, which feeds the multiplies as fast as the first on
// the cores measured, so a layer's whole width is one pass where it can be: passes of 1024 columns,
// which kept the codes in the first-level cache, cost more in calls and partial sums than they saved.
constexpr int64_t packedBlockColumns = 16384;
// Input rows whose sums a call keeps at once (on the stack, 8 KiB).
constexpr int64_t inputTile = 128;

bool cpuHasAvx2() { return supported(InstructionSet::avx2); }

bool cpuHasAvxVnni() {
  if (!cpuHasAvx2()) return false;
  // CPUID leaf 7 subleaf 1, EAX bit 4: AVX-VNNI (the VEX-encoded vpdpbusd on 256-bit registers).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0u), "c"(0u));
  if (eax < 7) return false;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7u), "c"(1u));
  return (eax & (1u << 4)) != 0;
}

bool cpuHasAvx512Vnni() {
  // libgcc sets these only where the operating system saves the AVX-512 state.
  return cpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vnni");
}

// The panel of rows [row0, row0 + count) over all columns: each 32-bit lane holds the codes of one row
// and `lane` consecutive columns, as the products pair them (four bytes, or two 16-bit codes):
// codes[((c / lane) * 16 + r) * lane + c % lane] = code of column c of row r; then each group's scale
// and bias per row, scales[g * 16 + r]. Rows past count are zero, and so add nothing.
template <typename Code>
struct Panel {
  static constexpr int64_t lane = 4 / static_cast<int64_t>(sizeof(Code));
  Code* codes;
  float* scales;
  float* biases;
};

template <typename Code>
Panel<Code> panelIn(void* scratch, int64_t columns) {
  auto* bytes = static_cast<uint8_t*>(scratch);
  Panel<Code> p;
  p.codes = reinterpret_cast<Code*>(bytes);
  p.scales = reinterpret_cast<float*>(bytes + columns * panelRows * static_cast<int64_t>(sizeof(Code)));
  p.biases = p.scales + (columns / activationBlock) * panelRows;
  return p;
}

// One block of the panel, from column k0: pointers moved to its first lane and group.
template <typename Code>
struct PanelBlock {
  const Code* codes;
  const float* scales;
  const float* biases;
};

template <typename Code>
PanelBlock<Code> blockOf(const Panel<Code>& p, int64_t k0, int64_t groupSize) {
  return {p.codes + k0 * panelRows, p.scales + (k0 / groupSize) * panelRows, p.biases + (k0 / groupSize) * panelRows};
}

// Row by row, each row's groups from firstGroup on in the order they are stored; bfloat16 (the models'
// scales) widened in place, the other types through scaleAt.
template <typename Code>
void packScales(const PackedMatrix& m, int64_t row0, int64_t count, const Panel<Code>& p, int64_t firstGroup = 0) {
  const int64_t groups = m.columns / m.groupSize;
  for (int64_t r = 0; r < panelRows; ++r) {
    if (r >= count) {
      for (int64_t g = firstGroup; g < groups; ++g) p.scales[g * panelRows + r] = p.biases[g * panelRows + r] = 0.0f;
      continue;
    }
    const int64_t first = (row0 + r) * groups;
    if (m.scaleType == ScaleType::bfloat16) {
      const auto* scales = static_cast<const uint16_t*>(m.scales) + first;
      const auto* biases = static_cast<const uint16_t*>(m.biases) + first;
      for (int64_t g = firstGroup; g < groups; ++g) {
        const uint32_t s = static_cast<uint32_t>(scales[g]) << 16, b = static_cast<uint32_t>(biases[g]) << 16;
        std::memcpy(&p.scales[g * panelRows + r], &s, 4);
        std::memcpy(&p.biases[g * panelRows + r], &b, 4);
      }
    } else {
      for (int64_t g = firstGroup; g < groups; ++g) {
        p.scales[g * panelRows + r] = scaleAt(m.scales, m.scaleType, first + g);
        p.biases[g * panelRows + r] = scaleAt(m.biases, m.scaleType, first + g);
      }
    }
  }
}

template <typename Code>
Code& codeAt(const Panel<Code>& p, int64_t r, int64_t c) {
  constexpr int64_t lane = Panel<Code>::lane;
  return p.codes[((c / lane) * panelRows + r) * lane + c % lane];
}

template <typename Code>
Code codeOf(const PackedMatrix& m, int64_t row, int64_t c) {
  return static_cast<Code>((m.weight[row * (m.columns / 8) + c / 8] >> (4 * (c % 8))) & 15u);
}

// The panel's columns from firstColumn on (the vector forms' last ones, fewer than 64).
template <typename Code>
void packCodesScalar(const PackedMatrix& m, int64_t row0, int64_t count, const Panel<Code>& p,
                     int64_t firstColumn = 0) {
  for (int64_t r = 0; r < panelRows; ++r) {
    for (int64_t c = firstColumn; c < m.columns; ++c) {
      codeAt(p, r, c) = r < count ? codeOf<Code>(m, row0 + r, c) : Code{0};
    }
  }
}

// One row's codes of 64 columns (its eight words at words) as bytes in column order: the low and high
// nibbles of each byte are columns 2j and 2j + 1. first holds columns 0..31, second 32..63.
LUMAGEN_INT_AVX2 __attribute__((always_inline)) inline void rowCodesAvx2(const uint32_t* words, __m256i& first,
                                                                         __m256i& second) {
  const __m256i mask = _mm256_set1_epi8(15);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
  const __m256i lo = _mm256_and_si256(v, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  // Per 128-bit lane: unpacklo holds columns 0..15 (lane 0) and 32..47 (lane 1), unpackhi 16..31 and
  // 48..63.
  const __m256i a = _mm256_unpacklo_epi8(lo, hi);
  const __m256i b = _mm256_unpackhi_epi8(lo, hi);
  first = _mm256_permute2x128_si256(a, b, 0x20);
  second = _mm256_permute2x128_si256(a, b, 0x31);
}

// Sixteen rows' codes as bytes, 64 columns at a time: each row's eight words split into low and high
// nibbles (columns 2j and 2j + 1) and interleaved back into column order, two registers of sixteen
// quads; then each half of the rows' registers transposed as an 8 x 8 matrix of 32-bit lanes, so that
// each quad of columns of eight rows is one aligned store.
LUMAGEN_INT_AVX2 void packByteCodesAvx2(const PackedMatrix& m, int64_t row0, int64_t count, const Panel<uint8_t>& p) {
  const int64_t columns = m.columns;
  int64_t c = 0;
  for (; c + 64 <= columns; c += 64) {
    uint8_t* dst = p.codes + (c / 4) * panelRows * 4;
    for (int64_t half = 0; half < 2; ++half) {
      __m256i r[2][8];
      for (int i = 0; i < 8; ++i) {
        const int64_t row = half * 8 + i;
        if (row >= count) {
          r[0][i] = r[1][i] = _mm256_setzero_si256();
          continue;
        }
        const uint32_t* words = m.weight + (row0 + row) * (columns / 8) + c / 8;
        // The row's codes 1024 columns on, asked for now: the sixteen rows are sixteen streams from
        // memory, which the hardware's prefetchers alone keep waiting.
        if (c + 1024 < columns) _mm_prefetch(reinterpret_cast<const char*>(words + 128), _MM_HINT_T0);
        rowCodesAvx2(words, r[0][i], r[1][i]);
      }
      for (int part = 0; part < 2; ++part) {
        const __m256i(&x)[8] = r[part];
        // Within each 128-bit lane, 4 x 4 transposes: u[j] and u[4 + j] hold lane 4L + j of rows 0..3
        // and 4..7 in 128-bit lane L.
        __m256i u[8];
        for (int g = 0; g < 2; ++g) {
          const __m256i t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
          const __m256i t1 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
          const __m256i t2 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
          const __m256i t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
          u[4 * g] = _mm256_unpacklo_epi64(t0, t2);
          u[4 * g + 1] = _mm256_unpackhi_epi64(t0, t2);
          u[4 * g + 2] = _mm256_unpacklo_epi64(t1, t3);
          u[4 * g + 3] = _mm256_unpackhi_epi64(t1, t3);
        }
        for (int j = 0; j < 4; ++j) {
          const int64_t quad = part * 8 + j;
          _mm256_store_si256(reinterpret_cast<__m256i*>(dst + quad * 64 + half * 32),
                             _mm256_permute2x128_si256(u[j], u[4 + j], 0x20));
          _mm256_store_si256(reinterpret_cast<__m256i*>(dst + (quad + 4) * 64 + half * 32),
                             _mm256_permute2x128_si256(u[j], u[4 + j], 0x31));
        }
      }
    }
  }
  packCodesScalar(m, row0, count, p, c);
}

// Codes of 64 columns (eight words) of one row at a time: low and high nibbles of each byte are
// columns 2j and 2j + 1, interleaved back into column order and widened to 16 bits, then written lane
// by lane. Bytes take packByteCodesAvx2.
template <typename Code>
LUMAGEN_INT_AVX2 void packCodesAvx2(const PackedMatrix& m, int64_t row0, int64_t count, const Panel<Code>& p) {
  if constexpr (std::is_same_v<Code, uint8_t>) {
    packByteCodesAvx2(m, row0, count, p);
  } else {
    constexpr int64_t lane = Panel<Code>::lane;
    const int64_t columns = m.columns;
    for (int64_t r = 0; r < panelRows; ++r) {
      if (r >= count) {
        for (int64_t c = 0; c < columns; c += lane) std::memset(&codeAt(p, r, c), 0, 4);
        continue;
      }
      const uint32_t* words = m.weight + (row0 + r) * (m.columns / 8);
      int64_t c = 0;
      for (; c + 64 <= columns; c += 64) {
        __m256i first, second;
        rowCodesAvx2(words + c / 8, first, second);
        alignas(32) uint32_t lanes[64 / lane];
        const __m256i parts[4] = {_mm256_cvtepu8_epi16(_mm256_castsi256_si128(first)),
                                  _mm256_cvtepu8_epi16(_mm256_extracti128_si256(first, 1)),
                                  _mm256_cvtepu8_epi16(_mm256_castsi256_si128(second)),
                                  _mm256_cvtepu8_epi16(_mm256_extracti128_si256(second, 1))};
        for (int part = 0; part < 4; ++part) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8 * part), parts[part]);
        }
        Code* dst = &codeAt(p, r, c);
        for (int64_t q = 0; q < 64 / lane; ++q) std::memcpy(dst + q * panelRows * lane, lanes + q, 4);
      }
      for (; c < columns; ++c) codeAt(p, r, c) = codeOf<Code>(m, row0 + r, c);
    }
  }
}

// The plain form of one block's products, the reference of the vector forms: the same integer sums,
// then in float32 y += s * d * sum(code * q) + b * (d * sum(q)) per block; with residuals
// y += s * e * sum(code * (254 q + r)) + b * (e * sum(254 q + r)); with 16-bit values q as bytes.
template <typename Code>
void blockRowsScalar(const PanelBlock<Code>& p, int64_t groupSize, const QuantizedActivations& a, int64_t input0,
                     int64_t inputs, int64_t k0, int64_t columns, float* acc) {
  constexpr int64_t lane = Panel<Code>::lane;
  const int64_t blocksPerRow = a.columns / activationBlock;
  for (int64_t i = 0; i < inputs; ++i) {
    const int64_t row = (input0 + i) * a.columns + k0;
    const float* d = a.scales + (input0 + i) * blocksPerRow + k0 / activationBlock;
    const float* t = a.sums + (input0 + i) * blocksPerRow + k0 / activationBlock;
    const auto value = [&](int64_t c) -> int32_t {
      if (a.words != nullptr) return a.words[row + c];
      return a.residuals != nullptr ? 254 * a.values[row + c] + a.residuals[row + c] : a.values[row + c];
    };
    for (int64_t b = 0; b < columns / activationBlock; ++b) {
      const int64_t g = b * activationBlock / groupSize;
      const float unit = a.residuals != nullptr && a.words == nullptr ? d[b] * residualStep : d[b];
      for (int64_t r = 0; r < panelRows; ++r) {
        int32_t dot = 0;
        for (int64_t c = b * activationBlock; c < (b + 1) * activationBlock; ++c) {
          dot += static_cast<int32_t>(p.codes[((c / lane) * panelRows + r) * lane + c % lane]) * value(c);
        }
        acc[i * panelRows + r] += p.scales[g * panelRows + r] * unit * static_cast<float>(dot) +
                                  p.biases[g * panelRows + r] * t[b];
      }
    }
  }
}

// Four bytes of one input row (broadcast eight times) by the sixteen rows' codes of the same four
// columns, added into that row's two sums (restarted at the block's first quad).
LUMAGEN_INT_AVX2 __attribute__((always_inline)) inline void quadAvx2(__m256i (&sum)[2], __m256i w0, __m256i w1,
                                                                     const int8_t* bytes, bool first) {
  int32_t quad;
  std::memcpy(&quad, bytes, 4);
  const __m256i x = _mm256_set1_epi32(quad);
  if (first) {
    sum[0] = _mm256_maddubs_epi16(w0, x);
    sum[1] = _mm256_maddubs_epi16(w1, x);
  } else {
    sum[0] = _mm256_add_epi16(sum[0], _mm256_maddubs_epi16(w0, x));
    sum[1] = _mm256_add_epi16(sum[1], _mm256_maddubs_epi16(w1, x));
  }
  // Keeps the sums in registers: GCC otherwise regroups the adds into a tree whose products all wait on
  // the stack.
  __asm__("" : "+x"(sum[0]), "+x"(sum[1]));
}

LUMAGEN_INT_AVXVNNI __attribute__((always_inline)) inline void quadAvxVnni(__m256i (&sum)[2], __m256i w0, __m256i w1,
                                                                           const int8_t* bytes, bool first) {
  int32_t quad;
  std::memcpy(&quad, bytes, 4);
  const __m256i x = _mm256_set1_epi32(quad);
  if (first) sum[0] = sum[1] = _mm256_setzero_si256();
  sum[0] = _mm256_dpbusd_avx_epi32(sum[0], w0, x);
  sum[1] = _mm256_dpbusd_avx_epi32(sum[1], w1, x);
  __asm__("" : "+x"(sum[0]), "+x"(sum[1]));
}

LUMAGEN_INT_AVX512VNNI __attribute__((always_inline)) inline void quadAvx512Vnni(__m256i (&sum)[2], __m256i w0,
                                                                                 __m256i w1, const int8_t* bytes,
                                                                                 bool first) {
  int32_t quad;
  std::memcpy(&quad, bytes, 4);
  const __m256i x = _mm256_set1_epi32(quad);
  if (first) sum[0] = sum[1] = _mm256_setzero_si256();
  sum[0] = _mm256_dpbusd_epi32(sum[0], w0, x);
  sum[1] = _mm256_dpbusd_epi32(sum[1], w1, x);
  __asm__("" : "+x"(sum[0]), "+x"(sum[1]));
}

// The vector form for up to three input rows by the panel's sixteen rows (two registers of eight rows,
// each 32-bit lane four columns of one row). Per block of 32 columns every input row's four bytes are
// broadcast eight times and multiplied with both registers. AVX2: vpmaddubsw sums pairs of products
// into 16 bits (at most 2 * 15 * 127 each, so eight of them add up without overflow) and vpmaddwd
// sums the pairs into 32 bits once per block; AVX-VNNI: vpdpbusd sums four products into 32 bits.
// With residuals (R) the remainders' bytes are multiplied by the same registers into sums of their
// own, and a block's dot is 254 * sum(code * q) + sum(code * r) (vpmaddwd by 254 on AVX2).
// Per block y += s * d * dot (s * e * dot with residuals), and per group y += b * (sum of the group's
// block sums). acc holds inputs x 16 floats.
#define LUMAGEN_INTEGER_BLOCK_KERNEL(NAME, ATTRIBUTES, VNNI, QUAD)                                                     \
  template <int I, bool R>                                                                                             \
  ATTRIBUTES void NAME(const PanelBlock<uint8_t>& p, int64_t groupSize, const QuantizedActivations& a,                 \
                       int64_t input0, int64_t k0, int64_t columns, float* acc) {                                      \
    const int64_t blocksPerRow = a.columns / activationBlock;                                                          \
    const int64_t blocksPerGroup = groupSize / activationBlock;                                                        \
    const int8_t* q[I];                                                                                                \
    [[maybe_unused]] const int8_t* rq[I];                                                                              \
    const float* d[I];                                                                                                 \
    const float* t[I];                                                                                                 \
    _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) {                                                              \
      q[i] = a.values + (input0 + i) * a.columns + k0;                                                                 \
      if constexpr (R) rq[i] = a.residuals + (input0 + i) * a.columns + k0;                                            \
      d[i] = a.scales + (input0 + i) * blocksPerRow + k0 / activationBlock;                                            \
      t[i] = a.sums + (input0 + i) * blocksPerRow + k0 / activationBlock;                                              \
    }                                                                                                                  \
    __m256 c[I][2];                                                                                                    \
    _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) {                                                              \
      c[i][0] = _mm256_loadu_ps(acc + i * panelRows);                                                                  \
      c[i][1] = _mm256_loadu_ps(acc + i * panelRows + 8);                                                              \
    }                                                                                                                  \
    [[maybe_unused]] const __m256i ones = _mm256_set1_epi16(1);                                                        \
    [[maybe_unused]] const __m256i steps = _mm256_set1_epi16(R ? 254 : 1);                                             \
    const float unit = R ? residualStep : 1.0f;                                                                        \
    for (int64_t g = 0; g < columns / groupSize; ++g) {                                                                \
      const __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(p.scales + g * panelRows), _mm256_set1_ps(unit));                \
      const __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(p.scales + g * panelRows + 8), _mm256_set1_ps(unit));            \
      float groupSum[I];                                                                                               \
      _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) groupSum[i] = 0.0f;                                          \
      for (int64_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b) {                                        \
        __m256i sum[I][2];                                                                                             \
        [[maybe_unused]] __m256i rest[I][2];                                                                           \
        const uint8_t* codes = p.codes + b * activationBlock * panelRows;                                              \
        _Pragma("GCC unroll 8") for (int j = 0; j < 8; ++j) {                                                          \
          const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + j * 64));                      \
          const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + j * 64 + 32));                 \
          _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) {                                                        \
            QUAD(sum[i], w0, w1, q[i] + b * activationBlock + 4 * j, j == 0);                                          \
            if constexpr (R) QUAD(rest[i], w0, w1, rq[i] + b * activationBlock + 4 * j, j == 0);                       \
          }                                                                                                            \
        }                                                                                                              \
        _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) {                                                          \
          const __m256 scale = _mm256_set1_ps(d[i][b]);                                                                \
          groupSum[i] += t[i][b];                                                                                      \
          __m256i dot0 = sum[i][0], dot1 = sum[i][1];                                                                  \
          if constexpr (VNNI && R) {                                                                                   \
            dot0 = _mm256_add_epi32(_mm256_mullo_epi32(dot0, _mm256_set1_epi32(254)), rest[i][0]);                     \
            dot1 = _mm256_add_epi32(_mm256_mullo_epi32(dot1, _mm256_set1_epi32(254)), rest[i][1]);                     \
          } else if constexpr (!VNNI) {                                                                                \
            dot0 = _mm256_madd_epi16(dot0, steps);                                                                     \
            dot1 = _mm256_madd_epi16(dot1, steps);                                                                     \
            if constexpr (R) {                                                                                         \
              dot0 = _mm256_add_epi32(dot0, _mm256_madd_epi16(rest[i][0], ones));                                      \
              dot1 = _mm256_add_epi32(dot1, _mm256_madd_epi16(rest[i][1], ones));                                      \
            }                                                                                                          \
          }                                                                                                            \
          c[i][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot0), _mm256_mul_ps(s0, scale), c[i][0]);                      \
          c[i][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot1), _mm256_mul_ps(s1, scale), c[i][1]);                      \
        }                                                                                                              \
      }                                                                                                                \
      const __m256 b0 = _mm256_loadu_ps(p.biases + g * panelRows);                                                     \
      const __m256 b1 = _mm256_loadu_ps(p.biases + g * panelRows + 8);                                                 \
      _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) {                                                            \
        const __m256 total = _mm256_set1_ps(groupSum[i]);                                                              \
        c[i][0] = _mm256_fmadd_ps(b0, total, c[i][0]);                                                                 \
        c[i][1] = _mm256_fmadd_ps(b1, total, c[i][1]);                                                                 \
      }                                                                                                                \
    }                                                                                                                  \
    _Pragma("GCC unroll 4") for (int i = 0; i < I; ++i) {                                                              \
      _mm256_storeu_ps(acc + i * panelRows, c[i][0]);                                                                  \
      _mm256_storeu_ps(acc + i * panelRows + 8, c[i][1]);                                                              \
    }                                                                                                                  \
  }

LUMAGEN_INTEGER_BLOCK_KERNEL(blockRowsAvx2, LUMAGEN_INT_AVX2, false, quadAvx2)
LUMAGEN_INTEGER_BLOCK_KERNEL(blockRowsAvxVnni, LUMAGEN_INT_AVXVNNI, true, quadAvxVnni)
LUMAGEN_INTEGER_BLOCK_KERNEL(blockRowsAvx512Vnni, LUMAGEN_INT_AVX512VNNI, true, quadAvx512Vnni)

#undef LUMAGEN_INTEGER_BLOCK_KERNEL

using BlockKernel = void (*)(const PanelBlock<uint8_t>&, int64_t, const QuantizedActivations&, int64_t, int64_t,
                             int64_t, float*);

// Sixteen 16-bit ones, the multiplier that sums pairs of 16-bit sums into 32 bits.
alignas(32) constexpr int16_t sixteenOnes[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One quad of columns (offsets W0 and W1 of its two registers of codes, X of its four bytes in each
// input row) for three input rows at p, p + s and p + 2 s: per row a broadcast, two vpmaddubsw and two
// vpaddw into the row's two sums. The first quad of a block writes the sums.
#define LUMAGEN_QUAD_LOAD(W0, W1)                                                                                      \
  "vmovdqa " W0 "(%[w]), %%ymm12\n\t"                                                                                \
  "vmovdqa " W1 "(%[w]), %%ymm13\n\t"
#define LUMAGEN_QUAD_FIRST(X, A, B)                                                                                    \
  "vpbroadcastd " X ", %%ymm14\n\t"                                                                                  \
  "vpmaddubsw %%ymm14, %%ymm12, %[" #A "]\n\t"                                                                       \
  "vpmaddubsw %%ymm14, %%ymm13, %[" #B "]\n\t"
#define LUMAGEN_QUAD_NEXT(X, A, B)                                                                                     \
  "vpbroadcastd " X ", %%ymm14\n\t"                                                                                  \
  "vpmaddubsw %%ymm14, %%ymm12, %%ymm15\n\t"                                                                         \
  "vpmaddubsw %%ymm14, %%ymm13, %%ymm14\n\t"                                                                         \
  "vpaddw %%ymm15, %[" #A "], %[" #A "]\n\t"                                                                         \
  "vpaddw %%ymm14, %[" #B "], %[" #B "]\n\t"
#define LUMAGEN_QUAD(STEP, W0, W1, X)                                                                                  \
  LUMAGEN_QUAD_LOAD(W0, W1)                                                                                            \
  STEP(X "(%[p])", a0, a1) STEP(X "(%[p],%[s])", b0, b1) STEP(X "(%[p],%[s],2)", c0, c1)
// A row's two sums widened to 32 bits, made float and added into its two float sums y times the
// block's scales (the weight rows' s times the row's d).
#define LUMAGEN_BLOCK_SUMS(A, B, D, Y0, Y1)                                                                            \
  "vpmaddwd %[ones], %[" #A "], %[" #A "]\n\t"                                                                       \
  "vpmaddwd %[ones], %[" #B "], %[" #B "]\n\t"                                                                       \
  "vcvtdq2ps %[" #A "], %[" #A "]\n\t"                                                                               \
  "vcvtdq2ps %[" #B "], %[" #B "]\n\t"                                                                               \
  "vbroadcastss %[" #D "], %%ymm14\n\t"                                                                              \
  "vmulps %[s0], %%ymm14, %%ymm15\n\t"                                                                               \
  "vmulps %[s1], %%ymm14, %%ymm14\n\t"                                                                               \
  "vfmadd231ps %%ymm15, %[" #A "], %[" #Y0 "]\n\t"                                                                   \
  "vfmadd231ps %%ymm14, %[" #B "], %[" #Y1 "]\n\t"

// The AVX2 form for three input rows without remainders (the default products), written out: the
// same sums as blockRowsAvx2<3, false> in the same order, but GCC spilled that form's float sums and
// group sums to the stack at every block, a store and a reload per block and row. Here the six 16-bit
// sums take six registers, the six float sums six more, and the codes, the broadcast bytes and one
// product ymm12..15; the block's scales and the ones are read from memory by the instructions that
// use them.
LUMAGEN_INT_AVX2 void threeRowsAvx2(const PanelBlock<uint8_t>& p, int64_t groupSize, const QuantizedActivations& a,
                                    int64_t input0, int64_t k0, int64_t columns, float* acc) {
  const int64_t blocksPerRow = a.columns / activationBlock;
  const int64_t blocksPerGroup = groupSize / activationBlock;
  const int8_t* q = a.values + input0 * a.columns + k0;
  const float* d0 = a.scales + input0 * blocksPerRow + k0 / activationBlock;
  const float* d1 = d0 + blocksPerRow;
  const float* d2 = d1 + blocksPerRow;
  const float* t0 = a.sums + input0 * blocksPerRow + k0 / activationBlock;
  const float* t1 = t0 + blocksPerRow;
  const float* t2 = t1 + blocksPerRow;
  const int64_t stride = a.columns;
  __m256 y00 = _mm256_loadu_ps(acc), y01 = _mm256_loadu_ps(acc + 8);
  __m256 y10 = _mm256_loadu_ps(acc + panelRows), y11 = _mm256_loadu_ps(acc + panelRows + 8);
  __m256 y20 = _mm256_loadu_ps(acc + 2 * panelRows), y21 = _mm256_loadu_ps(acc + 2 * panelRows + 8);
  for (int64_t g = 0; g < columns / groupSize; ++g) {
    const float* s = p.scales + g * panelRows;
    float total0 = 0.0f, total1 = 0.0f, total2 = 0.0f;
    for (int64_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b) {
      __m256i a0, a1, b0, b1, c0, c1;
      __asm__(LUMAGEN_QUAD(LUMAGEN_QUAD_FIRST, "0", "32", "0") LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "64", "96", "4")
                  LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "128", "160", "8") LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "192", "224", "12")
                      LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "256", "288", "16")
                          LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "320", "352", "20")
                              LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "384", "416", "24")
                                  LUMAGEN_QUAD(LUMAGEN_QUAD_NEXT, "448", "480", "28")
                                      LUMAGEN_BLOCK_SUMS(a0, a1, d0, y00, y01) LUMAGEN_BLOCK_SUMS(b0, b1, d1, y10, y11)
                                          LUMAGEN_BLOCK_SUMS(c0, c1, d2, y20, y21)
              : [a0] "=&x"(a0), [a1] "=&x"(a1), [b0] "=&x"(b0), [b1] "=&x"(b1), [c0] "=&x"(c0), [c1] "=&x"(c1),
                [y00] "+x"(y00), [y01] "+x"(y01), [y10] "+x"(y10), [y11] "+x"(y11), [y20] "+x"(y20),
                [y21] "+x"(y21)
              : [w] "r"(p.codes + b * activationBlock * panelRows), [p] "r"(q + b * activationBlock),
                [s] "r"(stride), [ones] "m"(*reinterpret_cast<const __m256i*>(sixteenOnes)),
                [s0] "m"(*reinterpret_cast<const __m256*>(s)), [s1] "m"(*reinterpret_cast<const __m256*>(s + 8)),
                [d0] "m"(d0[b]), [d1] "m"(d1[b]), [d2] "m"(d2[b])
              : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
      total0 += t0[b];
      total1 += t1[b];
      total2 += t2[b];
    }
    const __m256 bias0 = _mm256_loadu_ps(p.biases + g * panelRows);
    const __m256 bias1 = _mm256_loadu_ps(p.biases + g * panelRows + 8);
    y00 = _mm256_fmadd_ps(bias0, _mm256_set1_ps(total0), y00);
    y01 = _mm256_fmadd_ps(bias1, _mm256_set1_ps(total0), y01);
    y10 = _mm256_fmadd_ps(bias0, _mm256_set1_ps(total1), y10);
    y11 = _mm256_fmadd_ps(bias1, _mm256_set1_ps(total1), y11);
    y20 = _mm256_fmadd_ps(bias0, _mm256_set1_ps(total2), y20);
    y21 = _mm256_fmadd_ps(bias1, _mm256_set1_ps(total2), y21);
  }
  _mm256_storeu_ps(acc, y00);
  _mm256_storeu_ps(acc + 8, y01);
  _mm256_storeu_ps(acc + panelRows, y10);
  _mm256_storeu_ps(acc + panelRows + 8, y11);
  _mm256_storeu_ps(acc + 2 * panelRows, y20);
  _mm256_storeu_ps(acc + 2 * panelRows + 8, y21);
}

#undef LUMAGEN_QUAD_LOAD
#undef LUMAGEN_QUAD_FIRST
#undef LUMAGEN_QUAD_NEXT
#undef LUMAGEN_QUAD
#undef LUMAGEN_BLOCK_SUMS

// Input rows in threes (twos with residuals, whose sums take twice the registers), then the rest.
template <BlockKernel K1, BlockKernel K2, BlockKernel K3, int Step>
void blockRowsVector(const PanelBlock<uint8_t>& p, int64_t groupSize, const QuantizedActivations& a, int64_t input0,
                     int64_t inputs, int64_t k0, int64_t columns, float* acc) {
  int64_t i = 0;
  for (; i + Step <= inputs; i += Step) {
    (Step == 3 ? K3 : K2)(p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows);
  }
  switch (inputs - i) {
    case 2: K2(p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows); break;
    case 1: K1(p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows); break;
    default: break;
  }
}

// The vector form of one kernel, with or without residuals; THREE, its form for three input rows
// without them.
#define LUMAGEN_INTEGER_BLOCK_ROWS(NAME, KERNEL, THREE)                                                                \
  void NAME(const PanelBlock<uint8_t>& p, int64_t groupSize, const QuantizedActivations& a, int64_t input0,            \
            int64_t inputs, int64_t k0, int64_t columns, float* acc) {                                                 \
    if (a.residuals != nullptr) {                                                                                      \
      blockRowsVector<KERNEL<1, true>, KERNEL<2, true>, KERNEL<3, true>, 2>(p, groupSize, a, input0, inputs, k0,       \
                                                                            columns, acc);                             \
    } else {                                                                                                           \
      blockRowsVector<KERNEL<1, false>, KERNEL<2, false>, THREE, 3>(p, groupSize, a, input0, inputs, k0, columns,      \
                                                                    acc);                                              \
    }                                                                                                                  \
  }

LUMAGEN_INTEGER_BLOCK_ROWS(blockRowsAvx2Any, blockRowsAvx2, threeRowsAvx2)
LUMAGEN_INTEGER_BLOCK_ROWS(blockRowsAvxVnniAny, blockRowsAvxVnni, (blockRowsAvxVnni<3, false>))

#undef LUMAGEN_INTEGER_BLOCK_ROWS

// One block of 32 columns of eight input rows (x, x + stride, ..., x + 7 stride) by the panel block's
// sixteen weight rows into eight sums, written out: each row's four bytes reach vpdpbusd as its
// broadcast memory operand ({1to16}), where GCC loads them with a separate vpbroadcastd.
#define LUMAGEN_ZMM_QUAD(W, X) \
  "vmovdqa64 " W \
  "(%[w]), %%zmm31\n\t" \
  "vpdpbusd " X \
  "(%[x])%{1to16%}, %%zmm31, %[s0]\n\t" \
  "vpdpbusd " X \
  "(%[x],%[s])%{1to16%}, %%zmm31, %[s1]\n\t" \
  "vpdpbusd " X \
  "(%[x],%[s],2)%{1to16%}, %%zmm31, %[s2]\n\t" \
  "vpdpbusd " X \
  "(%[x],%[s3])%{1to16%}, %%zmm31, %[s3r]\n\t" \
  "vpdpbusd " X \
  "(%[x4])%{1to16%}, %%zmm31, %[s4]\n\t" \
  "vpdpbusd " X \
  "(%[x4],%[s])%{1to16%}, %%zmm31, %[s5]\n\t" \
  "vpdpbusd " X \
  "(%[x4],%[s],2)%{1to16%}, %%zmm31, %[s6]\n\t" \
  "vpdpbusd " X "(%[x4],%[s3])%{1to16%}, %%zmm31, %[s7]\n\t"
LUMAGEN_INT_AVX512VNNI inline void eightRowsBlockAvx512Vnni(__m512i (&sum)[8], const uint8_t* codes, const int8_t* x,
                                                            int64_t stride) {
  __asm__(
      "vpxord %[s0], %[s0], %[s0]\n\t"
      "vpxord %[s1], %[s1], %[s1]\n\t"
      "vpxord %[s2], %[s2], %[s2]\n\t"
      "vpxord %[s3r], %[s3r], %[s3r]\n\t"
      "vpxord %[s4], %[s4], %[s4]\n\t"
      "vpxord %[s5], %[s5], %[s5]\n\t"
      "vpxord %[s6], %[s6], %[s6]\n\t"
      "vpxord %[s7], %[s7], %[s7]\n\t" LUMAGEN_ZMM_QUAD("0", "0") LUMAGEN_ZMM_QUAD("64", "4")
          LUMAGEN_ZMM_QUAD("128", "8") LUMAGEN_ZMM_QUAD("192", "12") LUMAGEN_ZMM_QUAD("256", "16")
              LUMAGEN_ZMM_QUAD("320", "20") LUMAGEN_ZMM_QUAD("384", "24") LUMAGEN_ZMM_QUAD("448", "28")
      : [s0] "=&v"(sum[0]), [s1] "=&v"(sum[1]), [s2] "=&v"(sum[2]), [s3r] "=&v"(sum[3]), [s4] "=&v"(sum[4]),
        [s5] "=&v"(sum[5]), [s6] "=&v"(sum[6]), [s7] "=&v"(sum[7])
      : [w] "r"(codes), [x] "r"(x), [x4] "r"(x + 4 * stride), [s] "r"(stride), [s3] "r"(3 * stride)
      : "xmm31", "memory");
}
#undef LUMAGEN_ZMM_QUAD

// The AVX512-VNNI form without remainders on 512-bit registers: one quad of columns of all sixteen
// weight rows is one register (the panel's layout), so each input row's four bytes, broadcast sixteen
// times, take a single vpdpbusd. I input rows keep I integer sums and I float sums in registers (up to
// eight, enough independent chains to keep both multiply pipes busy past the instruction's latency);
// per block y += (s * d) * dot, per group y += b * (sum of the group's block sums), as the other forms.
template <int I>
LUMAGEN_INT_AVX512VNNI void wideRegisterRowsAvx512Vnni(const PanelBlock<uint8_t>& p, int64_t groupSize,
                                                       const QuantizedActivations& a, int64_t input0, int64_t k0,
                                                       int64_t columns, float* acc) {
  const int64_t blocksPerRow = a.columns / activationBlock;
  const int64_t blocksPerGroup = groupSize / activationBlock;
  const int8_t* q[I];
  const float* d[I];
  const float* t[I];
  __m512 c[I];
  _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) {
    q[i] = a.values + (input0 + i) * a.columns + k0;
    d[i] = a.scales + (input0 + i) * blocksPerRow + k0 / activationBlock;
    t[i] = a.sums + (input0 + i) * blocksPerRow + k0 / activationBlock;
    c[i] = _mm512_loadu_ps(acc + i * panelRows);
  }
  for (int64_t g = 0; g < columns / groupSize; ++g) {
    // The group's sum of d * dot per input row, then y += s * that + b * (the group's block sums): per
    // block one conversion and one fused multiply-add beside the eight multiplies.
    __m512 part[I];
    float groupSum[I];
    _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) {
      part[i] = _mm512_setzero_ps();
      groupSum[i] = 0.0f;
    }
    for (int64_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b) {
      const uint8_t* codes = p.codes + b * activationBlock * panelRows;
      __m512i sum[I];
      if constexpr (I == 8) {
        eightRowsBlockAvx512Vnni(sum, codes, q[0] + b * activationBlock, a.columns);
      } else {
        _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) sum[i] = _mm512_setzero_si512();
        _Pragma("GCC unroll 8") for (int j = 0; j < 8; ++j) {
          const __m512i w = _mm512_load_si512(codes + j * 64);
          _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) {
            int32_t quad;
            std::memcpy(&quad, q[i] + b * activationBlock + 4 * j, 4);
            sum[i] = _mm512_dpbusd_epi32(sum[i], w, _mm512_set1_epi32(quad));
          }
        }
      }
      _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) {
        // The zero-masked form with every lane kept: GCC 12's plain one warns of its undefined source.
        const __m512 dot = _mm512_maskz_cvtepi32_ps(static_cast<__mmask16>(0xffff), sum[i]);
        part[i] = _mm512_fmadd_ps(dot, _mm512_set1_ps(d[i][b]), part[i]);
        groupSum[i] += t[i][b];
      }
    }
    const __m512 s = _mm512_loadu_ps(p.scales + g * panelRows);
    const __m512 bias = _mm512_loadu_ps(p.biases + g * panelRows);
    _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) {
      c[i] = _mm512_fmadd_ps(_mm512_set1_ps(groupSum[i]), bias, _mm512_fmadd_ps(s, part[i], c[i]));
    }
  }
  _Pragma("GCC unroll 8") for (int i = 0; i < I; ++i) _mm512_storeu_ps(acc + i * panelRows, c[i]);
}

// Input rows in eights on 512-bit registers, then the rest; with remainders, the 256-bit form.
void blockRowsAvx512VnniAny(const PanelBlock<uint8_t>& p, int64_t groupSize, const QuantizedActivations& a,
                            int64_t input0, int64_t inputs, int64_t k0, int64_t columns, float* acc) {
  if (a.residuals != nullptr) {
    blockRowsVector<blockRowsAvx512Vnni<1, true>, blockRowsAvx512Vnni<2, true>, blockRowsAvx512Vnni<3, true>, 2>(
        p, groupSize, a, input0, inputs, k0, columns, acc);
    return;
  }
  static constexpr BlockKernel kernels[] = {nullptr,
                                            wideRegisterRowsAvx512Vnni<1>,
                                            wideRegisterRowsAvx512Vnni<2>,
                                            wideRegisterRowsAvx512Vnni<3>,
                                            wideRegisterRowsAvx512Vnni<4>,
                                            wideRegisterRowsAvx512Vnni<5>,
                                            wideRegisterRowsAvx512Vnni<6>,
                                            wideRegisterRowsAvx512Vnni<7>};
  int64_t i = 0;
  for (; i + 8 <= inputs; i += 8)
    wideRegisterRowsAvx512Vnni<8>(p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows);
  if (i < inputs) kernels[inputs - i](p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows);
}

// Columns of one block of the sixteen-bit panel: 512 (16 KiB of codes) stay in the first-level cache
// while input rows pass them.
constexpr int64_t wideBlockColumns = 512;

LUMAGEN_INT_AVX2 __attribute__((always_inline)) inline __m256i pairAvx2(__m256i sum, __m256i w, __m256i x,
                                                                        bool first) {
  const __m256i product = _mm256_madd_epi16(w, x);
  return first ? product : _mm256_add_epi32(sum, product);
}

LUMAGEN_INT_AVXVNNI __attribute__((always_inline)) inline __m256i pairAvxVnni(__m256i sum, __m256i w, __m256i x,
                                                                              bool first) {
  return _mm256_dpwssd_avx_epi32(first ? _mm256_setzero_si256() : sum, w, x);
}

LUMAGEN_INT_AVX512VNNI __attribute__((always_inline)) inline __m256i pairAvx512Vnni(__m256i sum, __m256i w, __m256i x,
                                                                                    bool first) {
  return _mm256_dpwssd_epi32(first ? _mm256_setzero_si256() : sum, w, x);
}

// One pair of columns of six input rows on AVX2, written out: GCC keeps the twelve sums in registers
// only by copying each product through a spare register, which measured at half the rate of this
// sequence (two loads of codes, then per input row a broadcast, two vpmaddwd and two vpaddd, with
// ymm12..15 as the temporaries).
#define LUMAGEN_WIDE_ROW(X, A, B)                                                                                      \
  "vpbroadcastd " X ", %%ymm13\n\t"                                                                                  \
  "vpmaddwd %%ymm13, %%ymm14, %%ymm12\n\t"                                                                           \
  "vpmaddwd %%ymm13, %%ymm15, %%ymm13\n\t"                                                                           \
  "vpaddd %%ymm12, %[" #A "], %[" #A "]\n\t"                                                                         \
  "vpaddd %%ymm13, %[" #B "], %[" #B "]\n\t"

// Codes at codes; the six rows' two values at first, first + stride, first + 2 stride, then from
// fourth likewise (stride in bytes).
LUMAGEN_INT_AVX2 __attribute__((always_inline)) inline void sixPairsAvx2(__m256i (&sum)[6][2], const int16_t* codes,
                                                                         const int16_t* first, const int16_t* fourth,
                                                                         int64_t stride) {
  __asm__("vmovdqa (%[w]), %%ymm14\n\t"
          "vmovdqa 32(%[w]), %%ymm15\n\t"
          LUMAGEN_WIDE_ROW("(%[p])", s00, s01) LUMAGEN_WIDE_ROW("(%[p],%[s])", s10, s11)
          LUMAGEN_WIDE_ROW("(%[p],%[s],2)", s20, s21) LUMAGEN_WIDE_ROW("(%[r])", s30, s31)
          LUMAGEN_WIDE_ROW("(%[r],%[s])", s40, s41) LUMAGEN_WIDE_ROW("(%[r],%[s],2)", s50, s51)
          : [s00] "+x"(sum[0][0]), [s01] "+x"(sum[0][1]), [s10] "+x"(sum[1][0]), [s11] "+x"(sum[1][1]),
            [s20] "+x"(sum[2][0]), [s21] "+x"(sum[2][1]), [s30] "+x"(sum[3][0]), [s31] "+x"(sum[3][1]),
            [s40] "+x"(sum[4][0]), [s41] "+x"(sum[4][1]), [s50] "+x"(sum[5][0]), [s51] "+x"(sum[5][1])
          : [w] "r"(codes), [p] "r"(first), [r] "r"(fourth), [s] "r"(stride)
          : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
}

#undef LUMAGEN_WIDE_ROW

// The vector form of the sixteen-bit products for up to six input rows by the panel's sixteen rows: per
// pair of columns each input row's two values are broadcast and multiplied with the two registers of
// codes (eight rows each), summed in 32 bits over the block; per block y += s * d * dot, kept in acc
// (inputs x 16 floats, in the first-level cache: the twelve sums take the registers), and per group
// y += b * (the group's block sums).
#define LUMAGEN_WIDE_BLOCK_KERNEL(NAME, ATTRIBUTES, PAIR, ASSEMBLY)                                                   \
  template <int I>                                                                                                     \
  ATTRIBUTES void NAME(const PanelBlock<int16_t>& p, int64_t groupSize, const QuantizedActivations& a,                 \
                       int64_t input0, int64_t k0, int64_t columns, float* acc) {                                      \
    const int64_t blocksPerRow = a.columns / activationBlock;                                                          \
    const int64_t blocksPerGroup = groupSize / activationBlock;                                                        \
    constexpr bool SIX = ASSEMBLY && I == 6;                                                                           \
    const int16_t* q[I];                                                                                               \
    const float* d[I];                                                                                                 \
    const float* t[I];                                                                                                 \
    _Pragma("GCC unroll 6") for (int i = 0; i < I; ++i) {                                                              \
      q[i] = a.words + (input0 + i) * a.columns + k0;                                                                  \
      d[i] = a.scales + (input0 + i) * blocksPerRow + k0 / activationBlock;                                            \
      t[i] = a.sums + (input0 + i) * blocksPerRow + k0 / activationBlock;                                              \
    }                                                                                                                  \
    for (int64_t g = 0; g < columns / groupSize; ++g) {                                                                \
      float groupSum[I];                                                                                               \
      _Pragma("GCC unroll 6") for (int i = 0; i < I; ++i) groupSum[i] = 0.0f;                                          \
      for (int64_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b) {                                        \
        __m256i sum[I][2];                                                                                             \
        const int16_t* codes = p.codes + b * activationBlock * panelRows;                                              \
        if constexpr (SIX) {                                                                                           \
          _Pragma("GCC unroll 6") for (int i = 0; i < I; ++i) sum[i][0] = sum[i][1] = _mm256_setzero_si256();          \
          const int64_t stride = a.columns * 2;                                                                        \
          _Pragma("GCC unroll 16") for (int j = 0; j < 16; ++j) {                                                      \
            sixPairsAvx2(*reinterpret_cast<__m256i(*)[6][2]>(&sum), codes + j * 32,                                    \
                         q[0] + b * activationBlock + 2 * j, q[3] + b * activationBlock + 2 * j, stride);              \
          }                                                                                                            \
        } else {                                                                                                       \
          _Pragma("GCC unroll 16") for (int j = 0; j < 16; ++j) {                                                      \
            const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + j * 32));                    \
            const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + j * 32 + 16));               \
            _Pragma("GCC unroll 6") for (int i = 0; i < I; ++i) {                                                      \
              int32_t pair;                                                                                            \
              std::memcpy(&pair, q[i] + b * activationBlock + 2 * j, 4);                                               \
              const __m256i x = _mm256_set1_epi32(pair);                                                               \
              sum[i][0] = PAIR(sum[i][0], w0, x, j == 0);                                                              \
              sum[i][1] = PAIR(sum[i][1], w1, x, j == 0);                                                              \
              __asm__("" : "+x"(sum[i][0]), "+x"(sum[i][1]));                                                          \
            }                                                                                                          \
          }                                                                                                            \
        }                                                                                                              \
        const __m256 s0 = _mm256_loadu_ps(p.scales + g * panelRows);                                                  \
        const __m256 s1 = _mm256_loadu_ps(p.scales + g * panelRows + 8);                                               \
        _Pragma("GCC unroll 6") for (int i = 0; i < I; ++i) {                                                          \
          const __m256 scale = _mm256_set1_ps(d[i][b]);                                                                \
          groupSum[i] += t[i][b];                                                                                      \
          float* y = acc + i * panelRows;                                                                              \
          _mm256_storeu_ps(y, _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[i][0]), _mm256_mul_ps(s0, scale),                \
                                              _mm256_loadu_ps(y)));                                                    \
          _mm256_storeu_ps(y + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum[i][1]), _mm256_mul_ps(s1, scale),            \
                                                  _mm256_loadu_ps(y + 8)));                                            \
        }                                                                                                              \
      }                                                                                                                \
      const __m256 b0 = _mm256_loadu_ps(p.biases + g * panelRows);                                                     \
      const __m256 b1 = _mm256_loadu_ps(p.biases + g * panelRows + 8);                                                 \
      _Pragma("GCC unroll 6") for (int i = 0; i < I; ++i) {                                                            \
        const __m256 total = _mm256_set1_ps(groupSum[i]);                                                              \
        float* y = acc + i * panelRows;                                                                                \
        _mm256_storeu_ps(y, _mm256_fmadd_ps(b0, total, _mm256_loadu_ps(y)));                                           \
        _mm256_storeu_ps(y + 8, _mm256_fmadd_ps(b1, total, _mm256_loadu_ps(y + 8)));                                   \
      }                                                                                                                \
    }                                                                                                                  \
  }

LUMAGEN_WIDE_BLOCK_KERNEL(wideRowsAvx2, LUMAGEN_INT_AVX2, pairAvx2, true)
LUMAGEN_WIDE_BLOCK_KERNEL(wideRowsAvxVnni, LUMAGEN_INT_AVXVNNI, pairAvxVnni, false)
LUMAGEN_WIDE_BLOCK_KERNEL(wideRowsAvx512Vnni, LUMAGEN_INT_AVX512VNNI, pairAvx512Vnni, false)

#undef LUMAGEN_WIDE_BLOCK_KERNEL

using WideKernel = void (*)(const PanelBlock<int16_t>&, int64_t, const QuantizedActivations&, int64_t, int64_t, int64_t,
                            float*);

// Input rows in sixes, then the rest.
#define LUMAGEN_WIDE_ROWS(NAME, KERNEL)                                                                                \
  void NAME(const PanelBlock<int16_t>& p, int64_t groupSize, const QuantizedActivations& a, int64_t input0,            \
            int64_t inputs, int64_t k0, int64_t columns, float* acc) {                                                 \
    static constexpr WideKernel kernels[] = {nullptr,    KERNEL<1>, KERNEL<2>, KERNEL<3>,                              \
                                             KERNEL<4>, KERNEL<5>, KERNEL<6>};                                         \
    int64_t i = 0;                                                                                                     \
    for (; i + 6 <= inputs; i += 6) KERNEL<6>(p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows);         \
    if (i < inputs) kernels[inputs - i](p, groupSize, a, input0 + i, k0, columns, acc + i * panelRows);                \
  }

LUMAGEN_WIDE_ROWS(wideRowsAvx2Any, wideRowsAvx2)
LUMAGEN_WIDE_ROWS(wideRowsAvxVnniAny, wideRowsAvxVnni)
LUMAGEN_WIDE_ROWS(wideRowsAvx512VnniAny, wideRowsAvx512Vnni)

#undef LUMAGEN_WIDE_ROWS

template <typename Code>
using RowsOf = void (*)(const PanelBlock<Code>&, int64_t, const QuantizedActivations&, int64_t, int64_t, int64_t,
                        int64_t, float*);

// The products of one panel: its weights read and expanded once, then every tile of input rows passes
// them block by block. rows: the scalar, AVX2, AVX-VNNI and AVX512-VNNI forms.
template <typename Code>
void panelProducts(const PackedMatrix& m, const QuantizedActivations& a, int64_t input0, int64_t inputs, int64_t row0,
                   int64_t count, float* y, int64_t ldy, void* scratch, IntegerKernel kernel, int64_t columnsPerBlock,
                   const RowsOf<Code> (&rows)[4]) {
  const int64_t k = m.columns;
  const Panel<Code> panel = panelIn<Code>(scratch, k);
  packScales(m, row0, count, panel);
  if (kernel == IntegerKernel::scalar) {
    packCodesScalar(m, row0, count, panel);
  } else {
    packCodesAvx2(m, row0, count, panel);
  }
  const RowsOf<Code> form = rows[static_cast<int>(kernel)];
  alignas(32) float acc[inputTile * panelRows];
  for (int64_t i0 = 0; i0 < inputs; i0 += inputTile) {
    const int64_t ni = std::min(inputTile, inputs - i0);
    std::fill(acc, acc + ni * panelRows, 0.0f);
    for (int64_t k0 = 0; k0 < k; k0 += columnsPerBlock) {
      const int64_t columns = std::min(columnsPerBlock, k - k0);
      form(blockOf(panel, k0, m.groupSize), m.groupSize, a, input0 + i0, ni, k0, columns, acc);
    }
    for (int64_t i = 0; i < ni; ++i) {
      std::memcpy(y + (input0 + i0 + i) * ldy + row0, acc + i * panelRows, static_cast<size_t>(count) * sizeof(float));
    }
  }
}

}  // namespace

IntegerKernel bestIntegerKernel() {
  static const IntegerKernel best = [] {
    // VARDEL_WORKER_INTEGER_KERNEL names a slower kernel this CPU also runs ("avx2", "avx-vnni" or
    // "scalar"), so that its road can be measured and tested on this machine.
    const char* named = std::getenv("VARDEL_WORKER_INTEGER_KERNEL");
    for (const auto kernel : {IntegerKernel::scalar, IntegerKernel::avx2, IntegerKernel::avxvnni}) {
      if (named != nullptr && std::strcmp(named, integerKernelName(kernel)) == 0 && supported(kernel)) return kernel;
    }
    // AVX512-VNNI first: its byte products multiply sixteen weight rows per instruction (on Zen 5 at
    // the same rate as eight rows of AVX-VNNI, on Zen 4 at half that rate with half the loads).
    return cpuHasAvx512Vnni() ? IntegerKernel::avx512vnni
           : cpuHasAvxVnni()  ? IntegerKernel::avxvnni
           : cpuHasAvx2()     ? IntegerKernel::avx2
                              : IntegerKernel::scalar;
  }();
  return best;
}

bool supported(IntegerKernel kernel) {
  switch (kernel) {
    case IntegerKernel::scalar: return true;
    case IntegerKernel::avx2: return cpuHasAvx2();
    case IntegerKernel::avxvnni: return cpuHasAvxVnni();
    case IntegerKernel::avx512vnni: return cpuHasAvx512Vnni();
  }
  return false;
}

const char* integerKernelName(IntegerKernel kernel) {
  switch (kernel) {
    case IntegerKernel::avxvnni: return "avx-vnni";
    case IntegerKernel::avx512vnni: return "avx512-vnni";
    case IntegerKernel::avx2: return "avx2";
    case IntegerKernel::scalar: break;
  }
  return "scalar";
}

namespace {

// One block of 32 values as integers of at most limit in magnitude, in steps of d = max|x| / limit
// (rounded to nearest, ties to even); returns the integers' sum. A block of zeros has d = 0. NaN
// passes std::max unseen: a block with a non-finite value gets d = NaN over integers of zero instead
// (a non-finite value times any factor is no integer to round to).
template <typename T>
int32_t quantizeBlock(const float* src, T* dst, float limit, float& d) {
  float most = 0.0f;
  bool finite = true;
  for (int64_t c = 0; c < activationBlock; ++c) {
    most = std::max(most, std::fabs(src[c]));
    finite = finite && std::isfinite(src[c]);
  }
  if (!finite) {
    std::fill(dst, dst + activationBlock, T{0});
    d = std::numeric_limits<float>::quiet_NaN();
    return 0;
  }
  d = most / limit;
  // Values in steps of the scale as stored, in double: where the block holds only subnormal values the
  // scale is coarse (or zero), and 1 / d in float could overflow, zero times that being NaN.
  const double inverse = d > 0.0f ? 1.0 / d : 0.0;
  int32_t total = 0;
  for (int64_t c = 0; c < activationBlock; ++c) {
    const auto v = static_cast<float>(std::nearbyint(src[c] * inverse));
    const auto code = static_cast<int32_t>(std::clamp(v, -limit, limit));
    dst[c] = static_cast<T>(code);
    total += code;
  }
  return total;
}

// quantizeBlock of one block to bytes on AVX2, with the same figures: d = max|x| / 127 in float, each
// value times 1 / d in double, rounded to nearest with ties to even (the rounding mode's, as
// nearbyint), clamped to -127..127. Returns false, writing nothing, for a block with a non-finite value,
// which the plain form handles.
LUMAGEN_INT_AVX2 bool quantizeBlockAvx2(const float* src, int8_t* dst, float& d, int32_t& total) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
  __m256 v[4];
  __m256 most = _mm256_setzero_ps();
  __m256 outside = _mm256_setzero_ps();
  for (int j = 0; j < 4; ++j) {
    v[j] = _mm256_loadu_ps(src + 8 * j);
    const __m256 a = _mm256_and_ps(v[j], magnitude);
    // Infinite or NaN: not at most the largest finite float.
    outside = _mm256_or_ps(outside, _mm256_cmp_ps(a, largest, _CMP_NLE_UQ));
    most = _mm256_max_ps(most, a);
  }
  if (_mm256_movemask_ps(outside) != 0) return false;
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(most), _mm256_extractf128_ps(most, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  d = _mm_cvtss_f32(m) / 127.0f;
  const __m256d inverse = _mm256_set1_pd(d > 0.0f ? 1.0 / d : 0.0);
  const __m256i low = _mm256_set1_epi32(-127), high = _mm256_set1_epi32(127);
  __m256i codes[4];
  __m256i sum = _mm256_setzero_si256();
  for (int j = 0; j < 4; ++j) {
    const __m128i a = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v[j])), inverse));
    const __m128i b = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v[j], 1)), inverse));
    codes[j] = _mm256_min_epi32(_mm256_max_epi32(_mm256_set_m128i(b, a), low), high);
    sum = _mm256_add_epi32(sum, codes[j]);
  }
  // Bytes in column order: packing works within 128-bit lanes, the permutation puts the quads back.
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(codes[0], codes[1]), _mm256_packs_epi32(codes[2], codes[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  total = _mm_cvtsi128_si32(s);
  return true;
}

// The same on AVX-512, sixteen values a register: the same figures, bytes and sum as quantizeBlockAvx2.
LUMAGEN_INT_AVX512VNNI inline bool quantizeBlockAvx512(const float* src, int8_t* dst, float& d, int32_t& total) {
  const __m512 largest = _mm512_set1_ps(std::numeric_limits<float>::max());
  const __m512 a0 = _mm512_abs_ps(_mm512_loadu_ps(src));
  const __m512 a1 = _mm512_abs_ps(_mm512_loadu_ps(src + 16));
  // Infinite or NaN: not at most the largest finite float.
  if ((_mm512_cmp_ps_mask(a0, largest, _CMP_NLE_UQ) | _mm512_cmp_ps_mask(a1, largest, _CMP_NLE_UQ)) != 0) return false;
  d = _mm512_reduce_max_ps(_mm512_max_ps(a0, a1)) / 127.0f;
  const __m512d inverse = _mm512_set1_pd(d > 0.0f ? 1.0 / d : 0.0);
  const __m512i low = _mm512_set1_epi32(-127), high = _mm512_set1_epi32(127);
  __m512i sum = _mm512_setzero_si512();
  for (int j = 0; j < 2; ++j) {
    const __m256i a = _mm512_cvtpd_epi32(_mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(src + 16 * j)), inverse));
    const __m256i b = _mm512_cvtpd_epi32(_mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(src + 16 * j + 8)), inverse));
    const __m512i codes =
        _mm512_min_epi32(_mm512_max_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1), low), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * j), _mm512_cvtepi32_epi8(codes));
    sum = _mm512_add_epi32(sum, codes);
  }
  total = _mm512_reduce_add_epi32(sum);
  return true;
}

// One row's blocks of 32 columns into their places in a packed group (values, scales and sums each
// with a stride of the group's four rows), each block as quantizeBlock does it, its sum (d times its
// codes' total, or d where d is not finite) added into the weight group's sum in block order, as
// quantizeActivations' sums would be added. BLOCK: the vector form of one block, which leaves blocks
// with a non-finite value to the plain one.
#define LUMAGEN_QUANTIZE_ROW_PACKED(NAME, ATTRIBUTES, BLOCK) \
  ATTRIBUTES void NAME(const float* row, int64_t blocks, int64_t blocksPerGroup, int8_t* values, float* scales, \
                       float* sums) { \
    constexpr int64_t stride = packedGroupRows; \
    float total = 0.0f; \
    for (int64_t b = 0; b < blocks; ++b) { \
      int8_t* dst = values + b * stride * activationBlock; \
      float& d = scales[b * stride]; \
      int32_t codes = 0; \
      if (!BLOCK(row + b * activationBlock, dst, d, codes)) { \
        codes = quantizeBlock(row + b * activationBlock, dst, 127.0f, d); \
      } \
      total += std::isfinite(d) ? d * static_cast<float>(codes) : d; \
      if ((b + 1) % blocksPerGroup == 0) { \
        sums[(b / blocksPerGroup) * stride] = total; \
        total = 0.0f; \
      } \
    } \
  }

LUMAGEN_QUANTIZE_ROW_PACKED(quantizeRowPackedAvx2, LUMAGEN_INT_AVX2, quantizeBlockAvx2)
LUMAGEN_QUANTIZE_ROW_PACKED(quantizeRowPackedAvx512, LUMAGEN_INT_AVX512VNNI, quantizeBlockAvx512)

#undef LUMAGEN_QUANTIZE_ROW_PACKED

}  // namespace

void quantizeActivations(const float* x, int64_t row0, int64_t count, int64_t columns, int8_t* values, float* scales,
                         float* sums, int8_t* residuals, IntegerKernel kernel) {
  const bool vector = kernel != IntegerKernel::scalar && supported(kernel);
  const bool wide = kernel == IntegerKernel::avx512vnni;
  const int64_t blocks = columns / activationBlock;
  for (int64_t i = row0; i < row0 + count; ++i) {
    for (int64_t b = 0; b < blocks; ++b) {
      const float* src = x + i * columns + b * activationBlock;
      int8_t* dst = values + i * columns + b * activationBlock;
      float& d = scales[i * blocks + b];
      int32_t total = 0;
      const bool done =
          vector && (wide ? quantizeBlockAvx512(src, dst, d, total) : quantizeBlockAvx2(src, dst, d, total));
      if (!done) total = quantizeBlock(src, dst, 127.0f, d);
      if (!std::isfinite(d)) {
        if (residuals != nullptr) std::memset(residuals + i * columns + b * activationBlock, 0, activationBlock);
        sums[i * blocks + b] = d;
        continue;
      }
      if (residuals == nullptr) {
        sums[i * blocks + b] = d * static_cast<float>(total);
        continue;
      }
      // The remainder of each value, at most half a step of d (a little more where x / d rounded to
      // a clamped extreme), in steps of e.
      const float e = d * residualStep;
      const double inverseStep = e > 0.0f ? 1.0 / e : 0.0;
      int8_t* rest = residuals + i * columns + b * activationBlock;
      int32_t restTotal = 0;
      for (int64_t c = 0; c < activationBlock; ++c) {
        const float remainder = std::fma(-d, static_cast<float>(dst[c]), src[c]);
        const auto v = static_cast<float>(std::nearbyint(remainder * inverseStep));
        const int32_t code = static_cast<int32_t>(std::clamp(v, -127.0f, 127.0f));
        rest[c] = static_cast<int8_t>(code);
        restTotal += code;
      }
      sums[i * blocks + b] = e * static_cast<float>(254 * total + restTotal);
    }
  }
}

void quantizeActivationsWide(const float* x, int64_t row0, int64_t count, int64_t columns, int16_t* words,
                             float* scales, float* sums) {
  const int64_t blocks = columns / activationBlock;
  for (int64_t i = row0; i < row0 + count; ++i) {
    for (int64_t b = 0; b < blocks; ++b) {
      float& d = scales[i * blocks + b];
      const int32_t total =
          quantizeBlock(x + i * columns + b * activationBlock, words + i * columns + b * activationBlock, 32767.0f, d);
      sums[i * blocks + b] = d * static_cast<float>(total);
    }
  }
}

size_t integerScratchBytes(int64_t columns, bool words) {
  // The codes, then a scale and a bias per row for each group of the smallest size.
  const int64_t codeBytes = words ? 2 : 1;
  return static_cast<size_t>(columns * panelRows * codeBytes + 2 * (columns / activationBlock) * panelRows * 4);
}

void integerRows(const PackedMatrix& m, const QuantizedActivations& a, int64_t input0, int64_t inputs, int64_t row0,
                 int64_t count, float* y, int64_t ldy, void* scratch, IntegerKernel kernel) {
  if (inputs <= 0 || count <= 0) return;
  if (!supported(kernel)) kernel = bestIntegerKernel();
  if (a.words != nullptr) {
    static constexpr RowsOf<int16_t> wide[4] = {blockRowsScalar<int16_t>, wideRowsAvx2Any, wideRowsAvxVnniAny,
                                                wideRowsAvx512VnniAny};
    panelProducts(m, a, input0, inputs, row0, count, y, ldy, scratch, kernel, wideBlockColumns, wide);
  } else {
    static constexpr RowsOf<uint8_t> bytes[4] = {blockRowsScalar<uint8_t>, blockRowsAvx2Any, blockRowsAvxVnniAny,
                                                 blockRowsAvx512VnniAny};
    panelProducts(m, a, input0, inputs, row0, count, y, ldy, scratch, kernel, blockColumns, bytes);
  }
}

}  // namespace lumagen::q4

namespace lumagen::q4 {

namespace {

// The weight rows the 512-bit kernel multiplies a packed group's rows by: two panels. Each quad of a
// row's bytes is broadcast once into a register and multiplies both panels' weights, so a block takes
// one load of the row's bytes for every two multiplies (as memory operands of the multiplies, one
// load each, the loads held the multiplies to seven eighths of their rate).
constexpr int64_t packedPanels = 2;
static_assert(packedWeightRows == packedPanels * panelRows);

int64_t packedGroupBytes(int64_t columns, int64_t groupSize) {
  return columns * packedGroupRows +
         (columns / activationBlock + columns / groupSize) * packedGroupRows * static_cast<int64_t>(sizeof(float));
}

// One group of four packed rows: per block of 32 columns the four rows' bytes (128 bytes, row after
// row), then per block the four scales, then per weight group the four rows' sums over the group.
struct PackedGroup {
  const int8_t* values;
  const float* scales;
  const float* sums;
};

// groupBytes: packedGroupBytes(a.columns, a.groupSize), which the loops over groups take once.
PackedGroup packedGroup(const PackedActivations& a, int64_t group, int64_t groupBytes) {
  const auto* base = static_cast<const unsigned char*>(a.data) + group * groupBytes;
  const auto* values = reinterpret_cast<const int8_t*>(base);
  const auto* scales = reinterpret_cast<const float*>(base + a.columns * packedGroupRows);
  return {values, scales, scales + (a.columns / activationBlock) * packedGroupRows};
}

// One block of 32 columns of the four packed rows (x: their 128 bytes) by the two panels' blocks of
// sixteen weight rows (a, b) into eight sums, written out: row i by panel a in sum[2i], by panel b in
// sum[2i + 1]. The even quads of columns add into sum and the odd ones into eight registers more,
// joined to them at the end: a multiply waits four cycles for the one before it on its register, so
// with eight registers two a cycle issue only while none of them waits for a load.
// clang-format off
#define LUMAGEN_PACKED_QUAD(W, X0, X1, X2, X3, S0, S1, S2, S3, S4, S5, S6, S7)  \
  "vmovdqa64 " W "(%[a]), %%zmm30\n\t"                                          \
  "vmovdqa64 " W "(%[b]), %%zmm31\n\t"                                          \
  "vpbroadcastd " X0 "(%[x]), %%zmm28\n\t"                                      \
  "vpbroadcastd " X1 "(%[x]), %%zmm29\n\t"                                      \
  "vpdpbusd %%zmm28, %%zmm30, %[" S0 "]\n\t"                                    \
  "vpdpbusd %%zmm28, %%zmm31, %[" S1 "]\n\t"                                    \
  "vpdpbusd %%zmm29, %%zmm30, %[" S2 "]\n\t"                                    \
  "vpdpbusd %%zmm29, %%zmm31, %[" S3 "]\n\t"                                    \
  "vpbroadcastd " X2 "(%[x]), %%zmm28\n\t"                                      \
  "vpbroadcastd " X3 "(%[x]), %%zmm29\n\t"                                      \
  "vpdpbusd %%zmm28, %%zmm30, %[" S4 "]\n\t"                                    \
  "vpdpbusd %%zmm28, %%zmm31, %[" S5 "]\n\t"                                    \
  "vpdpbusd %%zmm29, %%zmm30, %[" S6 "]\n\t"                                    \
  "vpdpbusd %%zmm29, %%zmm31, %[" S7 "]\n\t"
#define LUMAGEN_PACKED_QUAD_AT(J, S) LUMAGEN_PACKED_QUAD(#J "*64", #J "*4", #J "*4+32", #J "*4+64", #J "*4+96", \
    S "0", S "1", S "2", S "3", S "4", S "5", S "6", S "7")
#define LUMAGEN_PACKED_ZERO(R) "vpxord %[" R "], %[" R "], %[" R "]\n\t"
#define LUMAGEN_PACKED_JOIN(I) "vpaddd %[t" #I "], %[s" #I "], %[s" #I "]\n\t"
// clang-format on
LUMAGEN_INT_AVX512VNNI inline void packedBlockAvx512Vnni(__m512i (&sum)[8], const uint8_t* a, const uint8_t* b,
                                                         const int8_t* x) {
  // Separate variables, not an array: the compiler stores a dead array's elements to the stack.
  __m512i t0, t1, t2, t3, t4, t5, t6, t7;
  __asm__(
      // clang-format off
      LUMAGEN_PACKED_ZERO("s0") LUMAGEN_PACKED_ZERO("s1") LUMAGEN_PACKED_ZERO("s2") LUMAGEN_PACKED_ZERO("s3")
      LUMAGEN_PACKED_ZERO("s4") LUMAGEN_PACKED_ZERO("s5") LUMAGEN_PACKED_ZERO("s6") LUMAGEN_PACKED_ZERO("s7")
      LUMAGEN_PACKED_ZERO("t0") LUMAGEN_PACKED_ZERO("t1") LUMAGEN_PACKED_ZERO("t2") LUMAGEN_PACKED_ZERO("t3")
      LUMAGEN_PACKED_ZERO("t4") LUMAGEN_PACKED_ZERO("t5") LUMAGEN_PACKED_ZERO("t6") LUMAGEN_PACKED_ZERO("t7")
      "prefetcht0 512(%[x])\n\t"
      LUMAGEN_PACKED_QUAD_AT(0, "s") LUMAGEN_PACKED_QUAD_AT(1, "t") LUMAGEN_PACKED_QUAD_AT(2, "s")
      LUMAGEN_PACKED_QUAD_AT(3, "t") LUMAGEN_PACKED_QUAD_AT(4, "s") LUMAGEN_PACKED_QUAD_AT(5, "t")
      LUMAGEN_PACKED_QUAD_AT(6, "s") LUMAGEN_PACKED_QUAD_AT(7, "t")
      LUMAGEN_PACKED_JOIN(0) LUMAGEN_PACKED_JOIN(1) LUMAGEN_PACKED_JOIN(2) LUMAGEN_PACKED_JOIN(3)
      LUMAGEN_PACKED_JOIN(4) LUMAGEN_PACKED_JOIN(5) LUMAGEN_PACKED_JOIN(6) LUMAGEN_PACKED_JOIN(7)
      // clang-format on
      : [s0] "=&v"(sum[0]), [s1] "=&v"(sum[1]), [s2] "=&v"(sum[2]), [s3] "=&v"(sum[3]), [s4] "=&v"(sum[4]),
        [s5] "=&v"(sum[5]), [s6] "=&v"(sum[6]), [s7] "=&v"(sum[7]), [t0] "=&v"(t0), [t1] "=&v"(t1), [t2] "=&v"(t2),
        [t3] "=&v"(t3), [t4] "=&v"(t4), [t5] "=&v"(t5), [t6] "=&v"(t6), [t7] "=&v"(t7)
      : [a] "r"(a), [b] "r"(b), [x] "r"(x)
      : "xmm28", "xmm29", "xmm30", "xmm31", "memory");
}
#undef LUMAGEN_PACKED_JOIN
#undef LUMAGEN_PACKED_ZERO
#undef LUMAGEN_PACKED_QUAD_AT
#undef LUMAGEN_PACKED_QUAD

// Four packed input rows by the two panels' 32 weight rows over weight groups [group0, group0 +
// groups), of blocksPerGroup blocks each and beginning at column k0 (the caller divides once a pass,
// not once a group), the float sums in registers: per block part += d * dot, per group y += s * part +
// b * (the group's sum). in: the four rows' sums of the columns before k0 (32 floats a row, panel a's
// then panel b's), or null where there are none; the sums go to y (row stride ldy), panel b's sixteen
// after panel a's, with non-temporal stores where stream (all 32 weight rows, y 64-byte aligned).
// rows: the valid input rows of the group; count: the lanes of y written (at most 32).
LUMAGEN_INT_AVX512VNNI void packedGroupAvx512Vnni(const Panel<uint8_t> (&p)[packedPanels], int64_t blocksPerGroup,
                                                  int64_t group0, int64_t groups, const PackedGroup& x, int64_t rows,
                                                  int64_t count, const float* in, float* y, int64_t ldy, bool stream) {
  const int64_t k0 = group0 * blocksPerGroup * activationBlock;
  const int64_t countA = std::min(count, panelRows);
  const __mmask16 lanes[packedPanels] = {static_cast<__mmask16>((1u << countA) - 1u),
                                         static_cast<__mmask16>((1u << (count - countA)) - 1u)};
  __m512 c[8];
  _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {
    c[i] = in == nullptr ? _mm512_setzero_ps() : _mm512_load_ps(in + i * panelRows);
  }
  const uint8_t* a = p[0].codes + k0 * panelRows;
  const uint8_t* b = p[1].codes + k0 * panelRows;
  const int8_t* values = x.values + k0 * packedGroupRows;
  const float* d = x.scales + (k0 / activationBlock) * packedGroupRows;
  const float* t = x.sums + group0 * packedGroupRows;
  for (int64_t g = 0; g < groups; ++g) {
    __m512 part[8];
    _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) part[i] = _mm512_setzero_ps();
    for (int64_t block = 0; block < blocksPerGroup; ++block) {
      __m512i sum[8];
      packedBlockAvx512Vnni(sum, a, b, values);
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {
        const __m512 dot = _mm512_cvtepi32_ps(sum[i]);
        part[i] = _mm512_fmadd_ps(dot, _mm512_set1_ps(d[i / 2]), part[i]);
      }
      a += activationBlock * panelRows;
      b += activationBlock * panelRows;
      values += activationBlock * packedGroupRows;
      d += packedGroupRows;
    }
    _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {
      const Panel<uint8_t>& panel = p[i % 2];
      const __m512 s = _mm512_load_ps(panel.scales + (group0 + g) * panelRows);
      const __m512 bias = _mm512_load_ps(panel.biases + (group0 + g) * panelRows);
      c[i] = _mm512_fmadd_ps(_mm512_set1_ps(t[g * packedGroupRows + i / 2]), bias, _mm512_fmadd_ps(s, part[i], c[i]));
    }
  }
  _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {
    if (i / 2 >= rows) break;
    float* out = y + (i / 2) * ldy + (i % 2) * panelRows;
    if (stream) {
      _mm512_stream_ps(out, c[i]);
    } else if (lanes[i % 2] != 0) {
      _mm512_mask_storeu_ps(out, lanes[i % 2], c[i]);
    }
  }
}

// The AVX2 form of one block of the four packed rows by one panel's sixteen weight rows, into eight
// sums of 16 bits, written out: row i by weight rows 0..7 in sum[2i], by rows 8..15 in sum[2i + 1].
// Per quad of columns the panel's two registers of codes are loaded once and each row's four bytes
// are broadcast and multiplied with both. vpmaddubsw sums pairs of products into 16 bits, at most
// 2 * 15 * 127 each, so the block's eight quads add up without overflow. Of the sixteen registers,
// the eight sums, the two of codes, the broadcast bytes and one product take twelve.
// clang-format off
#define LUMAGEN_PACKED2_FIRST(X, A, B)                                          \
  "vpbroadcastd " X "(%[x]), %%ymm14\n\t"                                       \
  "vpmaddubsw %%ymm14, %%ymm12, %[" A "]\n\t"                                   \
  "vpmaddubsw %%ymm14, %%ymm13, %[" B "]\n\t"
#define LUMAGEN_PACKED2_NEXT(X, A, B)                                           \
  "vpbroadcastd " X "(%[x]), %%ymm14\n\t"                                       \
  "vpmaddubsw %%ymm14, %%ymm12, %%ymm15\n\t"                                    \
  "vpmaddubsw %%ymm14, %%ymm13, %%ymm14\n\t"                                    \
  "vpaddw %%ymm15, %[" A "], %[" A "]\n\t"                                      \
  "vpaddw %%ymm14, %[" B "], %[" B "]\n\t"
#define LUMAGEN_PACKED2_QUAD(STEP, J)                                           \
  "vmovdqa " #J "*64(%[a]), %%ymm12\n\t"                                        \
  "vmovdqa " #J "*64+32(%[a]), %%ymm13\n\t"                                     \
  STEP(#J "*4", "s0", "s1") STEP(#J "*4+32", "s2", "s3")                        \
  STEP(#J "*4+64", "s4", "s5") STEP(#J "*4+96", "s6", "s7")
// clang-format on
LUMAGEN_INT_AVX2 inline void packedBlockAvx2(__m256i (&sum)[8], const uint8_t* a, const int8_t* x) {
  __asm__(
      // clang-format off
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_FIRST, 0) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 1)
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 2) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 3)
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 4) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 5)
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 6) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_NEXT, 7)
      // clang-format on
      : [s0] "=&x"(sum[0]), [s1] "=&x"(sum[1]), [s2] "=&x"(sum[2]), [s3] "=&x"(sum[3]), [s4] "=&x"(sum[4]),
        [s5] "=&x"(sum[5]), [s6] "=&x"(sum[6]), [s7] "=&x"(sum[7])
      : [a] "r"(a), [x] "r"(x)
      : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
}
#undef LUMAGEN_PACKED2_NEXT
#undef LUMAGEN_PACKED2_FIRST

// The same on AVX-VNNI: vpdpbusd sums four products into each row's 32-bit sums, which need no
// widening.
// clang-format off
#define LUMAGEN_PACKED2_ZERO(A) "vpxor %[" A "], %[" A "], %[" A "]\n\t"
#define LUMAGEN_PACKED2_VNNI(X, A, B)                                           \
  "vpbroadcastd " X "(%[x]), %%ymm14\n\t"                                      \
  "%{vex%} vpdpbusd %%ymm14, %%ymm12, %[" A "]\n\t"                            \
  "%{vex%} vpdpbusd %%ymm14, %%ymm13, %[" B "]\n\t"
// clang-format on
LUMAGEN_INT_AVXVNNI inline void packedBlockAvxVnni(__m256i (&sum)[8], const uint8_t* a, const int8_t* x) {
  __asm__(
      // clang-format off
      LUMAGEN_PACKED2_ZERO("s0") LUMAGEN_PACKED2_ZERO("s1") LUMAGEN_PACKED2_ZERO("s2") LUMAGEN_PACKED2_ZERO("s3")
      LUMAGEN_PACKED2_ZERO("s4") LUMAGEN_PACKED2_ZERO("s5") LUMAGEN_PACKED2_ZERO("s6") LUMAGEN_PACKED2_ZERO("s7")
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 0) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 1)
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 2) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 3)
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 4) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 5)
      LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 6) LUMAGEN_PACKED2_QUAD(LUMAGEN_PACKED2_VNNI, 7)
      // clang-format on
      : [s0] "=&x"(sum[0]), [s1] "=&x"(sum[1]), [s2] "=&x"(sum[2]), [s3] "=&x"(sum[3]), [s4] "=&x"(sum[4]),
        [s5] "=&x"(sum[5]), [s6] "=&x"(sum[6]), [s7] "=&x"(sum[7])
      : [a] "r"(a), [x] "r"(x)
      : "xmm12", "xmm13", "xmm14", "xmm15", "memory");
}
#undef LUMAGEN_PACKED2_VNNI
#undef LUMAGEN_PACKED2_ZERO
#undef LUMAGEN_PACKED2_QUAD

// A block's sums as 32-bit integers: AVX2's pairs of 16-bit sums added, AVX-VNNI's as they are.
LUMAGEN_INT_AVX2 __attribute__((always_inline)) inline __m256i blockSumsAvx2(__m256i sum) {
  return _mm256_madd_epi16(sum, _mm256_set1_epi16(1));
}
LUMAGEN_INT_AVXVNNI __attribute__((always_inline)) inline __m256i blockSumsAvxVnni(__m256i sum) { return sum; }

// packedGroupAvx512Vnni's work for one panel of the pair (which: 0 or 1) on 256-bit registers, with
// the same figures in the same order, so the same sums bit for bit: per block part += d * dot, per
// group y += s * part + b * (the group's sum), each register half of a row's sixteen lanes. in, y,
// ldy, stream and count are packedGroupAvx512Vnni's, for the pair; this writes the panel's lanes.
// BLOCK: a block's products, SUMS: their sums in 32 bits.
#define LUMAGEN_PACKED_GROUP_256(NAME, ATTRIBUTES, BLOCK, SUMS) \
  ATTRIBUTES void NAME(const Panel<uint8_t>& p, int64_t which, int64_t blocksPerGroup, int64_t group0, int64_t groups, \
                       const PackedGroup& x, int64_t rows, int64_t count, const float* in, float* y, int64_t ldy, \
                       bool stream) { \
    const int64_t k0 = group0 * blocksPerGroup * activationBlock; \
    const int64_t offset = which * panelRows; \
    __m256 c[8]; \
    _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) { \
      c[i] = in == nullptr ? _mm256_setzero_ps() \
                           : _mm256_loadu_ps(in + (i / 2) * packedWeightRows + offset + (i % 2) * 8); \
    } \
    const uint8_t* a = p.codes + k0 * panelRows; \
    const int8_t* values = x.values + k0 * packedGroupRows; \
    const float* d = x.scales + (k0 / activationBlock) * packedGroupRows; \
    const float* t = x.sums + group0 * packedGroupRows; \
    for (int64_t g = 0; g < groups; ++g) { \
      __m256 part[8]; \
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) part[i] = _mm256_setzero_ps(); \
      for (int64_t block = 0; block < blocksPerGroup; ++block) { \
        __m256i sum[8]; \
        BLOCK(sum, a, values); \
        _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) { \
          const __m256 dot = _mm256_cvtepi32_ps(SUMS(sum[i])); \
          part[i] = _mm256_fmadd_ps(dot, _mm256_set1_ps(d[i / 2]), part[i]); \
        } \
        a += activationBlock * panelRows; \
        values += activationBlock * packedGroupRows; \
        d += packedGroupRows; \
      } \
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) { \
        const __m256 s = _mm256_load_ps(p.scales + (group0 + g) * panelRows + (i % 2) * 8); \
        const __m256 bias = _mm256_load_ps(p.biases + (group0 + g) * panelRows + (i % 2) * 8); \
        c[i] = \
            _mm256_fmadd_ps(_mm256_set1_ps(t[g * packedGroupRows + i / 2]), bias, _mm256_fmadd_ps(s, part[i], c[i])); \
      } \
    } \
    alignas(32) constexpr int32_t firstLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0}; \
    _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) { \
      if (i / 2 >= rows) break; \
      float* out = y + (i / 2) * ldy + offset + (i % 2) * 8; \
      const int64_t lanes = std::clamp<int64_t>(count - offset - (i % 2) * 8, 0, 8); \
      if (stream) { \
        _mm256_stream_ps(out, c[i]); \
      } else if (lanes == 8) { \
        _mm256_storeu_ps(out, c[i]); \
      } else if (lanes > 0) { \
        _mm256_maskstore_ps(out, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(firstLanes + 8 - lanes)), c[i]); \
      } \
    } \
  }

LUMAGEN_PACKED_GROUP_256(packedGroupAvx2, LUMAGEN_INT_AVX2, packedBlockAvx2, blockSumsAvx2)
LUMAGEN_PACKED_GROUP_256(packedGroupAvxVnni, LUMAGEN_INT_AVXVNNI, packedBlockAvxVnni, blockSumsAvxVnni)

#undef LUMAGEN_PACKED_GROUP_256

// A 16 x 16 matrix of 32-bit lanes transposed: t[j] holds lane j of r[0] .. r[15].
LUMAGEN_INT_AVX512VNNI inline void transpose16(const __m512i (&r)[16], __m512i (&t)[16]) {
  // Within each group of four rows and each 128-bit lane, a 4 x 4 transpose: u[4G + j] holds, in
  // 128-bit lane L, lane 4L + j of rows 4G .. 4G + 3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    const __m512i t0 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
    const __m512i t1 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
    const __m512i t2 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
    const __m512i t3 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
    u[4 * g] = _mm512_unpacklo_epi64(t0, t2);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  // Then the 128-bit lanes across the four groups: lane 4L + j of all sixteen rows.
  for (int j = 0; j < 4; ++j) {
    const __m512i e0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i e1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i f0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i f1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    t[0 + j] = _mm512_shuffle_i32x4(e0, f0, 0x88);
    t[4 + j] = _mm512_shuffle_i32x4(e0, f0, 0xDD);
    t[8 + j] = _mm512_shuffle_i32x4(e1, f1, 0x88);
    t[12 + j] = _mm512_shuffle_i32x4(e1, f1, 0xDD);
  }
}

// packScales for bfloat16 scales, sixteen groups of the sixteen rows at a time: each row's sixteen
// scales widened into a register, then transposed, so that each group's sixteen rows are one aligned
// store where the plain form wrote each value to a line of its own. The last groups, fewer than
// sixteen, take the plain form.
LUMAGEN_INT_AVX512VNNI void packScalesAvx512(const PackedMatrix& m, int64_t row0, int64_t count,
                                             const Panel<uint8_t>& p) {
  if (m.scaleType != ScaleType::bfloat16) {
    packScales(m, row0, count, p);
    return;
  }
  const int64_t groups = m.columns / m.groupSize;
  const auto* scales = static_cast<const uint16_t*>(m.scales) + row0 * groups;
  const auto* biases = static_cast<const uint16_t*>(m.biases) + row0 * groups;
  int64_t g = 0;
  for (; g + 16 <= groups; g += 16) {
    for (int which = 0; which < 2; ++which) {
      const uint16_t* src = which == 0 ? scales : biases;
      __m512i r[16];
      for (int i = 0; i < 16; ++i) {
        r[i] = i < count ? _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(
                                                 reinterpret_cast<const __m256i*>(src + i * groups + g))),
                                             16)
                         : _mm512_setzero_si512();
      }
      __m512i t[16];
      transpose16(r, t);
      float* dst = which == 0 ? p.scales : p.biases;
      for (int j = 0; j < 16; ++j) _mm512_store_si512(dst + (g + j) * panelRows, t[j]);
    }
  }
  if (g < groups) packScales(m, row0, count, p, g);
}

// The panel's codes as packCodesAvx2 lays them out, sixteen rows of 64 columns at a time: each row's
// codes widened to bytes in column order (a register of sixteen quads), then the sixteen registers
// transposed as a 16 x 16 matrix of 32-bit lanes, so that each quad of columns of all the rows is one
// aligned store.
LUMAGEN_INT_AVX512VNNI void packCodesAvx512(const PackedMatrix& m, int64_t row0, int64_t count,
                                            const Panel<uint8_t>& p) {
  const int64_t columns = m.columns;
  int64_t c = 0;
  for (; c + 64 <= columns; c += 64) {
    __m512i r[16];
    for (int i = 0; i < 16; ++i) {
      if (i >= count) {
        r[i] = _mm512_setzero_si512();
        continue;
      }
      const uint32_t* words = m.weight + (row0 + i) * (columns / 8) + c / 8;
      // The row's codes 1024 columns on, asked for now: the sixteen rows are sixteen streams from
      // memory, and with the hardware's prefetchers alone the expansion waited for them about half
      // its time.
      if (c + 1024 < columns) _mm_prefetch(reinterpret_cast<const char*>(words + 128), _MM_HINT_T0);
      __m256i first, second;
      rowCodesAvx2(words, first, second);
      r[i] = _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
    }
    __m512i t[16];
    transpose16(r, t);
    uint8_t* dst = p.codes + (c / 4) * panelRows * 4;
    for (int q = 0; q < 16; ++q) _mm512_store_si512(dst + q * 64, t[q]);
  }
  packCodesScalar(m, row0, count, p, c);
}

}  // namespace

bool havePackedIntegerProducts(IntegerKernel kernel) { return kernel != IntegerKernel::scalar && supported(kernel); }

size_t packedActivationsBytes(int64_t rows, int64_t columns, int64_t groupSize) {
  const int64_t groups = (rows + packedGroupRows - 1) / packedGroupRows;
  return static_cast<size_t>(groups * packedGroupBytes(columns, groupSize));
}

size_t packedScratchBytes(int64_t columns, int64_t rows) {
  const int64_t groups = (rows + packedGroupRows - 1) / packedGroupRows;
  return packedPanels * integerScratchBytes(columns) +
         static_cast<size_t>(groups * packedGroupRows * packedWeightRows) * sizeof(float);
}

// Each row is quantised block by block straight into its place in the packed group, as
// quantizeRowPackedAvx512 and its AVX2 twin say; rows past out.rows are zeros.
void quantizeActivationsPacked(const float* x, int64_t row0, int64_t count, const PackedActivations& out,
                               IntegerKernel kernel) {
  const auto row = kernel == IntegerKernel::avx512vnni ? quantizeRowPackedAvx512 : quantizeRowPackedAvx2;
  const int64_t k = out.columns;
  const int64_t blocks = k / activationBlock;
  const int64_t blocksPerGroup = out.groupSize / activationBlock;
  const int64_t groupBytes = packedGroupBytes(k, out.groupSize);
  for (int64_t group0 = row0; group0 < row0 + count; group0 += packedGroupRows) {
    const int64_t rows = std::min(packedGroupRows, out.rows - group0);
    const PackedGroup g = packedGroup(out, group0 / packedGroupRows, groupBytes);
    auto* dstValues = const_cast<int8_t*>(g.values);
    auto* dstScales = const_cast<float*>(g.scales);
    auto* dstSums = const_cast<float*>(g.sums);
    for (int64_t i = 0; i < packedGroupRows; ++i) {
      if (i >= rows) {
        for (int64_t b = 0; b < blocks; ++b) {
          std::memset(dstValues + (b * packedGroupRows + i) * activationBlock, 0, activationBlock);
          dstScales[b * packedGroupRows + i] = 0.0f;
        }
        for (int64_t wg = 0; wg < k / out.groupSize; ++wg) dstSums[wg * packedGroupRows + i] = 0.0f;
        continue;
      }
      row(x + (group0 + i) * k, blocks, blocksPerGroup, dstValues + i * activationBlock, dstScales + i, dstSums + i);
    }
  }
}

void packedIntegerRows(const PackedMatrix& m, const PackedActivations& a, int64_t row0, int64_t count, float* y,
                       int64_t ldy, void* scratch, IntegerKernel kernel) {
  if (a.rows <= 0 || count <= 0) return;
  const bool wide = kernel == IntegerKernel::avx512vnni;
  // The two panels: rows [row0, row0 + 16) and the rest; a second panel past the matrix is zeros,
  // which the forms on 256-bit registers skip.
  const int64_t used = wide ? packedPanels : (count + panelRows - 1) / panelRows;
  auto* bytes = static_cast<unsigned char*>(scratch);
  const Panel<uint8_t> panels[packedPanels] = {panelIn<uint8_t>(bytes, m.columns),
                                               panelIn<uint8_t>(bytes + integerScratchBytes(m.columns), m.columns)};
  for (int64_t i = 0; i < used; ++i) {
    const int64_t first = row0 + i * panelRows;
    const int64_t rowsOfPanel = std::clamp<int64_t>(count - i * panelRows, 0, panelRows);
    if (wide) {
      packScalesAvx512(m, first, rowsOfPanel, panels[i]);
      packCodesAvx512(m, first, rowsOfPanel, panels[i]);
    } else {
      packScales(m, first, rowsOfPanel, panels[i]);
      packByteCodesAvx2(m, first, rowsOfPanel, panels[i]);
    }
  }
  // Columns in passes of packedBlockColumns (one pass for the models' widths), the partial sums of a
  // wider matrix kept beside the panels. The last pass writes y, bypassing the caches where it fills
  // whole lines: the weights' next panels and the packed rows are read again, y is not.
  float* sums = reinterpret_cast<float*>(bytes + packedPanels * integerScratchBytes(m.columns));
  const bool stream = count == packedWeightRows && (reinterpret_cast<uintptr_t>(y + row0) & 63) == 0 && (ldy & 15) == 0;
  const int64_t groupBytes = packedGroupBytes(a.columns, a.groupSize);
  const int64_t blocksPerGroup = m.groupSize / activationBlock;
  // The forms on 256-bit registers, one panel a call.
  const auto narrow = kernel == IntegerKernel::avxvnni ? packedGroupAvxVnni : packedGroupAvx2;
  for (int64_t k0 = 0; k0 < m.columns; k0 += packedBlockColumns) {
    const int64_t columns = std::min(packedBlockColumns, m.columns - k0);
    const bool last = k0 + columns == m.columns;
    const int64_t group0 = k0 / m.groupSize, groups = columns / m.groupSize;
    // The last pass writes the lanes asked for into y, the others all lanes into the partial sums.
    const int64_t lanes = last ? count : packedWeightRows;
    const int64_t outStride = last ? ldy : packedWeightRows;
    const bool streamed = last && stream;
    for (int64_t group = 0; group * packedGroupRows < a.rows; ++group) {
      const int64_t first = group * packedGroupRows;
      float* partial = sums + first * packedWeightRows;
      const PackedGroup x = packedGroup(a, group, groupBytes);
      const int64_t rows = std::min(packedGroupRows, a.rows - first);
      const float* in = k0 == 0 ? nullptr : partial;
      float* out = last ? y + first * ldy + row0 : partial;
      if (wide) {
        packedGroupAvx512Vnni(panels, blocksPerGroup, group0, groups, x, rows, lanes, in, out, outStride, streamed);
        continue;
      }
      for (int64_t which = 0; which < used; ++which) {
        narrow(panels[which], which, blocksPerGroup, group0, groups, x, rows, lanes, in, out, outStride, streamed);
      }
    }
  }
  if (stream) _mm_sfence();
}

}  // namespace lumagen::q4
