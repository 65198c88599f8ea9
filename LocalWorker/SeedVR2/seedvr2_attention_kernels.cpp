// The SeedVR2 kernels' attention on the CPU's matrix units (AMX-BF16): the tile products, the
// softmax rounded to bfloat16, the packing of keys and values, and each thread's workspace.

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"

#include "LocalWorker/SeedVR2/seedvr2_kernels_internal.h"

#include <cpuid.h>

#include "LocalWorker/model-core/tensor/avx512_exp.h"
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumagen {

using namespace seedvr2_kernels_internal;

namespace {

LUMAGEN_SEEDVR2_AVX512 inline __m512 exponential(__m512 x) { return simd::exp16(x); }

}  // namespace

}  // namespace lumagen

namespace lumagen {

namespace {

#define LUMAGEN_SEEDVR2_AMX __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,amx-tile,amx-bf16")))

// The tile configuration (palette 1): eight tiles of 16 rows of 64 bytes; tiles 0 to 3 hold float32
// sums, 4 and 5 rows of the left operand, 6 and 7 pairs of rows of the right one.
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t startRow = 0;
  uint8_t reserved[14] = {};
  uint16_t columnBytes[16] = {};
  uint8_t rows[16] = {};
};

int64_t roundUp(int64_t n, int64_t k) { return (n + k - 1) / k * k; }

// Rows [0, rows) of scores (row stride ld, a multiple of 16): the softmax of scale times the first
// `columns` values, as bfloat16 bits into out (row stride ld), the columns from `columns` on zero.
LUMAGEN_SEEDVR2_AVX512_BF16 void softmaxRows(float* scores, int64_t rows, int64_t columns, int64_t ld, float scale,
                                             uint16_t* out) {
  const __m512 factor = _mm512_set1_ps(scale);
  for (int64_t r = 0; r < rows; ++r) {
    float* row = scores + r * ld;
    __m512 most = _mm512_set1_ps(-INFINITY);
    for (int64_t i = 0; i < columns; i += 16) {
      const int64_t lanes = std::min<int64_t>(16, columns - i);
      const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
      most = _mm512_mask_max_ps(most, mask, most, _mm512_maskz_loadu_ps(mask, row + i));
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(most));
    __m512 total = _mm512_setzero_ps();
    for (int64_t i = 0; i < columns; i += 16) {
      const int64_t lanes = std::min<int64_t>(16, columns - i);
      const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
      const __m512 x = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, row + i), top), factor);
      const __m512 e = _mm512_maskz_mov_ps(mask, exponential(x));
      total = _mm512_add_ps(total, e);
      _mm512_mask_storeu_ps(row + i, mask, e);
    }
    const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(total));
    for (int64_t i = 0; i < ld; i += 16) {
      const __mmask16 mask = i < columns ? static_cast<__mmask16>((1u << std::min<int64_t>(16, columns - i)) - 1u) : 0;
      const __m512 p = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + i), inverse);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * ld + i), bfloat16Bits<true>(p));
    }
  }
}

// One block of 32 rows of C = A B over `steps` steps of 32 values of the sum: A's first 16 rows from a0
// and the next 16 from a1 (bfloat16 rows, strides in bytes, step s at column 32 s); B in pairs of sum
// rows (tile of n-block j and step s at b + j * bBlock + s * 512 values, rows 64 bytes apart); C's
// first 16 rows of n float32 values to c0 and the next to c1 (strides in bytes). n a multiple of 32.
LUMAGEN_SEEDVR2_AMX void blockProduct(const uint16_t* a0, long aStride0, const uint16_t* a1, long aStride1,
                                      const uint16_t* b, int64_t bBlock, int64_t n, int64_t steps, float* c0,
                                      long cStride0, float* c1, long cStride1) {
  for (int64_t j = 0; j < n; j += 32) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    const uint16_t* b0 = b + (j / 16) * bBlock;
    const uint16_t* b1 = b0 + bBlock;
    for (int64_t s = 0; s < steps; ++s) {
      _tile_loadd(4, a0 + s * 32, aStride0);
      _tile_loadd(5, a1 + s * 32, aStride1);
      _tile_loadd(6, b0 + s * 512, 64);
      _tile_loadd(7, b1 + s * 512, 64);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(1, 4, 7);
      _tile_dpbf16ps(2, 5, 6);
      _tile_dpbf16ps(3, 5, 7);
    }
    _tile_stored(0, c0 + j, cStride0);
    _tile_stored(1, c0 + j + 16, cStride0);
    _tile_stored(2, c1 + j, cStride1);
    _tile_stored(3, c1 + j + 16, cStride1);
  }
}

