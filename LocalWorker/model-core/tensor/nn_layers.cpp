#include "LocalWorker/model-core/tensor/nn_layers.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"
#include "LocalWorker/model-core/tensor/q4_integer_kernels.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/row_kernels.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen {

namespace {

std::string_view integerProductsSetting() {
  static const char* value = std::getenv("VARDEL_WORKER_INTEGER_PRODUCTS");
  return value != nullptr ? value : "";
}

at::Tensor optionalFloat(const TensorStore& store, const std::string& name) {
  return store.contains(name) ? store.at(name).to(at::kFloat) : at::Tensor();
}

// A float32 tensor [..., W] as rows of W values with unit stride, `ld` apart: its leading axes must
// collapse into one (a contiguous tensor, or a narrowed last axis of one). Undefined data otherwise.
struct Rows {
  const float* data = nullptr;
  int64_t rows = 0, width = 0, ld = 0;
};

Rows rowsOf(const at::Tensor& t) {
  Rows r;
  if (t.dim() < 1 || t.scalar_type() != at::kFloat || (t.size(-1) > 1 && t.stride(-1) != 1)) return r;
  r.width = t.size(-1);
  // From the innermost leading axis out: the first one longer than 1 sets the row distance, every
  // further one must step over all rows inside it (axes of length 1 have no say).
  int64_t rows = 1;
  int64_t ld = r.width;
  bool first = true;
  for (int64_t d = t.dim() - 2; d >= 0; --d) {
    if (t.size(d) == 1) continue;
    if (first) {
      ld = t.stride(d);
      first = false;
    } else if (t.stride(d) != ld * rows) {
      return r;
    }
    rows *= t.size(d);
  }
  if (rows > 1 && ld < r.width) return r;
  r.rows = rows;
  r.ld = ld;
  r.data = t.data_ptr<float>();
  return r;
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

Linear Linear::fromStore(const TensorStore& store, const std::string& name) {
  if (store.contains(name + ".scales")) return quantized(store, name);
  if (!at::isFloatingType(store.at(name + ".weight").scalar_type())) {
    throw std::logic_error("linear " + name + " has packed codes without scales");
  }
  return dense(store, name);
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

ModelPrecisionRoad modelPrecisionRoad() {
  static const ModelPrecisionRoad road = [] {
    const std::string_view setting = integerProductsSetting();
    // float32 products asked for, or no integer products: native bfloat16 products where the CPU has them
    // (the models' other operations then run in bfloat16 too), else float32.
    if (setting == "0" || setting == "float32" || !haveIntegerProducts()) {
      return haveFastBFloat16Gemm() ? ModelPrecisionRoad::bfloat16 : ModelPrecisionRoad::float32;
    }
    const bool named = setting == "one-byte" || setting == "two-bytes" || setting == "1" || setting == "sixteen-bits";
    // Bytes multiplied on 512-bit registers (AVX512-VNNI) outrun bfloat16 products on AVX512-BF16, whose
    // instructions multiply half as many values at the same rate: a Z-Image step at 512 x 512 took 0.4
    // of the time of the bfloat16 products on Zen 5. AMX tiles multiply bfloat16 faster still.
    const bool bytesOutrun = q4::bestIntegerKernel() == q4::IntegerKernel::avx512vnni && !haveAmxBFloat16();
    if (!named && haveFastBFloat16Gemm() && (setting == "bfloat16" || !bytesOutrun)) {
      return ModelPrecisionRoad::bfloat16;
    }
    return ModelPrecisionRoad::integer;
  }();
  return road;
}

IntegerActivations modelPrecisionActivations() {
  const std::string_view setting = integerProductsSetting();
  return setting == "two-bytes" || setting == "1" ? IntegerActivations::twoBytes
         : setting == "sixteen-bits"              ? IntegerActivations::sixteenBits
                                                  : IntegerActivations::oneByte;
}

std::string modelPrecisionDescription() {
  switch (modelPrecisionRoad()) {
    case ModelPrecisionRoad::bfloat16: return "bfloat16 (native)";
    case ModelPrecisionRoad::float32: return "float32";
    case ModelPrecisionRoad::integer: break;
  }
  const IntegerActivations a = modelPrecisionActivations();
  return std::string("integer (") +
         (a == IntegerActivations::oneByte    ? "one byte"
          : a == IntegerActivations::twoBytes ? "a byte and its remainder"
                                              : "16 bits") +
         " per activation, " + integerProductKernel() + " kernel)";
}

at::Tensor productInput(const at::Tensor& x, ProductPrecision precision) {
  c10::InferenceMode guard;
  return precision == ProductPrecision::bfloat16 && haveFastBFloat16Gemm() ? x.to(at::kBFloat16) : x;
}

namespace {

// How a 4-bit layer multiplies at the model's precision (modelPrecisionRoad()).
using QuantizedRoad = ModelPrecisionRoad;

QuantizedRoad quantizedRoad(ProductPrecision precision) {
  return precision == ProductPrecision::bfloat16 ? modelPrecisionRoad() : QuantizedRoad::float32;
}

IntegerActivations integerActivations() { return modelPrecisionActivations(); }

}  // namespace

at::Tensor Linear::operator()(const at::Tensor& x, ProductPrecision precision) const {
  const QuantizedRoad road = quantizedRoad(precision);
  if (road == QuantizedRoad::float32 || !isQuantized()) return (*this)(x);
  c10::InferenceMode guard;
  auto y = road == QuantizedRoad::bfloat16
               ? quantizedMatmulBFloat16(x, weight, scales, biases, groupSize, 4)
               : quantizedMatmulInteger(x, weight, scales, biases, groupSize, 4, integerActivations());
  if (bias.defined()) y.add_(bias);
  return y;
}

std::vector<at::Tensor> linears(const std::vector<const Linear*>& layers, const at::Tensor& x,
                                ProductPrecision precision) {
  c10::InferenceMode guard;
  const QuantizedRoad road = quantizedRoad(precision);
  bool shared = road != QuantizedRoad::float32;
  for (const Linear* l : layers) shared = shared && l->isQuantized() && l->groupSize == layers.front()->groupSize;
  std::vector<at::Tensor> out;
  if (!shared || layers.empty()) {
    for (const Linear* l : layers) out.push_back((*l)(x, precision));
    return out;
  }
  std::vector<QuantizedWeight> weights;
  for (const Linear* l : layers) weights.push_back({l->weight, l->scales, l->biases});
  out = road == QuantizedRoad::bfloat16
            ? quantizedMatmulsBFloat16(x, weights, layers.front()->groupSize)
            : quantizedMatmulsInteger(x, weights, layers.front()->groupSize, integerActivations());
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i]->bias.defined()) out[i].add_(layers[i]->bias);
  }
  return out;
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

at::Tensor layerNormAffine(const at::Tensor& x, const at::Tensor& multiplier, const at::Tensor& shift, double eps,
                           at::ScalarType type) {
  c10::InferenceMode guard;
  const int64_t width = x.dim() > 0 ? x.size(-1) : 0;
  if (x.scalar_type() != at::kFloat || x.dim() < 1 || multiplier.numel() != width || shift.numel() != width) {
    throw std::invalid_argument("layer norm: needs float32 rows and a multiplier and a shift of their width");
  }
  if (type != at::kFloat && type != at::kBFloat16) throw std::invalid_argument("layer norm: float32 or bfloat16 out");
  Rows in = rowsOf(x);
  const auto held = in.data == nullptr ? x.contiguous() : x;
  if (in.data == nullptr) in = rowsOf(held);
  const auto m = multiplier.to(at::kFloat).contiguous();
  const auto b = shift.to(at::kFloat).contiguous();
  auto out = at::empty(x.sizes(), type);
  const auto e = static_cast<float>(eps);
  at::parallel_for(0, in.rows, std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(width, 1)),
                   [&](int64_t begin, int64_t end) {
    const float* src = in.data + begin * in.ld;
    if (type == at::kFloat) {
      rows::layerNormAffineRows(src, end - begin, width, in.ld, m.data_ptr<float>(), b.data_ptr<float>(), e,
                                out.data_ptr<float>() + begin * width, width);
    } else {
      auto* dst = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()) + begin * width;
      rows::layerNormAffineRowsToBFloat16(src, end - begin, width, in.ld, m.data_ptr<float>(), b.data_ptr<float>(), e,
                                          dst, width);
    }
  });
  return out;
}

