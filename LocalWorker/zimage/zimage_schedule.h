#pragma once
// Noise levels of the flow-matching Euler loop (Turbo's resolution-linear shift and Base's
// step-dependent one), the Euler update, and the seeded initial noise.

#include <ATen/ATen.h>

#include <cstdint>

namespace lumagen::zimage {

// Turbo: the line through mu 0.5 at 256 image tokens and 1.15 at 4096, in width x height / 256 tokens.
double linearShift(int64_t width, int64_t height);
// Base: the line through the 10-step and 200-step values below 4301 tokens of 16 x 16 pixels, else the
// 200-step value.
double flowMatchShift(int64_t steps, int64_t width, int64_t height);

struct Schedule {
  enum class Kind { linear, flowMatchEuler };
  Kind kind = Kind::linear;
  int64_t steps = 0;
  int64_t width = 0;
  int64_t height = 0;
  at::Tensor sigmas;     // float32 [steps + 1], from 1 down to a final 0
  at::Tensor timesteps;  // linear only: 0 ... steps - 1 as float32

  static Schedule linear(int64_t steps, int64_t width, int64_t height);
  static Schedule flowMatchEuler(int64_t steps, int64_t width, int64_t height);

  // The transformer's timestep input of step i: 1 - sigmas[i], float32 [1].
  at::Tensor timestep(int64_t i) const;
  // sample + (sigmas[i + 1] - sigmas[i]) * modelOutput, in the sample's element type.
  at::Tensor step(const at::Tensor& modelOutput, int64_t i, const at::Tensor& sample) const;
};

// The initial latents [16, 1, height / 8, width / 8] in bfloat16: MLX's normal noise of the seed's key.
at::Tensor initialNoise(uint64_t seed, int64_t height, int64_t width, int64_t channels = 16, int64_t downscale = 8);

}  // namespace lumagen::zimage
