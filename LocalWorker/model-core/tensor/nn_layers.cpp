#include "LocalWorker/model-core/tensor/nn_layers.h"

#include <cmath>
#include <stdexcept>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen {

namespace {

at::Tensor optionalFloat(const TensorStore& store, const std::string& name) {
  return store.contains(name) ? store.at(name).to(at::kFloat) : at::Tensor();
}

}  // namespace

Linear Linear::quantized(const TensorStore& store, const std::string& name) {
  c10::InferenceMode guard;
  Linear l;
  l.weight = store.at(name + ".weight");
  l.scales = store.at(name + ".scales");
  l.biases = store.at(name + ".biases");
  l.bias = optionalFloat(store, name + ".bias");
  return l;
}

Linear Linear::dense(const TensorStore& store, const std::string& name) {
  c10::InferenceMode guard;
  Linear l;
  l.weight = store.at(name + ".weight");
  l.bias = optionalFloat(store, name + ".bias");
  return l;
}

int64_t Linear::inFeatures() const { return isQuantized() ? weight.size(1) * 8 : weight.size(1); }
int64_t Linear::outFeatures() const { return weight.size(0); }

at::Tensor Linear::operator()(const at::Tensor& x) const {
  c10::InferenceMode guard;
  at::Tensor y;
  if (isQuantized()) {
    y = quantizedMatmul(x.scalar_type() == at::kFloat ? x : x.to(at::kFloat), weight, scales, biases, groupSize, 4);
  } else {
    y = matmulTransposed(x, weight);
    if (y.scalar_type() != at::kFloat && y.scalar_type() != at::kDouble) y = y.to(at::kFloat);
  }
  if (bias.defined()) y.add_(bias);
  return y;
}

at::Tensor productInput(const at::Tensor& x, ProductPrecision precision) {
  c10::InferenceMode guard;
  return precision == ProductPrecision::bfloat16 && haveFastBFloat16Gemm() ? x.to(at::kBFloat16) : x;
}

at::Tensor Linear::operator()(const at::Tensor& x, ProductPrecision precision) const {
  if (precision != ProductPrecision::bfloat16 || !isQuantized() || !haveFastBFloat16Gemm()) return (*this)(x);
  c10::InferenceMode guard;
  auto y = quantizedMatmulBFloat16(x, weight, scales, biases, groupSize, 4);
  if (bias.defined()) y.add_(bias);
  return y;
}

Conv2d Conv2d::channelsLast(const TensorStore& store, const std::string& name, int64_t padding) {
  c10::InferenceMode guard;
  const auto& w = store.at(name + ".weight");
  if (w.dim() != 4) throw std::logic_error("convolution " + name + " needs a four-axis weight");
  return fromWeights(w.permute({0, 3, 1, 2}), optionalFloat(store, name + ".bias"), padding);
}

Conv2d Conv2d::fromWeights(const at::Tensor& weight, const at::Tensor& bias, int64_t padding) {
  c10::InferenceMode guard;
  Conv2d c;
  c.weight = weight.to(at::kFloat).contiguous();
  if (bias.defined()) c.bias = bias.to(at::kFloat).contiguous();
  c.padding = padding;
  return c;
}

at::Tensor Conv2d::operator()(const at::Tensor& x) const {
  c10::InferenceMode guard;
  return at::conv2d(x, weight, bias, {1, 1}, {padding, padding}, {1, 1}, 1);
}

GroupNorm GroupNorm::fromStore(const TensorStore& store, const std::string& name, int64_t groups, double eps) {
  c10::InferenceMode guard;
  GroupNorm g;
  g.weight = store.at(name + ".weight").to(at::kFloat).contiguous();
  g.bias = store.at(name + ".bias").to(at::kFloat).contiguous();
  g.groups = groups;
  g.eps = eps;
  return g;
}

at::Tensor GroupNorm::operator()(const at::Tensor& x) const {
  c10::InferenceMode guard;
  return at::group_norm(x, groups, weight, bias, eps);
}

at::Tensor& siluInPlace(at::Tensor& x) {
  c10::InferenceMode guard;
  at::silu_(x);
  return x;
}

at::Tensor layerNormNoAffine(const at::Tensor& x, double eps) {
  c10::InferenceMode guard;
  return at::layer_norm(x, {x.size(-1)}, {}, {}, eps);
}

at::Tensor upsampleNearest2x(const at::Tensor& x) {
  c10::InferenceMode guard;
  return at::upsample_nearest2d(x, {2 * x.size(2), 2 * x.size(3)});
}

at::Tensor SpatialSelfAttention::operator()(const at::Tensor& x) const {
  c10::InferenceMode guard;
  const int64_t n = x.size(0);
  const int64_t c = x.size(1);
  const int64_t h = x.size(2);
  const int64_t w = x.size(3);
  // [N, C, H, W] to positions by channels.
  const auto tokens = norm(x).flatten(2).transpose(1, 2).contiguous();  // [N, HW, C]
  auto heads = [&](const Linear& l) { return l(tokens).unsqueeze(1); };  // [N, 1, HW, C]
  const auto o = scaledDotProductAttention(heads(toQ), heads(toK), heads(toV), scale);
  auto projected = toOut(o.squeeze(1));  // [N, HW, C]
  return projected.transpose(1, 2).reshape({n, c, h, w}).add_(x);
}

int64_t SpatialSelfAttention::scratchBytes(int64_t positions, int64_t channels) {
  // Normalised tokens, q, k, v, the attention output and its projection, plus the two score buffers.
  return 6 * positions * channels * 4 + 2 * (int64_t{256} << 20);
}

double bfloat16InverseSquareRoot(int64_t c) {
  auto round = [](float v) { return KleinQ4Quantizer::toFloat(KleinQ4Quantizer::bfloat16Bits(v)); };
  const float channels = round(static_cast<float>(c));
  const float root = round(std::sqrt(channels));
  return round(1.0f / root);
}

}  // namespace lumagen
