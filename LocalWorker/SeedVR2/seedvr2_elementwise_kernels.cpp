// The SeedVR2 kernels' element-wise steps: the VAE's group normalisation and fused sums, the
// transformer's gated products, conversions to bfloat16, modulated normalisation and gated
// residuals, and its large products (4-bit weights dequantised, oneDNN's bfloat16 GEMM).

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"

#include "LocalWorker/SeedVR2/seedvr2_kernels_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "LocalWorker/model-core/tensor/q4_kernels.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

using namespace seedvr2_kernels_internal;

// The answer is worked out once, in the initialisation of a function-local static, and reused by
// later calls from any thread. All four subsets are needed together: the masked 16-bit stores on
// 256-bit registers below, for example, take both BW and VL, not just the foundation set.
bool SeedVR2Kernels::haveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return have;
}

namespace seedvr2_kernels_internal {

// True only when the four base subsets are present as well, so a true answer here also implies
// haveAvx512.
bool haveBFloat16Conversion() {
  static const bool have = SeedVR2Kernels::haveAvx512() && __builtin_cpu_supports("avx512bf16");
  return have;
}

// count values of a float32 row (or bfloat16 bits, copied) as bfloat16 bits.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void bfloat16Row(const void* row, bool bfloat16, int64_t count, uint16_t* out) {
  // Input that is already bfloat16 is copied bit for bit, with no widening and rounding in
  // between. The count is in values, so it is turned into bytes here.
  if (bfloat16) {
    std::memcpy(out, row, static_cast<size_t>(count) * sizeof(uint16_t));
    return;
  }
  const auto* values = static_cast<const float*>(row);
  for (int64_t i = 0; i < count; i += 16) {
    // The last step may hold fewer than 16 values. With count 20 the second step has 4 lanes and
    // the mask 0x000F; a full step has 16 lanes and 0xFFFF, which the 32-bit shift can still form.
    // Masked-out lanes are neither read nor written, so the row needs no padding and whatever
    // follows out stays untouched.
    const int64_t lanes = std::min<int64_t>(16, count - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    _mm256_mask_storeu_epi16(out + i, mask, bfloat16Bits<native>(_mm512_maskz_loadu_ps(mask, values + i)));
  }
}

// A call without a template argument lands here, because native cannot be deduced from the
// parameters. The lambda receives its choice as a type whose call is a constant, which is why
// native() can serve as a template argument.
void bfloat16Row(const void* row, bool bfloat16, int64_t count, uint16_t* out) {
  withBFloat16Conversion([&](auto native) { bfloat16Row<native()>(row, bfloat16, count, out); });
}

// Fixes the layout the raw-pointer loops rely on: the value of image n, channel c, row h, column w
// lies at ((n * H + h) * W + w) * C + c, so one position's channels are adjacent. Float32 and
// bfloat16 keep their type and other types become float32, which leaves the callers two cases to
// handle. A tensor already laid out this way is not copied.
at::Tensor channelsLast(const at::Tensor& x) {
  if (x.dim() != 4) throw std::invalid_argument("SeedVR2 kernels: feature maps are [B, C, H, W]");
  const auto t = x.scalar_type() == at::kBFloat16 || x.scalar_type() == at::kFloat ? x : x.to(at::kFloat);
  return t.contiguous(at::MemoryFormat::ChannelsLast);
}

// The public methods that use the vector code of this file call this before reaching it, since an
// AVX-512 instruction on a CPU without it would end the process instead of raising an exception.
void requireAvx512() {
  if (!SeedVR2Kernels::haveAvx512()) throw std::runtime_error("SeedVR2 kernels: this CPU lacks AVX-512");
}

}  // namespace seedvr2_kernels_internal

