/*
 * Runs a quantised decoder-style text transformer over token ids and returns the residual stream
 * after a chosen number of layers, with no final norm applied. Construction gathers the weights of
 * each layer and fixes one product precision for all the projections. A pass then embeds the ids,
 * builds the rotary tables and the additive mask once, and shares them between the layers. Each
 * layer adds attention and then a gated feed-forward step to the same float32 tensor in place, so
 * the order of those steps matters.
 */
#include "LocalWorker/model-core/tensor/qwen3_text_model.h"

#include <cmath>
#include <limits>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/qwen_ops.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen {

Qwen3TextModel::Qwen3TextModel(const TextEncoderLayout& layout, const TensorStore& store, double headNormEpsilon)
    : products_(modelPrecisionRoad() == ModelPrecisionRoad::integer && !haveFastBFloat16Gemm()
                    ? ProductPrecision::bfloat16
                    : ProductPrecision::float32),
      layout_(layout),
      store_(store),
      headNormEpsilon_(headNormEpsilon) {
  c10::InferenceMode guard;
  invFreq_ = store_.at("rotary_emb.inv_freq").to(at::kFloat);
  layers_.reserve(static_cast<size_t>(layout.layerCount));
  for (int64_t i = 0; i < layout.layerCount; ++i) {
    // Layer 0 yields names such as "layers.0.self_attn.q_proj", which the store has to hold.
    const std::string p = "layers." + std::to_string(i) + ".";
    Layer l;
    l.inputNorm = store_.at(p + "input_layernorm.weight");
    l.postAttentionNorm = store_.at(p + "post_attention_layernorm.weight");
    l.qNorm = store_.at(p + "self_attn.q_norm.weight");
    l.kNorm = store_.at(p + "self_attn.k_norm.weight");
    l.q = Linear::quantized(store_, p + "self_attn.q_proj");
    l.k = Linear::quantized(store_, p + "self_attn.k_proj");
    l.v = Linear::quantized(store_, p + "self_attn.v_proj");
    l.o = Linear::quantized(store_, p + "self_attn.o_proj");
    l.gate = Linear::quantized(store_, p + "mlp.gate_proj");
    l.up = Linear::quantized(store_, p + "mlp.up_proj");
    l.down = Linear::quantized(store_, p + "mlp.down_proj");
    layers_.push_back(std::move(l));
  }
}

// Builds a [B, 1, L, L] mask to be added to the attention scores: 0 keeps a pair, minus infinity
// removes it. For mask 1, 1, 0 the last query row is 0, 0, -inf and the first is 0, -inf, -inf.
at::Tensor Qwen3TextModel::attentionMask(const at::Tensor& mask, int64_t length) {
  c10::InferenceMode guard;
  const float negInf = -std::numeric_limits<float>::infinity();
  const auto p = at::arange(length, at::kLong);
  // (i, j) is 0 where key j is not after query i.
  const auto causal = at::where(p.unsqueeze(1) >= p.unsqueeze(0), at::scalar_tensor(0.0f), at::scalar_tensor(negInf));
  // Any value other than 1 counts as padding, and it hides that position as a key, not as a query.
  const auto pad = at::where(mask.eq(1), at::scalar_tensor(0.0f), at::scalar_tensor(negInf))
                       .to(at::kFloat)
                       .unsqueeze(1)
                       .unsqueeze(1);  // [B, 1, 1, L]
  return (causal.unsqueeze(0).unsqueeze(0) + pad).contiguous();
}

