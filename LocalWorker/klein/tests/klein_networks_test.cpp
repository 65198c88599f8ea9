// The klein networks on the tiny random model of the real tensor names: the transformer's shapes, its
// timestep rule, batching of ids and trace order; the four-axis rotary tables and their application
// against a naive reference; the VAE's shapes, refusals, patch placement and trace points; the text
// encoder's layer cut and the prompt embedding.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <cstdio>

#include "LocalWorker/klein/klein_generator.h"
#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/klein/klein_text_encoder.h"
#include "LocalWorker/klein/klein_transformer.h"
#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/klein/klein_vae.h"
#include "LocalWorker/model-core/tensor/tests/dense_weights.h"
#include "klein_tiny_model.h"

namespace lumagen {
namespace {

using testing::KleinTinyModel;

const KleinTransformer& tinyTransformer() {
  static const auto weights = KleinTransformerWeights::load(KleinTinyModel::path(), KleinVariant::klein4B,
                                                            KleinTinyModel::architecture().transformerShards,
                                                            KleinTinyModel::architecture().transformer);
  static const KleinTransformer transformer(weights);
  return transformer;
}

const KleinVAE& tinyVAE() {
  static const KleinVAE vae(KleinVAEWeights::load(KleinTinyModel::path(), KleinVariant::klein4B,
                                                  KleinVAEWeights::pinnedShards(), KleinTinyModel::architecture().vae),
                            KleinTinyModel::architecture().vae);
  return vae;
}

const KleinTextEncoder& tinyTextEncoder() {
  static const KleinTextEncoder encoder(
      KleinTextWeights::load(KleinTinyModel::path(), KleinVariant::klein4B, KleinTinyModel::architecture().textEncoder));
  return encoder;
}

struct Inputs {
  at::Tensor x, context, imageIDs, textIDs;
};

Inputs inputs(int64_t h, int64_t w, int64_t textTokens, uint64_t seed) {
  at::manual_seed(static_cast<int64_t>(seed));
  const int64_t joint = KleinTinyModel::architecture().transformer.jointAttentionDim;
  Inputs in;
  in.x = at::randn({1, h * w, 128}).to(at::kBFloat16);
  in.context = at::randn({1, textTokens, joint}).to(at::kBFloat16);
  in.imageIDs = KleinLatent::positionIDs(1, h, w, 0);
  in.textIDs = KleinPromptEncoder::textIDs(1, textTokens);
  return in;
}

bool same(const at::Tensor& a, const at::Tensor& b) { return a.sizes() == b.sizes() && at::equal(a, b); }

TEST(KleinTransformer, PredictsOneFlowPerImageTokenWhateverTheTextLength) {
  c10::InferenceMode guard;
  const auto& t = tinyTransformer();
  for (const auto& [h, w, m] : {std::tuple{1, 1, 5}, {2, 3, 7}, {3, 2, 1}}) {
    const auto in = inputs(h, w, m, 1);
    const auto out = t.forward(in.x, in.context, at::scalar_tensor(0.7f), in.imageIDs, in.textIDs);
    EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, h * w, 128}));
    EXPECT_EQ(out.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(at::isfinite(out.to(at::kFloat)).all().item<bool>());
    // The same inputs give the same bits.
    EXPECT_TRUE(same(out, t.forward(in.x, in.context, at::scalar_tensor(0.7f), in.imageIDs, in.textIDs)));
  }
  // Another image makes another prediction.
  const auto a = inputs(2, 2, 4, 1), b = inputs(2, 2, 4, 2);
  EXPECT_FALSE(same(t.forward(a.x, a.context, at::scalar_tensor(0.5f), a.imageIDs, a.textIDs),
                    t.forward(b.x, a.context, at::scalar_tensor(0.5f), a.imageIDs, a.textIDs)));
}

