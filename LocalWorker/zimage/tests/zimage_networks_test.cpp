// The three networks on the tiny architecture's random weights against the formulas written out in
// double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/zimage/zimage_text_encoder.h"
#include "LocalWorker/zimage/zimage_transformer.h"
#include "LocalWorker/zimage/zimage_vae.h"
#include "LocalWorker/zimage/zimage_weights.h"
#include "LocalWorker/model-core/tensor/tests/dense_weights.h"
#include "tiny_model.h"

namespace lumagen::zimage {
namespace {
namespace zimage_networks_test {

using testing::TinyModel;
const Architecture& tiny = Architecture::tiny();

at::Tensor d(const at::Tensor& t) { return t.to(at::kDouble); }

TensorStore storeOf(Component c) { return TensorStore(loadComponent(TinyModel::path(), c, tiny).tensors); }

double relativeError(const at::Tensor& got, const at::Tensor& want) {
  return (d(got) - d(want)).abs().max().item<double>() / std::max(1e-12, d(want).abs().max().item<double>());
}

// ---- the transformer, written out

struct ReferenceTransformer {
  const TensorStore& s;
  const TransformerArchitecture& a;
  const Rope& rope;
  // Both operands of every 4-bit product rounded to bfloat16 first, as bfloat16 products multiply.
  bool bfloat16Operands = false;

