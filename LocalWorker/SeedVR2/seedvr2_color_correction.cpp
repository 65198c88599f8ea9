#include "LocalWorker/SeedVR2/seedvr2_color_correction.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumagen {

namespace {

constexpr float blurKernel[3][3] = {{0.0625f, 0.125f, 0.0625f}, {0.125f, 0.25f, 0.125f}, {0.0625f, 0.125f, 0.0625f}};
constexpr int64_t radii[] = {1, 2, 4, 8, 16};

constexpr float whiteX = 0.95047f;
constexpr float whiteZ = 1.08883f;
constexpr float epsilon = 0.008856452f;
constexpr float kappa = 903.2963f;
constexpr float inverseThreshold = 0.20689656f;

float decodeSRGB(float x) {
  const float v = (x + 1.0f) * 0.5f;
  if (v <= 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v > 0.04045f ? std::pow((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f;
}

float labF(float t) { return t > epsilon ? std::cbrt(t) : (kappa * t + 16.0f) / 116.0f; }

float labInverse(float t) { return t > inverseThreshold ? t * t * t : (116.0f * t - 16.0f) / kappa; }

float encodeSRGB(float c) {
  c = c > 0.0031308f ? 1.055f * std::pow(c, 0.41666666f) - 0.055f : 12.92f * c;
  return c <= 0.0f ? -1.0f : std::min(c, 1.0f) * 2.0f - 1.0f;
}

uint32_t orderKey(float value) {
  if (value == 0.0f) value = 0.0f;  // negative zero sorts as zero
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

}  // namespace

at::Tensor SeedVR2ColorCorrection::waveletBlur(const at::Tensor& image, int64_t radius) {
  c10::InferenceMode guard;
  const int64_t h = image.size(2), w = image.size(3);
  const int64_t shorter = std::min(h, w);
  const int64_t r = std::max<int64_t>(radius, 1);
  const int64_t d = shorter < 8 ? 1 : std::min(shorter / 8, r);
  const auto padded = at::replication_pad2d(image.to(at::kFloat), {d, d, d, d});
  auto out = at::zeros(image.sizes(), at::kFloat);
  for (int64_t dy = -1; dy <= 1; ++dy)
    for (int64_t dx = -1; dx <= 1; ++dx)
      out.add_(padded.narrow(2, (dy + 1) * d, h).narrow(3, (dx + 1) * d, w), blurKernel[dy + 1][dx + 1]);
  return out;
}

std::pair<at::Tensor, at::Tensor> SeedVR2ColorCorrection::waveletDecomposition(const at::Tensor& image) {
  c10::InferenceMode guard;
  auto high = at::zeros(image.sizes(), at::kFloat);
  auto current = image.to(at::kFloat);
  for (int64_t radius : radii) {
    auto low = waveletBlur(current, radius);
    high.add_(current - low);
    current = low;
  }
  return {high, current};
}

std::vector<float> SeedVR2ColorCorrection::rgbToLab(std::span<const float> rgb, int64_t n) {
  std::vector<float> lab(static_cast<size_t>(3 * n));
  at::parallel_for(0, n, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float r = decodeSRGB(rgb[static_cast<size_t>(i)]);
      const float g = decodeSRGB(rgb[static_cast<size_t>(n + i)]);
      const float b = decodeSRGB(rgb[static_cast<size_t>(2 * n + i)]);
      const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / whiteX;
      const float y = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
      const float z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / whiteZ;
      const float fx = labF(x), fy = labF(y), fz = labF(z);
      lab[static_cast<size_t>(i)] = 116.0f * fy - 16.0f;
      lab[static_cast<size_t>(n + i)] = 500.0f * (fx - fy);
      lab[static_cast<size_t>(2 * n + i)] = 200.0f * (fy - fz);
    }
  });
  return lab;
}

std::vector<float> SeedVR2ColorCorrection::labToRGB(std::span<const float> lab, int64_t n) {
  std::vector<float> rgb(static_cast<size_t>(3 * n));
  at::parallel_for(0, n, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float fy = (lab[static_cast<size_t>(i)] + 16.0f) / 116.0f;
      const float fx = fy + lab[static_cast<size_t>(n + i)] / 500.0f;
      const float fz = fy - lab[static_cast<size_t>(2 * n + i)] / 200.0f;
      const float x = whiteX * labInverse(fx);
      const float y = labInverse(fy);
      const float z = whiteZ * labInverse(fz);
      rgb[static_cast<size_t>(i)] = encodeSRGB(3.2404542f * x - 1.5371385f * y - 0.4985314f * z);
      rgb[static_cast<size_t>(n + i)] = encodeSRGB(-0.969266f * x + 1.8760108f * y + 0.041556f * z);
      rgb[static_cast<size_t>(2 * n + i)] = encodeSRGB(0.0556434f * x - 0.2040259f * y + 1.0572252f * z);
    }
  });
  return rgb;
}

