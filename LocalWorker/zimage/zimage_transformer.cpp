#include "LocalWorker/zimage/zimage_transformer.h"

#include <cmath>
#include <stdexcept>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/rotary.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen::zimage {

namespace {

int64_t padded(int64_t length) { return (length + sequenceMultiple - 1) / sequenceMultiple * sequenceMultiple; }

at::Tensor floatOf(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }

// rmsNorm(x, weight) * factor for a factor [N, 1, D] (undefined: 1) in the given type, the input of
// the next products; for one sample the factor folds into the weight and the norm is one pass over x.
at::Tensor scaledNorm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& factor, double eps,
                      at::ScalarType type) {
  if (!factor.defined()) return rmsNormInto(x, weight, eps, type);
  if (factor.size(0) == 1) return rmsNormInto(x, floatOf(weight) * factor.reshape({-1}), eps, type);
  return rmsNorm(x, weight, eps).mul_(factor).to(type);
}

// x + scaledNorm(a, weight, factor) in float32, one pass for one sample.
at::Tensor addScaledNorm(const at::Tensor& x, const at::Tensor& a, const at::Tensor& weight, const at::Tensor& factor,
                         double eps) {
  if (!factor.defined()) return addRmsNorm(x, a, weight, eps);
  if (factor.size(0) == 1) return addRmsNorm(x, a, floatOf(weight) * factor.reshape({-1}), eps);
  return x + rmsNorm(a, weight, eps).mul_(factor);
}

}  // namespace

at::Tensor sinusoidalTimestepEmbedding(const at::Tensor& t, int64_t dimension, double maxPeriod) {
  c10::InferenceMode guard;
  if (dimension % 2 != 0) throw std::invalid_argument("timestep embedding: the dimension must be even");
  const int64_t half = dimension / 2;
  const float logPeriod = static_cast<float>(std::log(maxPeriod));
  const auto freqs = at::exp(at::arange(0, half, at::kInt).to(at::kFloat).mul_(-logPeriod).div_(static_cast<float>(half)));
  const auto args = floatOf(t).unsqueeze(-1) * freqs.unsqueeze(0);
  return at::cat({args.cos(), args.sin()}, -1);
}

Transformer::Transformer(const TransformerArchitecture& architecture, TensorStore store)
    : a_(architecture), store_(std::move(store)), rope_(architecture.axesDims, architecture.axesLens, architecture.ropeTheta) {
  c10::InferenceMode guard;
  const std::string k = a_.patchKey();
  xEmbedder = Linear::fromStore(store_, "all_x_embedder." + k);
  capEmbedder = Linear::fromStore(store_, "cap_embedder.1");
  tEmbedder1 = Linear::fromStore(store_, "t_embedder.linear1");
  tEmbedder2 = Linear::fromStore(store_, "t_embedder.linear2");
  finalModulation = Linear::fromStore(store_, "all_final_layer." + k + ".adaLN_modulation.0");
  finalLinear = Linear::fromStore(store_, "all_final_layer." + k + ".linear");
  capNorm = store_.at("cap_embedder.0.weight");
  xPadToken = floatOf(store_.at("x_pad_token"));
  capPadToken = floatOf(store_.at("cap_pad_token"));
  for (const auto& layout : TransformerLayout::blocks(a_)) {
    const std::string& p = layout.prefix;
    Block b;
    b.prefix = p;
    b.modulated = layout.modulated;
    b.attentionNorm1 = store_.at(p + "attention_norm1.weight");
    b.attentionNorm2 = store_.at(p + "attention_norm2.weight");
    b.ffnNorm1 = store_.at(p + "ffn_norm1.weight");
    b.ffnNorm2 = store_.at(p + "ffn_norm2.weight");
    b.normQ = store_.at(p + "attention.norm_q.weight");
    b.normK = store_.at(p + "attention.norm_k.weight");
    b.q = Linear::fromStore(store_, p + "attention.to_q");
    b.k = Linear::fromStore(store_, p + "attention.to_k");
    b.v = Linear::fromStore(store_, p + "attention.to_v");
    b.out = Linear::fromStore(store_, p + "attention.to_out.0");
    b.w1 = Linear::fromStore(store_, p + "feed_forward.w1");
    b.w2 = Linear::fromStore(store_, p + "feed_forward.w2");
    b.w3 = Linear::fromStore(store_, p + "feed_forward.w3");
    if (b.modulated) b.modulation = Linear::fromStore(store_, p + "adaLN_modulation.0");
    blocks_.push_back(std::move(b));
  }
}

const Transformer::Block& Transformer::block(const std::string& prefix) const {
  for (const auto& b : blocks_) {
    if (b.prefix == prefix) return b;
  }
  throw std::logic_error("transformer: no block " + prefix);
}

