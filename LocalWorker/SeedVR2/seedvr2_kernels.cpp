#include "LocalWorker/SeedVR2/seedvr2_kernels.h"

// GCC's AVX-512 headers start masked conversions and shifts from _mm512_undefined_*(), which its
// uninitialised-use warnings report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <ATen/Parallel.h>
#include <cpuid.h>
#include <immintrin.h>

#include "LocalWorker/model-core/tensor/avx512_exp.h"
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <stdexcept>
#include <vector>

#include "LocalWorker/model-core/tensor/q4_kernels.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

bool SeedVR2Kernels::haveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return have;
}

namespace {

#define LUMAGEN_SEEDVR2_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma")))

// Positions per chunk of a parallel loop.
constexpr int64_t positionGrain = 256;

// Up to 16 values from a float32 or bfloat16 row, widened to float32; lanes outside the mask are 0.
LUMAGEN_SEEDVR2_AVX512 inline __m512 load(const void* row, bool bfloat16, int64_t index, __mmask16 mask) {
  if (bfloat16) {
    const auto* p = static_cast<const uint16_t*>(row) + index;
    const __m256i bits = _mm256_maskz_loadu_epi16(mask, p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
  }
  return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(row) + index);
}

// Rounded to bfloat16 (nearest, ties to even; NaN stays NaN), as float32 values.
LUMAGEN_SEEDVR2_AVX512 inline __m512 roundBFloat16(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_add_epi32(u, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF), lsb));
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  r = _mm512_mask_mov_epi32(r, nan, _mm512_or_si512(u, _mm512_set1_epi32(0x00400000)));
  return _mm512_castsi512_ps(_mm512_and_si512(r, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

// Kernels with a form for CPUs that convert to bfloat16 themselves (AVX512-BF16). Both forms are
// compiled for such a CPU; the software form uses no bfloat16 instruction and runs where it has none.
#define LUMAGEN_SEEDVR2_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,avx512bf16")))

bool haveBFloat16Conversion() {
  static const bool have = SeedVR2Kernels::haveAvx512() && __builtin_cpu_supports("avx512bf16");
  return have;
}

// Calls body(std::true_type) where the CPU converts to bfloat16 itself, else body(std::false_type),
// for the `native` parameter of the kernels below.
template <typename Body>
void withBFloat16Conversion(Body&& body) {
  if (haveBFloat16Conversion()) body(std::true_type{});
  else body(std::false_type{});
}

// The bits of v rounded to bfloat16, nearest with ties to even, NaN kept as a quiet NaN. The CPU's
// conversion also flushes float32 subnormals (below 2^-126) to zero.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 inline __m256i bfloat16Bits(__m512 v) {
  if constexpr (native) {
    return reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
  } else {
    return _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_castps_si512(roundBFloat16(v)), 16));
  }
}

LUMAGEN_SEEDVR2_AVX512 inline __m512 widenBFloat16(__m256i bits) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

LUMAGEN_SEEDVR2_AVX512 inline __m512 exponential(__m512 x) { return simd::exp16(x); }