  at::Tensor linear(const at::Tensor& x, const std::string& n) const {
    auto w = d(dequantize(s.at(n + ".weight"), s.at(n + ".scales"), s.at(n + ".biases"), 64, 4, at::kFloat));
    auto y = bfloat16Operands ? at::matmul(d(x.to(at::kBFloat16)), d(w.to(at::kBFloat16)).t())
                              : at::matmul(x, w.t());
    if (s.contains(n + ".bias")) y = y + d(s.at(n + ".bias"));
    return y;
  }
  static at::Tensor rms(const at::Tensor& x, const at::Tensor& w, double eps) {
    return x / at::sqrt(x.pow(2).mean(-1, true) + eps) * d(w);
  }
  static at::Tensor silu(const at::Tensor& x) { return x * at::sigmoid(x); }
  static at::Tensor rotate(const at::Tensor& x, const at::Tensor& freqs) {
    // x [B, L, H, D]: adjacent pairs turned by the (cos, sin) of freqs [L, D/2, 2].
    const auto pairs = x.reshape({x.size(0), x.size(1), x.size(2), -1, 2});
    const auto c = d(freqs.select(-1, 0)).unsqueeze(1);
    const auto s = d(freqs.select(-1, 1)).unsqueeze(1);
    const auto x0 = pairs.select(-1, 0);
    const auto x1 = pairs.select(-1, 1);
    return at::stack({x0 * c - x1 * s, x0 * s + x1 * c}, -1).reshape(x.sizes());
  }
  at::Tensor attention(const at::Tensor& x, const std::string& p, const at::Tensor& freqs) const {
    const std::vector<int64_t> heads = {x.size(0), x.size(1), a.headCount, a.headDim};
    auto q = rms(linear(x, p + "attention.to_q").view(heads), s.at(p + "attention.norm_q.weight"), 1e-5);
    auto k = rms(linear(x, p + "attention.to_k").view(heads), s.at(p + "attention.norm_k.weight"), 1e-5);
    auto v = linear(x, p + "attention.to_v").view(heads);
    q = rotate(q, freqs).transpose(1, 2);
    k = rotate(k, freqs).transpose(1, 2);
    v = v.transpose(1, 2);
    const auto w = at::softmax(at::matmul(q, k.transpose(2, 3)) / std::sqrt(static_cast<double>(a.headDim)), -1);
    return linear(at::matmul(w, v).transpose(1, 2).reshape({x.size(0), x.size(1), -1}), p + "attention.to_out.0");
  }
  at::Tensor ffn(const at::Tensor& x, const std::string& p) const {
    return linear(silu(linear(x, p + "feed_forward.w1")) * linear(x, p + "feed_forward.w3"), p + "feed_forward.w2");
  }
  at::Tensor modulated(at::Tensor x, const std::string& p, const at::Tensor& freqs, const at::Tensor& temb) const {
    const auto m = linear(temb, p + "adaLN_modulation.0").unsqueeze(1).chunk(4, -1);
    auto n = [&](const at::Tensor& t, const char* name) { return rms(t, s.at(p + name + ".weight"), 1e-5); };
    const auto h = n(x, "attention_norm1") * (1 + m[0]);
    x = x + m[1].tanh() * n(attention(h, p, freqs), "attention_norm2");
    return x + m[3].tanh() * n(ffn(n(x, "ffn_norm1") * (1 + m[2]), p), "ffn_norm2");
  }
  at::Tensor context(at::Tensor x, const std::string& p, const at::Tensor& freqs) const {
    auto n = [&](const at::Tensor& t, const char* name) { return rms(t, s.at(p + name + ".weight"), 1e-5); };
    x = x + n(attention(n(x, "attention_norm1"), p, freqs), "attention_norm2");
    return x + n(ffn(n(x, "ffn_norm1"), p), "ffn_norm2");
  }
  at::Tensor forward(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& caption) const {
    const int64_t half = a.frequencyEmbeddingSize / 2;
    const auto freqs = at::exp(-std::log(10000.0) * at::arange(half, at::kDouble) / half);
    const auto args = (d(timestep) * 1000.0).unsqueeze(-1) * freqs.unsqueeze(0);
    const auto temb = linear(silu(linear(at::cat({args.cos(), args.sin()}, -1), "t_embedder.linear1")), "t_embedder.linear2");
    const Patchified p = patchify(latents, caption);
    auto x = at::where(p.imagePadMask.unsqueeze(1), d(s.at("x_pad_token")), linear(d(p.imageTokens), "all_x_embedder.2-1"))
                 .unsqueeze(0);
    auto c = at::where(p.captionPadMask.unsqueeze(1), d(s.at("cap_pad_token")),
                       linear(rms(d(p.captionFeatures), s.at("cap_embedder.0.weight"), 1e-5), "cap_embedder.1"))
                 .unsqueeze(0);
    const auto imageFreqs = rope.frequencies(p.imagePositionIDs);
    const auto captionFreqs = rope.frequencies(p.captionPositionIDs);
    for (int i = 0; i < a.refinerLayerCount; ++i) x = modulated(x, "noise_refiner." + std::to_string(i) + ".", imageFreqs, temb);
    for (int i = 0; i < a.refinerLayerCount; ++i) c = context(c, "context_refiner." + std::to_string(i) + ".", captionFreqs);
    const int64_t li = x.size(1);
    auto j = at::cat({x, c}, 1);
    const auto jointFreqs = at::cat({imageFreqs, captionFreqs});
    for (int i = 0; i < a.layerCount; ++i) j = modulated(j, "layers." + std::to_string(i) + ".", jointFreqs, temb);
    const auto scale = 1 + linear(silu(temb), "all_final_layer.2-1.adaLN_modulation.0").unsqueeze(1);
    const auto mean = j.mean(-1, true);
    const auto y = (j - mean) / at::sqrt((j - mean).pow(2).mean(-1, true) + 1e-6);
    const auto out = linear(y * scale, "all_final_layer.2-1.linear");
    return -unpatchify(out[0].narrow(0, 0, li), p.imageSize);
  }
};

// The formulas are checked against float32 products; BFloat16ProductsByDefault compares the default
// bfloat16 ones with them.
class TinyTransformer : public ::testing::Test {
protected:
  TinyTransformer() : store(storeOf(Component::transformer)), transformer(tiny.transformer, store) {
    transformer.setProducts(ProductPrecision::float32);
  }
  TensorStore store;
  Transformer transformer;
};

TEST_F(TinyTransformer, ForwardMatchesTheFormulas) {
  const ReferenceTransformer reference{store, tiny.transformer, transformer.rope()};
  struct Case {
    int64_t h, w, caption;
  } cases[] = {{8, 8, 20}, {6, 10, 32}, {2, 2, 45}};  // padding on both lists, none on the caption, one token
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h * 100 + c.w);
    const auto latents = at::randn({16, 1, c.h, c.w}).to(at::kBFloat16);
    const auto timestep = at::full({1}, 0.37f);
    const auto caption = at::randn({c.caption, 64}).to(at::kBFloat16);
    const auto got = transformer.forward(latents, timestep, caption);
    ASSERT_EQ(got.sizes(), latents.sizes());
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    EXPECT_LT(relativeError(got, reference.forward(latents, timestep, caption)), 1e-4);
  }
}

// The default products (bfloat16 ones where the CPU multiplies bfloat16 natively, else integer
// products) beside float32 products on the same 4-bit weights, and those beside the dense weights they
// were quantised from: the default products' difference from float32 stays within a tenth of the one
// the 4-bit weights make themselves. float32 products stay selectable and are the float32 pass.
TEST_F(TinyTransformer, TheDefaultProductsDifferByATenthOfTheQuantisationAtMost) {
  const auto weights = lumagen::testing::quantisedFromDense(store.tensors(), 41);
  const TensorStore quantised(weights.quantised);
  const Transformer byDefault(tiny.transformer, quantised);
  Transformer float32(tiny.transformer, quantised);
  float32.setProducts(ProductPrecision::float32);
  Transformer dense(tiny.transformer, TensorStore(weights.dense));
  dense.setProducts(ProductPrecision::float32);
  struct Case {
    int64_t h, w, caption;
  } cases[] = {{8, 8, 20}, {16, 16, 40}};  // 32 + 32 and 64 + 64 tokens: the many-row products
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h * 100 + c.w);
    at::manual_seed(c.h);
    const auto latents = at::randn({16, 1, c.h, c.w}).to(at::kBFloat16);
    const auto timestep = at::full({1}, 0.61f);
    const auto caption = at::randn({c.caption, 64}).to(at::kBFloat16);
    const auto got = byDefault.forward(latents, timestep, caption);
    const auto reference = float32.forward(latents, timestep, caption);
    const auto unquantised = dense.forward(latents, timestep, caption);
    ASSERT_EQ(got.sizes(), reference.sizes());
    EXPECT_TRUE(at::isfinite(got).all().item<bool>());
    const double products = lumagen::testing::relativeL2(got, reference);
    const double quantisation = lumagen::testing::relativeL2(reference, unquantised);
    std::printf("forward relative L2: the default products (%s) against float32 %.3e, the 4-bit weights against "
                "the dense ones %.3e (%.1f times as much)\n",
                modelPrecisionDescription().c_str(), products, quantisation, quantisation / products);
    EXPECT_GT(quantisation, 0.01);  // the quantisation did happen
    EXPECT_LE(products, 0.1 * quantisation);
    if (modelPrecisionRoad() != ModelPrecisionRoad::float32) {
      EXPECT_GT(products, 0.0);  // the default pass did not multiply in float32
    } else {
      EXPECT_TRUE(at::equal(got, reference));
    }
    EXPECT_TRUE(at::equal(got, byDefault.forward(latents, timestep, caption)));
  }
}

