#pragma once
// The starting noise of an upscale: standard normal values from MLX's uniform draw of the request's
// seed through the single-precision inverse error function, the same numbers for the same seed.

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace lumagen {

struct SeedVR2Noise {
  // float32 noise of any shape: sqrt(2) erfinv(u) with u uniform in [-(1 - 2^-24), 1).
  static at::Tensor gaussianNoise(const std::vector<int64_t>& shape, uint64_t seed);
  // float32 [1, 16, 1, latentHeight, latentWidth].
  static at::Tensor noise(int64_t latentHeight, int64_t latentWidth, uint64_t seed);
};

}  // namespace lumagen
