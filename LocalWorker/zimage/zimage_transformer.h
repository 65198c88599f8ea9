#pragma once
// The Z-Image diffusion transformer: a single stream of image and caption tokens. Modulated
// noise-refiner blocks see the image tokens, unmodulated context-refiner blocks the caption tokens,
// then the main blocks the joint sequence (image first); a final layer maps each token back to one
// latent patch. Every linear is a 4-bit product over the mapped weights; the blocks' projections and
// attention products multiply in bfloat16 (or float32, by choice), the rest of the arithmetic is float32.

#include <ATen/ATen.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/tensor_store.h"
#include "LocalWorker/zimage/zimage_architecture.h"
#include "LocalWorker/zimage/zimage_patchify.h"

namespace lumagen::zimage {

// cos of t * exp(-ln(P) j / (d / 2)) for j < d / 2, then the sines: [N, d] for t [N].
at::Tensor sinusoidalTimestepEmbedding(const at::Tensor& t, int64_t dimension, double maxPeriod);

class Transformer {
public:
  // Intermediate results of one pass.
  struct ForwardTrace {
    at::Tensor noiseRefined;      // image tokens after the noise refiners [1, Li + pi, D]
    at::Tensor contextRefined;    // caption tokens after the context refiners [1, Lc + pc, D]
    at::Tensor finalLayerInput;   // joint sequence after the main blocks
    at::Tensor finalLayerOutput;  // [1, Li + pi + Lc + pc, token width]
  };
  using TraceCallback = std::function<void(const ForwardTrace&)>;
  // Reports "modulation", "attn_in", "attn.q_norm", "attn.q_rope", "attn.sdpa", "attn_out", "attn_resid",
  // "ffn_out" of one modulated block.
  using BlockObserver = std::function<void(const std::string& label, const at::Tensor& value)>;

  // The store holds the architecture's layout (the loader checked it). Builds the rotary tables.
  Transformer(const TransformerArchitecture& architecture, TensorStore store);

  const TransformerArchitecture& architecture() const { return a_; }
  const TensorStore& weights() const { return store_; }
  const Rope& rope() const { return rope_; }

  // How the blocks' projections and attention products multiply: bfloat16 (the default, the
  // checkpoint's own precision) or float32 (ProductPrecision).
  void setProducts(ProductPrecision products) { products_ = products; }
  ProductPrecision products() const { return products_; }

  // latents [C, F, H, W], timestep [N], caption features [Lc, captionFeatureSize] to the prediction
  // [C, F, H, W] in float32: the negated network output. The checkpoint is reached before every block.
  at::Tensor forward(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& captionFeatures,
                     const TraceCallback& trace = {}, const Checkpoint& checkpoint = {}) const;

  // [N, adaLNEmbeddingSize]: the sinusoidal embedding of t * 1000 through the timestep MLP.
  at::Tensor timestepEmbedding(const at::Tensor& timestep) const;

  // One block on x [B, L, D] with mask-free attention over freqs [L, D_head / 2, 2].
  at::Tensor modulatedBlock(const at::Tensor& x, const std::string& prefix, const at::Tensor& freqs,
                            const at::Tensor& timestepEmbedding, const BlockObserver& observer = {}) const;
  at::Tensor contextBlock(const at::Tensor& x, const std::string& prefix, const at::Tensor& freqs) const;
  at::Tensor finalLayer(const at::Tensor& x, const at::Tensor& timestepEmbedding) const;

  // Floating-point operations of one forward pass over that many image and caption tokens (before
  // padding): 2 m n k for every product of the linears and the attention.
  static double forwardFlops(const TransformerArchitecture& architecture, int64_t imageTokens, int64_t captionTokens);
  // Bytes of float32 activations a pass holds at most besides the weights.
  static int64_t scratchBytes(const TransformerArchitecture& architecture, int64_t imageTokens, int64_t captionTokens);

private:
  struct Block {
    std::string prefix;
    bool modulated = false;
    at::Tensor attentionNorm1, attentionNorm2, ffnNorm1, ffnNorm2, normQ, normK;
    Linear q, k, v, out, w1, w2, w3;
    Linear modulation;  // modulated blocks only
  };

  const Block& block(const std::string& prefix) const;
  at::Tensor attention(const at::Tensor& x, const Block& b, const at::Tensor& freqs, const BlockObserver& observer) const;
  // The element type the chosen products read their inputs in.
  at::ScalarType productInputType() const;
  at::Tensor feedForward(const at::Tensor& x, const Block& b) const;
  at::Tensor runModulated(const at::Tensor& x, const Block& b, const at::Tensor& freqs, const at::Tensor& temb,
                          const BlockObserver& observer) const;
  at::Tensor runContext(const at::Tensor& x, const Block& b, const at::Tensor& freqs) const;

  ProductPrecision products_ = ProductPrecision::bfloat16;
  TransformerArchitecture a_;
  TensorStore store_;
  Rope rope_;
  Linear xEmbedder, capEmbedder, tEmbedder1, tEmbedder2, finalModulation, finalLinear;
  at::Tensor capNorm, xPadToken, capPadToken;
  std::vector<Block> blocks_;
};

}  // namespace lumagen::zimage