// The default products beside bfloat16 products, which this CPU may not run fast: the formulas with
// every 4-bit product's operands rounded to bfloat16 differ from the exact formulas by what bfloat16
// products cost; integer products of a byte and its remainder (VARDEL_WORKER_INTEGER_PRODUCTS=two-bytes,
// its own CTest entry) or of 16 bits per activation differ from the float32 products by far less.
TEST_F(TinyTransformer, IntegerProductsDifferLessThanBFloat16Operands) {
  at::manual_seed(67);  // the figures do not depend on the tests run before
  const ReferenceTransformer exact{store, tiny.transformer, transformer.rope()};
  const ReferenceTransformer bfloat16{store, tiny.transformer, transformer.rope(), true};
  const Transformer byDefault(tiny.transformer, store);
  // A byte and its remainder, or 16 bits, per activation, with the other operations in float32 (where
  // bfloat16 is native, the model's precision runs them in bfloat16 whatever the 4-bit products).
  const bool twoBytes = modelPrecisionRoad() == ModelPrecisionRoad::integer &&
                        modelPrecisionActivations() != IntegerActivations::oneByte && !haveFastBFloat16Gemm();
  const auto latents = at::randn({16, 1, 16, 16}).to(at::kBFloat16);
  const auto timestep = at::full({1}, 0.61f);
  const auto caption = at::randn({40, 64}).to(at::kBFloat16);
  const auto want = exact.forward(latents, timestep, caption);
  const double bfloat16Difference =
      ((bfloat16.forward(latents, timestep, caption) - want).norm() / want.norm()).item<double>();
  const auto float32 = d(transformer.forward(latents, timestep, caption));
  const double defaultDifference =
      ((d(byDefault.forward(latents, timestep, caption)) - float32).norm() / float32.norm()).item<double>();
  std::printf("forward relative L2: bfloat16 operands against the formulas %.3e, the default products against "
              "float32 %.3e\n",
              bfloat16Difference, defaultDifference);
  EXPECT_GT(bfloat16Difference, 1e-4);  // the rounding did happen
  EXPECT_LT(bfloat16Difference, 0.02);
  if (twoBytes) {
    EXPECT_LT(defaultDifference, 0.1 * bfloat16Difference);
  }
}