// 2^x for x <= 126 (0 far below): 2^n by vscalefps times 2^f, |f| <= 1/2, by its Taylor polynomial of
// degree 5 (relative error below 4e-6; the weights it gives are rounded to bfloat16).
LUMAGEN_SEEDVR2_AVX512 inline __m512 power2(__m512 x) {
  const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(x, n);
  __m512 p = _mm512_set1_ps(1.3333558146e-3f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.6181291076e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.5504108665e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.4022650696e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9314718056e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// 1 / (1 + e^-x), e^-x as a power of two (its exponent held below 2^126, so that the sum stays
// finite), the reciprocal from its 14-bit estimate and one Newton step (about 23 bits; a division
// takes several times as long, and the results are rounded to bfloat16).
LUMAGEN_SEEDVR2_AVX512 inline __m512 sigmoid(__m512 x) {
  const __m512 e = power2(_mm512_min_ps(_mm512_mul_ps(x, _mm512_set1_ps(-1.44269504088896341f)), _mm512_set1_ps(126.0f)));
  const __m512 d = _mm512_add_ps(_mm512_set1_ps(1.0f), e);
  const __m512 r = _mm512_rcp14_ps(d);
  return _mm512_mul_ps(r, _mm512_fnmadd_ps(d, r, _mm512_set1_ps(2.0f)));
}

struct Moments {
  std::vector<double> sum, squares;  // per channel
};

// Per-channel float32 sums and sums of squares over positions [begin, end) of value(p, c, mask) (the
// 16 values of position p from channel c, lanes outside the mask 0), 128 channels at a time with eight
// independent sums in registers, each channel's in position order; added to the double ones in sum
// and squares. The group normalisation's partial sums over at most positionGrain positions.
template <class Value>
LUMAGEN_SEEDVR2_AVX512 inline void stripMoments(int64_t channels, int64_t begin, int64_t end, double* sum,
                                                double* squares, const Value& value) {
  constexpr int64_t width = 128;
  for (int64_t c0 = 0; c0 < channels; c0 += width) {
    __mmask16 masks[width / 16];
    __m512 s[width / 16], q[width / 16];
#pragma GCC unroll 8
    for (int64_t j = 0; j < width / 16; ++j) {
      const int64_t lanes = std::clamp<int64_t>(channels - c0 - 16 * j, 0, 16);
      masks[j] = static_cast<__mmask16>((1u << lanes) - 1u);
      s[j] = _mm512_setzero_ps();
      q[j] = _mm512_setzero_ps();
    }
    for (int64_t p = begin; p < end; ++p) {
#pragma GCC unroll 8
      for (int64_t j = 0; j < width / 16; ++j) {
        const __m512 v = value(p, c0 + 16 * j, masks[j]);
        s[j] = _mm512_add_ps(s[j], v);
        q[j] = _mm512_fmadd_ps(v, v, q[j]);
      }
    }
    alignas(64) float ss[width], qq[width];
#pragma GCC unroll 8
    for (int64_t j = 0; j < width / 16; ++j) {
      _mm512_store_ps(ss + 16 * j, s[j]);
      _mm512_store_ps(qq + 16 * j, q[j]);
    }
    for (int64_t c = 0; c < std::min(width, channels - c0); ++c) {
      sum[c0 + c] += ss[c];
      squares[c0 + c] += qq[c];
    }
  }
}

// The values of channels-last rows, float32 or bfloat16.
template <bool low>
struct RowValues {
  const void* data;
  int64_t channels;
  LUMAGEN_SEEDVR2_AVX512 __m512 operator()(int64_t p, int64_t c, __mmask16 mask) const {
    return load(static_cast<const char*>(data) + static_cast<size_t>(p * channels) * (low ? 2 : 4), low, c, mask);
  }
};

// a + b of two such rows, stored to out as float32 on the way.
template <bool aLow, bool bLow>
struct SumValues {
  RowValues<aLow> a;
  RowValues<bLow> b;
  float* out;
  LUMAGEN_SEEDVR2_AVX512 __m512 operator()(int64_t p, int64_t c, __mmask16 mask) const {
    const __m512 v = _mm512_add_ps(a(p, c, mask), b(p, c, mask));
    _mm512_mask_storeu_ps(out + p * a.channels + c, mask, v);
    return v;
  }
};

// Sums and sums of squares per channel over positions [begin, end) of channels-last rows.
template <bool low>
LUMAGEN_SEEDVR2_AVX512 void channelMoments(const void* data, int64_t channels, int64_t begin, int64_t end, double* sum,
                                           double* squares) {
  stripMoments(channels, begin, end, sum, squares, RowValues<low>{data, channels});
}

// Positions [begin, end) of channels-last rows: out = a + b in float32, and each channel's sum and sum
// of squares over them added to sum and squares as channelMoments adds them (the two agree to the bit).
template <bool aLow, bool bLow>
LUMAGEN_SEEDVR2_AVX512 void addRowsWithMoments(const void* a, const void* b, int64_t channels, int64_t begin,
                                               int64_t end, float* out, double* sum, double* squares) {
  stripMoments(channels, begin, end, sum, squares,
               SumValues<aLow, bLow>{{a, channels}, {b, channels}, out});
}

// Rows [begin, end): bfloat16 of x * scale + shift per channel, with silu as described in the header.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void normaliseRows(const void* data, bool bfloat16, int64_t channels, int64_t begin,
                                               int64_t end, const float* scale, const float* shift, bool silu,
                                               uint16_t* out) {
  const size_t element = bfloat16 ? 2 : 4;
  for (int64_t p = begin; p < end; ++p) {
    const void* row = static_cast<const char*>(data) + static_cast<size_t>(p * channels) * element;
    uint16_t* target = out + p * channels;
    for (int64_t c0 = 0; c0 < channels; c0 += 16) {
      const int64_t lanes = std::min<int64_t>(16, channels - c0);
      const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
      const __m512 a = _mm512_maskz_loadu_ps(mask, scale + c0);
      const __m512 b = _mm512_maskz_loadu_ps(mask, shift + c0);
      __m256i bits = bfloat16Bits<native>(_mm512_fmadd_ps(load(row, bfloat16, c0, mask), a, b));
      if (silu) {
        const __m512 v = widenBFloat16(bits);
        bits = bfloat16Bits<native>(_mm512_mul_ps(v, sigmoid(v)));
      }
      _mm256_mask_storeu_epi16(target + c0, mask, bits);
    }
  }
}

// count values of a float32 row (or bfloat16 bits, copied) as bfloat16 bits.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void bfloat16Row(const void* row, bool bfloat16, int64_t count, uint16_t* out) {
  if (bfloat16) {
    std::memcpy(out, row, static_cast<size_t>(count) * sizeof(uint16_t));
    return;
  }
  const auto* values = static_cast<const float*>(row);
  for (int64_t i = 0; i < count; i += 16) {
    const int64_t lanes = std::min<int64_t>(16, count - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    _mm256_mask_storeu_epi16(out + i, mask, bfloat16Bits<native>(_mm512_maskz_loadu_ps(mask, values + i)));
  }
}

void bfloat16Row(const void* row, bool bfloat16, int64_t count, uint16_t* out) {
  withBFloat16Conversion([&](auto native) { bfloat16Row<native()>(row, bfloat16, count, out); });
}

LUMAGEN_SEEDVR2_AVX512 void addRange(const void* a, bool aLow, const void* b, bool bLow, int64_t begin, int64_t end,
                                     float* out) {
  for (int64_t i = begin; i < end; i += 16) {
    const int64_t lanes = std::min<int64_t>(16, end - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    _mm512_mask_storeu_ps(out + i, mask, _mm512_add_ps(load(a, aLow, i, mask), load(b, bLow, i, mask)));
  }
}

template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void gatedRange(const void* gate, const void* value, bool low, int64_t begin, int64_t end,
                                       uint16_t* out) {
  for (int64_t i = begin; i < end; i += 16) {
    const int64_t lanes = std::min<int64_t>(16, end - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    const __m512 g = load(gate, low, i, mask);
    const __m512 y = _mm512_mul_ps(_mm512_mul_ps(g, sigmoid(g)), load(value, low, i, mask));
    _mm256_mask_storeu_epi16(out + i, mask, bfloat16Bits<native>(y));
  }
}

// A float32 row of width values (lane sums of its squares in squares) as bfloat16 bits of x *
// rsqrt(mean(x^2) + epsilon) * scale + shift.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 inline void modulateRow(const float* row, int64_t width, __m512 squares, float epsilon,
                                                    const float* scale, const float* shift, uint16_t* out) {
  const float inverse = 1.0f / std::sqrt(_mm512_reduce_add_ps(squares) / static_cast<float>(width) + epsilon);
  const __m512 factor = _mm512_set1_ps(inverse);
  for (int64_t i = 0; i < width; i += 16) {
    const int64_t lanes = std::min<int64_t>(16, width - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + i), factor);
    const __m512 y = _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(mask, scale + i), _mm512_maskz_loadu_ps(mask, shift + i));
    _mm256_mask_storeu_epi16(out + i, mask, bfloat16Bits<native>(y));
  }
}