// C (m rows of n float32 values, row stride ldc) = A B as blockProduct, A rows of bfloat16 (row stride
// lda values). m and n are multiples of 32.
void tileProduct(const uint16_t* a, int64_t lda, const uint16_t* b, int64_t bBlock, int64_t m, int64_t n,
                 int64_t steps, float* c, int64_t ldc) {
  const long aStride = static_cast<long>(lda * 2), cStride = static_cast<long>(ldc * 4);
  for (int64_t i = 0; i < m; i += 32) {
    blockProduct(a + i * lda, aStride, a + (i + 16) * lda, aStride, b, bBlock, n, steps, c + i * ldc, cStride,
                 c + (i + 16) * ldc, cStride);
  }
}

// Rows a and b of d values (bfloat16 bits, d a multiple of 16; a null row reads as zeros) as pairs of
// rows for tileProduct: for each block of 16 channels, a0 b0 a1 b1 ... a15 b15 at target + block *
// blockStride.
LUMAGEN_SEEDVR2_AVX512 void interleaveRows(const uint16_t* a, const uint16_t* b, int64_t d, uint16_t* target,
                                           int64_t blockStride) {
  alignas(64) static constexpr uint16_t order[32] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23,
                                                     8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i index = _mm512_load_si512(order);
  for (int64_t c = 0; c < d; c += 16) {
    const __m256i x = a != nullptr ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c)) : _mm256_setzero_si256();
    const __m256i y = b != nullptr ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c)) : _mm256_setzero_si256();
    const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(x), y, 1);
    _mm512_storeu_si512(target + (c / 16) * blockStride, _mm512_permutexvar_epi16(index, both));
  }
}

LUMAGEN_SEEDVR2_AMX void loadTileConfig() {
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.columnBytes[t] = 64;
    config.rows[t] = 16;
  }
  // Not _tile_loadconfig: GCC 12's version tells the compiler it reads only the first 8 bytes, so the
  // stores of the rest may be dropped.
  __asm__ volatile("ldtilecfg %0" ::"m"(config));
}

LUMAGEN_SEEDVR2_AMX void releaseTiles() { _tile_release(); }

bool amxGranted() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool tile = (d >> 24) & 1u, bf16 = (d >> 22) & 1u;
  // The attention's softmax rounds with AVX512-BF16, which every CPU with AMX-BF16 has.
  if (!tile || !bf16 || !haveBFloat16Conversion()) return false;
  // Linux hands out the tile registers only to processes that ask (ARCH_REQ_XCOMP_PERM for
  // XFEATURE_XTILEDATA).
  constexpr int requestPermission = 0x1023;
  constexpr int tileData = 18;
  return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
}

// Keys [rows, d] (bfloat16 bits, contiguous) in pairs of channels for each block of 16 rows, and values
// in pairs of rows for each block of 16 channels, for tileProduct; rows from `rows` to p are zero.
void packKeysAndValues(const uint16_t* keys, const uint16_t* values, int64_t rows, int64_t p, int64_t d,
                       uint32_t* keyPairs, uint16_t* valuePairs) {
  at::parallel_for(0, p / 2, 64, [&](int64_t begin, int64_t end) {
    for (int64_t pair = begin; pair < end; ++pair) {
      for (int64_t r = 2 * pair; r < 2 * pair + 2; ++r) {
        uint32_t* keyBlock = keyPairs + (r / 16) * (d / 2) * 16 + r % 16;
        for (int64_t c = 0; c < d / 2; ++c) {
          uint32_t bits = 0;
          if (r < rows) std::memcpy(&bits, keys + r * d + 2 * c, sizeof bits);
          keyBlock[c * 16] = bits;
        }
        for (int64_t c = 0; c < d; ++c) {
          valuePairs[((c / 16) * (p / 2) + r / 2) * 32 + (c % 16) * 2 + (r & 1)] = r < rows ? values[r * d + c] : uint16_t{0};
        }
      }
    }
  });
}

}  // namespace