at::Tensor Transformer::timestepEmbedding(const at::Tensor& timestep) const {
  c10::InferenceMode guard;
  const auto scaled = floatOf(timestep) * a_.timestepScale;
  auto h = tEmbedder1(sinusoidalTimestepEmbedding(scaled, a_.frequencyEmbeddingSize, a_.maxPeriod));
  return tEmbedder2(siluInPlace(h));
}

at::Tensor Transformer::attention(const at::Tensor& x, const Block& b, const at::Tensor& freqs,
                                  const BlockObserver& observer) const {
  const int64_t batch = x.size(0);
  const int64_t length = x.size(1);
  const std::vector<int64_t> heads = {batch, length, a_.headCount, a_.headDim};
  const auto qkv = linears({&b.q, &b.k, &b.v}, productInput(x, products_), products_);
  // 1 / sqrt(head size) as a 32-bit float.
  const double scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(a_.headDim)));
  if (!observer && productInputType() == at::kBFloat16) {
    // The bfloat16 queries (scaled) and keys straight from the projections, in the heads-first layout
    // attention reads in place.
    const auto cos = freqs.select(-1, 0);
    const auto sin = freqs.select(-1, 1);
    auto q = at::empty({batch, a_.headCount, length, a_.headDim}, at::kBFloat16);
    auto k = at::empty_like(q);
    normRotateHeadsInto(qkv[0].view(heads), b.normQ, a_.normEpsilon, cos, sin, scale, q, 0);
    normRotateHeadsInto(qkv[1].view(heads), b.normK, a_.normEpsilon, cos, sin, 1.0, k, 0);
    auto o = scaledDotProductAttention(q, k, qkv[2].view(heads).transpose(1, 2), 1.0, std::nullopt, 1024, products_);
    return b.out(o.transpose(1, 2).reshape({batch, length, a_.hiddenSize}), products_);
  }
  auto q = rmsNorm(qkv[0].view(heads), b.normQ, a_.normEpsilon);
  auto k = rmsNorm(qkv[1].view(heads), b.normK, a_.normEpsilon);
  const auto v = qkv[2].view(heads);
  if (observer) observer("attn.q_norm", q);
  q = applyPairRotary(q, freqs);
  k = applyPairRotary(k, freqs);
  if (observer) observer("attn.q_rope", q);
  auto o = scaledDotProductAttention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), scale, std::nullopt,
                                     1024, products_);
  o = o.transpose(1, 2).reshape({batch, length, a_.hiddenSize});
  if (observer) observer("attn.sdpa", o);
  return b.out(o, products_);
}

at::ScalarType Transformer::productInputType() const {
  return products_ == ProductPrecision::bfloat16 && haveFastBFloat16Gemm() ? at::kBFloat16 : at::kFloat;
}

at::Tensor Transformer::feedForward(const at::Tensor& x, const Block& b) const {
  const auto gateAndUp = linears({&b.w1, &b.w3}, productInput(x, products_), products_);
  return b.w2(siluGate(gateAndUp[0], gateAndUp[1], productInputType()), products_);
}

at::Tensor Transformer::runModulated(const at::Tensor& x, const Block& b, const at::Tensor& freqs,
                                     const at::Tensor& temb, const BlockObserver& observer) const {
  const auto m = b.modulation(temb).unsqueeze(1);  // [N, 1, 4D]
  if (observer) observer("modulation", m);
  const auto parts = m.chunk(4, -1);
  const auto scaleAttention = parts[0] + 1.0f;
  const auto gateAttention = parts[1].tanh();
  const auto scaleFFN = parts[2] + 1.0f;
  const auto gateFFN = parts[3].tanh();

  const auto type = productInputType();
  const auto h = scaledNorm(x, b.attentionNorm1, scaleAttention, a_.normEpsilon, type);
  if (observer) observer("attn_in", h);
  const auto a = attention(h, b, freqs, observer);
  if (observer) observer("attn_out", a);
  const auto y = addScaledNorm(x, a, b.attentionNorm2, gateAttention, a_.normEpsilon);
  if (observer) observer("attn_resid", y);
  const auto f = feedForward(scaledNorm(y, b.ffnNorm1, scaleFFN, a_.normEpsilon, type), b);
  if (observer) observer("ffn_out", f);
  return addScaledNorm(y, f, b.ffnNorm2, gateFFN, a_.normEpsilon);
}

at::Tensor Transformer::runContext(const at::Tensor& x, const Block& b, const at::Tensor& freqs) const {
  const auto type = productInputType();
  const auto a = attention(scaledNorm(x, b.attentionNorm1, {}, a_.normEpsilon, type), b, freqs, {});
  const auto y = addScaledNorm(x, a, b.attentionNorm2, {}, a_.normEpsilon);
  const auto f = feedForward(scaledNorm(y, b.ffnNorm1, {}, a_.normEpsilon, type), b);
  return addScaledNorm(y, f, b.ffnNorm2, {}, a_.normEpsilon);
}

