#include "LocalWorker/klein/klein_transformer.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <mutex>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/rotary.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen {

namespace {

constexpr double queryKeyNormEpsilon = static_cast<float>(1e-5);
constexpr double layerNormEpsilon = static_cast<float>(1e-6);
// The float32 nearest to -ln 10000.
constexpr float frequencyExponent = -9.2103405f;

at::Tensor siluOf(const at::Tensor& x) {
  auto y = x.clone();
  return siluInPlace(y);
}

// Heads of a projection: [B, L, D] to [B, L, H, 128].
at::Tensor heads(const at::Tensor& a, int64_t h) { return a.reshape({a.size(0), a.size(1), h, KleinTransformer::headDimension}); }

}  // namespace

std::vector<std::string> KleinTransformerTrace::doubleBlockKeys(int64_t i) {
  const std::string p = "double." + std::to_string(i) + ".";
  return {p + "in_hidden", p + "in_encoder", p + "out_hidden", p + "out_encoder"};
}

std::vector<std::string> KleinTransformerTrace::singleBlockKeys(int64_t j) {
  const std::string p = "single." + std::to_string(j) + ".";
  return {p + "in", p + "out"};
}

std::vector<std::string> KleinTransformerTrace::stepKeys() {
  std::vector<std::string> out = {"timestep_scaled", "temb_raw", "temb", "x_embed", "ctx_embed"};
  for (const char* m : {"mod_img.", "mod_txt."})
    for (int i = 0; i < 6; ++i) out.push_back(m + std::to_string(i));
  for (int i = 0; i < 3; ++i) out.push_back("mod_single." + std::to_string(i));
  for (const char* r : {"rope_img_cos", "rope_img_sin", "rope_txt_cos", "rope_txt_sin"}) out.push_back(r);
  return out;
}

std::vector<std::string> KleinTransformerTrace::blockKeys() {
  std::vector<std::string> out;
  for (int64_t i : doubleBlockIndices)
    for (auto& k : doubleBlockKeys(i)) out.push_back(std::move(k));
  for (int64_t j : singleBlockIndices)
    for (auto& k : singleBlockKeys(j)) out.push_back(std::move(k));
  return out;
}

std::vector<std::string> KleinTransformerTrace::finalKeys() { return {"norm_out_in", "norm_out_out"}; }

std::vector<std::string> KleinTransformerTrace::allKeys() {
  auto out = stepKeys();
  for (auto& k : blockKeys()) out.push_back(std::move(k));
  for (auto& k : finalKeys()) out.push_back(std::move(k));
  return out;
}

float KleinTransformer::attentionScale() {
  static std::once_flag once;
  static float scale = 0.0f;
  std::call_once(once, [] { scale = 1.0f / std::sqrt(static_cast<float>(headDimension)); });
  return scale;
}

KleinTransformer::KleinTransformer(const KleinTransformerWeights& weights)
    : layout_(weights.layout), store_(weights.tensors) {
  c10::InferenceMode guard;
  attentionScale();
  timeLinear1_ = Linear::fromStore(store_, "time_guidance_embed.linear_1");
  timeLinear2_ = Linear::fromStore(store_, "time_guidance_embed.linear_2");
  modImage_ = Linear::fromStore(store_, "double_stream_modulation_img.linear");
  modText_ = Linear::fromStore(store_, "double_stream_modulation_txt.linear");
  modSingle_ = Linear::fromStore(store_, "single_stream_modulation.linear");
  xEmbedder_ = Linear::fromStore(store_, "x_embedder");
  contextEmbedder_ = Linear::fromStore(store_, "context_embedder");
  normOut_ = Linear::fromStore(store_, "norm_out.linear");
  projOut_ = Linear::fromStore(store_, "proj_out");
  const auto norm = [&](const std::string& name) { return store_.at(name).to(at::kFloat); };
  for (int64_t i = 0; i < layout_.doubleBlocks; ++i) {
    const std::string p = "transformer_blocks." + std::to_string(i) + ".";
    const auto q = [&](const char* n) { return Linear::fromStore(store_, p + n); };
    doubles_.push_back({q("attn.to_q"), q("attn.to_k"), q("attn.to_v"), q("attn.to_out"), q("attn.add_q_proj"),
                        q("attn.add_k_proj"), q("attn.add_v_proj"), q("attn.to_add_out"), q("ff.linear_in"),
                        q("ff.linear_out"), q("ff_context.linear_in"), q("ff_context.linear_out"),
                        norm(p + "attn.norm_q.weight"), norm(p + "attn.norm_k.weight"),
                        norm(p + "attn.norm_added_q.weight"), norm(p + "attn.norm_added_k.weight")});
  }
  for (int64_t j = 0; j < layout_.singleBlocks; ++j) {
    const std::string p = "single_transformer_blocks." + std::to_string(j) + ".attn.";
    singles_.push_back({Linear::fromStore(store_, p + "to_qkv_mlp_proj"), Linear::fromStore(store_, p + "to_out"),
                        norm(p + "norm_q.weight"), norm(p + "norm_k.weight")});
  }
}

