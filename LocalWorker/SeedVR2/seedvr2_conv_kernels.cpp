// The SeedVR2 kernels' convolution and resampling steps: the decoder's narrow 3 x 3 convolution, the
// downsamplers' padded bfloat16 copy, and the upsamplers' 1 x 1 convolution with its pixel shuffle.

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"

#include "LocalWorker/SeedVR2/seedvr2_kernels_internal.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lumagen {

using namespace seedvr2_kernels_internal;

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