at::Tensor Transformer::modulatedBlock(const at::Tensor& x, const std::string& prefix, const at::Tensor& freqs,
                                       const at::Tensor& timestepEmbedding, const BlockObserver& observer) const {
  c10::InferenceMode guard;
  const Block& b = block(prefix);
  if (!b.modulated) throw std::logic_error("transformer: " + prefix + " is not a modulated block");
  return runModulated(floatOf(x), b, freqs, floatOf(timestepEmbedding), observer);
}

at::Tensor Transformer::contextBlock(const at::Tensor& x, const std::string& prefix, const at::Tensor& freqs) const {
  c10::InferenceMode guard;
  return runContext(floatOf(x), block(prefix), freqs);
}

at::Tensor Transformer::finalLayer(const at::Tensor& x, const at::Tensor& timestepEmbedding) const {
  c10::InferenceMode guard;
  auto t = floatOf(timestepEmbedding).clone();
  const auto scale = finalModulation(siluInPlace(t)).unsqueeze(1).add_(1.0f);
  return finalLinear(layerNormNoAffine(floatOf(x), a_.finalNormEpsilon).mul_(scale));
}

at::Tensor Transformer::forward(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& captionFeatures,
                                const TraceCallback& trace, const Checkpoint& checkpoint) const {
  c10::InferenceMode guard;
  const auto temb = timestepEmbedding(timestep);
  const Patchified p = patchify(latents, captionFeatures, a_.patchSize, a_.framePatchSize);
  const auto imageFreqs = rope_.frequencies(p.imagePositionIDs);
  const auto captionFreqs = rope_.frequencies(p.captionPositionIDs);

  auto image = at::where(p.imagePadMask.unsqueeze(1), xPadToken, xEmbedder(floatOf(p.imageTokens))).unsqueeze(0);
  const auto captionIn = rmsNorm(floatOf(p.captionFeatures), capNorm, a_.normEpsilon);
  auto caption = at::where(p.captionPadMask.unsqueeze(1), capPadToken, capEmbedder(captionIn)).unsqueeze(0);

  size_t i = 0;
  for (int64_t r = 0; r < a_.refinerLayerCount; ++r, ++i) {
    reach(checkpoint);
    image = runModulated(image, blocks_[i], imageFreqs, temb, {});
  }
  for (int64_t r = 0; r < a_.refinerLayerCount; ++r, ++i) {
    reach(checkpoint);
    caption = runContext(caption, blocks_[i], captionFreqs);
  }
  const int64_t imageLength = image.size(1);
  ForwardTrace traced;
  if (trace) {
    traced.noiseRefined = image;
    traced.contextRefined = caption;
  }
  auto x = at::cat({image, caption}, 1);
  image = at::Tensor();
  caption = at::Tensor();
  const auto freqs = at::cat({imageFreqs, captionFreqs}, 0);
  for (; i < blocks_.size(); ++i) {
    reach(checkpoint);
    x = runModulated(x, blocks_[i], freqs, temb, {});
  }
  auto out = finalLayer(x, temb);
  if (trace) {
    traced.finalLayerInput = x;
    traced.finalLayerOutput = out;
    trace(traced);
  }
  return unpatchify(out[0].narrow(0, 0, imageLength), p.imageSize, a_.latentChannels, a_.patchSize, a_.framePatchSize)
      .neg();
}

double Transformer::forwardFlops(const TransformerArchitecture& a_, int64_t imageTokens, int64_t captionTokens) {
  const double li = static_cast<double>(padded(imageTokens));
  const double lc = static_cast<double>(padded(captionTokens));
  const double d = static_cast<double>(a_.hiddenSize);
  const double f = static_cast<double>(a_.ffnHiddenSize);
  auto blockFlops = [&](double l) { return 2 * l * d * d * 4 + 2 * l * d * f * 3 + 4 * l * l * d; };
  const double joint = li + lc;
  const double refiners = static_cast<double>(a_.refinerLayerCount) * (blockFlops(li) + blockFlops(lc));
  const double main = static_cast<double>(a_.layerCount) * blockFlops(joint);
  const double embedders = 2 * li * static_cast<double>(a_.tokenWidth()) * d +
                           2 * lc * static_cast<double>(a_.captionFeatureSize) * d +
                           2 * joint * d * static_cast<double>(a_.tokenWidth());
  return refiners + main + embedders;
}

int64_t Transformer::scratchBytes(const TransformerArchitecture& a_, int64_t imageTokens, int64_t captionTokens) {
  const int64_t l = padded(imageTokens) + padded(captionTokens);
  const int64_t d = a_.hiddenSize;
  // The stream and its norms, q, k, v with their rotated and per-head copies, the attention output, two
  // feed-forward activations, the attention's two score buffers and the 4-bit products' panel buffer.
  const int64_t activations = 4 * l * (16 * d + 3 * a_.ffnHiddenSize);
  const int64_t scores = 2 * std::min<int64_t>(int64_t{256} << 20, 4 * a_.headCount * l * l);
  return activations + scores + (int64_t{64} << 20);
}

}  // namespace lumagen::zimage