at::Tensor KleinTransformer::timestepEmbedding(const at::Tensor& scaled) const {
  c10::InferenceMode guard;
  const auto i = at::arange(128, at::kFloat);
  const auto frequencies = at::exp(i * frequencyExponent / 128.0f);
  const auto arguments = scaled.to(at::kFloat).reshape({-1, 1}) * frequencies.reshape({1, -1});
  const auto embedding = at::cat({arguments.cos(), arguments.sin()}, -1);  // [B, 256]
  auto h = timeLinear1_(embedding);
  return timeLinear2_(siluInPlace(h));
}

std::pair<at::Tensor, at::Tensor> KleinTransformer::rotaryTables(const at::Tensor& ids) {
  c10::InferenceMode guard;
  const auto positions = ids.to(at::kFloat);
  const auto exponents = at::arange(0, ropeAxisDimension, 2, at::kFloat) / static_cast<float>(ropeAxisDimension);
  const auto omega = 1.0f / at::pow(at::scalar_tensor(static_cast<float>(ropeTheta), at::kFloat), exponents);  // [16]
  std::vector<at::Tensor> cosines, sines;
  for (int64_t a = 0; a < ropeAxes; ++a) {
    const auto angles = positions.select(1, a).unsqueeze(1) * omega.unsqueeze(0);  // [len, 16]
    cosines.push_back(angles.cos());
    sines.push_back(angles.sin());
  }
  return {at::cat(cosines, -1).contiguous(), at::cat(sines, -1).contiguous()};
}

at::Tensor KleinTransformer::applyRotary(const at::Tensor& q, const at::Tensor& cos, const at::Tensor& sin) {
  c10::InferenceMode guard;
  auto shape = q.sizes().vec();
  shape.back() = headDimension / 2;
  shape.push_back(2);
  // Each pair (x0, x1) is the complex number x0 + i x1, turned by cos + i sin: one pass over q.
  const auto pairs = at::view_as_complex(q.to(at::kFloat).contiguous().view(shape));
  // [L, 64] against [..., L, heads, 64].
  const auto turns = at::view_as_complex(at::stack({cos.to(at::kFloat), sin.to(at::kFloat)}, -1)).unsqueeze(1);
  return at::view_as_real(pairs * turns).view(q.sizes()).to(q.scalar_type());
}

std::vector<KleinTransformer::Modulation> KleinTransformer::modulation(const at::Tensor& temb, const Linear& linear,
                                                                       int64_t sets) const {
  auto values = linear(siluOf(temb));
  if (values.dim() == 2) values = values.unsqueeze(1);
  const auto parts = values.chunk(3 * sets, -1);
  std::vector<Modulation> out;
  for (int64_t k = 0; k < sets; ++k) out.push_back(Modulation{parts[3 * k], parts[3 * k + 1], parts[3 * k + 2]});
  return out;
}

at::ScalarType KleinTransformer::inputType() const {
  return products_ == Products::bfloat16 && haveFastBFloat16Gemm() ? at::kBFloat16 : at::kFloat;
}

at::Tensor KleinTransformer::modulate(const at::Tensor& a, const at::Tensor& shift, const at::Tensor& scale) const {
  // One sample: one pass from the stream to the products' input.
  if (a.size(0) == 1 && a.scalar_type() == at::kFloat) {
    return layerNormAffine(a, scale.reshape({-1}) + 1.0f, shift.reshape({-1}), layerNormEpsilon, inputType());
  }
  return layerNormNoAffine(a, layerNormEpsilon).mul_(scale + 1.0f).add_(shift);
}