namespace {

// Positions per chunk of a parallel loop.
constexpr int64_t positionGrain = 256;

// A bfloat16 value is the upper half of a float32, so shifting its bits up by 16 widens it
// exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
LUMAGEN_SEEDVR2_AVX512 inline __m512 widenBFloat16(__m256i bits) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// 1 / (1 + e^-x), e^-x as a power of two (its exponent held below 2^126, so that the sum stays
// finite), the reciprocal from its 14-bit estimate and one Newton step (about 23 bits; a division
// takes several times as long, and the results are rounded to bfloat16).
LUMAGEN_SEEDVR2_AVX512 inline __m512 sigmoid(__m512 x) {
  // The factor is -log2(e), so that 2 to the product equals e^-x. For x = -200 the product is
  // about 288.5 and is held at 126. The limit is the second operand on purpose or not, but it
  // matters for NaN: the minimum then yields 126, and the callers still get NaN because they
  // multiply the result by x itself.
  const __m512 e = power2(_mm512_min_ps(_mm512_mul_ps(x, _mm512_set1_ps(-1.44269504088896341f)), _mm512_set1_ps(126.0f)));
  const __m512 d = _mm512_add_ps(_mm512_set1_ps(1.0f), e);
  const __m512 r = _mm512_rcp14_ps(d);
  // The Newton step r * (2 - d * r) roughly squares the relative error of the estimate. With d = 2
  // and r = 0.4999 it gives 0.4999 * 1.0002 = 0.49999998.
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
  // A strip of 128 channels is eight registers of sums and eight of squares, which fit in the 32
  // vector registers together with the loaded values. Independent chains also keep one addition
  // from waiting for the result of the one before it.
  constexpr int64_t width = 128;
  for (int64_t c0 = 0; c0 < channels; c0 += width) {
    __mmask16 masks[width / 16];
    __m512 s[width / 16], q[width / 16];
#pragma GCC unroll 8
    for (int64_t j = 0; j < width / 16; ++j) {
      // The clamp covers the last, narrower strip. With 200 channels the strip at c0 = 128 has 72
      // left: j = 0 to 3 take 16 lanes, j = 4 takes 8, and from j = 5 the difference is negative
      // and becomes 0, giving an empty mask that adds nothing.
      const int64_t lanes = std::clamp<int64_t>(channels - c0 - 16 * j, 0, 16);
      masks[j] = static_cast<__mmask16>((1u << lanes) - 1u);
      s[j] = _mm512_setzero_ps();
      q[j] = _mm512_setzero_ps();
    }
    // Positions run outside and channel blocks inside, so the sums stay in registers for the whole
    // chunk and are written to memory once per strip.
    for (int64_t p = begin; p < end; ++p) {
#pragma GCC unroll 8
      for (int64_t j = 0; j < width / 16; ++j) {
        // Each position and channel block is asked for exactly once. SumValues depends on this,
        // because its call also stores the sum it returns.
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
    // The float32 partial sums are widened only here, once per chunk, which keeps the inner loop
    // in single precision while the long totals build up in double. The results are added, not
    // assigned, so the caller must have zeroed the destination. The bound leaves out the unused
    // lanes of a narrow strip.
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
    // The row offset is in bytes, hence the factor 2 or 4, while c stays an element index within
    // the row. Position 3 of 128 bfloat16 channels starts at byte 3 * 128 * 2 = 768.
    return load(static_cast<const char*>(data) + static_cast<size_t>(p * channels) * (low ? 2 : 4), low, c, mask);
  }
};

// a + b of two such rows, stored to out as float32 on the way.
template <bool aLow, bool bLow>
struct SumValues {
  RowValues<aLow> a;
  RowValues<bLow> b;
  // Start of the whole output, not of a chunk: positions are counted from the first image, the
  // same way as in both inputs.
  float* out;
  LUMAGEN_SEEDVR2_AVX512 __m512 operator()(int64_t p, int64_t c, __mmask16 mask) const {
    const __m512 v = _mm512_add_ps(a(p, c, mask), b(p, c, mask));
    // The store is masked because the next position's first channel follows directly after this
    // one's last; a full store would overwrite values that another thread may already have
    // written.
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
  // The value summed is the very float32 value stored, and both routes go through stripMoments in
  // the same order. Reading the stored sum back through channelMoments therefore repeats the same
  // additions, provided the chunk limits are the same.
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
      // The multiplication and addition are fused and happen in float32; scale and shift already
      // contain the group's mean and deviation, so no statistics are needed at this point.
      __m256i bits = bfloat16Bits<native>(_mm512_fmadd_ps(load(row, bfloat16, c0, mask), a, b));
      // The activation starts from the value already rounded to bfloat16, and its result is
      // rounded again. This matches a normalisation that stores bfloat16 followed by a separate
      // activation; working from the unrounded value would change some last bits.
      if (silu) {
        const __m512 v = widenBFloat16(bits);
        bits = bfloat16Bits<native>(_mm512_mul_ps(v, sigmoid(v)));
      }
      _mm256_mask_storeu_epi16(target + c0, mask, bits);
    }
  }
}

// Treats both tensors as flat runs of elements. The limits of a range need not be multiples of 16:
// loads and stores are unaligned, and the masked tail keeps a thread from writing into its
// neighbour's range.
LUMAGEN_SEEDVR2_AVX512 void addRange(const void* a, bool aLow, const void* b, bool bLow, int64_t begin, int64_t end,
                                     float* out) {
  for (int64_t i = begin; i < end; i += 16) {
    const int64_t lanes = std::min<int64_t>(16, end - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    _mm512_mask_storeu_ps(out + i, mask, _mm512_add_ps(load(a, aLow, i, mask), load(b, bLow, i, mask)));
  }
}

// Computes gate * sigmoid(gate) * value in float32 and rounds once, at the end. For a gate of 2
// and a value of 3 the sigmoid is about 0.881, the activated gate about 1.762 and the product
// about 5.285 before rounding. One flag describes both inputs, so they must share a type.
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
  // No mean is subtracted; the row is only divided by its root mean square. For the row 3, 4 the
  // squares add up to 25, their mean is 12.5 and, with a negligible epsilon, the factor is about
  // 0.283, giving 0.849 and 1.131. A positive epsilon keeps the factor finite for a row of zeros,
  // whose result is then just the shift.
  const float inverse = 1.0f / std::sqrt(_mm512_reduce_add_ps(squares) / static_cast<float>(width) + epsilon);
  const __m512 factor = _mm512_set1_ps(inverse);
  for (int64_t i = 0; i < width; i += 16) {
    const int64_t lanes = std::min<int64_t>(16, width - i);
    const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
    const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + i), factor);
    // Scale and shift are indexed by channel and shared by all rows, and the result is rounded to
    // bfloat16 only after both have been applied.
    const __m512 y = _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(mask, scale + i), _mm512_maskz_loadu_ps(mask, shift + i));
    _mm256_mask_storeu_epi16(out + i, mask, bfloat16Bits<native>(y));
  }
}