template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void modulatedNormRows(const float* x, int64_t width, int64_t begin, int64_t end, const float* scale,
                                              const float* shift, float epsilon, uint16_t* out, const int32_t* order = nullptr) {
  for (int64_t r = begin; r < end; ++r) {
    const float* row = x + (order != nullptr ? order[r] : r) * width;
    __m512 squares = _mm512_setzero_ps();
    for (int64_t i = 0; i < width; i += 16) {
      const int64_t lanes = std::min<int64_t>(16, width - i);
      const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
      const __m512 v = _mm512_maskz_loadu_ps(mask, row + i);
      squares = _mm512_fmadd_ps(v, v, squares);
    }
    modulateRow<native>(row, width, squares, epsilon, scale, shift, out + r * width);
  }
}

// x + (y + bias) * gate at element `at` of the rows and channel i of the vectors (bias may be null);
// lanes outside the mask are 0.
LUMAGEN_SEEDVR2_AVX512 inline __m512 gatedResidualAt(const float* x, const float* y, const float* gate, const float* bias,
                                                     int64_t at, int64_t i, __mmask16 mask) {
  __m512 update = _mm512_maskz_loadu_ps(mask, y + at);
  if (bias != nullptr) update = _mm512_add_ps(update, _mm512_maskz_loadu_ps(mask, bias + i));
  return _mm512_fmadd_ps(update, _mm512_maskz_loadu_ps(mask, gate + i), _mm512_maskz_loadu_ps(mask, x + at));
}

LUMAGEN_SEEDVR2_AVX512 void gatedResidualRows(const float* x, const float* y, int64_t width, int64_t begin, int64_t end,
                                              const float* gate, const float* bias, float* out) {
  for (int64_t r = begin; r < end; ++r) {
    for (int64_t i = 0; i < width; i += 16) {
      const int64_t lanes = std::min<int64_t>(16, width - i);
      const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
      const int64_t at = r * width + i;
      _mm512_mask_storeu_ps(out + at, mask, gatedResidualAt(x, y, gate, bias, at, i, mask));
    }
  }
}

// D float32 values of a modulation vector ([D] or [1, 1, D], any type).
at::Tensor channelVector(const at::Tensor& v, int64_t width) {
  if (v.numel() != width) throw std::invalid_argument("SeedVR2 kernels: a modulation vector needs one value per channel");
  return v.reshape({width}).to(at::kFloat).contiguous();
}

// Rows of a float32 tensor [..., D], contiguous.
at::Tensor floatRows(const at::Tensor& x) {
  if (x.dim() < 1 || x.scalar_type() != at::kFloat) throw std::invalid_argument("SeedVR2 kernels: rows are float32 [..., D]");
  return x.contiguous();
}

// x as it is when it is float32 or bfloat16 with unit stride along its last axis, else as contiguous
// float32: rows the conversions to bfloat16 read in place.
at::Tensor unitStrideRows(const at::Tensor& x) {
  const bool readable = (x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16) && x.stride(-1) == 1;
  return readable ? x : x.to(at::kFloat).contiguous();
}

// x as a channels-last tensor of one of the two types.
at::Tensor channelsLast(const at::Tensor& x) {
  if (x.dim() != 4) throw std::invalid_argument("SeedVR2 kernels: feature maps are [B, C, H, W]");
  const auto t = x.scalar_type() == at::kBFloat16 || x.scalar_type() == at::kFloat ? x : x.to(at::kFloat);
  return t.contiguous(at::MemoryFormat::ChannelsLast);
}

void requireAvx512() {
  if (!SeedVR2Kernels::haveAvx512()) throw std::runtime_error("SeedVR2 kernels: this CPU lacks AVX-512");
}

}  // namespace

