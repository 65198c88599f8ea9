#pragma once
// Pulls a decoded image back towards the colours of the prepared input: the decoded image's fine detail
// on the input's coarse colour (a five-level wavelet split), then the input's colour distribution in
// CIE Lab matched by rank.

#include <ATen/ATen.h>

#include <span>
#include <utility>
#include <vector>

namespace lumagen {

struct SeedVR2ColorCorrection {
  static constexpr float runStrength = 0.8f;

  // decoded and reference [1, 3, H, W] of equal shape, RGB in [-1, 1] -> float32 [1, 3, H, W] in [-1, 1].
  static at::Tensor apply(const at::Tensor& decoded, const at::Tensor& reference, float strength);

  // A 3 x 3 blur with dilation min(min(H, W) / 8, max(radius, 1)) (1 below 8 pixels), edges replicated.
  static at::Tensor waveletBlur(const at::Tensor& image, int64_t radius);
  // (high, low) over radii 1, 2, 4, 8, 16.
  static std::pair<at::Tensor, at::Tensor> waveletDecomposition(const at::Tensor& image);

  // Planar buffers of 3 x count values: channel 0, then 1, then 2.
  static std::vector<float> rgbToLab(std::span<const float> rgb, int64_t count);
  static std::vector<float> labToRGB(std::span<const float> lab, int64_t count);
  // A stable ascending order of the values (two 16-bit radix passes over order-preserving keys).
  static std::vector<int32_t> rankOrder(std::span<const float> values);
  // destination[k-th smallest source position] = k-th smallest reference value.
  static void matchRanks(std::span<const float> source, std::span<const float> reference, std::span<float> destination);
};

}  // namespace lumagen