at::Tensor SeedVR2Kernels::matrixAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale) {
  c10::InferenceMode guard;
  if (!haveMatrixAttention()) throw std::runtime_error("SeedVR2 kernels: this CPU has no AMX-BF16");
  const auto low = [](const at::Tensor& t) { return t.to(at::kBFloat16).contiguous(); };
  const auto qs = low(q), ks = low(k), vs = low(v);
  if (qs.dim() != 2 || ks.dim() != 2 || vs.dim() != 2 || ks.sizes() != vs.sizes() || qs.size(1) != ks.size(1) ||
      qs.size(1) % 32 != 0) {
    throw std::invalid_argument("SeedVR2 kernels: the attention takes q [Lq, D], k and v [Lk, D], D a multiple of 32");
  }
  const int64_t queries = qs.size(0), keys = ks.size(0), d = qs.size(1);
  auto out = at::empty({queries, d}, at::kFloat);
  if (queries == 0) return out;
  if (keys == 0) throw std::invalid_argument("SeedVR2 kernels: the attention needs keys");
  const int64_t p = roundUp(keys, 32);
  std::vector<uint32_t> keyPairs(static_cast<size_t>(p * d / 2));
  std::vector<uint16_t> valuePairs(static_cast<size_t>(p * d));
  const auto bits = [](const at::Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr<at::BFloat16>()); };
  packKeysAndValues(bits(ks), bits(vs), keys, p, d, keyPairs.data(), valuePairs.data());
  // Blocks of 64 queries, each on one thread with its scores (64 x keys floats) in its caches.
  constexpr int64_t block = 64;
  const int64_t blocks = (queries + block - 1) / block;
  const uint16_t* qp = bits(qs);
  float* op = out.data_ptr<float>();
  at::parallel_for(0, blocks, 1, [&](int64_t begin, int64_t end) {
    std::vector<uint16_t> rows(static_cast<size_t>(block * d)), weights(static_cast<size_t>(block * p));
    std::vector<float> scores(static_cast<size_t>(block * p)), results(static_cast<size_t>(block * d));
    loadTileConfig();
    for (int64_t b = begin; b < end; ++b) {
      const int64_t first = b * block, n = std::min(block, queries - first);
      std::memcpy(rows.data(), qp + first * d, static_cast<size_t>(n * d) * sizeof(uint16_t));
      std::fill(rows.begin() + n * d, rows.end(), uint16_t{0});
      tileProduct(rows.data(), d, reinterpret_cast<const uint16_t*>(keyPairs.data()), (d / 2) * 32, block, p, d / 32,
                  scores.data(), p);
      softmaxRows(scores.data(), n, keys, p, scale, weights.data());
      std::fill(weights.begin() + n * p, weights.end(), uint16_t{0});
      tileProduct(weights.data(), p, valuePairs.data(), (p / 2) * 32, block, d, p / 32, results.data(), d);
      std::memcpy(op + first * d, results.data(), static_cast<size_t>(n * d) * sizeof(float));
    }
    releaseTiles();
  });
  return out;
}

bool SeedVR2Kernels::haveMatrixAttention() {
  static const bool have = amxGranted();
  return have;
}

namespace {

// r[i] lane j becomes r[j] lane i (16 by 16 values of 32 bits): pairs of 32-bit and 64-bit values
// within 128-bit lanes, then a transposition of the lanes.
LUMAGEN_SEEDVR2_AVX512 inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // Lane l of r[4 g + m]: column 4 l + m of rows 4 g ..< 4 g + 4.
  for (int g = 0; g < 16; g += 4) {
    r[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    r[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    r[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    r[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    const __m512i u0 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0x44), u1 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0xEE);
    const __m512i u2 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0x44), u3 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0xEE);
    t[m] = _mm512_shuffle_i32x4(u0, u2, 0x88);
    t[4 + m] = _mm512_shuffle_i32x4(u0, u2, 0xDD);
    t[8 + m] = _mm512_shuffle_i32x4(u1, u3, 0x88);
    t[12 + m] = _mm512_shuffle_i32x4(u1, u3, 0xDD);
  }
  for (int i = 0; i < 16; ++i) r[i] = t[i];
}