at::Tensor SeedVR2Kernels::groupNormToBFloat16(const at::Tensor& input, const at::Tensor& weight,
                                                  const at::Tensor& bias, int64_t groups, double epsilon, bool silu,
                                                  const ChannelSums* known) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = channelsLast(input);
  const bool low = x.scalar_type() == at::kBFloat16;
  const int64_t batch = x.size(0), channels = x.size(1), positions = x.size(2) * x.size(3);
  if (groups <= 0 || channels % groups != 0) throw std::invalid_argument("SeedVR2 kernels: channels do not split into the groups");
  const auto gamma = weight.to(at::kFloat).contiguous();
  const auto beta = bias.to(at::kFloat).contiguous();
  if (gamma.numel() != channels || beta.numel() != channels) throw std::invalid_argument("SeedVR2 kernels: weight and bias need one value per channel");
  const float* gammas = gamma.data_ptr<float>();
  const float* betas = beta.data_ptr<float>();
  auto out = at::empty(x.sizes(), x.options().dtype(at::kBFloat16).memory_format(at::MemoryFormat::ChannelsLast));
  const size_t element = low ? 2 : 4;
  const int64_t perGroup = channels / groups;
  const int64_t chunks = (positions + positionGrain - 1) / positionGrain;
  if (known != nullptr && (known->batch != batch || known->channels != channels || known->positions != positions ||
                           known->sums.size() != static_cast<size_t>(batch * chunks * channels) ||
                           known->squares.size() != known->sums.size())) {
    throw std::invalid_argument("SeedVR2 kernels: the channel sums are not of this feature map");
  }
  std::vector<double> ownSums, ownSquares;
  if (known == nullptr) {
    ownSums.resize(static_cast<size_t>(chunks * channels));
    ownSquares.resize(ownSums.size());
  }
  std::vector<float> scale(static_cast<size_t>(channels)), shift(scale.size());
  for (int64_t n = 0; n < batch; ++n) {
    const void* data = static_cast<const char*>(x.data_ptr()) + static_cast<size_t>(n * positions * channels) * element;
    const double* sums = known != nullptr ? known->sums.data() + n * chunks * channels : ownSums.data();
    const double* squares = known != nullptr ? known->squares.data() + n * chunks * channels : ownSquares.data();
    if (known == nullptr) {
      std::fill(ownSums.begin(), ownSums.end(), 0.0);
      std::fill(ownSquares.begin(), ownSquares.end(), 0.0);
      at::parallel_for(0, chunks, 1, [&](int64_t first, int64_t last) {
        for (int64_t k = first; k < last; ++k) {
          (low ? channelMoments<true> : channelMoments<false>)(data, channels, k * positionGrain,
                                                               std::min(positions, (k + 1) * positionGrain),
                         ownSums.data() + k * channels, ownSquares.data() + k * channels);
        }
      });
    }
    const double count = static_cast<double>(positions * perGroup);
    for (int64_t g = 0; g < groups; ++g) {
      double s = 0, q = 0;
      for (int64_t k = 0; k < chunks; ++k) {
        for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c) {
          s += sums[static_cast<size_t>(k * channels + c)];
          q += squares[static_cast<size_t>(k * channels + c)];
        }
      }
      const double mean = s / count;
      const double variance = std::max(0.0, q / count - mean * mean);
      const double inverse = 1.0 / std::sqrt(variance + epsilon);
      for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c) {
        const double a = inverse * static_cast<double>(gammas[c]);
        scale[static_cast<size_t>(c)] = static_cast<float>(a);
        shift[static_cast<size_t>(c)] = static_cast<float>(static_cast<double>(betas[c]) - mean * a);
      }
    }
    auto* target = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()) + n * positions * channels;
    at::parallel_for(0, positions, positionGrain, [&](int64_t first, int64_t last) {
      withBFloat16Conversion([&](auto native) {
        normaliseRows<native()>(data, low, channels, first, last, scale.data(), shift.data(), silu, target);
      });
    });
  }
  return out;
}

at::Tensor SeedVR2Kernels::sum(const at::Tensor& a, const at::Tensor& b, ChannelSums* sums) {
  c10::InferenceMode guard;
  requireAvx512();
  if (!a.sizes().equals(b.sizes())) throw std::invalid_argument("SeedVR2 kernels: sums need equal sizes");
  const auto x = channelsLast(a);
  const auto y = channelsLast(b);
  auto out = at::empty(x.sizes(), x.options().dtype(at::kFloat).memory_format(at::MemoryFormat::ChannelsLast));
  const bool xLow = x.scalar_type() == at::kBFloat16, yLow = y.scalar_type() == at::kBFloat16;
  float* target = out.data_ptr<float>();
  if (sums == nullptr) {
    at::parallel_for(0, out.numel(), 1 << 16, [&](int64_t begin, int64_t end) {
      addRange(x.data_ptr(), xLow, y.data_ptr(), yLow, begin, end, target);
    });
    return out;
  }
  const int64_t batch = x.size(0), channels = x.size(1), positions = x.size(2) * x.size(3);
  const int64_t chunks = (positions + positionGrain - 1) / positionGrain;
  sums->batch = batch;
  sums->channels = channels;
  sums->positions = positions;
  sums->sums.assign(static_cast<size_t>(batch * chunks * channels), 0.0);
  sums->squares.assign(sums->sums.size(), 0.0);
  // Chunk k of image n covers the positions the normalisation's chunk k covers.
  const auto rows = xLow ? (yLow ? addRowsWithMoments<true, true> : addRowsWithMoments<true, false>)
                         : (yLow ? addRowsWithMoments<false, true> : addRowsWithMoments<false, false>);
  at::parallel_for(0, batch * chunks, 1, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      const int64_t n = i / chunks, k = i % chunks;
      const int64_t offset = n * positions;
      rows(x.data_ptr(), y.data_ptr(), channels, offset + k * positionGrain,
           offset + std::min(positions, (k + 1) * positionGrain), target, sums->sums.data() + i * channels,
           sums->squares.data() + i * channels);
    }
  });
  return out;
}