at::Tensor KleinTransformer::feedForward(const at::Tensor& a, const Linear& in, const Linear& out) const {
  const auto p = project(in, a);
  const auto halves = p.chunk(2, -1);
  return project(out, siluGate(halves[0], halves[1], inputType()));
}

// Prepared bfloat16 q (scaled) and k [B, H, L, 128] with v [B, L, H, 128] to [B, L, D].
at::Tensor KleinTransformer::preparedAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const {
  const auto o = scaledDotProductAttention(q, k, v.transpose(1, 2), 1.0, std::nullopt, 1024, products_);
  return o.transpose(1, 2).reshape({q.size(0), q.size(2), -1});
}

// q, k, v [B, L, H, 128] to [B, L, D].
at::Tensor KleinTransformer::attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) const {
  const auto o = scaledDotProductAttention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), attentionScale(),
                                           std::nullopt, 1024, products_);
  return o.transpose(1, 2).reshape({q.size(0), q.size(1), -1});
}

std::pair<at::Tensor, at::Tensor> KleinTransformer::doubleStreamBlock(int64_t index, const at::Tensor& hidden,
                                                                      const at::Tensor& context,
                                                                      const std::vector<Modulation>& img,
                                                                      const std::vector<Modulation>& txt,
                                                                      const at::Tensor& cos, const at::Tensor& sin) const {
  c10::InferenceMode guard;
  const DoubleBlock& b = doubles_.at(static_cast<size_t>(index));
  const int64_t h = layout_.heads;
  const int64_t m = context.size(1);
  const auto hn = productInput(modulate(hidden, img[0].shift, img[0].scale), products_);
  const auto cn = productInput(modulate(context, txt[0].shift, txt[0].scale), products_);
  // Queries and keys normalised per head; text rows first in the joint sequence.
  const auto text = linears({&b.addQ, &b.addK, &b.addV}, cn, products_);
  const auto image = linears({&b.toQ, &b.toK, &b.toV}, hn, products_);
  if (inputType() == at::kBFloat16) {
    // The bfloat16 operands of attention straight from the projections, text rows first.
    auto q = at::empty({hidden.size(0), h, m + hidden.size(1), headDimension}, at::kBFloat16);
    auto k = at::empty_like(q);
    normRotateHeadsInto(heads(text[0], h), b.normAddedQ, queryKeyNormEpsilon, cos, sin, attentionScale(), q, 0);
    normRotateHeadsInto(heads(image[0], h), b.normQ, queryKeyNormEpsilon, cos, sin, attentionScale(), q, m);
    normRotateHeadsInto(heads(text[1], h), b.normAddedK, queryKeyNormEpsilon, cos, sin, 1.0, k, 0);
    normRotateHeadsInto(heads(image[1], h), b.normK, queryKeyNormEpsilon, cos, sin, 1.0, k, m);
    const auto v = at::cat({heads(text[2], h), heads(image[2], h)}, 1);
    return finishDoubleBlock(b, hidden, context, img, txt, preparedAttention(q, k, v));
  }
  const auto q = at::cat({rmsNorm(heads(text[0], h), b.normAddedQ, queryKeyNormEpsilon),
                          rmsNorm(heads(image[0], h), b.normQ, queryKeyNormEpsilon)}, 1);
  const auto k = at::cat({rmsNorm(heads(text[1], h), b.normAddedK, queryKeyNormEpsilon),
                          rmsNorm(heads(image[1], h), b.normK, queryKeyNormEpsilon)}, 1);
  const auto v = at::cat({heads(text[2], h), heads(image[2], h)}, 1);
  return finishDoubleBlock(b, hidden, context, img, txt,
                           attention(applyRotary(q, cos, sin), applyRotary(k, cos, sin), v));
}