TEST_F(TinyTransformer, TraceCheckpointsAndTheSignOfThePrediction) {
  const auto latents = at::randn({16, 1, 4, 4}).to(at::kBFloat16);
  const auto t = at::full({1}, 0.5f);
  const auto caption = at::randn({7, 64}).to(at::kBFloat16);
  int traces = 0;
  int checkpoints = 0;
  Transformer::ForwardTrace seen;
  const auto plain = transformer.forward(latents, t, caption);
  const auto traced = transformer.forward(latents, t, caption, [&](const Transformer::ForwardTrace& trace) {
    ++traces;
    seen = trace;
  }, [&] { ++checkpoints; });
  EXPECT_EQ(traces, 1);
  EXPECT_EQ(checkpoints, 2 * 2 + 2);  // every block: two refiners of each kind and two main layers
  EXPECT_TRUE(at::equal(plain, traced));
  EXPECT_EQ(seen.noiseRefined.sizes(), (at::IntArrayRef{1, 32, 64}));
  EXPECT_EQ(seen.contextRefined.sizes(), (at::IntArrayRef{1, 32, 64}));
  EXPECT_EQ(seen.finalLayerOutput.sizes(), (at::IntArrayRef{1, 64, 64}));
  EXPECT_THROW(transformer.forward(latents, t, caption, {}, [] { throw std::runtime_error("stop"); }), std::runtime_error);

  // The prediction is the negated final-layer output: a final linear that gives 0 everywhere predicts 0,
  // one that gives 1 predicts -1.
  for (float value : {0.0f, 1.0f}) {
    auto tensors = store.tensors();
    for (const char* part : {".scales", ".biases"}) {
      auto& s = tensors.at(std::string("all_final_layer.2-1.linear") + part).tensor;
      s = at::zeros_like(s);
    }
    auto& bias = tensors.at("all_final_layer.2-1.linear.bias").tensor;
    bias = at::full_like(bias, value);
    const Transformer constant(tiny.transformer, TensorStore(std::move(tensors)));
    EXPECT_TRUE(at::equal(constant.forward(latents, t, caption), at::full({16, 1, 4, 4}, -value)));
  }
}

