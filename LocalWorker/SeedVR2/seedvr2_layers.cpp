#include "LocalWorker/SeedVR2/seedvr2_layers.h"

#include <stdexcept>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"

namespace lumagen {

namespace {

constexpr int64_t groups = 32;
constexpr double epsilon = 1e-6;

}  // namespace

const at::Tensor& SeedVR2Layers::tensor(const SeedVR2TensorMap& weights, const std::string& name) {
  const auto it = weights.find(name);
  if (it == weights.end()) throw std::out_of_range("SeedVR2 layer: no tensor " + name);
  return it->second;
}

at::Tensor SeedVR2Layers::quantizedLinear(const at::Tensor& x, const SeedVR2TensorMap& weights,
                                          const std::string& prefix) {
  c10::InferenceMode guard;
  at::Tensor y = quantizedMatmul(x, tensor(weights, prefix + ".weight"), tensor(weights, prefix + ".scales"),
                                 tensor(weights, prefix + ".biases"));
  const auto bias = weights.find(prefix + ".bias");
  if (bias != weights.end()) y.add_(bias->second.to(y.scalar_type()));
  return y;
}

at::Tensor SeedVR2Layers::linear(const at::Tensor& x, const SeedVR2TensorMap& weights, const std::string& prefix) {
  c10::InferenceMode guard;
  const auto type = at::promote_types(x.scalar_type(), at::kFloat);
  const at::Tensor w = tensor(weights, prefix + ".weight").to(type);
  const at::Tensor b = tensor(weights, prefix + ".bias").to(type);
  return matmulTransposed(x.to(type), w).add_(b);
}

at::Tensor SeedVR2Layers::groupNormChannelsFirst(const at::Tensor& x, const at::Tensor& weight,
                                                 const at::Tensor& bias) {
  c10::InferenceMode guard;
  const auto x32 = x.to(at::kFloat);
  return at::group_norm(x32, groups, weight.to(at::kFloat), bias.to(at::kFloat), epsilon);
}

at::Tensor SeedVR2Layers::groupNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  c10::InferenceMode guard;
  return groupNormChannelsFirst(x.movedim(-1, 1), weight, bias).movedim(1, -1);
}

}  // namespace lumagen