std::pair<at::Tensor, at::Tensor> KleinTransformer::finishDoubleBlock(const DoubleBlock& b, const at::Tensor& hidden,
                                                                      const at::Tensor& context,
                                                                      const std::vector<Modulation>& img,
                                                                      const std::vector<Modulation>& txt,
                                                                      const at::Tensor& a) const {
  const int64_t m = context.size(1);
  const auto textPart = a.narrow(1, 0, m);
  const auto imagePart = a.narrow(1, m, a.size(1) - m);
  auto x = at::addcmul(hidden, img[0].gate, project(b.toOut, imagePart));
  auto c = at::addcmul(context, txt[0].gate, project(b.toAddOut, textPart));
  x = at::addcmul(x, img[1].gate, feedForward(modulate(x, img[1].shift, img[1].scale), b.ffIn, b.ffOut));
  c = at::addcmul(c, txt[1].gate,
                  feedForward(modulate(c, txt[1].shift, txt[1].scale), b.ffContextIn, b.ffContextOut));
  return {c, x};
}

at::Tensor KleinTransformer::singleStreamBlock(const SingleBlock& b, const at::Tensor& s, const Modulation& mod,
                                               const at::Tensor& cos, const at::Tensor& sin) const {
  const int64_t d = innerWidth();
  const int64_t h = layout_.heads;
  const auto p = project(b.qkvMlp, modulate(s, mod.shift, mod.scale));  // [B, L, 9D]
  const auto type = inputType();
  const auto v = heads(p.narrow(-1, 2 * d, d), h);
  at::Tensor a;
  if (type == at::kBFloat16) {
    auto q = at::empty({s.size(0), h, s.size(1), headDimension}, at::kBFloat16);
    auto k = at::empty_like(q);
    normRotateHeadsInto(heads(p.narrow(-1, 0, d), h), b.normQ, queryKeyNormEpsilon, cos, sin, attentionScale(), q, 0);
    normRotateHeadsInto(heads(p.narrow(-1, d, d), h), b.normK, queryKeyNormEpsilon, cos, sin, 1.0, k, 0);
    a = preparedAttention(q, k, v);
  } else {
    const auto q = rmsNorm(heads(p.narrow(-1, 0, d), h), b.normQ, queryKeyNormEpsilon);
    const auto k = rmsNorm(heads(p.narrow(-1, d, d), h), b.normK, queryKeyNormEpsilon);
    a = attention(applyRotary(q, cos, sin), applyRotary(k, cos, sin), v);
  }
  const auto g = siluGate(p.narrow(-1, 3 * d, 3 * d), p.narrow(-1, 6 * d, 3 * d), type);
  return at::addcmul(s, mod.gate, project(b.toOut, at::cat({a.to(type), g}, -1)));
}