// Goes over each row twice, first for its squares and then in modulateRow, because the factor
// depends on the complete row.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 void modulatedNormRows(const float* x, int64_t width, int64_t begin, int64_t end, const float* scale,
                                              const float* shift, float epsilon, uint16_t* out, const int32_t* order = nullptr) {
  for (int64_t r = begin; r < end; ++r) {
    // The order selects the source row while the result still goes to row r. With the order 2, 0,
    // 1 output row 0 comes from input row 2, so rows are permuted and normalised in one pass.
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
  // The bias joins the update before the gate is applied, so the gate scales it too. With x = 1, y
  // = 2, bias = 0.5 and gate = 0.1 the result is 1 + 2.5 * 0.1 = 1.25.
  if (bias != nullptr) update = _mm512_add_ps(update, _mm512_maskz_loadu_ps(mask, bias + i));
  return _mm512_fmadd_ps(update, _mm512_maskz_loadu_ps(mask, gate + i), _mm512_maskz_loadu_ps(mask, x + at));
}

// Steps of 16 restart at each row instead of running across row ends, since gate and bias are
// indexed by channel and must line up with the row's first value.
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
  // Only the number of values is checked, which is what lets [D] and [1, 1, D] through alike
  // before the reshape.
  if (v.numel() != width) throw std::invalid_argument("SeedVR2 kernels: a modulation vector needs one value per channel");
  return v.reshape({width}).to(at::kFloat).contiguous();
}

// Rows of a float32 tensor [..., D], contiguous.
at::Tensor floatRows(const at::Tensor& x) {
  // Another type is refused, not converted. Strided rows are copied, so the loops can find row r
  // at r * width.
  if (x.dim() < 1 || x.scalar_type() != at::kFloat) throw std::invalid_argument("SeedVR2 kernels: rows are float32 [..., D]");
  return x.contiguous();
}