// The default products (bfloat16 ones where the CPU multiplies bfloat16 natively, else integer
// products) beside float32 products on the same 4-bit weights, and those beside the dense weights they
// were quantised from: the default products' difference from float32 stays within a tenth of the one
// the 4-bit weights make themselves. float32 products stay selectable, and back to the default the
// pass is the same again.
TEST(KleinTransformer, BFloat16ProductsByDefaultDifferByATenthOfTheQuantisationAtMost) {
  c10::InferenceMode guard;
  static const auto loaded = KleinTransformerWeights::load(KleinTinyModel::path(), KleinVariant::klein4B,
                                                           KleinTinyModel::architecture().transformerShards,
                                                           KleinTinyModel::architecture().transformer);
  const auto weights = testing::quantisedFromDense(loaded.tensors, 43);
  KleinTransformer t(KleinTransformerWeights{weights.quantised, loaded.layout});
  KleinTransformer dense(KleinTransformerWeights{weights.dense, loaded.layout});
  dense.setProducts(KleinTransformer::Products::float32);
  // More than 16 rows per stream, so the projections take the many-row products.
  const auto in = inputs(4, 5, 20, 3);
  const auto run = [&](const KleinTransformer& m) {
    return m.forward(in.x, in.context, at::scalar_tensor(0.6f), in.imageIDs, in.textIDs);
  };
  const auto byDefault = run(t).to(at::kDouble);
  t.setProducts(KleinTransformer::Products::float32);
  const auto reference = run(t).to(at::kDouble);
  const auto unquantised = run(dense).to(at::kDouble);
  ASSERT_EQ(byDefault.sizes(), reference.sizes());
  const double products = testing::relativeL2(byDefault, reference);
  const double quantisation = testing::relativeL2(reference, unquantised);
  std::printf("forward relative L2: the default products (%s) against float32 %.3e, the 4-bit weights against the "
              "dense ones %.3e (%.1f times as much)\n",
              modelPrecisionDescription().c_str(), products, quantisation, quantisation / products);
  EXPECT_GT(quantisation, 0.01);  // the quantisation did happen
  EXPECT_LE(products, 0.1 * quantisation);
  if (modelPrecisionRoad() != ModelPrecisionRoad::float32) {
    EXPECT_GT(products, 0.0);  // the default pass did not multiply in float32
  }
  t.setProducts(KleinTransformer::Products::bfloat16);
  EXPECT_TRUE(same(run(t).to(at::kDouble), byDefault));
}

TEST(KleinTransformer, TimestepScaleAndSharedPositions) {
  c10::InferenceMode guard;
  const auto& t = tinyTransformer();
  const auto in = inputs(2, 2, 3, 3);
  const auto run = [&](const at::Tensor& timestep, const at::Tensor& imageIDs) {
    return t.forward(in.x, in.context, timestep, imageIDs, in.textIDs);
  };
  const auto base = run(at::scalar_tensor(0.5f), in.imageIDs);
  // A sigma is taken to the 0...1000 scale; a value above 1 already is on it.
  EXPECT_TRUE(same(base, run(at::scalar_tensor(500.0f), in.imageIDs)));
  EXPECT_TRUE(same(base, run(at::full({1}, 0.5f), in.imageIDs)));
  EXPECT_FALSE(same(base, run(at::scalar_tensor(0.25f), in.imageIDs)));
  // 1.0 exactly is a sigma.
  EXPECT_TRUE(same(run(at::scalar_tensor(1.0f), in.imageIDs), run(at::scalar_tensor(1000.0f), in.imageIDs)));
  // Ids [N, 4] and batched ids use the same (first) row of positions.
  EXPECT_TRUE(same(base, run(at::scalar_tensor(0.5f), in.imageIDs[0])));
  const auto twoRows = at::cat({in.imageIDs, in.imageIDs + 3}, 0);
  EXPECT_TRUE(same(base, run(at::scalar_tensor(0.5f), twoRows)));
  // Moving the positions moves the prediction.
  EXPECT_FALSE(same(base, run(at::scalar_tensor(0.5f), in.imageIDs + 3)));

  // The timestep embedding is that of the scaled value.
  const auto scaled = t.timestepEmbedding(at::full({1}, 500.0f));
  EXPECT_EQ(scaled.sizes(), (std::vector<int64_t>{1, t.innerWidth()}));
}

