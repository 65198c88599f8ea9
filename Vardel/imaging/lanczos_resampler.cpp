#include "Vardel/imaging/lanczos_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vardel {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLobes = 3.0;

double lanczos(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = kPi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// Four floats, one SSE register on x86-64 without any target flags.
typedef float Float4 __attribute__((vector_size(16)));

Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight floats: one AVX register where the processor has it, two SSE registers elsewhere.
typedef float Float8 __attribute__((vector_size(32)));

// out[i] = sum over k of weights[k] * rows[k][i], for i < n: each element of out is written once,
// its sum kept in registers across the taps. Built for AVX2 as well, picked when the program loads.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void weighRows(float* __restrict out,
                                                                              const float* const* rows,
                                                                              const float* weights, int taps,
                                                                              std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Float8 a = {}, b = {};
        for (int k = 0; k < taps; ++k) {
            const float w = weights[k];
            const Float8 weight = {w, w, w, w, w, w, w, w};
            Float8 x, y;
            std::memcpy(&x, rows[k] + i, sizeof x);
            std::memcpy(&y, rows[k] + i + 8, sizeof y);
            a += weight * x;
            b += weight * y;
        }
        std::memcpy(out + i, &a, sizeof a);
        std::memcpy(out + i + 8, &b, sizeof b);
    }
    for (; i < n; ++i) {
        float sum = 0;
        for (int k = 0; k < taps; ++k) sum += weights[k] * rows[k][i];
        out[i] = sum;
    }
}

// Bytes to floats, sixteen at a time (the conversion is exact, however it is done).
void widen(float* __restrict out, const std::uint8_t* __restrict in, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
        _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
        _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
    }
#endif
    for (; i < n; ++i) out[i] = in[i];
}

std::uint8_t toByte(float v) {
    // Rounded half up; clamped first, so the conversion is always in range.
    return static_cast<std::uint8_t>((v <= 0.0f ? 0.0f : (v >= 255.0f ? 255.0f : v)) + 0.5f);
}

}  // namespace

std::vector<LanczosResampler::Taps> LanczosResampler::tapsFor(int inSize, int outSize) {
    const double factor = static_cast<double>(inSize) / outSize;
    const double support = kLobes * factor;
    std::vector<Taps> taps(static_cast<std::size_t>(outSize));
    for (int i = 0; i < outSize; ++i) {
        // Pixel centres line up: output pixel i covers source [i, i + 1) * factor.
        const double centre = (i + 0.5) * factor - 0.5;
        const int first = static_cast<int>(std::floor(centre - support)) + 1;
        const int last = static_cast<int>(std::ceil(centre + support)) - 1;
        Taps& t = taps[static_cast<std::size_t>(i)];
        t.first = first;
        double sum = 0;
        std::vector<double> w;
        for (int j = first; j <= last; ++j) {
            w.push_back(lanczos((j - centre) / factor));
            sum += w.back();
        }
        t.weights.reserve(w.size());
        for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
    }
    return taps;
}

LanczosResampler::LanczosResampler(int inWidth, int inHeight, int outWidth, int outHeight, int bands, bool alpha,
                                   std::uint8_t* out, std::size_t stride)
    : inWidth_(inWidth),
      inHeight_(inHeight),
      outWidth_(outWidth),
      outHeight_(outHeight),
      bands_(bands),
      alpha_(alpha && bands >= 2),
      out_(out),
      stride_(stride),
      rows_(tapsFor(inHeight, outHeight)) {
    endOutput_ = outHeight_;
    const std::vector<Taps> columns = tapsFor(inWidth, outWidth);
    for (const auto& t : columns) columnTaps_ = std::max(columnTaps_, static_cast<int>(t.weights.size()));
    columnOffsets_.assign(static_cast<std::size_t>(outWidth_) * columnTaps_, 0);
    columnWeights_.assign(static_cast<std::size_t>(outWidth_) * columnTaps_, 0.0f);
    for (int x = 0; x < outWidth_; ++x) {
        const Taps& t = columns[static_cast<std::size_t>(x)];
        for (int k = 0; k < columnTaps_; ++k) {
            const std::size_t at = static_cast<std::size_t>(x) * columnTaps_ + k;
            const int source = std::clamp(t.first + k, 0, inWidth_ - 1);
            columnOffsets_[at] = source * bands_;
            columnWeights_[at] = k < static_cast<int>(t.weights.size()) ? t.weights[static_cast<std::size_t>(k)] : 0.0f;
        }
    }
    for (const auto& t : rows_) ringRows_ = std::max(ringRows_, static_cast<int>(t.weights.size()));
    ring_.assign(static_cast<std::size_t>(ringRows_) * inWidth_ * bands_, 0.0f);
    sourceRows_.assign(static_cast<std::size_t>(ringRows_), nullptr);
    // Three floats of padding: filterColumns reads four from the last pixel.
    column_.assign(static_cast<std::size_t>(inWidth_) * bands_ + 3, 0.0f);
    // Three floats of padding: filterColumns writes four for the last pixel.
    pixels_.assign(static_cast<std::size_t>(outWidth_) * bands_ + 3, 0.0f);
}

