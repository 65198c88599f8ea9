// The Qwen3 decoder stack on a tiny random checkpoint against a plain double-precision reference.
#include "LocalWorker/model-core/tensor/qwen3_text_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LocalWorker/model-core/tensor/quantized_matmul.h"

namespace lumagen {
namespace {

// Small enough for the loops of the reference, with inputs in multiples of 64 so that each
// quantisation group is full. Four query heads share two key/value heads, which exercises the
// repetition of keys and values.
const TextEncoderLayout tinyLayout{64, 128, 3, 4, 2, 16, 300, 1000000.0f};

struct TinyCheckpoint {
  std::map<std::string, StoredTensor> tensors;

  // Dividing by the root of the input width keeps a product about as large as its input, so values
  // neither grow nor fade through the layers.
  void quantized(const std::string& name, int64_t out, int64_t in) {
    const auto q = quantize((at::randn({out, in}) / std::sqrt(static_cast<double>(in))).to(at::kBFloat16));
    tensors[name + ".weight"] = {q.weight, "U32"};
    tensors[name + ".scales"] = {q.scales, "BF16"};
    tensors[name + ".biases"] = {q.biases, "BF16"};
  }
  // Gains stay close to 1, with a spread of 0.1, so a norm neither wipes out a channel nor changes
  // the scale much.
  void vector(const std::string& name, int64_t n) {
    tensors[name] = {(1.0 + 0.1 * at::randn({n})).to(at::kBFloat16), "BF16"};
  }
};

// inputNormScale scales the layers' input norm weights: small ones make the queries and keys small,
// where the head norms' epsilon weighs.
TensorStore tinyStore(double inputNormScale = 1.0) {
  // The fixed seed makes each store reproducible, and also the token ids that the tests draw after
  // calling this.
  at::manual_seed(3);
  TinyCheckpoint c;
  const auto& l = tinyLayout;
  c.quantized("embed_tokens", l.vocabularySize, l.hiddenSize);
  c.vector("norm.weight", l.hiddenSize);
  // Sixteen values per head need eight frequencies, one for each pair. The reference reads them
  // from the store too, so both sides use the same angles.
  const auto inv = 1.0 / at::pow(10000.0, at::arange(0, l.headDimension, 2, at::kDouble) / l.headDimension);
  c.tensors["rotary_emb.inv_freq"] = {inv.to(at::kFloat), "F32"};
  for (int64_t i = 0; i < l.layerCount; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    c.vector(p + "input_layernorm.weight", l.hiddenSize);
    // Rescales the vector already drawn instead of drawing another, so the remaining random
    // tensors are the same for every inputNormScale.
    c.tensors[p + "input_layernorm.weight"].tensor =
        (c.tensors[p + "input_layernorm.weight"].tensor.to(at::kFloat) * inputNormScale).to(at::kBFloat16);
    c.vector(p + "post_attention_layernorm.weight", l.hiddenSize);
    c.vector(p + "self_attn.q_norm.weight", l.headDimension);
    c.vector(p + "self_attn.k_norm.weight", l.headDimension);
    for (const auto& q : l.quantizedLinears(i)) c.quantized(q.name, q.out, q.input);
  }
  // Moves the map out, so c must not be used after this.
  return TensorStore(std::move(c.tensors));
}

at::Tensor d(const at::Tensor& t) { return t.to(at::kDouble); }

// The layers written out as the formulas, in double precision.
at::Tensor referenceHiddenStates(const TensorStore& s, const at::Tensor& ids, const at::Tensor& mask, int64_t layers) {
  const auto& l = tinyLayout;
  // Decodes to float32 before widening, so the linears use weights that are not rounded to
  // bfloat16, unlike the embedding rows below.
  auto deq = [&](const std::string& n) {
    return d(dequantize(s.at(n + ".weight"), s.at(n + ".scales"), s.at(n + ".biases"), 64, 4, at::kFloat));
  };
  auto linear = [&](const at::Tensor& x, const std::string& n) { return at::matmul(x, deq(n).t()); };
  // Epsilon is added to the mean square inside the root, which matters only where that mean square
  // is small.
  auto rms = [](const at::Tensor& x, const at::Tensor& w, double eps) {
    return x / at::sqrt(x.pow(2).mean(-1, true) + eps) * d(w);
  };
  auto rotateHalf = [](const at::Tensor& x) {
    const int64_t h = x.size(-1) / 2;
    return at::cat({-x.narrow(-1, h, h), x.narrow(-1, 0, h)}, -1);
  };
  const int64_t b = ids.size(0), len = ids.size(1);
  // The embedding rows are dequantised in the scales' type, bfloat16.
  auto x = d(deq("embed_tokens").to(at::kBFloat16)).index_select(0, ids.reshape({-1})).view({b, len, l.hiddenSize});
  // Each position times each frequency gives len rows of 8 angles; joining them with themselves
  // fills the 16 values of a head, in the order rotateHalf pairs them.
  const auto freqs = at::outer(at::arange(len, at::kDouble), d(s.at("rotary_emb.inv_freq")));
  const auto emb = at::cat({freqs, freqs}, -1);
  // Shaped to broadcast over batch and heads while the head axis still follows the position axis,
  // so the rotation must happen before the transposes.
  const auto cos = emb.cos().view({1, len, 1, -1});
  const auto sin = emb.sin().view({1, len, 1, -1});
  auto additive = at::zeros({b, 1, len, len}, at::kDouble);
  for (int64_t bi = 0; bi < b; ++bi) {
    for (int64_t i = 0; i < len; ++i) {
      for (int64_t j = 0; j < len; ++j) {
        // Hides later positions and pad tokens. Row i needs at least one visible column, or
        // softmax turns it into NaN; padding at the end ensures that, since the first token stays
        // visible.
        if (j > i || mask[bi][j].item<int64_t>() != 1) additive[bi][0][i][j] = -std::numeric_limits<double>::infinity();
      }
    }
  }
  const int64_t group = l.attentionHeadCount / l.keyValueHeadCount;
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    // The layer norms use 1e-6 and the head norms 1e-5, so the model compared with this must be
    // built with a head epsilon of 1e-5.
    auto h = rms(x, s.at(p + "input_layernorm.weight"), 1e-6);
    auto q = rms(linear(h, p + "self_attn.q_proj").view({b, len, l.attentionHeadCount, -1}),
                 s.at(p + "self_attn.q_norm.weight"), 1e-5);
    auto k = rms(linear(h, p + "self_attn.k_proj").view({b, len, l.keyValueHeadCount, -1}),
                 s.at(p + "self_attn.k_norm.weight"), 1e-5);
    auto v = linear(h, p + "self_attn.v_proj").view({b, len, l.keyValueHeadCount, -1});
    q = q * cos + rotateHalf(q) * sin;
    k = k * cos + rotateHalf(k) * sin;
    // Key/value heads 0, 1 become 0, 0, 1, 1, so query heads 0 and 1 share the first. Repeating
    // them as 0, 1, 0, 1 would pair the wrong heads.
    k = k.repeat_interleave(group, 2);
    v = v.repeat_interleave(group, 2);
    // 16 is the head dimension. The mask is added before softmax, where minus infinity becomes a
    // weight of exactly zero.
    auto scores = at::matmul(q.transpose(1, 2), k.transpose(1, 2).transpose(2, 3)) / std::sqrt(16.0) + additive;
    // The heads go back behind the position axis before the reshape, so each row joins the heads
    // of one token.
    auto o = at::matmul(at::softmax(scores, -1), v.transpose(1, 2)).transpose(1, 2).reshape({b, len, -1});
    x = x + linear(o, p + "self_attn.o_proj");
    h = rms(x, s.at(p + "post_attention_layernorm.weight"), 1e-6);
    // The gate times its own sigmoid is the SiLU activation, applied to the gate branch only.
    auto gate = linear(h, p + "mlp.gate_proj");
    x = x + linear(gate * at::sigmoid(gate) * linear(h, p + "mlp.up_proj"), p + "mlp.down_proj");
  }
  // The last layer's output is returned as it is; "norm.weight" is in the store but not applied.
  return x;
}

TEST(Qwen3TextModel, HiddenStatesMatchTheFormulasWithCausalAndPaddingMasks) {
  const auto store = tinyStore();
  const Qwen3TextModel model(tinyLayout, store, 1e-5);
  const auto ids = at::randint(0, 300, {2, 7}, at::kLong);
  auto mask = at::ones({2, 7}, at::kLong);
  mask[1].narrow(0, 5, 2).zero_();  // the second prompt has two pad tokens at the end
  // Both counts are below the three layers available, so stopping early is tested as well.
  for (int64_t layers : {1, 2}) {
    const auto got = model.hiddenStates(ids, mask, layers);
    ASSERT_EQ(got.sizes(), (at::IntArrayRef{2, 7, 64}));
    const auto want = referenceHiddenStates(store, ids, mask, layers);
    EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-4, 1e-4))
        << layers << ": " << (got.to(at::kDouble) - want).abs().max().item<double>();
  }
}