TEST(KleinTransformer, TracesItsPointsInOrderWithoutChangingTheResult) {
  c10::InferenceMode guard;
  const auto& t = tinyTransformer();
  const auto in = inputs(2, 3, 4, 4);
  std::vector<std::string> keys;
  std::map<std::string, std::vector<int64_t>> shapes;
  const auto traced = t.forward(in.x, in.context, at::scalar_tensor(0.3f), in.imageIDs, in.textIDs,
                                [&](const std::string& key, const at::Tensor& value) {
                                  keys.push_back(key);
                                  shapes[key] = value.sizes().vec();
                                });
  EXPECT_TRUE(same(traced, t.forward(in.x, in.context, at::scalar_tensor(0.3f), in.imageIDs, in.textIDs)));
  // The tiny model has double-stream blocks 0 and 1 and single-stream blocks 0 to 2: of the traced
  // indices only 0 of each exists.
  std::vector<std::string> expected = {"timestep_scaled", "temb_raw", "temb", "x_embed", "ctx_embed",
                                       "rope_img_cos", "rope_img_sin", "rope_txt_cos", "rope_txt_sin"};
  for (const char* m : {"mod_img.", "mod_txt."})
    for (int i = 0; i < 6; ++i) expected.push_back(m + std::to_string(i));
  for (auto& k : KleinTransformerTrace::doubleBlockKeys(0)) expected.push_back(k);
  for (int i = 0; i < 3; ++i) expected.push_back("mod_single." + std::to_string(i));
  for (auto& k : KleinTransformerTrace::singleBlockKeys(0)) expected.push_back(k);
  expected.push_back("norm_out_in");
  expected.push_back("norm_out_out");
  EXPECT_EQ(keys, expected);
  const int64_t d = t.innerWidth();
  EXPECT_EQ(shapes["rope_img_cos"], (std::vector<int64_t>{6, 64}));
  EXPECT_EQ(shapes["rope_txt_sin"], (std::vector<int64_t>{4, 64}));
  EXPECT_EQ(shapes["mod_img.5"], (std::vector<int64_t>{1, 1, d}));
  EXPECT_EQ(shapes["single.0.out"], (std::vector<int64_t>{1, 10, d}));
  EXPECT_EQ(shapes["norm_out_out"], (std::vector<int64_t>{1, 6, d}));

  // The full key list of the released models: 44 keys, each once.
  const auto all = KleinTransformerTrace::allKeys();
  EXPECT_EQ(all.size(), 44u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 44u);
  EXPECT_EQ(all[24], "double.0.in_hidden");
  EXPECT_EQ(all[41], "single.19.out");
}

TEST(KleinTransformer, FourAxisRotaryAgainstANaiveReference) {
  c10::InferenceMode guard;
  // Ids with distinct values on all four axes.
  const auto ids = at::tensor(std::vector<int32_t>{0, 0, 0, 0, 5, 1, 2, 3, 7, 40, 11, 509}, at::kInt).reshape({3, 4});
  const auto [cos, sin] = KleinTransformer::rotaryTables(ids);
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{3, 64}));
  const auto idsAcc = ids.accessor<int32_t, 2>();
  for (int64_t p = 0; p < 3; ++p) {
    for (int64_t column = 0; column < 64; ++column) {
      const int64_t axis = column / 16, k = column % 16;
      const double angle = idsAcc[p][axis] / std::pow(2000.0, 2.0 * k / 32.0);
      EXPECT_NEAR(cos[p][column].item<float>(), std::cos(angle), 2e-4) << p << " " << column;
      EXPECT_NEAR(sin[p][column].item<float>(), std::sin(angle), 2e-4) << p << " " << column;
    }
  }
  // q [B, L, heads, 128]: pair j = (2j, 2j + 1) rotates with column j, so dimensions 0-31 follow axis 0,
  // 32-63 axis 1, 64-95 axis 2, 96-127 axis 3.
  at::manual_seed(5);
  const auto q = at::randn({1, 3, 2, 128});
  const auto rotated = KleinTransformer::applyRotary(q, cos, sin);
  const auto qa = q.accessor<float, 4>();
  const auto ra = rotated.accessor<float, 4>();
  for (int64_t p = 0; p < 3; ++p) {
    for (int64_t head = 0; head < 2; ++head) {
      for (int64_t j = 0; j < 64; ++j) {
        const int64_t axis = (2 * j) / 32, k = j % 16;
        const double angle = idsAcc[p][axis] / std::pow(2000.0, 2.0 * k / 32.0);
        const double x0 = qa[0][p][head][2 * j], x1 = qa[0][p][head][2 * j + 1];
        EXPECT_NEAR(ra[0][p][head][2 * j], x0 * std::cos(angle) - x1 * std::sin(angle), 5e-4);
        EXPECT_NEAR(ra[0][p][head][2 * j + 1], x1 * std::cos(angle) + x0 * std::sin(angle), 5e-4);
      }
    }
  }
  // Position (0, 0, 0, 0) leaves a query as it is.
  EXPECT_TRUE(at::allclose(rotated.select(1, 0), q.select(1, 0)));
}

