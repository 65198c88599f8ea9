#pragma once
// The flow-matching schedule of FLUX.2 klein: 1 to 8 sigmas falling from 1, shifted by a value mu that
// depends on the image's token count and the step count, their timesteps, and the Euler update.
// Failures are KleinTransformerError::invalidInput.

#include <ATen/ATen.h>

#include <cstdint>

namespace lumagen {

class KleinScheduler {
public:
  static constexpr int64_t minimumSteps = 1;
  static constexpr int64_t maximumSteps = 8;
  static constexpr float timestepScale = 1000.0f;

  KleinScheduler(int64_t steps, int64_t height, int64_t width);

  // The shift for an image of that many tokens and that many steps.
  static double mu(int64_t imageSeqLen, int64_t steps);
  // latents + (sigmaNext - sigma) * prediction, the difference in float32, the rest in the latents' dtype.
  static at::Tensor eulerStep(const at::Tensor& prediction, const at::Tensor& latents, const at::Tensor& sigmaNext,
                              const at::Tensor& sigma);
  // The Euler update from sigmas[index] to sigmas[index + 1].
  at::Tensor step(const at::Tensor& prediction, int64_t index, const at::Tensor& latents) const;

  int64_t steps() const { return steps_; }
  int64_t imageSeqLen() const { return imageSeqLen_; }
  double muValue() const { return mu_; }
  const at::Tensor& sigmas() const { return sigmas_; }        // float32 [steps + 1], ending in 0
  const at::Tensor& timesteps() const { return timesteps_; }  // float32 [steps]

private:
  int64_t steps_;
  int64_t imageSeqLen_;
  double mu_;
  at::Tensor sigmas_;
  at::Tensor timesteps_;
};

}  // namespace lumagen