at::Tensor Qwen3TextModel::attention(const at::Tensor& h, const Layer& layer, const at::Tensor& mask,
                                     const at::Tensor& cos, const at::Tensor& sin, const Trace& trace,
                                     bool traced) const {
  const int64_t b = h.size(0);
  const int64_t l = h.size(1);
  const int64_t d = layout_.headDimension;
  const auto qkv = linears({&layer.q, &layer.k, &layer.v}, productInput(h, products_), products_);
  auto q = qkv[0].view({b, l, layout_.attentionHeadCount, d});
  auto k = qkv[1].view({b, l, layout_.keyValueHeadCount, d});
  auto v = qkv[2].view({b, l, layout_.keyValueHeadCount, d});
  if (traced) {
    trace("l0.q_proj", q);
    trace("l0.k_proj", k);
    trace("l0.v_proj", v);
  }
  // Both norms run after the split into heads and before the rotation; v gets neither.
  q = rmsNorm(q, layer.qNorm, headNormEpsilon_);
  k = rmsNorm(k, layer.kNorm, headNormEpsilon_);
  if (traced) trace("l0.q_norm", q);
  // cos and sin [L, D] broadcast over the heads.
  const auto c = cos.unsqueeze(1);
  const auto s = sin.unsqueeze(1);
  // At position 0 the cosine is 1 and the sine 0, so that token stays unrotated.
  q = q * c + QwenOps::rotateHalf(q) * s;
  k = k * c + QwenOps::rotateHalf(k) * s;
  if (traced) trace("l0.q_rope", q);
  // 1 / sqrt(128) as a 32-bit float.
  const double scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  // Heads move ahead of length, giving [B, heads, L, D], so that the mask's single head dimension
  // broadcasts.
  auto o = scaledDotProductAttention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), scale, mask);
  // The heads must return next to D before they are merged, or values of different tokens would
  // mix.
  o = o.transpose(1, 2).reshape({b, l, -1});
  if (traced) trace("l0.sdpa", o);
  return layer.o(o, products_);
}

// A layers value above the loaded count is clipped, and 0 returns the embeddings unchanged.
at::Tensor Qwen3TextModel::hiddenStates(const at::Tensor& ids, const at::Tensor& mask, int64_t layers,
                                        const Trace& trace, const Checkpoint& checkpoint) const {
  c10::InferenceMode guard;
  const int64_t length = ids.size(1);
  const QwenOps::TensorLookup lookup = [this](const std::string& name) { return store_.at(name); };
  auto x = QwenOps::embed(ids, lookup).to(at::kFloat);
  if (trace) trace("embed", x);

  const auto positions = at::arange(length, at::kInt).to(at::kFloat);
  const auto freqs = at::outer(positions, invFreq_);
  // The outer product has one column per inverse frequency; repeating it gives both halves that
  // rotateHalf swaps the same angle.
  const auto emb = at::cat({freqs, freqs}, -1);  // [L, D]
  const auto cos = emb.cos();
  const auto sin = emb.sin();
  const auto additive = attentionMask(mask, length);

  const int64_t count = std::min<int64_t>(layers, static_cast<int64_t>(layers_.size()));
  for (int64_t i = 0; i < count; ++i) {
    reach(checkpoint);
    const Layer& layer = layers_[static_cast<size_t>(i)];
    const bool traced = trace && i == 0;
    auto h = rmsNorm(x, layer.inputNorm, layerNormEpsilon);
    if (traced) trace("l0.ln1", h);
    auto a = attention(h, layer, additive, cos, sin, trace, traced);
    if (traced) trace("l0.attn", a);
    x.add_(a);
    // The trace gets a copy because the feed-forward add below changes x in place.
    if (traced) trace("l0.resid1", x.clone());
    h = rmsNorm(x, layer.postAttentionNorm, layerNormEpsilon);
    if (traced) trace("l0.ln2", h);
    auto gateAndUp = linears({&layer.gate, &layer.up}, productInput(h, products_), products_);
    auto& gate = gateAndUp[0];
    // The activated gate is multiplied by up within its own buffer, so the raw gate values are
    // gone afterwards.
    siluInPlace(gate).mul_(gateAndUp[1]);
    auto m = layer.down(gate, products_);
    if (traced) trace("l0.mlp", m);
    x.add_(m);
    if (trace) trace("layer" + std::to_string(i), x.clone());
  }
  return x;
}

int64_t Qwen3TextModel::scratchBytes(const TextEncoderLayout& layout_, int64_t tokens) {
  const int64_t q = layout_.attentionHeadCount * layout_.headDimension;
  const int64_t kv = layout_.keyValueHeadCount * layout_.headDimension;
  // The residual stream and a norm of it, q, k, v and their rotated copies, gate and up, the mask, and
  // the attention's score buffers.
  const int64_t perToken = 3 * layout_.hiddenSize + 3 * (q + 2 * kv) + 2 * layout_.intermediateSize;
  // Score memory grows with the square of the length up to a cap of 512 MiB. With 32 heads, 1024
  // tokens need 256 MiB, while 2048 would need 1 GiB and are capped.
  const int64_t scores = std::min<int64_t>(2 * (int64_t{256} << 20), 2 * layout_.attentionHeadCount * tokens * tokens * 4);
  // The factors of 4 are bytes per float32, and the middle term is the mask of a single sequence.
  return 4 * tokens * perToken + 4 * tokens * tokens + scores;
}

}  // namespace lumagen