TEST(KleinVAE, DecodesSixteenPixelsPerCellAndEncodesBack) {
  c10::InferenceMode guard;
  const auto& vae = tinyVAE();
  at::manual_seed(7);
  for (const auto& [b, h, w] : {std::tuple{1, 1, 1}, {2, 3, 5}, {1, 2, 1}}) {
    const auto decoded = vae.decode(at::randn({b, 128, h, w}).to(at::kBFloat16));
    EXPECT_EQ(decoded.sizes(), (std::vector<int64_t>{b, 3, 16 * h, 16 * w}));
    EXPECT_EQ(decoded.scalar_type(), at::kBFloat16);
  }
  const auto fromImage = vae.decodeImageToImage(at::randn({1, 128, 2, 3}));
  EXPECT_EQ(fromImage.sizes(), (std::vector<int64_t>{1, 3, 32, 48}));
  EXPECT_EQ(fromImage.scalar_type(), at::kBFloat16);
  const auto encoded = vae.encode(at::rand({1, 3, 16, 32}) * 2 - 1);
  EXPECT_EQ(encoded.sizes(), (std::vector<int64_t>{1, 32, 2, 4}));
  EXPECT_EQ(encoded.scalar_type(), at::kBFloat16);
  // The same latents decode to the same bits.
  const auto z = at::randn({1, 128, 2, 2}).to(at::kBFloat16);
  EXPECT_TRUE(same(vae.decode(z), vae.decode(z)));
}