namespace {

// Output channels [o0, o0 + G) of pixels [x0, x0 + P) of row y of a 3 x 3 convolution with zero
// padding 1: channels-last input rows (float32 or bfloat16, C channels, a W x H image), weights
// [O][9][C] float32, float32 sums. P > 1 only where every tap of every pixel lies inside the row's
// width; rows above and below the image are skipped.
template <int G, int P>
LUMAGEN_SEEDVR2_AVX512 void narrowPixels(const void* image, bool low, int64_t channels, int64_t height, int64_t width,
                                         const float* weights, int64_t o0, int64_t y, int64_t x0, float* sums) {
  const size_t element = low ? 2 : 4;
  __m512 acc[P][G];
  for (int p = 0; p < P; ++p)
    for (int g = 0; g < G; ++g) acc[p][g] = _mm512_setzero_ps();
  for (int64_t ky = 0; ky < 3; ++ky) {
    const int64_t iy = y + ky - 1;
    if (iy < 0 || iy >= height) continue;
    for (int64_t kx = 0; kx < 3; ++kx) {
      const int64_t tap = ky * 3 + kx;
      const int64_t ix = x0 + kx - 1;
      if (P == 1 && (ix < 0 || ix >= width)) continue;
      const char* row = static_cast<const char*>(image) + static_cast<size_t>((iy * width + ix) * channels) * element;
      for (int64_t c0 = 0; c0 < channels; c0 += 16) {
        const int64_t lanes = std::min<int64_t>(16, channels - c0);
        const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
        __m512 w[G];
        for (int g = 0; g < G; ++g) w[g] = _mm512_maskz_loadu_ps(mask, weights + ((o0 + g) * 9 + tap) * channels + c0);
        for (int p = 0; p < P; ++p) {
          const __m512 v = load(row + static_cast<size_t>(p * channels) * element, low, c0, mask);
          for (int g = 0; g < G; ++g) acc[p][g] = _mm512_fmadd_ps(v, w[g], acc[p][g]);
        }
      }
    }
  }
  for (int p = 0; p < P; ++p)
    for (int g = 0; g < G; ++g) sums[p * G + g] = _mm512_reduce_add_ps(acc[p][g]);
}

template <int G>
LUMAGEN_SEEDVR2_AVX512 void narrowRow(const void* image, bool low, int64_t channels, int64_t height, int64_t width, const float* weights,
               const float* bias, int64_t o0, int64_t y, float* out, int64_t plane) {
  constexpr int P = 4;
  float sums[P * G];
  const auto put = [&](int64_t x, int64_t count) {
    for (int64_t p = 0; p < count; ++p)
      for (int g = 0; g < G; ++g) out[(o0 + g) * plane + y * width + x + p] = sums[p * G + g] + bias[o0 + g];
  };
  int64_t x = 0;
  // The first and last pixels of a row miss a column of taps: one at a time.
  for (; x < std::min<int64_t>(1, width); ++x) {
    narrowPixels<G, 1>(image, low, channels, height, width, weights, o0, y, x, sums);
    put(x, 1);
  }
  for (; x + P <= width - 1; x += P) {
    narrowPixels<G, P>(image, low, channels, height, width, weights, o0, y, x, sums);
    put(x, P);
  }
  for (; x < width; ++x) {
    narrowPixels<G, 1>(image, low, channels, height, width, weights, o0, y, x, sums);
    put(x, 1);
  }
}

}  // namespace

at::Tensor SeedVR2Kernels::narrowConvolution(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = channelsLast(input);
  const int64_t batch = x.size(0), channels = x.size(1), height = x.size(2), width = x.size(3);
  if (weight.dim() != 4 || weight.size(1) != channels || weight.size(2) != 3 || weight.size(3) != 3 ||
      bias.numel() != weight.size(0)) {
    throw std::invalid_argument("SeedVR2 kernels: the narrow convolution takes [O, C, 3, 3] weights and O biases");
  }
  const int64_t outputs = weight.size(0);
  // [O][9][C]: a tap's weights contiguous along the channels, as the rows are.
  const auto w = weight.to(at::kFloat).permute({0, 2, 3, 1}).contiguous();
  const auto b = bias.to(at::kFloat).contiguous();
  auto out = at::empty({batch, outputs, height, width}, x.options().dtype(at::kFloat));
  const bool low = x.scalar_type() == at::kBFloat16;
  const size_t element = low ? 2 : 4;
  const int64_t plane = height * width;
  at::parallel_for(0, batch * height, 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int64_t n = r / height, y = r % height;
      const void* image = static_cast<const char*>(x.data_ptr()) + static_cast<size_t>(n * plane * channels) * element;
      float* target = out.data_ptr<float>() + n * outputs * plane;
      for (int64_t o0 = 0; o0 < outputs; o0 += 4) {
        const float* wp = w.data_ptr<float>();
        const float* bp = b.data_ptr<float>();
        switch (std::min<int64_t>(4, outputs - o0)) {
          case 4: narrowRow<4>(image, low, channels, height, width, wp, bp, o0, y, target, plane); break;
          case 3: narrowRow<3>(image, low, channels, height, width, wp, bp, o0, y, target, plane); break;
          case 2: narrowRow<2>(image, low, channels, height, width, wp, bp, o0, y, target, plane); break;
          default: narrowRow<1>(image, low, channels, height, width, wp, bp, o0, y, target, plane); break;
        }
      }
    }
  });
  return out;
}