TEST(Qwen3TextModel, TheHeadNormsUseTheEpsilonTheyAreGiven) {
  // Queries with a mean square near 1e-5, where 1e-5 and 1e-6 differ by about a third.
  const auto store = tinyStore(0.004);
  const auto ids = at::randint(0, 300, {1, 5}, at::kLong);
  const auto w = d(store.at("layers.0.self_attn.q_norm.weight"));
  const auto normed = [&](const at::Tensor& q, double eps) { return q / at::sqrt(q.pow(2).mean(-1, true) + eps) * w; };
  for (const double eps : {1e-5, 1e-6}) {
    SCOPED_TRACE(eps);
    const Qwen3TextModel model(tinyLayout, store, eps);
    EXPECT_EQ(model.headNormEpsilon(), eps);
    at::Tensor projected, got;
    // The trace callback picks out the query before and after its norm, which isolates the epsilon
    // from the rest of the layer.
    model.hiddenStates(ids, at::ones({1, 5}, at::kLong), 1, [&](const std::string& n, const at::Tensor& t) {
      if (n == "l0.q_proj") projected = d(t);
      if (n == "l0.q_norm") got = d(t);
    });
    // Both stay undefined if the trace names change, and the comparisons below would then have
    // nothing to work on.
    ASSERT_TRUE(projected.defined() && got.defined());
    // Guards the premise of the test: with larger queries either epsilon would give nearly the
    // same result. At a mean square of 1e-5 the divisors are about 0.0045 and 0.0033.
    ASSERT_LT(projected.pow(2).mean().item<double>(), 1e-4);
    const double other = eps == 1e-5 ? 1e-6 : 1e-5;
    EXPECT_TRUE(at::allclose(got, normed(projected, eps), 1e-4, 1e-6))
        << (got - normed(projected, eps)).abs().max().item<double>();
    // The wrong epsilon has to miss even at a loose tolerance of one percent, which shows that the
    // match above is not an accident.
    EXPECT_FALSE(at::allclose(got, normed(projected, other), 1e-2, 1e-6));
  }
}