TEST(KleinVAE, RefusalsBeforeAnyWork) {
  c10::InferenceMode guard;
  const auto& vae = tinyVAE();
  const std::string bf16 = "invalid input: VAE requires BF16 [B,128,H,W] and BF16 BN statistics [128]";
  const std::string unpatchify = "invalid input: unpatchify requires nonempty NCHW with channels divisible by four";
  const std::string img2img = "invalid input: img2img decoder requires float32 packed latents";
  const std::string encoder = "invalid input: encoder requires finite float32 [1,3,H,W], H/W multiples of 16";
  auto nan = at::zeros({1, 3, 16, 16});
  nan[0][1][3][4] = std::nanf("");
  auto inf = at::zeros({1, 3, 16, 16});
  inf[0][0][0][0] = INFINITY;
  const struct {
    const char* what;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"float32 text latents", [&] { vae.decode(at::zeros({1, 128, 1, 1})); }, bf16},
      {"64 channels", [&] { vae.decode(at::zeros({1, 64, 1, 1}, at::kBFloat16)); }, bf16},
      {"empty bfloat16", [&] { vae.decode(at::zeros({1, 128, 0, 4}, at::kBFloat16)); }, bf16},
      {"bfloat16 image latents", [&] { vae.decodeImageToImage(at::zeros({1, 128, 1, 1}, at::kBFloat16)); }, img2img},
      {"batch 2 image latents", [&] { vae.decodeImageToImage(at::zeros({2, 128, 1, 1})); }, img2img},
      {"empty float32", [&] { vae.decodeImageToImage(at::zeros({1, 128, 0, 4})); }, unpatchify},
      {"8 x 8", [&] { vae.encode(at::zeros({1, 3, 8, 8})); }, encoder},
      {"24 x 16", [&] { vae.encode(at::zeros({1, 3, 24, 16})); }, encoder},
      {"float16", [&] { vae.encode(at::zeros({1, 3, 16, 16}, at::kHalf)); }, encoder},
      {"a NaN", [&] { vae.encode(nan); }, encoder},
      {"an infinity", [&] { vae.encode(inf); }, encoder},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const KleinTransformerError& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(KleinVAE, PatchPlacementStatisticsAndTracePoints) {
  c10::InferenceMode guard;
  // Packed channel 4c + 2i + j lands on channel c at offset (i, j).
  auto packed = at::zeros({1, 128, 2, 2});
  packed[0][1][0][0] = 1.0f;
  packed[0][4 * 3 + 2 * 1 + 1][1][0] = 2.0f;
  const auto z = KleinVAE::unpatchify(packed);
  ASSERT_EQ(z.sizes(), (std::vector<int64_t>{1, 32, 4, 4}));
  EXPECT_EQ(z.abs().sum().item<float>(), 3.0f);
  EXPECT_EQ(z[0][0][0][1].item<float>(), 1.0f);
  EXPECT_EQ(z[0][3][3][1].item<float>(), 2.0f);

  // Normalising then de-normalising with the same statistics gives the latents back (bfloat16 rounding).
  const auto& vae = tinyVAE();
  const auto x = (at::randn({1, 128, 2, 3}) * 0.5).to(at::kBFloat16);
  const auto back = KleinVAE::denormalize(KleinStartingImageMath::normalize(x, vae.runningMean(), vae.runningVariance()), vae.runningMean(), vae.runningVariance());
  EXPECT_TRUE(at::allclose(back.to(at::kFloat), x.to(at::kFloat), 0.02, 0.02));

  const auto keysOf = [](const std::function<void(const KleinVAE::Trace&)>& call) {
    std::vector<std::string> keys;
    call([&](const std::string& key, const at::Tensor&) { keys.push_back(key); });
    return keys;
  };
  const std::vector<std::string> decoder = {"post_quant", "conv_in", "mid", "up.0", "up.1", "up.2", "up.3", "decoded"};
  auto text = decoder;
  text.insert(text.begin(), {"bn", "unpacked"});
  auto image = decoder;
  image.insert(image.begin(), "unpacked");
  EXPECT_EQ(keysOf([&](const auto& t) { vae.decode(at::zeros({1, 128, 1, 1}, at::kBFloat16), t); }), text);
  EXPECT_EQ(keysOf([&](const auto& t) { vae.decodeImageToImage(at::zeros({1, 128, 1, 1}), t); }), image);
  EXPECT_EQ(keysOf([&](const auto& t) { vae.encode(at::zeros({1, 3, 16, 16}), t); }),
            (std::vector<std::string>{"encoder.conv_in", "encoder.down.0", "encoder.down.1", "encoder.down.2",
                                      "encoder.down.3", "encoder.mid", "encoder.conv_out", "encoder.quant", "encoded"}));
  // An observer that throws at "mid" ends the pass with its own error; no later key arrives.
  std::vector<std::string> seen;
  EXPECT_THROW(vae.decode(at::zeros({1, 128, 1, 1}, at::kBFloat16),
                          [&](const std::string& key, const at::Tensor&) {
                            seen.push_back(key);
                            if (key == "mid") throw std::out_of_range("stop");
                          }),
               std::out_of_range);
  EXPECT_EQ(seen.back(), "mid");
}

TEST(KleinTextEncoder, StatesUpToTheDeepestAskedForAndThePromptEmbedding) {
  c10::InferenceMode guard;
  const auto& encoder = tinyTextEncoder();
  // klein's encoder normalises its queries and keys with 1e-6, as a 32-bit float (Z-Image's with 1e-5).
  EXPECT_EQ(encoder.model().headNormEpsilon(), static_cast<double>(static_cast<float>(1e-6)));
  const int64_t hidden = encoder.layout().hiddenSize;
  at::manual_seed(9);
  const auto ids = at::randint(0, 300, {1, 6}, at::kLong);
  const auto mask = at::ones({1, 6}, at::kLong);

  // Layers run between checkpoints: state 27 needs 27 of the 36 layers, state 0 none.
  int64_t reached = 0;
  const Checkpoint count = [&] { ++reached; };
  const auto states = encoder.hiddenStates(ids, mask, {0, 9, 18, 27}, count);
  EXPECT_EQ(reached, 27);
  std::vector<int64_t> keys;
  for (const auto& [k, v] : states) {
    keys.push_back(k);
    EXPECT_EQ(v.sizes(), (std::vector<int64_t>{1, 6, hidden}));
    EXPECT_EQ(v.scalar_type(), at::kBFloat16);
  }
  EXPECT_EQ(keys, (std::vector<int64_t>{0, 9, 18, 27}));
  reached = 0;
  const auto embedding = encoder.hiddenStates(ids, mask, {0}, count);
  EXPECT_EQ(reached, 0);
  EXPECT_TRUE(same(embedding.at(0), states.at(0)));
  EXPECT_FALSE(same(states.at(9), states.at(18)));
  // State 9 asked for alone is the same as within the larger set.
  EXPECT_TRUE(same(encoder.hiddenStates(ids, mask, {9}).at(9), states.at(9)));
  EXPECT_THROW(encoder.hiddenStates(ids, mask, {}), std::invalid_argument);
  EXPECT_THROW(encoder.hiddenStates(ids, mask, {37}), std::invalid_argument);

  // Per token the three states follow each other, state 9 first.
  const auto joined = KleinTextEncoder::promptEmbedding({states.at(9), states.at(18), states.at(27)});
  ASSERT_EQ(joined.sizes(), (std::vector<int64_t>{1, 6, 3 * hidden}));
  EXPECT_TRUE(same(joined[0][4].narrow(0, hidden, hidden), states.at(18)[0][4]));
  EXPECT_TRUE(same(joined[0][2].narrow(0, 2 * hidden, hidden), states.at(27)[0][2]));
}

TEST(KleinPromptEncoder, AcceptsOnlyTheTokenizersFormsAndNumbersTheTokens) {
  c10::InferenceMode guard;
  const auto& encoder = tinyTextEncoder();
  TokenizedPrompt full;
  for (int64_t i = 0; i < 512; ++i) {
    full.inputIDs.push_back(i < 20 ? 40 + i : 151643);
    full.attentionMask.push_back(i < 20 ? 1 : 0);
  }
  full.dtype = "mlx.core.int64";
  const auto encoding = KleinPromptEncoder::encode(full, encoder);
  EXPECT_EQ(encoding.promptEmbeds.sizes(), (std::vector<int64_t>{1, 512, 3 * encoder.layout().hiddenSize}));
  EXPECT_EQ(encoding.promptEmbeds.scalar_type(), at::kBFloat16);
  ASSERT_EQ(encoding.textIDs.sizes(), (std::vector<int64_t>{1, 512, 4}));
  EXPECT_TRUE(same(encoding.textIDs[0][511], at::tensor(std::vector<int32_t>{0, 0, 0, 511}, at::kInt)));
  EXPECT_EQ(encoding.states.size(), 4u);

  const auto refusal = [&](TokenizedPrompt p) {
    try {
      KleinPromptEncoder::encode(p, encoder);
    } catch (const KleinError& e) {
      EXPECT_EQ(e.errorCase(), KleinError::Case::invalidInput);
      return std::string(e.what());
    }
    return std::string();
  };
  TokenizedPrompt short300 = full;
  short300.inputIDs.resize(300);
  short300.attentionMask.resize(300);
  EXPECT_EQ(refusal(short300),
            "invalid input: tokenized prompt is mlx.core.int64 [1, 300], expected int64 [1, 512] or the empty int32 [1, 0]");
  TokenizedPrompt int32 = full;
  int32.dtype = "mlx.core.int32";
  EXPECT_EQ(refusal(int32),
            "invalid input: tokenized prompt is mlx.core.int32 [1, 512], expected int64 [1, 512] or the empty int32 [1, 0]");
  TokenizedPrompt shortMask = full;
  shortMask.attentionMask.pop_back();
  EXPECT_NE(refusal(shortMask), "");
  // The empty prompt passes the check.
  TokenizedPrompt empty;
  empty.dtype = "mlx.core.int32";
  EXPECT_EQ(KleinPromptEncoder::encode(empty, encoder).promptEmbeds.size(1), 0);
}

}  // namespace
}  // namespace lumagen