// x as it is when it is float32 or bfloat16 with unit stride along its last axis, else as contiguous
// float32: rows the conversions to bfloat16 read in place.
at::Tensor unitStrideRows(const at::Tensor& x) {
  // Only the last axis has to be dense. The rows themselves may lie further apart than their
  // width, so a reader must step by stride(0) and not by the width.
  const bool readable = (x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16) && x.stride(-1) == 1;
  return readable ? x : x.to(at::kFloat).contiguous();
}

}  // namespace

// Works in three stages per image: sums and squares per chunk and channel, one mean and variance
// per group turned into a scale and shift per channel, and a last pass that applies them and
// rounds. Sums handed over from sum() replace the first stage, so the feature map is read once
// less.
at::Tensor SeedVR2Kernels::groupNormToBFloat16(const at::Tensor& input, const at::Tensor& weight,
                                                  const at::Tensor& bias, int64_t groups, double epsilon, bool silu,
                                                  const ChannelSums* known) {
  // While the guard lives, no autograd graph is recorded and the tensors created are inference
  // tensors.
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = channelsLast(input);
  const bool low = x.scalar_type() == at::kBFloat16;
  const int64_t batch = x.size(0), channels = x.size(1), positions = x.size(2) * x.size(3);
  // The test for zero groups comes first, since the remainder after it would otherwise divide by
  // zero.
  if (groups <= 0 || channels % groups != 0) throw std::invalid_argument("SeedVR2 kernels: channels do not split into the groups");
  const auto gamma = weight.to(at::kFloat).contiguous();
  const auto beta = bias.to(at::kFloat).contiguous();
  if (gamma.numel() != channels || beta.numel() != channels) throw std::invalid_argument("SeedVR2 kernels: weight and bias need one value per channel");
  const float* gammas = gamma.data_ptr<float>();
  const float* betas = beta.data_ptr<float>();
  auto out = at::empty(x.sizes(), x.options().dtype(at::kBFloat16).memory_format(at::MemoryFormat::ChannelsLast));
  const size_t element = low ? 2 : 4;
  const int64_t perGroup = channels / groups;
  // Rounds up so that a partial chunk counts: 600 positions make 3 chunks of 256, 256 and 88.
  const int64_t chunks = (positions + positionGrain - 1) / positionGrain;
  // The sizes of the two arrays are checked along with the dimensions because the loops below
  // index them through raw pointers. Their layout is image, then chunk, then channel.
  if (known != nullptr && (known->batch != batch || known->channels != channels || known->positions != positions ||
                           known->sums.size() != static_cast<size_t>(batch * chunks * channels) ||
                           known->squares.size() != known->sums.size())) {
    throw std::invalid_argument("SeedVR2 kernels: the channel sums are not of this feature map");
  }
  // Room for one image only, reused for each image of the batch. This is why just the supplied
  // sums are offset by n below.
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
      // channelMoments adds to what it finds, so the previous image's sums have to be cleared
      // first.
      std::fill(ownSums.begin(), ownSums.end(), 0.0);
      std::fill(ownSquares.begin(), ownSquares.end(), 0.0);
      // Each chunk writes only its own slice of channels, so the threads need no locking. The
      // chunk limits are fixed by positionGrain and the slices are added up serially afterwards,
      // so the result does not depend on the number of threads.
      at::parallel_for(0, chunks, 1, [&](int64_t first, int64_t last) {
        for (int64_t k = first; k < last; ++k) {
          (low ? channelMoments<true> : channelMoments<false>)(data, channels, k * positionGrain,
                                                               std::min(positions, (k + 1) * positionGrain),
                         ownSums.data() + k * channels, ownSquares.data() + k * channels);
        }
      });
    }
    // Values per group: 1024 positions with 512 channels in 32 groups give 1024 * 16 = 16384.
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
      // For a nearly constant group, rounding can leave the difference slightly below zero; the
      // maximum keeps that from reaching the square root as a negative number. The divisor is the
      // full count, so this is the population variance.
      const double variance = std::max(0.0, q / count - mean * mean);
      const double inverse = 1.0 / std::sqrt(variance + epsilon);
      // Folds (x - mean) * inverse * gamma + beta into x * a + shift, one fused operation per
      // value. With mean 2, inverse 0.5, gamma 3 and beta 1, a is 1.5 and the shift is 1 - 3 = -2;
      // x = 6 gives 7 either way. The folding is done in double and rounded to float32 once.
      for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c) {
        const double a = inverse * static_cast<double>(gammas[c]);
        scale[static_cast<size_t>(c)] = static_cast<float>(a);
        shift[static_cast<size_t>(c)] = static_cast<float>(static_cast<double>(betas[c]) - mean * a);
      }
    }
    auto* target = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()) + n * positions * channels;
    // This pass may split positions anywhere, because each one depends only on the finished scale
    // and shift. It must come after the group loop, and the next image may overwrite both vectors
    // only once it has returned.
    at::parallel_for(0, positions, positionGrain, [&](int64_t first, int64_t last) {
      withBFloat16Conversion([&](auto native) {
        normaliseRows<native()>(data, low, channels, first, last, scale.data(), shift.data(), silu, target);
      });
    });
  }
  return out;
}