TEST_F(TinyTransformer, BlocksOnTheirOwnAndTheCostModel) {
  const auto x = at::randn({1, 32, 64});
  const auto freqs = transformer.rope().frequencies(at::zeros({32, 3}, at::kInt));
  const auto temb = transformer.timestepEmbedding(at::full({1}, 0.2f));
  EXPECT_EQ(temb.sizes(), (at::IntArrayRef{1, 64}));
  std::vector<std::string> labels;
  transformer.modulatedBlock(x, "layers.1.", freqs, temb, [&](const std::string& l, const at::Tensor&) { labels.push_back(l); });
  EXPECT_EQ(labels, (std::vector<std::string>{"modulation", "attn_in", "attn.q_norm", "attn.q_rope", "attn.sdpa",
                                              "attn_out", "attn_resid", "ffn_out"}));
  EXPECT_THROW(transformer.modulatedBlock(x, "context_refiner.0.", freqs, temb), std::logic_error);
  const ReferenceTransformer reference{store, tiny.transformer, transformer.rope()};
  EXPECT_LT(relativeError(transformer.contextBlock(x, "context_refiner.1.", freqs),
                          reference.context(d(x), "context_refiner.1.", freqs)),
            1e-4);
  // The sinusoid: cosines first.
  const auto e = sinusoidalTimestepEmbedding(at::full({1}, 2.0f), 8, 10000.0);
  EXPECT_NEAR(e[0][0].item<float>(), std::cos(2.0), 1e-6);
  EXPECT_NEAR(e[0][5].item<float>(), std::sin(2.0 * std::exp(-std::log(10000.0) / 4)), 1e-6);

  // One production step at 1024 x 1024 with a 512-token caption: 30 joint blocks of 4608 tokens dominate.
  const auto& p = Architecture::production().transformer;
  const double flops = Transformer::forwardFlops(p, 4096, 512);
  const double joint = 4608.0;
  const double block = 2 * joint * 3840 * 3840 * 4 + 2 * joint * 3840 * 10240 * 3 + 4 * joint * joint * 3840;
  EXPECT_GT(flops, 30 * block);
  EXPECT_LT(flops, 30 * block * 1.1);
}

// ---- the VAE decoder, written out

at::Tensor referenceDecode(const TensorStore& s, const VAEArchitecture& a, const at::Tensor& latents) {
  auto conv = [&](const at::Tensor& x, const std::string& n, int64_t pad) {
    return at::conv2d(x, d(s.at(n + ".weight")).permute({0, 3, 1, 2}), d(s.at(n + ".bias")), 1, pad);
  };
  auto norm = [&](const at::Tensor& x, const std::string& n) {
    const auto g = x.reshape({x.size(0), a.normGroups, -1});
    const auto mean = g.mean(-1, true);
    const auto var = (g - mean).pow(2).mean(-1, true);
    return ((g - mean) / at::sqrt(var + 1e-6)).reshape(x.sizes()) * d(s.at(n + ".weight")).view({1, -1, 1, 1}) +
           d(s.at(n + ".bias")).view({1, -1, 1, 1});
  };
  auto silu = [](const at::Tensor& x) { return x * at::sigmoid(x); };
  auto resnet = [&](const at::Tensor& x, const std::string& n) {
    auto h = conv(silu(norm(x, n + ".norm1")), n + ".conv1", 1);
    h = conv(silu(norm(h, n + ".norm2")), n + ".conv2", 1);
    return (s.contains(n + ".conv_shortcut.weight") ? conv(x, n + ".conv_shortcut", 0) : x) + h;
  };
  auto linear = [&](const at::Tensor& x, const std::string& n) {
    const auto w = d(dequantize(s.at(n + ".weight"), s.at(n + ".scales"), s.at(n + ".biases"), 64, 4, at::kFloat));
    return at::matmul(x, w.t()) + d(s.at(n + ".bias"));
  };
  auto x = conv(d(latents) / 0.3611f + 0.1159f, "decoder.conv_in.conv", 1);
  x = resnet(x, "decoder.mid_block.resnets.0");
  {
    const std::string n = "decoder.mid_block.attentions.0";
    const auto t = norm(x, n + ".group_norm").flatten(2).transpose(1, 2);
    const auto w = at::softmax(at::matmul(linear(t, n + ".to_q"), linear(t, n + ".to_k").transpose(1, 2)) * 0.125, -1);
    x = x + linear(at::matmul(w, linear(t, n + ".to_v")), n + ".to_out.0").transpose(1, 2).reshape(x.sizes());
  }
  x = resnet(x, "decoder.mid_block.resnets.1");
  for (size_t i = 0; i < a.upBlocks.size(); ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i);
    for (int j = 0; j < a.decoderResnets; ++j) x = resnet(x, p + ".resnets." + std::to_string(j));
    if (a.upBlocks[i].resample) x = conv(x.repeat_interleave(2, 2).repeat_interleave(2, 3), p + ".upsamplers.0.conv", 1);
  }
  return conv(silu(norm(x, "decoder.conv_norm_out.norm")), "decoder.conv_out.conv", 1);
}

