#pragma once
// The decoder stack of a Qwen3 text encoder over its 4-bit checkpoint: quantised token embedding,
// layers of RMS norm, grouped-query attention with half-split rotary positions and per-head q/k norms,
// and a SiLU-gated MLP. The pipelines take hidden states after some number of layers.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/tensor_store.h"
#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

class Qwen3TextModel {
public:
  // Called with a name and an intermediate result: "embed"; for layer 0 "l0.ln1", "l0.q_proj", "l0.k_proj",
  // "l0.v_proj", "l0.q_norm", "l0.q_rope", "l0.sdpa", "l0.attn", "l0.resid1", "l0.ln2", "l0.mlp"; and
  // "layer<i>" after every layer i.
  using Trace = std::function<void(const std::string& name, const at::Tensor& value)>;

  static constexpr double layerNormEpsilon = 1e-6;

  // The store holds the layout's tensors (the loader checked them). The rotary inverse frequencies are
  // the stored "rotary_emb.inv_freq". The epsilon of the per-head query and key norms is the
  // pipeline's own: the encoders that share this stack were trained with different ones.
  Qwen3TextModel(const TextEncoderLayout& layout, const TensorStore& store, double headNormEpsilon);

  const TextEncoderLayout& layout() const { return layout_; }
  double headNormEpsilon() const { return headNormEpsilon_; }
  const at::Tensor& inverseFrequencies() const { return invFreq_; }

  // How the layers' 4-bit products multiply: bfloat16, the model's precision (ProductPrecision), or
  // float32. By default the model's precision where it runs as integer products on a CPU without
  // native bfloat16 products, else float32 (where the CPU multiplies bfloat16 natively, the model's
  // precision would round the encoder's other products and its attention to bfloat16 too).
  void setProducts(ProductPrecision products) { products_ = products; }
  ProductPrecision products() const { return products_; }

  // ids and mask int64 [B, L]; the hidden states [B, L, hidden] in float32 after the first `layers`
  // layers, without the final norm. The checkpoint is reached between layers.
  at::Tensor hiddenStates(const at::Tensor& ids, const at::Tensor& mask, int64_t layers, const Trace& trace = {},
                          const Checkpoint& checkpoint = {}) const;

  // Additive [B, 1, L, L] float32 mask: -inf where the key comes after the query or is padding.
  static at::Tensor attentionMask(const at::Tensor& mask, int64_t length);

  // Bytes of float32 activations a pass over that many tokens holds at most.
  static int64_t scratchBytes(const TextEncoderLayout& layout, int64_t tokens);

private:
  struct Layer {
    at::Tensor inputNorm, postAttentionNorm, qNorm, kNorm;
    Linear q, k, v, o, gate, up, down;
  };

  at::Tensor attention(const at::Tensor& h, const Layer& layer, const at::Tensor& mask, const at::Tensor& cos,
                       const at::Tensor& sin, const Trace& trace, bool traced) const;

  ProductPrecision products_;
  TextEncoderLayout layout_;
  TensorStore store_;
  double headNormEpsilon_;
  at::Tensor invFreq_;
  std::vector<Layer> layers_;
};

}  // namespace lumagen