// Adds two feature maps in float32 and, when asked, collects on the way the per-chunk sums that
// groupNormToBFloat16 accepts as known, provided the result reaches it unchanged.
at::Tensor SeedVR2Kernels::sum(const at::Tensor& a, const at::Tensor& b, ChannelSums* sums) {
  c10::InferenceMode guard;
  requireAvx512();
  // Nothing is broadcast: the loops use one index for both inputs.
  if (!a.sizes().equals(b.sizes())) throw std::invalid_argument("SeedVR2 kernels: sums need equal sizes");
  const auto x = channelsLast(a);
  const auto y = channelsLast(b);
  auto out = at::empty(x.sizes(), x.options().dtype(at::kFloat).memory_format(at::MemoryFormat::ChannelsLast));
  const bool xLow = x.scalar_type() == at::kBFloat16, yLow = y.scalar_type() == at::kBFloat16;
  float* target = out.data_ptr<float>();
  // Without sums the shape no longer matters. Both inputs and the output are dense in the same
  // layout, so element i of one belongs to element i of the others.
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
  // Assigning zeros both resizes the arrays and wipes what an earlier call left in them, which the
  // adding in stripMoments requires.
  sums->sums.assign(static_cast<size_t>(batch * chunks * channels), 0.0);
  sums->squares.assign(sums->sums.size(), 0.0);
  // Chunk k of image n covers the positions the normalisation's chunk k covers.
  const auto rows = xLow ? (yLow ? addRowsWithMoments<true, true> : addRowsWithMoments<true, false>)
                         : (yLow ? addRowsWithMoments<false, true> : addRowsWithMoments<false, false>);
  // Images and chunks form one flat range, so threads can share the work even for a single image.
  // With 3 chunks per image, i = 5 is image 1, chunk 2. An empty map gives an empty range, and the
  // division by chunks is then never reached.
  at::parallel_for(0, batch * chunks, 1, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      const int64_t n = i / chunks, k = i % chunks;
      const int64_t offset = n * positions;
      // The end is clamped to the image before the offset is added, so a short last chunk does not
      // run into the next image. With 600 positions, image 1 and chunk 2 cover positions 1112 to
      // 1200.
      rows(x.data_ptr(), y.data_ptr(), channels, offset + k * positionGrain,
           offset + std::min(positions, (k + 1) * positionGrain), target, sums->sums.data() + i * channels,
           sums->squares.data() + i * channels);
    }
  });
  return out;
}

}  // namespace lumagen

namespace lumagen {

at::Tensor SeedVR2Kernels::gatedProduct(const at::Tensor& gate, const at::Tensor& value) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto type = gate.scalar_type();
  // Equal types are required because gatedRange reads both tensors with a single flag, and equal
  // sizes because it walks them with a single index.
  if ((type != at::kBFloat16 && type != at::kFloat) || value.scalar_type() != type || !gate.sizes().equals(value.sizes())) {
    throw std::invalid_argument("SeedVR2 kernels: the gated product takes two bfloat16 or two float32 tensors of equal sizes");
  }
  const auto g = gate.contiguous(), v = value.contiguous();
  auto out = at::empty(g.sizes(), g.options().dtype(at::kBFloat16));
  auto* op = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const bool low = type == at::kBFloat16;
  at::parallel_for(0, out.numel(), 1 << 16,
                   [&](int64_t begin, int64_t end) {
                     // The conversion is chosen once per task, outside the element loop, so the
                     // inner loop carries no branch for it.
                     withBFloat16Conversion([&](auto native) { gatedRange<native()>(g.data_ptr(), v.data_ptr(), low, begin, end, op); });
                   });
  return out;
}

