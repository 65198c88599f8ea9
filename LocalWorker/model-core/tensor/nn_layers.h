#pragma once
// Layers over the tensors of a loaded component, shared by the model pipelines: linear layers (4-bit
// over the mapped packed weights, or dense), 2-D convolutions and group normalisation through ATen, and
// one-head self-attention over the positions of a feature map. Layers resolve their tensors once, when
// they are built from a TensorStore; running them reads nothing by name.
//
// Feature maps are ATen's [N, C, H, W]. Layers compute in float32 whatever the stored element type of
// their weights; a 4-bit linear can instead multiply at the model's precision (ProductPrecision: bfloat16
// products where the CPU has them natively, else integer products).

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/product_precision.h"
#include "LocalWorker/model-core/tensor/tensor_store.h"

namespace lumagen {

// Called between the blocks of a long computation; throws to stop it (a cancelled job).
using Checkpoint = std::function<void()>;
inline void reach(const Checkpoint& checkpoint) {
  if (checkpoint) checkpoint();
}

struct Linear {
  at::Tensor weight;  // packed int32 words [out, in / 8] when quantised, else the dense matrix [out, in]
  at::Tensor scales;  // quantised only: [out, in / groupSize]
  at::Tensor biases;  // quantised only: the affine offsets, as scales
  at::Tensor bias;    // optional layer bias [out], float32
  int64_t groupSize = 64;

  // name + ".weight", ".scales", ".biases" (4-bit, groups of 64) and name + ".bias" when the store has it.
  static Linear quantized(const TensorStore& store, const std::string& name);
  // name + ".weight" as a dense [out, in] matrix, and name + ".bias" when the store has it.
  static Linear dense(const TensorStore& store, const std::string& name);
  // quantized where the store holds name + ".scales", else dense: a model's layers over the dense
  // weights its 4-bit ones were quantised from (the tests' measure of what the quantisation costs).
  static Linear fromStore(const TensorStore& store, const std::string& name);

  bool isQuantized() const { return scales.defined(); }
  int64_t inFeatures() const;
  int64_t outFeatures() const;
  // x [..., in] to [..., out], float32 (or float64 for float64 inputs of a dense layer).
  at::Tensor operator()(const at::Tensor& x) const;
  // The same in float32 through the chosen products (dense layers always multiply as above); the
  // float32 sums of bfloat16 products are the result as they are.
  at::Tensor operator()(const at::Tensor& x, ProductPrecision precision) const;
};

// Several layers over one x, as layer(x, precision) each; 4-bit layers with bfloat16 products share one
// parallel loop (the threads wait for each other once, not once per layer).
std::vector<at::Tensor> linears(const std::vector<const Linear*>& layers, const at::Tensor& x,
                                ProductPrecision precision);

// x as the chosen products of a 4-bit linear read it (bfloat16 where bfloat16 products run): converted
// once for several layers over one input.
at::Tensor productInput(const at::Tensor& x, ProductPrecision precision);

struct Conv2d {
  at::Tensor weight;  // ATen's [out, in, kh, kw], float32
  at::Tensor bias;    // [out], float32, or undefined
  int64_t padding = 0;

  // name + ".weight" stored as [out, kh, kw, in] (the channels-last layout of the checkpoints), name + ".bias".
  static Conv2d channelsLast(const TensorStore& store, const std::string& name, int64_t padding);
  // From an ATen-layout weight [out, in, kh, kw] (converted to float32) and an optional bias.
  static Conv2d fromWeights(const at::Tensor& weight, const at::Tensor& bias, int64_t padding);

  int64_t inChannels() const { return weight.size(1); }
  int64_t outChannels() const { return weight.size(0); }
  // Stride 1, dilation 1, one group; x [N, in, H, W] float32.
  at::Tensor operator()(const at::Tensor& x) const;
};

struct GroupNorm {
  at::Tensor weight, bias;  // [C], float32
  int64_t groups = 32;
  double eps = 1e-6;

  static GroupNorm fromStore(const TensorStore& store, const std::string& name, int64_t groups, double eps);
  // Mean and variance per sample and group of C / groups consecutive channels over all positions;
  // x [N, C, ...] in float32.
  at::Tensor operator()(const at::Tensor& x) const;
};

// x * sigmoid(x), in place on a float tensor that the caller owns.
at::Tensor& siluInPlace(at::Tensor& x);
// Layer normalisation over the last axis without weight and bias.
at::Tensor layerNormNoAffine(const at::Tensor& x, double eps);
// layerNormNoAffine(x, eps) * multiplier + shift in one pass, for float32 x [..., D] and multiplier and
// shift of D values: float32, or rounded to bfloat16 (the input of bfloat16 products).
at::Tensor layerNormAffine(const at::Tensor& x, const at::Tensor& multiplier, const at::Tensor& shift, double eps,
                           at::ScalarType type);
// silu(gate) * up of two float32 tensors of one shape, in one pass: float32 or rounded to bfloat16. The
// operands may be views whose rows lie apart (halves of a wider projection).
at::Tensor siluGate(const at::Tensor& gate, const at::Tensor& up, at::ScalarType type);
// Nearest-neighbour doubling of H and W of [N, C, H, W].
at::Tensor upsampleNearest2x(const at::Tensor& x);

// Self-attention of one head over all H x W positions of a feature map, with a residual:
// x + out(attention(q(n), k(n), v(n))) where n is the group-normalised map seen as [N, H*W, C]. The
// attention runs in query chunks, so the H*W x H*W score matrix never exists at once.
struct SpatialSelfAttention {
  GroupNorm norm;
  Linear toQ, toK, toV, toOut;
  double scale = 0.0;  // softmax scale

  at::Tensor operator()(const at::Tensor& x) const;
  // Bytes of float32 scratch a call holds at most besides its input and output, for a map of that size.
  static int64_t scratchBytes(int64_t positions, int64_t channels);
};

// 1 / sqrt(c) as bfloat16 arithmetic gives it (the scale a bfloat16 reference computes for one head of
// width c): both operands rounded to bfloat16, the square root and the quotient rounded again.
double bfloat16InverseSquareRoot(int64_t c);

}  // namespace lumagen
