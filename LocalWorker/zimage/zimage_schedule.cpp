#include "LocalWorker/zimage/zimage_schedule.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "LocalWorker/model-core/tensor/mlx_random.h"

namespace lumagen::zimage {

namespace {

constexpr double baseImageSeqLen = 256;
constexpr double maxImageSeqLen = 4096;
constexpr double baseShift = 0.5;
constexpr double maxShift = 1.15;

// n values evenly spaced from 1 down to 1 / n, both ends included, in float32.
at::Tensor spacedLevels(int64_t n) {
  if (n == 1) return at::ones({1}, at::kFloat);
  const float start = 1.0f;
  const float stop = 1.0f / static_cast<float>(n);
  const auto t = at::arange(n, at::kFloat).div_(static_cast<float>(n - 1));
  return (1.0f - t).mul_(start).add_(t * stop);
}

at::Tensor shifted(const at::Tensor& s, double mu, bool explicitPower) {
  const float muFloat = static_cast<float>(mu);
  const auto e = at::scalar_tensor(muFloat, at::kFloat).exp();
  auto ratio = s.reciprocal() - 1.0f;
  if (explicitPower) ratio = at::pow(ratio, 1.0);
  const auto levels = e / (e + ratio);
  return at::cat({levels, at::zeros({1}, at::kFloat)});
}

}  // namespace

double linearShift(int64_t width, int64_t height) {
  const double slope = (maxShift - baseShift) / (maxImageSeqLen - baseImageSeqLen);
  const double intercept = baseShift - baseImageSeqLen * slope;
  // Tokens are width x height / 256, multiplied in this order.
  return ((static_cast<double>(width) * slope) * static_cast<double>(height)) * (1.0 / 256.0) + intercept;
}

double flowMatchShift(int64_t steps, int64_t width, int64_t height) {
  const int64_t rows = height / 16;
  const int64_t columns = width / 16;
  if (rows != 0 && columns > std::numeric_limits<int64_t>::max() / rows) {
    throw std::overflow_error("flow-match shift: the token count overflows");
  }
  const double seq = static_cast<double>(rows * columns);
  const double m200 = 0.00016927 * seq + 0.45666666;
  const double m10 = 8.73809524e-5 * seq + 1.89833333;
  if (seq < 4301) {
    const double a = (m200 - m10) / 190.0;
    const double b = m200 - 200.0 * a;
    return a * static_cast<double>(steps) + b;
  }
  return m200;
}

Schedule Schedule::linear(int64_t steps, int64_t width, int64_t height) {
  c10::InferenceMode guard;
  if (steps < 0) throw std::invalid_argument("schedule: negative step count");
  Schedule s;
  s.kind = Kind::linear;
  s.steps = steps;
  s.width = width;
  s.height = height;
  s.sigmas = steps == 0 ? at::zeros({1}, at::kFloat) : shifted(spacedLevels(steps), linearShift(width, height), false);
  s.timesteps = at::arange(steps, at::kFloat);
  return s;
}

Schedule Schedule::flowMatchEuler(int64_t steps, int64_t width, int64_t height) {
  c10::InferenceMode guard;
  if (steps < 0) throw std::invalid_argument("schedule: negative step count");
  Schedule s;
  s.kind = Kind::flowMatchEuler;
  s.steps = steps;
  s.width = width;
  s.height = height;
  s.sigmas = steps == 0 ? at::zeros({1}, at::kFloat)
                        : shifted(spacedLevels(steps), flowMatchShift(steps, width, height), true);
  return s;
}

at::Tensor Schedule::timestep(int64_t i) const {
  c10::InferenceMode guard;
  return at::ones({1}, at::kFloat) - sigmas[i].reshape({1});
}

at::Tensor Schedule::step(const at::Tensor& modelOutput, int64_t i, const at::Tensor& sample) const {
  c10::InferenceMode guard;
  const auto dt = (sigmas[i + 1] - sigmas[i]).to(sample.scalar_type());
  return sample + dt * modelOutput.to(sample.scalar_type());
}

at::Tensor initialNoise(uint64_t seed, int64_t height, int64_t width, int64_t channels, int64_t downscale) {
  c10::InferenceMode guard;
  return MLXRandom::normal({channels, 1, height / downscale, width / downscale}, MLXRandom::key(seed)).to(at::kBFloat16);
}

}  // namespace lumagen::zimage