// The first half of each row is the gate and the second half the values, as if the row were split
// and passed to gatedProduct, but without creating the two halves as tensors.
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
        // Input offsets are in bytes and output offsets in elements. With H = 4 in bfloat16, row 2
        // starts at byte 2 * 8 * 2 = 32 and its values at byte 40, while its output starts at
        // element 8.
        const char* row = static_cast<const char*>(x.data_ptr()) + static_cast<size_t>(r * 2 * half) * element;
        gatedRange<native()>(row, row + static_cast<size_t>(half) * element, low, 0, half, op + r * half);
      }
    });
  });
  return out;
}

// Output row i is input row rows[i]. Rows may repeat or be left out, and an empty list gives a
// tensor of no rows.
at::Tensor SeedVR2Kernels::gatherBFloat16(const at::Tensor& input, const std::vector<int32_t>& rows) {
  c10::InferenceMode guard;
  requireAvx512();
  if (input.dim() != 2) throw std::invalid_argument("SeedVR2 kernels: gathered rows come from [N, W]");
  const auto x = unitStrideRows(input);
  const int64_t n = x.size(0), width = x.size(1);
  // All indices are checked before the parallel loop starts, since that loop reads through a raw
  // pointer with no bounds of its own.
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
      // Steps by the tensor's own row stride, because unitStrideRows may return a view whose rows
      // lie further apart than their width. The output rows are dense.
      bfloat16Row(base + static_cast<size_t>(rows[static_cast<size_t>(i)] * x.stride(0)) * element, low, width, op + i * width);
    }
  });
  return out;
}

at::Tensor SeedVR2Kernels::dequantizeBFloat16(const at::Tensor& weight, const at::Tensor& scales, const at::Tensor& biases,
                                               const at::Tensor& into) {
  c10::InferenceMode guard;
  // Columns that share one scale and one bias.
  constexpr int64_t group = 64;
  if (weight.dim() != 2 || weight.scalar_type() != at::kInt || !weight.is_contiguous()) {
    throw std::invalid_argument("SeedVR2 kernels: a 4-bit weight is contiguous int32 [rows, columns / 8]");
  }
  // Each 32-bit word packs eight 4-bit codes. A weight of 4096 columns thus has 512 words per row
  // and, at 64 columns to a group, 64 scales and 64 biases.
  const int64_t rows = weight.size(0), columns = weight.size(1) * 8;
  for (const auto* t : {&scales, &biases}) {
    if (t->scalar_type() != at::kBFloat16 || !t->is_contiguous() || t->dim() != 2 || t->size(0) != rows ||
        t->size(1) * group != columns) {
      throw std::invalid_argument("SeedVR2 kernels: 4-bit scales and biases are contiguous bfloat16 [rows, columns / 64]");
    }
  }
  // The descriptor holds plain pointers into the three tensors, which the caller's references keep
  // alive until the parallel loop has ended.
  q4::PackedMatrix m;
  m.weight = reinterpret_cast<const uint32_t*>(weight.data_ptr<int32_t>());
  m.scales = scales.data_ptr();
  m.biases = biases.data_ptr();
  m.scaleType = q4::ScaleType::bfloat16;
  m.rows = rows;
  m.columns = columns;
  m.groupSize = group;
  // A defined target is written in place and returned, so a caller can reuse one buffer for many
  // weights. It must already have the exact shape and type, as it is checked and not resized.
  auto out = into.defined() ? into : at::empty({rows, columns}, at::kBFloat16);
  if (out.scalar_type() != at::kBFloat16 || !out.is_contiguous() || out.dim() != 2 || out.size(0) != rows ||
      out.size(1) != columns) {
    throw std::invalid_argument("SeedVR2 kernels: a 4-bit weight dequantises into contiguous bfloat16 [rows, columns]");
  }
  auto* bits = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    // Each task passes its first row, its number of rows and the place of that row in the output,
    // so tasks write separate blocks of rows.
    q4::dequantizeRowsBFloat16(m, begin, end - begin, bits + begin * columns, columns);
  });
  return out;
}

