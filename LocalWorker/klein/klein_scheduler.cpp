#include "LocalWorker/klein/klein_scheduler.h"

#include <cmath>
#include <string>

#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/klein/klein_types.h"

namespace lumagen {

namespace {

[[noreturn]] void fail(const std::string& message) { throw KleinTransformerError::invalidInput(message); }

bool floating(const at::Tensor& t) {
  const auto type = t.scalar_type();
  return type == at::kHalf || type == at::kFloat || type == at::kBFloat16;
}

bool floatScalar(const at::Tensor& t) { return t.defined() && t.dim() == 0 && t.scalar_type() == at::kFloat; }

}  // namespace

double KleinScheduler::mu(int64_t imageSeqLen, int64_t steps) {
  const auto s = static_cast<double>(imageSeqLen);
  const double m200 = 0.00016927 * s + 0.45666666;
  if (imageSeqLen > 4300) return m200;
  const double m10 = 8.73809524e-05 * s + 1.89833333;
  const double a = (m200 - m10) / 190.0;
  return a * static_cast<double>(steps) + (m200 - 200.0 * a);
}

KleinScheduler::KleinScheduler(int64_t steps, int64_t height, int64_t width) : steps_(steps) {
  if (steps < minimumSteps || steps > maximumSteps) {
    fail("steps " + std::to_string(steps) + " is not one of the offered " + std::to_string(minimumSteps) + "..." +
         std::to_string(maximumSteps));
  }
  const auto [h, w] = KleinLatent::validateSize(height, width);
  imageSeqLen_ = h * w;
  mu_ = mu(imageSeqLen_, steps);
  c10::InferenceMode guard;
  // Evenly spaced from 1 down to 1 / steps, both ends included, in float32.
  at::Tensor base;
  if (steps == 1) {
    base = at::ones({1}, at::kFloat);
  } else {
    const auto t = at::arange(steps, at::kFloat) / static_cast<float>(steps - 1);
    const auto last = static_cast<float>(1.0 / static_cast<double>(steps));
    base = (1.0f - t) * 1.0f + t * last;
  }
  const auto m = at::full({}, std::exp(static_cast<float>(mu_)), at::kFloat);
  const auto shifted = m / (m + at::pow(1.0f / base - 1.0f, 1.0f));
  timesteps_ = (shifted * timestepScale).contiguous();
  sigmas_ = at::cat({shifted, at::zeros({1}, at::kFloat)}).contiguous();
}

at::Tensor KleinScheduler::eulerStep(const at::Tensor& prediction, const at::Tensor& latents, const at::Tensor& sigmaNext,
                                     const at::Tensor& sigma) {
  if (!prediction.defined() || !latents.defined() || prediction.sizes() != latents.sizes() || latents.numel() == 0 ||
      !floating(latents) || !floating(prediction) || !floatScalar(sigmaNext) || !floatScalar(sigma)) {
    fail("scheduler step requires matching nonempty floating tensors and float32 scalar sigmas");
  }
  c10::InferenceMode guard;
  const auto type = latents.scalar_type();
  return latents + (sigmaNext - sigma).to(type) * prediction.to(type);
}

at::Tensor KleinScheduler::step(const at::Tensor& prediction, int64_t index, const at::Tensor& latents) const {
  if (index < 0 || index >= steps_) {
    fail("timestep index " + std::to_string(index) + " outside 0..<" + std::to_string(steps_));
  }
  return eulerStep(prediction, latents, sigmas_[index + 1], sigmas_[index]);
}

}  // namespace lumagen