at::Tensor siluGate(const at::Tensor& gate, const at::Tensor& up, at::ScalarType type) {
  c10::InferenceMode guard;
  if (gate.scalar_type() != at::kFloat || up.scalar_type() != at::kFloat || !gate.sizes().equals(up.sizes())) {
    throw std::invalid_argument("silu gate: needs two float32 tensors of one shape");
  }
  if (type == at::kFloat) {
    auto out = at::silu(gate);
    return out.mul_(up);
  }
  if (type != at::kBFloat16) throw std::invalid_argument("silu gate: float32 or bfloat16 out");
  Rows g = rowsOf(gate), u = rowsOf(up);
  const auto heldGate = g.data == nullptr ? gate.contiguous() : gate;
  const auto heldUp = u.data == nullptr ? up.contiguous() : up;
  if (g.data == nullptr) g = rowsOf(heldGate);
  if (u.data == nullptr) u = rowsOf(heldUp);
  auto out = at::empty(gate.sizes(), at::kBFloat16);
  auto* dst = reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>());
  const int64_t width = g.width;
  at::parallel_for(0, g.rows, std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(width, 1)),
                   [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      rows::siluGateToBFloat16(g.data + r * g.ld, u.data + r * u.ld, width, dst + r * width);
    }
  });
  return out;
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