void LanczosResampler::writeFourBytes(int red, int green, int blue, int alpha) {
    if (bands_ != 3 || alpha_) return;
    fourBytes_ = true;
    fourByteOrder_[0] = red;
    fourByteOrder_[1] = green;
    fourByteOrder_[2] = blue;
    fourByteOrder_[3] = alpha;
}

int LanczosResampler::firstSourceRow(int outputRow) const {
    return std::clamp(rows_[static_cast<std::size_t>(outputRow)].first, 0, inHeight_ - 1);
}

int LanczosResampler::lastSourceRow(int outputRow) const {
    const Taps& t = rows_[static_cast<std::size_t>(outputRow)];
    return std::clamp(t.first + static_cast<int>(t.weights.size()) - 1, 0, inHeight_ - 1);
}

void LanczosResampler::writeOnlyRows(int first, int end) {
    nextOutput_ = std::clamp(first, 0, outHeight_);
    endOutput_ = std::clamp(end, nextOutput_, outHeight_);
    received_ = nextOutput_ < endOutput_ ? firstSourceRow(nextOutput_) : inHeight_;
}

void LanczosResampler::addRow(const std::uint8_t* row) {
    if (received_ >= inHeight_ || nextOutput_ >= endOutput_) return;
    const std::size_t width = static_cast<std::size_t>(inWidth_) * bands_;
    float* slot = ring_.data() + static_cast<std::size_t>(received_ % ringRows_) * width;
    if (alpha_) {
        const int colours = bands_ - 1;
        for (int x = 0; x < inWidth_; ++x) {
            const std::uint8_t* p = row + static_cast<std::size_t>(x) * bands_;
            float* q = slot + static_cast<std::size_t>(x) * bands_;
            const float a = p[colours];
            for (int c = 0; c < colours; ++c) q[c] = p[c] * a * (1.0f / 255.0f);
            q[colours] = a;
        }
    } else {
        widen(slot, row, width);
    }
    ++received_;
    // Emit every output row whose last source row (clamped to the picture) has now arrived.
    while (nextOutput_ < endOutput_ && lastSourceRow(nextOutput_) < received_) emitRow(nextOutput_++);
}

