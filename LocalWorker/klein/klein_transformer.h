#pragma once
// The FLUX.2 klein diffusion transformer over its 4-bit weights: double-stream blocks (image and text
// streams with their own weights and one joint attention), then single-stream blocks (one fused
// attention and feed-forward projection over the joint stream), modulation computed once per call from
// the timestep, rotary positions over four axes of 32 channels (theta 2000), and a final adaptive norm
// and output projection. The blocks' projections and attention products multiply in bfloat16 (or
// float32, by choice), the rest computes in float32; the prediction has the latents' floating type.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/klein/klein_component_weights.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"

namespace lumagen {

// The named intermediate results the forward pass can report, and which blocks it reports.
struct KleinTransformerTrace {
  static inline const std::vector<int64_t> doubleBlockIndices{0, 2, 4};
  static inline const std::vector<int64_t> singleBlockIndices{0, 10, 19};

  static std::vector<std::string> stepKeys();
  static std::vector<std::string> blockKeys();
  static std::vector<std::string> finalKeys();
  static std::vector<std::string> allKeys();
  static std::vector<std::string> doubleBlockKeys(int64_t i);
  static std::vector<std::string> singleBlockKeys(int64_t j);
};

class KleinTransformer {
public:
  using Trace = std::function<void(const std::string& key, const at::Tensor& value)>;

  static constexpr int64_t headDimension = 128;
  static constexpr double ropeTheta = 2000.0;
  static constexpr int64_t ropeAxes = 4;
  static constexpr int64_t ropeAxisDimension = 32;

  // 1 / sqrt(128) as a 32-bit float.
  static float attentionScale();

  explicit KleinTransformer(const KleinTransformerWeights& weights);

  // How the blocks' projections and attention products multiply: bfloat16 (the default, the released
  // model's own precision) or float32 (ProductPrecision). The rest of the pass computes in float32.
  using Products = ProductPrecision;
  void setProducts(Products products) { products_ = products; }
  Products products() const { return products_; }

  // x [B, N, 128] latents, context [B, M, joint width], timestep 0-d or [B] (a sigma in 0...1 or already
  // on the 0...1000 scale), ids [N, 4] / [M, 4] or batched (only the first row is used). Returns
  // [B, N, 128]. The checkpoint is reached between blocks.
  at::Tensor forward(const at::Tensor& x, const at::Tensor& context, const at::Tensor& timestep,
                     const at::Tensor& imageIDs, const at::Tensor& textIDs, const Trace& trace = {},
                     const Checkpoint& checkpoint = {}) const;
  // The runs' entry, in their argument order: latents, their ids, prompt embedding, text ids, timestep.
  at::Tensor predict(const at::Tensor& x, const at::Tensor& imageIDs, const at::Tensor& context,
                     const at::Tensor& textIDs, const at::Tensor& timestep, const Checkpoint& checkpoint = {}) const {
    return forward(x, context, timestep, imageIDs, textIDs, {}, checkpoint);
  }

  // The sinusoidal embedding of an already scaled timestep [B] through the two embedding layers: [B, D].
  at::Tensor timestepEmbedding(const at::Tensor& scaled) const;
  // Cosine and sine tables float32 [len, 64] of ids [len, 4]: 16 frequencies per axis, axes in order.
  static std::pair<at::Tensor, at::Tensor> rotaryTables(const at::Tensor& ids);
  // q [..., L, heads, 128] rotated in adjacent pairs; pair j uses column j of the [L, 64] tables.
  static at::Tensor applyRotary(const at::Tensor& q, const at::Tensor& cos, const at::Tensor& sin);

  struct Modulation {
    at::Tensor shift, scale, gate;  // [B, 1, D]
  };
  // One double-stream block over the image stream `hidden` and the text stream `context`, with the
  // joint tables (text rows first): (new text stream, new image stream).
  std::pair<at::Tensor, at::Tensor> doubleStreamBlock(int64_t index, const at::Tensor& hidden, const at::Tensor& context,
                                                      const std::vector<Modulation>& imageModulation,
                                                      const std::vector<Modulation>& textModulation,
                                                      const at::Tensor& cos, const at::Tensor& sin) const;

  const KleinTransformerLayout& layout() const { return layout_; }
  int64_t innerWidth() const { return layout_.heads * headDimension; }

  // Multiply-add operations (counted as two) of one forward pass: the linears and the attention products.
  static double forwardFlops(const KleinTransformerLayout& layout, int64_t imageTokens, int64_t textTokens);
  // Bytes of float32 activations one forward pass over that many tokens holds at most.
  static int64_t scratchBytes(const KleinTransformerLayout& layout, int64_t imageTokens, int64_t textTokens);

private:
  struct DoubleBlock {
    Linear toQ, toK, toV, toOut, addQ, addK, addV, toAddOut, ffIn, ffOut, ffContextIn, ffContextOut;
    at::Tensor normQ, normK, normAddedQ, normAddedK;
  };
  struct SingleBlock {
    Linear qkvMlp, toOut;
    at::Tensor normQ, normK;
  };

  std::vector<Modulation> modulation(const at::Tensor& temb, const Linear& linear, int64_t sets) const;
  at::Tensor singleStreamBlock(const SingleBlock& block, const at::Tensor& s, const Modulation& m, const at::Tensor& cos,
                               const at::Tensor& sin) const;
  at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const;
  // linear(x) in float32, through the products chosen above.
  at::Tensor project(const Linear& linear, const at::Tensor& x) const { return linear(x, products_); }
  // The end of a double-stream block from its attention output a [B, M + N, D] (text rows first):
  // the gated projections and feed-forward layers of both streams.
  std::pair<at::Tensor, at::Tensor> finishDoubleBlock(const DoubleBlock& b, const at::Tensor& hidden,
                                                      const at::Tensor& context, const std::vector<Modulation>& img,
                                                      const std::vector<Modulation>& txt, const at::Tensor& a) const;
  at::Tensor preparedAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const;
  // The element type the chosen products read their inputs in.
  at::ScalarType inputType() const;
  // (1 + scale) * LN(a) + shift in that type.
  at::Tensor modulate(const at::Tensor& a, const at::Tensor& shift, const at::Tensor& scale) const;
  at::Tensor feedForward(const at::Tensor& a, const Linear& in, const Linear& out) const;

  Products products_ = Products::bfloat16;
  KleinTransformerLayout layout_;
  TensorStore store_;
  Linear timeLinear1_, timeLinear2_, modImage_, modText_, modSingle_, xEmbedder_, contextEmbedder_, normOut_, projOut_;
  std::vector<DoubleBlock> doubles_;
  std::vector<SingleBlock> singles_;
};

}  // namespace lumagen