at::Tensor SeedVR2Kernels::padBFloat16(const at::Tensor& input) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = channelsLast(input);
  const bool low = x.scalar_type() == at::kBFloat16;
  const int64_t batch = x.size(0), channels = x.size(1), height = x.size(2), width = x.size(3);
  auto out = at::empty({batch, channels, height + 1, width + 1},
                       x.options().dtype(at::kBFloat16).memory_format(at::MemoryFormat::ChannelsLast));
  const size_t element = low ? 2 : 4;
  auto* target = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  // One output row (width + 1 positions) per item.
  at::parallel_for(0, batch * (height + 1), 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int64_t n = r / (height + 1), y = r % (height + 1);
      uint16_t* row = target + r * (width + 1) * channels;
      if (y == height) {
        std::memset(row, 0, static_cast<size_t>((width + 1) * channels) * sizeof(uint16_t));
        continue;
      }
      const void* source = static_cast<const char*>(x.data_ptr()) + static_cast<size_t>((n * height + y) * width * channels) * element;
      bfloat16Row(source, low, width * channels, row);
      std::memset(row + width * channels, 0, static_cast<size_t>(channels) * sizeof(uint16_t));
    }
  });
  return out;
}

namespace {

// Rows [first, last) of the product (float32, 4 C values a row: output channel (i * 2 + j) * C + c)
// plus bias, rounded to bfloat16 and put at row offset i, column offset j of the doubled image.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void shuffleRows(const float* product, int64_t first, int64_t last, int64_t start,
                                             int64_t height, int64_t width, int64_t c, const float* bias,
                                             uint16_t* out) {
  for (int64_t r = first; r < last; ++r) {
    const int64_t global = start + r;
    const int64_t n = global / (height * width), y = global / width % height, x = global % width;
    const float* row = product + r * 4 * c;
    for (int64_t i = 0; i < 2; ++i) {
      uint16_t* target = out + ((n * 2 * height + 2 * y + i) * 2 * width + 2 * x) * c;
      const float* source = row + i * 2 * c;
      const float* b = bias + i * 2 * c;
      for (int64_t k = 0; k < 2 * c; k += 16) {
        const int64_t lanes = std::min<int64_t>(16, 2 * c - k);
        const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
        const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, source + k), _mm512_maskz_loadu_ps(mask, b + k));
        _mm256_mask_storeu_epi16(target + k, mask, bfloat16Bits<native>(v));
      }
    }
  }
}

}  // namespace

at::Tensor SeedVR2Kernels::upsampleBFloat16(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = input.to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
  const int64_t batch = x.size(0), channels = x.size(1), height = x.size(2), width = x.size(3);
  const auto w = weight.reshape({weight.size(0), -1}).to(at::kBFloat16).contiguous();
  const int64_t c = w.size(0) / 4;
  if (w.size(1) != channels || w.size(0) != 4 * c || c == 0 || bias.numel() != 4 * c) {
    throw std::invalid_argument("SeedVR2 kernels: the upsampling takes [4 C, Cin] weights and 4 C biases");
  }
  const auto b = bias.to(at::kFloat).contiguous();
  auto out = at::empty({batch, c, 2 * height, 2 * width}, x.options().memory_format(at::MemoryFormat::ChannelsLast));
  const int64_t rows = batch * height * width;
  const auto all = x.permute({0, 2, 3, 1}).reshape({rows, channels});
  auto* target = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  // Slices of rows, so that the float32 product is still in the caches when it is shuffled.
  constexpr int64_t slice = 1024;
  auto product = at::empty({std::min(slice, rows), 4 * c}, at::kFloat);
  for (int64_t start = 0; start < rows; start += slice) {
    const int64_t n = std::min(slice, rows - start);
    auto part = product.narrow(0, 0, n);
    productBFloat16(all.narrow(0, start, n), w, part);
    at::parallel_for(0, n, 16, [&](int64_t first, int64_t last) {
      withBFloat16Conversion([&](auto native) {
        shuffleRows<native()>(part.data_ptr<float>(), first, last, start, height, width, c, b.data_ptr<float>(), target);
      });
    });
  }
  return out;
}

}  // namespace lumagen

namespace lumagen {

at::Tensor SeedVR2Kernels::gatedProduct(const at::Tensor& gate, const at::Tensor& value) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto type = gate.scalar_type();
  if ((type != at::kBFloat16 && type != at::kFloat) || value.scalar_type() != type || !gate.sizes().equals(value.sizes())) {
    throw std::invalid_argument("SeedVR2 kernels: the gated product takes two bfloat16 or two float32 tensors of equal sizes");
  }
  const auto g = gate.contiguous(), v = value.contiguous();
  auto out = at::empty(g.sizes(), g.options().dtype(at::kBFloat16));
  auto* op = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const bool low = type == at::kBFloat16;
  at::parallel_for(0, out.numel(), 1 << 16,
                   [&](int64_t begin, int64_t end) {
                     withBFloat16Conversion([&](auto native) { gatedRange<native()>(g.data_ptr(), v.data_ptr(), low, begin, end, op); });
                   });
  return out;
}