// Rows [0, p) of k (rows from `rows` on read as zeros) in pairs of channels for tileProduct: for each
// block of 16 rows, d / 2 tile rows of the 16 rows' pair of channels c at keyPairs + (block * d / 2 +
// c) * 16.
LUMAGEN_SEEDVR2_AVX512 void packKeys(const SeedVR2Kernels::InputRows& k, int64_t rows, int64_t p, int64_t d,
                                     uint32_t* keyPairs) {
  for (int64_t r0 = 0; r0 < p; r0 += 16) {
    const uint16_t* source[16];
    for (int i = 0; i < 16; ++i) source[i] = r0 + i < rows ? k.row(r0 + i) : nullptr;
    uint32_t* block = keyPairs + r0 / 16 * (d / 2) * 16;
    for (int64_t c = 0; c < d / 2; c += 16) {
      __m512i m[16];
      for (int i = 0; i < 16; ++i) m[i] = source[i] != nullptr ? _mm512_loadu_si512(source[i] + 2 * c) : _mm512_setzero_si512();
      transpose16(m);
      for (int i = 0; i < 16; ++i) _mm512_storeu_si512(block + (c + i) * 16, m[i]);
    }
  }
}

// Where the 16 rows of `rows` from r0 on lie one stride apart (all below count, all video rows or all
// text rows): the first of them and the stride in bytes.
template <typename T>
bool evenRows(const SeedVR2Kernels::Rows<T>& rows, int64_t r0, int64_t count, T*& first, long& stride) {
  if (r0 + 16 > count || (r0 < rows.videoRows && r0 + 16 > rows.videoRows)) return false;
  first = rows.row(r0);
  stride = static_cast<long>((r0 < rows.videoRows ? rows.videoStride : rows.textStride) * static_cast<int64_t>(sizeof(T)));
  return true;
}

// The 16 query rows from r0 for a tile load: in place where they lie one stride apart, else copied
// into buffer (16 rows of d, zeros from row `count` on).
const uint16_t* queryTile(const SeedVR2Kernels::InputRows& q, int64_t r0, int64_t count, int64_t d, uint16_t* buffer,
                          long& stride) {
  const uint16_t* first = nullptr;
  if (evenRows(q, r0, count, first, stride)) return first;
  for (int64_t i = 0; i < 16; ++i) {
    if (r0 + i < count) std::memcpy(buffer + i * d, q.row(r0 + i), static_cast<size_t>(d) * sizeof(uint16_t));
    else std::fill(buffer + i * d, buffer + (i + 1) * d, uint16_t{0});
  }
  stride = static_cast<long>(d * 2);
  return buffer;
}

// Rows [0, rows) of scores (row stride ld, a multiple of 16): e^(scale (s - the row's largest s)) of
// the first `columns` values as bfloat16 bits into out (row stride ld), the columns from `columns` on
// zero, and 1 / the row's sum of them into inverses. The weights' normalisation is left to the
// results, which are 16 times fewer than the weights here.
LUMAGEN_SEEDVR2_AVX512_BF16 void exponentRows(const float* scores, int64_t rows, int64_t columns, int64_t ld, float scale,
                                              uint16_t* out, float* inverses) {
  const float factor = scale * 1.44269504088896341f;  // in powers of two
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = scores + r * ld;
    __m512 most = _mm512_set1_ps(-INFINITY);
    int64_t i = 0;
    for (; i + 16 <= columns; i += 16) most = _mm512_max_ps(most, _mm512_loadu_ps(row + i));
    if (i < columns) {
      const auto mask = static_cast<__mmask16>((1u << (columns - i)) - 1u);
      most = _mm512_mask_max_ps(most, mask, most, _mm512_maskz_loadu_ps(mask, row + i));
    }
    const __m512 a = _mm512_set1_ps(factor), b = _mm512_set1_ps(-_mm512_reduce_max_ps(most) * factor);
    __m512 total = _mm512_setzero_ps();
    for (i = 0; i < ld; i += 16) {
      const __mmask16 mask = i + 16 <= columns ? static_cast<__mmask16>(0xFFFF)
                             : i < columns     ? static_cast<__mmask16>((1u << (columns - i)) - 1u)
                                               : static_cast<__mmask16>(0);
      const __m512 e = _mm512_maskz_mov_ps(mask, power2(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, row + i), a, b)));
      total = _mm512_add_ps(total, e);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * ld + i), bfloat16Bits<true>(e));
    }
    inverses[r] = 1.0f / _mm512_reduce_add_ps(total);
  }
}