at::Tensor KleinTransformer::forward(const at::Tensor& x, const at::Tensor& context, const at::Tensor& timestep,
                                     const at::Tensor& imageIDs, const at::Tensor& textIDs, const Trace& trace,
                                     const Checkpoint& checkpoint) const {
  c10::InferenceMode guard;
  const auto report = [&](const std::string& key, const at::Tensor& value) {
    if (trace) trace(key, value);
  };
  const int64_t batch = x.size(0);
  const at::ScalarType dtype = x.scalar_type();

  // One multiplier for the whole batch: x 1000 when every timestep is a sigma (at most 1).
  auto t = timestep.dim() == 0 ? at::full({batch}, timestep.item<float>(), at::TensorOptions().dtype(dtype))
                               : timestep.to(dtype);
  const bool sigmas = t.max().item<float>() <= 1.0f;
  t = t * at::scalar_tensor(sigmas ? 1000.0f : 1.0f, at::kFloat).to(dtype);
  report("timestep_scaled", t);
  const auto tembRaw = timestepEmbedding(t);
  report("temb_raw", tembRaw);
  const auto temb = tembRaw.to(at::kBFloat16).to(at::kFloat);
  report("temb", temb.to(at::kBFloat16));

  auto h = xEmbedder_(x.to(at::kFloat));
  report("x_embed", h);
  auto c = contextEmbedder_(context.to(at::kFloat));
  report("ctx_embed", c);

  const auto [imageCos, imageSin] = rotaryTables(imageIDs.dim() == 3 ? imageIDs[0] : imageIDs);
  const auto [textCos, textSin] = rotaryTables(textIDs.dim() == 3 ? textIDs[0] : textIDs);
  report("rope_img_cos", imageCos);
  report("rope_img_sin", imageSin);
  report("rope_txt_cos", textCos);
  report("rope_txt_sin", textSin);
  const auto cos = at::cat({textCos, imageCos}, 0);
  const auto sin = at::cat({textSin, imageSin}, 0);

  const auto img = modulation(temb, modImage_, 2);
  const auto txt = modulation(temb, modText_, 2);
  if (trace) {
    for (const auto& [name, sets] : {std::pair{"mod_img.", &img}, std::pair{"mod_txt.", &txt}}) {
      for (size_t k = 0; k < sets->size(); ++k) {
        report(name + std::to_string(3 * k), (*sets)[k].shift);
        report(name + std::to_string(3 * k + 1), (*sets)[k].scale);
        report(name + std::to_string(3 * k + 2), (*sets)[k].gate);
      }
    }
  }

  const auto traced = [](const std::vector<int64_t>& indices, int64_t i) {
    return std::find(indices.begin(), indices.end(), i) != indices.end();
  };
  for (int64_t i = 0; i < layout_.doubleBlocks; ++i) {
    reach(checkpoint);
    const bool shown = trace && traced(KleinTransformerTrace::doubleBlockIndices, i);
    const auto keys = KleinTransformerTrace::doubleBlockKeys(i);
    if (shown) {
      report(keys[0], h);
      report(keys[1], c);
    }
    std::tie(c, h) = doubleStreamBlock(i, h, c, img, txt, cos, sin);
    if (shown) {
      report(keys[2], h);
      report(keys[3], c);
    }
  }

  const int64_t m = c.size(1);
  auto s = at::cat({c, h}, 1);
  const auto single = modulation(temb, modSingle_, 1)[0];
  report("mod_single.0", single.shift);
  report("mod_single.1", single.scale);
  report("mod_single.2", single.gate);
  for (int64_t j = 0; j < layout_.singleBlocks; ++j) {
    reach(checkpoint);
    const bool shown = trace && traced(KleinTransformerTrace::singleBlockIndices, j);
    const auto keys = KleinTransformerTrace::singleBlockKeys(j);
    if (shown) report(keys[0], s);
    s = singleStreamBlock(singles_[static_cast<size_t>(j)], s, single, cos, sin);
    if (shown) report(keys[1], s);
  }

  auto y = s.narrow(1, m, s.size(1) - m);
  report("norm_out_in", y);
  const auto e = normOut_(siluOf(temb).to(at::kBFloat16).to(at::kFloat));  // [B, 2D]: scale, then shift
  const int64_t d = innerWidth();
  y = layerNormNoAffine(y, layerNormEpsilon).mul_(e.narrow(-1, 0, d).unsqueeze(1) + 1.0f).add_(e.narrow(-1, d, d).unsqueeze(1));
  report("norm_out_out", y);
  const auto out = projOut_(y);
  return at::isFloatingType(dtype) ? out.to(dtype) : out;
}

double KleinTransformer::forwardFlops(const KleinTransformerLayout& layout, int64_t imageTokens, int64_t textTokens) {
  const double d = static_cast<double>(layout.heads * headDimension);
  const double n = static_cast<double>(imageTokens), m = static_cast<double>(textTokens), l = n + m;
  // Per block 13 D x D products per token (attention 4, feed-forward 9, or the fused 9 and the output 4)
  // and the two attention products over the joint sequence.
  const double block = 2.0 * 13.0 * l * d * d + 4.0 * l * l * d;
  const double embeds = 2.0 * n * 128.0 * d * 2.0 + 2.0 * m * static_cast<double>(layout.jointAttentionDim) * d;
  return static_cast<double>(layout.doubleBlocks + layout.singleBlocks) * block + embeds;
}

int64_t KleinTransformer::scratchBytes(const KleinTransformerLayout& layout, int64_t imageTokens, int64_t textTokens) {
  const int64_t d = layout.heads * headDimension;
  const int64_t l = imageTokens + textTokens;
  // The joint stream and its norm, the fused projection (9D), rotated queries and keys, values, the
  // attention output, the gated feed-forward and the concatenation: about 30 widths per token.
  const int64_t activations = 4 * l * 30 * d;
  const int64_t scores = std::min<int64_t>(int64_t{256} << 20, 4 * layout.heads * l * std::min<int64_t>(l, 1024));
  return activations + 2 * scores;
}

}  // namespace lumagen
