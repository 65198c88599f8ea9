#include "LocalWorker/SeedVR2/pillow_bicubic.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace lumagen {

namespace {

double cubic(double x) {
  // Cubic convolution with a = -0.5.
  if (x < 1.0) return x * (x * (1.5 * x - 2.5)) + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * -0.5;
  return 0.0;
}

uint8_t clipped(int64_t sum) {
  if (sum >= (int64_t{1} << (PillowBicubic::precisionBits + 8))) return 255;
  if (sum <= 0) return 0;
  return static_cast<uint8_t>(sum >> PillowBicubic::precisionBits);
}

// Runs body(begin, end) over [0, count) on a few threads; the passes are independent per output row.
template <class F>
void forRows(int64_t count, int64_t workPerRow, const F& body) {
  const auto hardware = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  const int64_t threads = std::clamp<int64_t>(count * workPerRow / (int64_t{1} << 20), 1, std::min<int64_t>(hardware, 8));
  if (threads <= 1) {
    body(0, count);
    return;
  }
  std::vector<std::jthread> pool;
  const int64_t step = (count + threads - 1) / threads;
  for (int64_t begin = step; begin < count; begin += step)
    pool.emplace_back([&body, begin, end = std::min(count, begin + step)] { body(begin, end); });
  body(0, std::min(count, step));
}

}  // namespace

PillowBicubic::Coefficients PillowBicubic::coefficients(int64_t inputSize, int64_t outputSize) {
  const double scale = static_cast<double>(inputSize) / static_cast<double>(outputSize);
  const double filterscale = std::max(scale, 1.0);
  const double support = 2.0 * filterscale;
  const auto ksize = static_cast<int64_t>(2 * std::ceil(support) + 1);
  const double ss = 1.0 / filterscale;

  Coefficients out;
  out.ksize = ksize;
  out.bounds.reserve(static_cast<size_t>(outputSize));
  out.weights.assign(static_cast<size_t>(outputSize * ksize), 0);
  std::vector<double> w(static_cast<size_t>(ksize));
  for (int64_t j = 0; j < outputSize; ++j) {
    const double center = scale * (static_cast<double>(j) + 0.5);
    const int64_t first = std::max<int64_t>(static_cast<int64_t>(center - support + 0.5), 0);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(center + support + 0.5), inputSize);
    const int64_t count = last - first;
    double total = 0.0;
    for (int64_t k = 0; k < ksize; ++k) {
      double value = 0.0;
      if (k < count) value = cubic(std::fabs(ss * (static_cast<double>(first + k) - center + 0.5)));
      w[static_cast<size_t>(k)] = value;
      total += k < count ? value : 0.0;
    }
    for (int64_t k = 0; k < ksize; ++k) {
      double value = w[static_cast<size_t>(k)];
      if (total != 0.0) value /= total;
      const double t = value * static_cast<double>(1 << precisionBits);
      out.weights[static_cast<size_t>(j * ksize + k)] = static_cast<int32_t>(value < 0 ? t - 0.5 : t + 0.5);
    }
    out.bounds.emplace_back(first, count);
  }
  return out;
}

ImageOutput::RGBImage PillowBicubic::resize(std::span<const uint8_t> rgb, int64_t width, int64_t height,
                                            int64_t toWidth, int64_t toHeight) {
  if (width == toWidth && height == toHeight) {
    return ImageOutput::RGBImage(width, height, std::vector<uint8_t>(rgb.begin(), rgb.end()));
  }
  const Coefficients horizontal = coefficients(width, toWidth);
  Coefficients vertical = coefficients(height, toHeight);
  const bool verticalPass = height != toHeight;

  // The horizontal pass covers only the source rows the vertical pass reads.
  int64_t top = 0;
  int64_t bottom = height;
  if (verticalPass) {
    top = vertical.bounds.front().first;
    bottom = vertical.bounds.back().first + vertical.bounds.back().second;
    for (auto& bound : vertical.bounds) bound.first -= top;
  }

  std::vector<uint8_t> intermediate;
  std::span<const uint8_t> rows = rgb.subspan(static_cast<size_t>(top * width * 3));
  int64_t rowWidth = width;
  if (width != toWidth) {
    intermediate.resize(static_cast<size_t>((bottom - top) * toWidth * 3));
    forRows(bottom - top, toWidth * horizontal.ksize * 3, [&](int64_t begin, int64_t end) {
      for (int64_t y = begin; y < end; ++y) {
        const uint8_t* source = rgb.data() + (top + y) * width * 3;
        uint8_t* target = intermediate.data() + y * toWidth * 3;
        for (int64_t j = 0; j < toWidth; ++j) {
          const auto [first, count] = horizontal.bounds[static_cast<size_t>(j)];
          const int32_t* weight = horizontal.weights.data() + j * horizontal.ksize;
          for (int64_t c = 0; c < 3; ++c) {
            int64_t sum = int64_t{1} << (precisionBits - 1);
            for (int64_t k = 0; k < count; ++k) sum += int64_t{weight[k]} * source[(first + k) * 3 + c];
            target[j * 3 + c] = clipped(sum);
          }
        }
      }
    });
    rows = intermediate;
    rowWidth = toWidth;
  }
  if (!verticalPass) return ImageOutput::RGBImage(toWidth, toHeight, std::move(intermediate));

  std::vector<uint8_t> out(static_cast<size_t>(toWidth * toHeight * 3));
  const int64_t stride = rowWidth * 3;
  forRows(toHeight, stride * vertical.ksize, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const auto [first, count] = vertical.bounds[static_cast<size_t>(i)];
      const int32_t* weight = vertical.weights.data() + i * vertical.ksize;
      uint8_t* target = out.data() + i * stride;
      for (int64_t x = 0; x < stride; ++x) {
        int64_t sum = int64_t{1} << (precisionBits - 1);
        for (int64_t k = 0; k < count; ++k) sum += int64_t{weight[k]} * rows[static_cast<size_t>((first + k) * stride + x)];
        target[x] = clipped(sum);
      }
    }
  });
  return ImageOutput::RGBImage(toWidth, toHeight, std::move(out));
}

}  // namespace lumagen