// Computes x times the transpose of w. The weight is stored as [N, K] with one output feature per
// row, so 'T' lets the GEMM use it as it lies, without a transposed copy.
void SeedVR2Kernels::productBFloat16(const at::Tensor& x, const at::Tensor& w, at::Tensor& out) {
  c10::InferenceMode guard;
  if (x.dim() != 2 || w.dim() != 2 || x.scalar_type() != at::kBFloat16 || w.scalar_type() != at::kBFloat16 ||
      !x.is_contiguous() || !w.is_contiguous() || x.size(1) != w.size(1)) {
    throw std::invalid_argument("SeedVR2 kernels: the product takes contiguous bfloat16 [M, K] and [N, K]");
  }
  const int64_t m = x.size(0), n = w.size(0), k = x.size(1);
  // The output may be a view into a wider buffer: rows must be dense, but their stride may exceed
  // N. The stride of a last axis of length one is ignored, as it is never stepped along.
  if (out.scalar_type() != at::kFloat || out.dim() != 2 || out.size(0) != m || out.size(1) != n ||
      (n > 1 && out.stride(1) != 1) || out.stride(0) < n) {
    throw std::invalid_argument("SeedVR2 kernels: the product writes float32 [M, N] rows");
  }
  // With no rows or no columns in the result there is nothing to write, and the GEMM is not called
  // with a zero dimension for either.
  if (m == 0 || n == 0) return;
  const auto* a = reinterpret_cast<const uint16_t*>(x.data_ptr<at::BFloat16>());
  const auto* b = reinterpret_cast<const uint16_t*>(w.data_ptr<at::BFloat16>());
  // Both inputs are dense, so their leading dimension is K, while the output uses its own row
  // stride. The factor 0 for the old contents means that out is overwritten and may arrive
  // uninitialised.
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

// All leading axes are flattened into rows, and the output keeps the input's shape. With an order,
// output row r is the normalised input row order[r].
at::Tensor SeedVR2Kernels::modulatedNormToBFloat16(const at::Tensor& input, const at::Tensor& scale,
                                                   const at::Tensor& shift, float epsilon,
                                                   const std::vector<int32_t>* order) {
  c10::InferenceMode guard;
  requireAvx512();
  const auto x = floatRows(input);
  // A width of zero is caught here, as it would otherwise divide by zero; the row count is then
  // zero and the loop does nothing.
  const int64_t width = x.size(-1), rows = width > 0 ? x.numel() / width : 0;
  if (order != nullptr) {
    // modulatedNormRows reads one entry of the order for each output row, so a shorter list would
    // be read past its end. The range check below protects the rows in the same way.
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

// Returns input + (update + bias) * gate as a new float32 tensor and leaves the input as it was.
at::Tensor SeedVR2Kernels::gatedResidual(const at::Tensor& input, const at::Tensor& update, const at::Tensor& gate,
                                         const at::Tensor& bias) {
  c10::InferenceMode guard;
  requireAvx512();
  if (!input.sizes().equals(update.sizes())) throw std::invalid_argument("SeedVR2 kernels: a residual needs equal sizes");
  const auto x = floatRows(input), y = floatRows(update);
  const int64_t width = x.size(-1), rows = width > 0 ? x.numel() / width : 0;
  const auto g = channelVector(gate, width);
  // An undefined bias tensor stands for no bias and reaches the row loop as a null pointer, which
  // skips the addition.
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
      // Squares are taken from the value still in the register, which equals the one just stored.
      // The lanes accumulate as in modulatedNormRows, so the factor is the same and the extra pass
      // over the row is saved.
      squares = _mm512_fmadd_ps(v, v, squares);
    }
    // Has to wait until the whole row is stored: it needs the finished squares and reads the row
    // back from residual.
    modulateRow<native>(row, width, squares, epsilon, scale, shift, normalised + r * width);
  }
}

}  // namespace

// Gives the results of gatedResidual followed by modulatedNormToBFloat16 without an order, in one
// parallel loop. The first tensor is the float32 residual, the second its normalised bfloat16
// rows.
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
  // The residual is kept in float32 beside the rounded rows, so the rounding to bfloat16 does not
  // enter the sum that is carried on.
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