TEST(TinyVAE, DecodeMatchesTheFormulasAtEightTimesTheLatentSize) {
  const auto store = storeOf(Component::vae);
  const VAEDecoder vae(tiny.vae, store);
  for (auto [h, w] : {std::pair{int64_t{4}, int64_t{4}}, std::pair{int64_t{3}, int64_t{5}}}) {
    const auto latents = at::randn({1, 16, h, w}).to(at::kBFloat16);
    int checkpoints = 0;
    const auto got = vae.decode(latents, [&] { ++checkpoints; });
    ASSERT_EQ(got.sizes(), (at::IntArrayRef{1, 3, 8 * h, 8 * w}));
    EXPECT_EQ(got.scalar_type(), at::kBFloat16);
    EXPECT_EQ(checkpoints, 3 + 4 * 3 + 3 + 1);
    // Within the rounding of the bfloat16 result.
    EXPECT_LT(relativeError(got, referenceDecode(store, tiny.vae, latents)), 1e-2);
  }
  // The shift is added after the division: zero latents and latents of -0.1159 * 0.3611 differ.
  const auto zeros = vae.decode(at::zeros({1, 16, 2, 2}));
  EXPECT_LT(relativeError(zeros, referenceDecode(store, tiny.vae, at::zeros({1, 16, 2, 2}))), 1e-2);
  EXPECT_FALSE(at::allclose(zeros.to(at::kFloat), vae.decode(at::full({1, 16, 2, 2}, -0.1159f * 0.3611f)).to(at::kFloat)));
}

// ---- the text encoder

TEST(TinyTextEncoder, FeaturesAreTheRealTokensOfTheUsedLayers) {
  const auto store = storeOf(Component::textEncoder);
  const TextEncoder encoder(tiny, store);
  // Z-Image's encoder normalises its queries and keys with 1e-5 (klein's with 1e-6).
  EXPECT_EQ(encoder.model().headNormEpsilon(), 1e-5);
  QwenTokenizer tokenizer(TinyModel::path(), QwenTokenizer::Pins{}, "Z-Image Turbo");
  const auto tokens = tokenizer.encode("a red fox", QwenTokenizer::chatPrompt);
  const int64_t n = tokens.validTokenCount();
  ASSERT_EQ(static_cast<int64_t>(tokens.inputIDs.size()), 512);
  const auto features = encoder.forward(tokens);
  ASSERT_EQ(features.sizes(), (at::IntArrayRef{n, 64}));
  EXPECT_EQ(features.scalar_type(), at::kBFloat16);
  // The same rows as the whole 512-token pass with the padding masked.
  const auto ids = at::tensor(tokens.inputIDs, at::kLong).view({1, -1});
  const auto mask = at::tensor(tokens.attentionMask, at::kLong).view({1, -1});
  std::vector<std::string> layers;
  const auto full = encoder.hiddenStates(ids, mask, [&](const std::string& name, const at::Tensor&) {
    if (name.starts_with("layer")) layers.push_back(name);
  });
  EXPECT_LT(relativeError(features, full[0].narrow(0, 0, n)), 1e-2);
  EXPECT_EQ(layers, (std::vector<std::string>{"layer0", "layer1"}));  // two of the three layers: never the last

  try {
    encoder.forward(tokenizer.encode("", QwenTokenizer::chatPrompt));
    ADD_FAILURE() << "an empty prompt encoded";
  } catch (const WeightLoadError& e) {
    EXPECT_STREQ(e.what(), "text encoder weights: empty prompt has no embedding (the reference tokenizer returns a [1, 0] batch)");
  }
  // One space is not empty.
  EXPECT_GT(encoder.forward(tokenizer.encode(" ", QwenTokenizer::chatPrompt)).size(0), 0);
}

}  // namespace zimage_networks_test
}  // namespace
}  // namespace lumagen::zimage