at::Tensor SeedVR2Kernels::gatedHalves(const at::Tensor& input) {
  c10::InferenceMode guard;
  requireAvx512();
  if (input.dim() != 2 || input.size(1) % 2 != 0 || (input.scalar_type() != at::kFloat && input.scalar_type() != at::kBFloat16)) {
    throw std::invalid_argument("SeedVR2 kernels: gated halves come from float32 or bfloat16 rows [M, 2 H]");
  }
  const auto x = input.contiguous();
  const int64_t rows = x.size(0), half = x.size(1) / 2;
  auto out = at::empty({rows, half}, x.options().dtype(at::kBFloat16));
  auto* op = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const bool low = x.scalar_type() == at::kBFloat16;
  const size_t element = low ? 2 : 4;
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    withBFloat16Conversion([&](auto native) {
      for (int64_t r = begin; r < end; ++r) {
        const char* row = static_cast<const char*>(x.data_ptr()) + static_cast<size_t>(r * 2 * half) * element;
        gatedRange<native()>(row, row + static_cast<size_t>(half) * element, low, 0, half, op + r * half);
      }
    });
  });
  return out;
}

at::Tensor SeedVR2Kernels::gatherBFloat16(const at::Tensor& input, const std::vector<int32_t>& rows) {
  c10::InferenceMode guard;
  requireAvx512();
  if (input.dim() != 2) throw std::invalid_argument("SeedVR2 kernels: gathered rows come from [N, W]");
  const auto x = unitStrideRows(input);
  const int64_t n = x.size(0), width = x.size(1);
  for (const int32_t r : rows) {
    if (r < 0 || r >= n) throw std::invalid_argument("SeedVR2 kernels: a gathered row lies outside the rows");
  }
  const bool low = x.scalar_type() == at::kBFloat16;
  const size_t element = low ? 2 : 4;
  const auto count = static_cast<int64_t>(rows.size());
  auto out = at::empty({count, width}, at::kBFloat16);
  auto* op = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const auto* base = static_cast<const char*>(x.data_ptr());
  at::parallel_for(0, count, 16, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      bfloat16Row(base + static_cast<size_t>(rows[static_cast<size_t>(i)] * x.stride(0)) * element, low, width, op + i * width);
    }
  });
  return out;
}

at::Tensor SeedVR2Kernels::dequantizeBFloat16(const at::Tensor& weight, const at::Tensor& scales, const at::Tensor& biases,
                                               const at::Tensor& into) {
  c10::InferenceMode guard;
  constexpr int64_t group = 64;
  if (weight.dim() != 2 || weight.scalar_type() != at::kInt || !weight.is_contiguous()) {
    throw std::invalid_argument("SeedVR2 kernels: a 4-bit weight is contiguous int32 [rows, columns / 8]");
  }
  const int64_t rows = weight.size(0), columns = weight.size(1) * 8;
  for (const auto* t : {&scales, &biases}) {
    if (t->scalar_type() != at::kBFloat16 || !t->is_contiguous() || t->dim() != 2 || t->size(0) != rows ||
        t->size(1) * group != columns) {
      throw std::invalid_argument("SeedVR2 kernels: 4-bit scales and biases are contiguous bfloat16 [rows, columns / 64]");
    }
  }
  q4::PackedMatrix m;
  m.weight = reinterpret_cast<const uint32_t*>(weight.data_ptr<int32_t>());
  m.scales = scales.data_ptr();
  m.biases = biases.data_ptr();
  m.scaleType = q4::ScaleType::bfloat16;
  m.rows = rows;
  m.columns = columns;
  m.groupSize = group;
  auto out = into.defined() ? into : at::empty({rows, columns}, at::kBFloat16);
  if (out.scalar_type() != at::kBFloat16 || !out.is_contiguous() || out.dim() != 2 || out.size(0) != rows ||
      out.size(1) != columns) {
    throw std::invalid_argument("SeedVR2 kernels: a 4-bit weight dequantises into contiguous bfloat16 [rows, columns]");
  }
  auto* bits = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    q4::dequantizeRowsBFloat16(m, begin, end - begin, bits + begin * columns, columns);
  });
  return out;
}

void SeedVR2Kernels::productBFloat16(const at::Tensor& x, const at::Tensor& w, at::Tensor& out) {
  c10::InferenceMode guard;
  if (x.dim() != 2 || w.dim() != 2 || x.scalar_type() != at::kBFloat16 || w.scalar_type() != at::kBFloat16 ||
      !x.is_contiguous() || !w.is_contiguous() || x.size(1) != w.size(1)) {
    throw std::invalid_argument("SeedVR2 kernels: the product takes contiguous bfloat16 [M, K] and [N, K]");
  }
  const int64_t m = x.size(0), n = w.size(0), k = x.size(1);
  if (out.scalar_type() != at::kFloat || out.dim() != 2 || out.size(0) != m || out.size(1) != n ||
      (n > 1 && out.stride(1) != 1) || out.stride(0) < n) {
    throw std::invalid_argument("SeedVR2 kernels: the product writes float32 [M, N] rows");
  }
  if (m == 0 || n == 0) return;
  const auto* a = reinterpret_cast<const uint16_t*>(x.data_ptr<at::BFloat16>());
  const auto* b = reinterpret_cast<const uint16_t*>(w.data_ptr<at::BFloat16>());
  if (!blas::gemmBFloat16RowMajor('N', 'T', m, n, k, 1.0f, a, k, b, k, 0.0f, out.data_ptr<float>(), out.stride(0))) {
    throw std::runtime_error("SeedVR2 kernels: oneDNN refused a bfloat16 GEMM");
  }
}