TEST(Qwen3TextModel, RealTokensDoNotDependOnThePaddingAfterThem) {
  // Causal attention: the rows of the real tokens are the same whether the pads are there or not.
  const auto store = tinyStore();
  const Qwen3TextModel model(tinyLayout, store, 1e-5);
  const auto ids = at::randint(0, 300, {1, 9}, at::kLong);
  auto mask = at::ones({1, 9}, at::kLong);
  mask[0].narrow(0, 6, 3).zero_();
  // Keeps the six real tokens of nine; the run below gets the same six ids with no padding at all.
  const auto padded = model.hiddenStates(ids, mask, 3).narrow(1, 0, 6);
  const auto cut = model.hiddenStates(ids.narrow(1, 0, 6), at::ones({1, 6}, at::kLong), 3);
  EXPECT_TRUE(at::allclose(padded, cut, 1e-5, 1e-5));
}

TEST(Qwen3TextModel, AttentionMaskAndTrace) {
  auto mask = at::ones({1, 3}, at::kLong);
  mask[0][2] = 0;
  const auto m = Qwen3TextModel::attentionMask(mask, 3);
  ASSERT_EQ(m.sizes(), (at::IntArrayRef{1, 1, 3, 3}));
  const float inf = std::numeric_limits<float>::infinity();
  // Row by row: token 0 sees itself, token 1 sees 0 and 1, and token 2 sees 0 and 1 but not
  // itself, because it is masked as a pad.
  const std::vector<float> want = {0, -inf, -inf, 0, 0, -inf, 0, 0, -inf};
  const std::vector<float> got(m.data_ptr<float>(), m.data_ptr<float>() + 9);
  EXPECT_EQ(got, want);

  const auto store = tinyStore();
  const Qwen3TextModel model(tinyLayout, store, 1e-5);
  std::vector<std::string> names;
  at::Tensor last;
  const auto ids = at::randint(0, 300, {1, 4}, at::kLong);
  const auto out = model.hiddenStates(ids, at::ones({1, 4}, at::kLong), 2, [&](const std::string& n, const at::Tensor& t) {
    names.push_back(n);
    if (n == "layer1") last = t;
  });
  // The inner stages are traced for layer 0 only; later layers report just their output.
  const std::vector<std::string> expected = {"embed", "l0.ln1", "l0.q_proj", "l0.k_proj", "l0.v_proj", "l0.q_norm",
                                             "l0.q_rope", "l0.sdpa", "l0.attn", "l0.resid1", "l0.ln2", "l0.mlp",
                                             "layer0", "layer1"};
  EXPECT_EQ(names, expected);  // two of three layers run: no layer2
  // Compared bit for bit: the result is the output of the last layer run, with nothing applied
  // after it.
  EXPECT_TRUE(at::equal(last, out));
  int checkpoints = 0;
  // An empty trace function is accepted, and the second callback runs once per layer.
  model.hiddenStates(ids, at::ones({1, 4}, at::kLong), 3, {}, [&] { ++checkpoints; });
  EXPECT_EQ(checkpoints, 3);
}

}  // namespace
}  // namespace lumagen