std::vector<int32_t> SeedVR2ColorCorrection::rankOrder(std::span<const float> values) {
  const size_t n = values.size();
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = orderKey(values[i]);
  std::vector<int32_t> order(n);
  std::vector<int32_t> passed(n);
  for (size_t i = 0; i < n; ++i) passed[i] = static_cast<int32_t>(i);
  std::vector<uint32_t> counts(65536);
  for (int shift : {0, 16}) {
    std::fill(counts.begin(), counts.end(), 0u);
    for (size_t i = 0; i < n; ++i) ++counts[(keys[i] >> shift) & 0xFFFFu];
    uint32_t total = 0;
    for (auto& c : counts) {
      const uint32_t here = c;
      c = total;
      total += here;
    }
    for (size_t i = 0; i < n; ++i) {
      const int32_t index = passed[i];
      order[counts[(keys[static_cast<size_t>(index)] >> shift) & 0xFFFFu]++] = index;
    }
    passed.swap(order);
  }
  return passed;
}

namespace {

// destination[source order k] = reference[reference order k].
void assignRanks(const std::vector<int32_t>& sourceOrder, const std::vector<int32_t>& referenceOrder,
                 std::span<const float> reference, std::span<float> destination) {
  for (size_t k = 0; k < sourceOrder.size(); ++k) {
    destination[static_cast<size_t>(sourceOrder[k])] = reference[static_cast<size_t>(referenceOrder[k])];
  }
}

}  // namespace

void SeedVR2ColorCorrection::matchRanks(std::span<const float> source, std::span<const float> reference,
                                        std::span<float> destination) {
  assignRanks(rankOrder(source), rankOrder(reference), reference, destination);
}

at::Tensor SeedVR2ColorCorrection::apply(const at::Tensor& decoded, const at::Tensor& reference, float strength) {
  c10::InferenceMode guard;
  const auto d = decoded.to(at::kFloat);
  const auto r = reference.to(at::kFloat).contiguous();
  const auto highD = waveletDecomposition(d).first;
  const auto lowR = waveletDecomposition(r).second;
  const auto t = (highD + lowR).clamp_(-1.0, 1.0).contiguous();
  const int64_t h = d.size(2), w = d.size(3);
  const int64_t n = h * w;
  const auto labT = rgbToLab({t.data_ptr<float>(), static_cast<size_t>(3 * n)}, n);
  const auto labR = rgbToLab({r.data_ptr<float>(), static_cast<size_t>(3 * n)}, n);
  std::vector<float> out(static_cast<size_t>(3 * n), 0.0f);
  const auto plane = [n](const std::vector<float>& v, int64_t k) {
    return std::span<const float>(v.data() + k * n, static_cast<size_t>(n));
  };
  const auto outPlane = [&](int64_t k) { return std::span<float>(out.data() + k * n, static_cast<size_t>(n)); };
  // The rank orders of the matched channels (a and b, and L below full strength) of both images, each
  // sort on a thread of its own: they are independent and each runs on one thread.
  const int64_t matchedChannels = strength < 1.0f ? 3 : 2;
  std::vector<std::vector<int32_t>> orders(static_cast<size_t>(2 * matchedChannels));
  at::parallel_for(0, 2 * matchedChannels, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const int64_t channel = 2 - i / 2;
      orders[static_cast<size_t>(i)] = rankOrder(plane(i % 2 == 0 ? labT : labR, channel));
    }
  });
  const auto order = [&](int64_t channel, bool reference) -> const std::vector<int32_t>& { return orders[static_cast<size_t>(2 * (2 - channel) + (reference ? 1 : 0))]; };
  at::parallel_for(1, 3, 1, [&](int64_t begin, int64_t end) {
    for (int64_t channel = begin; channel < end; ++channel) {
      assignRanks(order(channel, false), order(channel, true), plane(labR, channel), outPlane(channel));
    }
  });
  if (strength < 1.0f) {
    std::vector<float> matched(static_cast<size_t>(n));
    assignRanks(order(0, false), order(0, true), plane(labR, 0), matched);
    for (int64_t i = 0; i < n; ++i)
      out[static_cast<size_t>(i)] = strength * labT[static_cast<size_t>(i)] + (1.0f - strength) * matched[static_cast<size_t>(i)];
  } else {
    std::copy_n(labT.begin(), n, out.begin());
  }
  const auto rgb = labToRGB(out, n);
  return at::from_blob(const_cast<float*>(rgb.data()), {1, 3, h, w}, at::kFloat).clone();
}

}  // namespace lumagen