at::Tensor SeedVR2Kernels::productBFloat16(const at::Tensor& x, const at::Tensor& w) {
  auto out = at::empty({x.size(0), w.size(0)}, at::kFloat);
  productBFloat16(x, w, out);
  return out;
}

}  // namespace lumagen

namespace lumagen {

at::Tensor SeedVR2Kernels::modulatedNormToBFloat16(const at::Tensor& input, const at::Tensor& scale,
                                                   const at::Tensor& shift, float epsilon,
                                                   const std::vector<int32_t>* order) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = floatRows(input);
  const int64_t width = x.size(-1), rows = width > 0 ? x.numel() / width : 0;
  if (order != nullptr) {
    if (static_cast<int64_t>(order->size()) != rows) throw std::invalid_argument("SeedVR2 kernels: the row order must name every row");
    for (const int32_t r : *order) {
      if (r < 0 || r >= rows) throw std::invalid_argument("SeedVR2 kernels: a row of the order lies outside the rows");
    }
  }
  const auto a = channelVector(scale, width), b = channelVector(shift, width);
  auto out = at::empty(x.sizes(), x.options().dtype(at::kBFloat16));
  const float* xp = x.data_ptr<float>();
  auto* op = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    withBFloat16Conversion([&](auto native) {
      modulatedNormRows<native()>(xp, width, begin, end, a.data_ptr<float>(), b.data_ptr<float>(), epsilon, op,
                                  order != nullptr ? order->data() : nullptr);
    });
  });
  return out;
}

at::Tensor SeedVR2Kernels::gatedResidual(const at::Tensor& input, const at::Tensor& update, const at::Tensor& gate,
                                         const at::Tensor& bias) {
  c10::InferenceMode guard;
  requireAvx512();
  if (!input.sizes().equals(update.sizes())) throw std::invalid_argument("SeedVR2 kernels: a residual needs equal sizes");
  const auto x = floatRows(input), y = floatRows(update);
  const int64_t width = x.size(-1), rows = width > 0 ? x.numel() / width : 0;
  const auto g = channelVector(gate, width);
  const auto b = bias.defined() ? channelVector(bias, width) : at::Tensor();
  auto out = at::empty(x.sizes(), x.options());
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    gatedResidualRows(x.data_ptr<float>(), y.data_ptr<float>(), width, begin, end, g.data_ptr<float>(),
                      b.defined() ? b.data_ptr<float>() : nullptr, out.data_ptr<float>());
  });
  return out;
}

namespace {

// Rows [begin, end) of gatedResidualRows into residual and, from each row while it is in the caches,
// modulatedNormRows' bfloat16 row into normalised: the same operations in the same order.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void residualNormRows(const float* x, const float* y, int64_t width, int64_t begin, int64_t end,
                                                  const float* gate, const float* bias, const float* scale,
                                                  const float* shift, float epsilon, float* residual, uint16_t* normalised) {
  for (int64_t r = begin; r < end; ++r) {
    __m512 squares = _mm512_setzero_ps();
    float* row = residual + r * width;
    for (int64_t i = 0; i < width; i += 16) {
      const int64_t lanes = std::min<int64_t>(16, width - i);
      const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
      const __m512 v = gatedResidualAt(x, y, gate, bias, r * width + i, i, mask);
      _mm512_mask_storeu_ps(row + i, mask, v);
      squares = _mm512_fmadd_ps(v, v, squares);
    }
    modulateRow<native>(row, width, squares, epsilon, scale, shift, normalised + r * width);
  }
}

}  // namespace

std::pair<at::Tensor, at::Tensor> SeedVR2Kernels::gatedResidualNormToBFloat16(
    const at::Tensor& input, const at::Tensor& update, const at::Tensor& gate, const at::Tensor& bias,
    const at::Tensor& scale, const at::Tensor& shift, float epsilon) {
  c10::InferenceMode guard;
  requireAvx512();
  if (!input.sizes().equals(update.sizes())) throw std::invalid_argument("SeedVR2 kernels: a residual needs equal sizes");
  const auto x = floatRows(input), y = floatRows(update);
  const int64_t width = x.size(-1), rows = width > 0 ? x.numel() / width : 0;
  const auto g = channelVector(gate, width), a = channelVector(scale, width), b = channelVector(shift, width);
  const auto bv = bias.defined() ? channelVector(bias, width) : at::Tensor();
  auto residual = at::empty(x.sizes(), x.options());
  auto normalised = at::empty(x.sizes(), x.options().dtype(at::kBFloat16));
  auto* np = reinterpret_cast<uint16_t*>(normalised.data_ptr<at::BFloat16>());
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    withBFloat16Conversion([&](auto native) {
      residualNormRows<native()>(x.data_ptr<float>(), y.data_ptr<float>(), width, begin, end, g.data_ptr<float>(),
                                 bv.defined() ? bv.data_ptr<float>() : nullptr, a.data_ptr<float>(), b.data_ptr<float>(),
                                 epsilon, residual.data_ptr<float>(), np);
    });
  });
  return {residual, normalised};
}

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