// A row of d results (d a multiple of 16) times factor, into a float32 or bfloat16 row.
LUMAGEN_SEEDVR2_AVX512 void scaleRow(const float* row, int64_t d, float factor, float* target) {
  const __m512 f = _mm512_set1_ps(factor);
  for (int64_t c = 0; c < d; c += 16) _mm512_storeu_ps(target + c, _mm512_mul_ps(_mm512_loadu_ps(row + c), f));
}

LUMAGEN_SEEDVR2_AVX512_BF16 void scaleRow(const float* row, int64_t d, float factor, uint16_t* target) {
  const __m512 f = _mm512_set1_ps(factor);
  for (int64_t c = 0; c < d; c += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + c), bfloat16Bits<true>(_mm512_mul_ps(_mm512_loadu_ps(row + c), f)));
  }
}

// One block of 32 queries against every key: scores (32 rows of p floats) = a b^T, a the two query
// tiles, b the key pairs.
void blockScores(const uint16_t* a0, long stride0, const uint16_t* a1, long stride1, const uint16_t* keyPairs,
                 int64_t p, int64_t d, float* scores) {
  const long ld = static_cast<long>(p * 4);
  blockProduct(a0, stride0, a1, stride1, keyPairs, (d / 2) * 32, p, d / 32, scores, ld, scores + 16 * p, ld);
}

// The block's results: weights (32 rows of p bfloat16 values) times the value pairs, the first 16
// rows to c0 and the next to c1 (float32 rows, strides in bytes).
void blockResults(const uint16_t* weights, const uint16_t* valuePairs, int64_t p, int64_t d, float* c0, long stride0,
                  float* c1, long stride1) {
  const long ld = static_cast<long>(p * 2);
  blockProduct(weights, ld, weights + 16 * p, ld, valuePairs, (p / 2) * 32, d, p / 32, c0, stride0, c1, stride1);
}

}  // namespace

SeedVR2Kernels::MatrixAttention::MatrixAttention(int64_t mostRows, int64_t width)
    : most_(roundUp(std::max<int64_t>(mostRows, 1), 32)), width_(width) {
  if (width <= 0 || width % 32 != 0) throw std::invalid_argument("SeedVR2 kernels: the matrix attention takes heads of a multiple of 32 channels");
  queries_.assign(static_cast<size_t>(32 * width_), 0);
  keys_.assign(static_cast<size_t>(most_ * width_), 0);
  values_.assign(static_cast<size_t>(most_ * width_), 0);
  weights_.assign(static_cast<size_t>(32 * most_), 0);
  scores_.assign(static_cast<size_t>(32 * most_), 0.0f);
  results_.assign(static_cast<size_t>(32 * width_), 0.0f);
}