namespace {

// The horizontal pass's sums: every source pixel is read as four floats, its bands and whatever
// follows (the row is padded by three floats), and summed with one vector operation per tap; two
// output pixels at a time, so the two sums' additions overlap (and no fused multiply-add, so every
// sink below gets the same sums). sink(x, sum) takes output pixel x.
template <typename Sink>
inline void forEachColumnSum(const float* row, int outWidth, int taps, const int* offsets, const float* weights,
                             Sink&& sink) {
    int x = 0;
    for (; x + 2 <= outWidth; x += 2) {
        const int* o0 = offsets + static_cast<std::size_t>(x) * taps;
        const float* w0 = weights + static_cast<std::size_t>(x) * taps;
        const int* o1 = o0 + taps;
        const float* w1 = w0 + taps;
        Float4 s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
        for (int k = 0; k < taps; ++k) {
            s0 += Float4{w0[k], w0[k], w0[k], w0[k]} * load4(row + o0[k]);
            s1 += Float4{w1[k], w1[k], w1[k], w1[k]} * load4(row + o1[k]);
        }
        sink(x, s0);
        sink(x + 1, s1);
    }
    for (; x < outWidth; ++x) {
        const int* o0 = offsets + static_cast<std::size_t>(x) * taps;
        const float* w0 = weights + static_cast<std::size_t>(x) * taps;
        Float4 s0 = {0, 0, 0, 0};
        for (int k = 0; k < taps; ++k) s0 += Float4{w0[k], w0[k], w0[k], w0[k]} * load4(row + o0[k]);
        sink(x, s0);
    }
}

// A pixel's sums, clamped to 0...255 and rounded half up, as toByte() rounds them one by one.
typedef int Int4 __attribute__((vector_size(16)));
inline Int4 roundedSums(Float4 sum) {
    const Float4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    sum = sum <= zero ? zero : sum;
    sum = sum >= top ? top : sum;
    return __builtin_convertvector(sum + half, Int4);
}

// The horizontal pass for three bands written as four bytes a pixel: each pixel's sums are rounded
// and placed in one vector operation.
void filterToFourBytes(
    const float* row, std::uint8_t* out, int outWidth, int taps, const int* offsets, const float* weights,
    const int* order) {
    const int r = order[0], g = order[1], b = order[2], a = order[3];
    forEachColumnSum(row, outWidth, taps, offsets, weights, [&](int x, Float4 sum) {
        const Int4 rounded = roundedSums(sum);
        std::uint8_t pixel[4];
        pixel[r] = static_cast<std::uint8_t>(rounded[0]);
        pixel[g] = static_cast<std::uint8_t>(rounded[1]);
        pixel[b] = static_cast<std::uint8_t>(rounded[2]);
        pixel[a] = 255;
        std::memcpy(out + 4 * static_cast<std::size_t>(x), pixel, 4);
    });
}

// The horizontal pass of an opaque picture straight into its output row (bands bytes a pixel),
// rounded as toByte() rounds. Each pixel is stored as four bytes, the bytes past its bands written
// over by the pixels after it; the pixels within four bytes of the row's end get their bands alone,
// so that nothing past the row is touched.
void filterToBytes(const float* row, std::uint8_t* out, int outWidth, int bands, int taps, const int* offsets,
                   const float* weights) {
    forEachColumnSum(row, outWidth, taps, offsets, weights, [&](int x, Float4 sum) {
        const Int4 rounded = roundedSums(sum);
        const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(rounded[0]), static_cast<std::uint8_t>(rounded[1]),
                                       static_cast<std::uint8_t>(rounded[2]), static_cast<std::uint8_t>(rounded[3])};
        std::uint8_t* to = out + static_cast<std::size_t>(x) * bands;
        if ((outWidth - x) * bands >= 4) std::memcpy(to, pixel, 4);
        else std::memcpy(to, pixel, static_cast<std::size_t>(bands));
    });
}

}  // namespace

void LanczosResampler::filterColumns(const float* row, float* out) const {
    const int bands = bands_;
    forEachColumnSum(row, outWidth_, columnTaps_, columnOffsets_.data(), columnWeights_.data(),
                     [&](int x, Float4 sum) {
                         // Four floats at once (the row has three floats of padding); the ones past
                         // this pixel's bands are written over by the next pixel's.
                         std::memcpy(out + static_cast<std::size_t>(x) * bands, &sum, sizeof sum);
                     });
}

void LanczosResampler::emitRow(int outputRow) {
    const Taps& t = rows_[static_cast<std::size_t>(outputRow)];
    const std::size_t width = static_cast<std::size_t>(inWidth_) * bands_;
    float* acc = column_.data();
    const int taps = static_cast<int>(t.weights.size());
    for (int k = 0; k < taps; ++k) {
        const int source = std::clamp(t.first + k, 0, inHeight_ - 1);
        sourceRows_[static_cast<std::size_t>(k)] = ring_.data() + static_cast<std::size_t>(source % ringRows_) * width;
    }
    weighRows(acc, sourceRows_.data(), t.weights.data(), taps, width);

    std::uint8_t* row = out_ + static_cast<std::size_t>(outputRow) * stride_;
    if (fourBytes_) {
        filterToFourBytes(acc, row, outWidth_, columnTaps_, columnOffsets_.data(), columnWeights_.data(),
                          fourByteOrder_);
        return;
    }
    if (!alpha_) {
        filterToBytes(acc, row, outWidth_, bands_, columnTaps_, columnOffsets_.data(), columnWeights_.data());
        return;
    }
    float* px = pixels_.data();
    filterColumns(acc, px);
    const int colours = bands_ - 1;
    for (int x = 0; x < outWidth_; ++x) {
        const float* p = px + static_cast<std::size_t>(x) * bands_;
        const float a = std::clamp(p[colours], 0.0f, 255.0f);
        const float scale = a > 0.0f ? 255.0f / a : 0.0f;
        std::uint8_t* q = row + static_cast<std::size_t>(x) * bands_;
        for (int c = 0; c < colours; ++c) q[c] = toByte(p[c] * scale);
        q[colours] = toByte(a);
    }
}

}  // namespace vardel