namespace {

// Values' pairs of rows for each block of 16 channels (rows from `rows` to p zero), as interleaveRows
// writes them.
void packValues(const SeedVR2Kernels::InputRows& v, int64_t rows, int64_t p, int64_t d, uint16_t* valuePairs) {
  for (int64_t r = 0; r < p; r += 2) {
    interleaveRows(r < rows ? v.row(r) : nullptr, r + 1 < rows ? v.row(r + 1) : nullptr, d, valuePairs + (r / 2) * 32, 16 * p);
  }
}

LUMAGEN_SEEDVR2_AVX512_BF16 void packValues(const SeedVR2Kernels::FloatRows& v, int64_t rows, int64_t p, int64_t d,
                                            uint16_t* valuePairs) {
  alignas(64) static constexpr uint16_t order[32] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23,
                                                     8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i index = _mm512_load_si512(order);
  for (int64_t r = 0; r < p; r += 2) {
    const float* a = r < rows ? v.row(r) : nullptr;
    const float* b = r + 1 < rows ? v.row(r + 1) : nullptr;
    uint16_t* target = valuePairs + (r / 2) * 32;
    for (int64_t c = 0; c < d; c += 16) {
      const __m512 x = a != nullptr ? _mm512_loadu_ps(a + c) : _mm512_setzero_ps();
      const __m512 y = b != nullptr ? _mm512_loadu_ps(b + c) : _mm512_setzero_ps();
      // Row b's 16 values above row a's, then the pairs.
      const __m512i both = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(y, x));
      _mm512_storeu_si512(target + (c / 16) * 16 * p, _mm512_permutexvar_epi16(index, both));
    }
  }
}

}  // namespace

void SeedVR2Kernels::MatrixAttention::run(int64_t rows, float scale, const InputRows& q, const InputRows& k,
                                          const InputRows& v, const OutputRows& out, const LowVideoRows* lowVideo) {
  if (rows <= 0) return;
  if (rows > most_) throw std::invalid_argument("SeedVR2 kernels: more rows than the attention workspace holds");
  packValues(v, rows, roundUp(rows, 32), width_, values_.data());
  attend(rows, scale, q, k, out, lowVideo);
}

void SeedVR2Kernels::MatrixAttention::run(int64_t rows, float scale, const InputRows& q, const InputRows& k,
                                          const FloatRows& v, const OutputRows& out, const LowVideoRows* lowVideo) {
  if (rows <= 0) return;
  if (rows > most_) throw std::invalid_argument("SeedVR2 kernels: more rows than the attention workspace holds");
  packValues(v, rows, roundUp(rows, 32), width_, values_.data());
  attend(rows, scale, q, k, out, lowVideo);
}

void SeedVR2Kernels::MatrixAttention::attend(int64_t rows, float scale, const InputRows& q, const InputRows& k,
                                             const OutputRows& out, const LowVideoRows* lowVideo) {
  const int64_t p = roundUp(rows, 32), d = width_;
  // Keys' pairs of channels for each block of 16 rows (rows from `rows` on zero); the values' pairs
  // are in place.
  auto* keyPairs = reinterpret_cast<uint32_t*>(keys_.data());
  packKeys(k, rows, p, d, keyPairs);
  const uint16_t* valuePairs = values_.data();
  // Blocks of 32 queries against all keys: a block's scores and weights stay in the core's caches.
  // Queries are read in place where a tile's 16 rows lie one stride apart; results are normalised on
  // their way out.
  loadTileConfig();
  for (int64_t i0 = 0; i0 < rows; i0 += 32) {
    long queryStride[2];
    const uint16_t* a0 = queryTile(q, i0, rows, d, queries_.data(), queryStride[0]);
    const uint16_t* a1 = queryTile(q, i0 + 16, rows, d, queries_.data() + 16 * d, queryStride[1]);
    blockScores(a0, queryStride[0], a1, queryStride[1], keys_.data(), p, d, scores_.data());
    // Weight rows past `rows` keep what they held: they reach only result rows that are dropped.
    const int64_t n = std::min<int64_t>(32, rows - i0);
    float inverses[32];
    exponentRows(scores_.data(), n, rows, p, scale, weights_.data(), inverses);
    float* results = results_.data();
    const long ld = static_cast<long>(d * 4);
    blockResults(weights_.data(), valuePairs, p, d, results, ld, results + 16 * d, ld);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t r = i0 + i;
      if (lowVideo != nullptr && r < out.videoRows) {
        scaleRow(results + i * d, d, inverses[i], lowVideo->rows + lowVideo->order[r] * lowVideo->stride);
      } else {
        scaleRow(results + i * d, d, inverses[i], out.row(r));
      }
    }
  }
  releaseTiles();
}

}  // namespace lumagen
