/*
 * Holds norms, gates, the softmax kernel and attention to formulas evaluated in double precision
 * on random inputs. Where a row kernel has both a vector and a plain form, the same inputs go
 * through each, chosen by a final flag. float32 results are judged with tight tolerances; bfloat16
 * results are mostly allowed a relative error of 1/128, the widest gap between neighbouring values
 * of that format. Bad shapes or types must raise std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/row_kernels.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"

namespace lumagen {
namespace {

// The reference for the attention tests: one full score matrix in double, without chunks. The mask
// is added to the scores before the softmax, and an undefined tensor means no mask.
at::Tensor naiveAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                          const at::Tensor& mask) {
  auto qd = q.to(at::kDouble);
  auto kd = k.to(at::kDouble);
  auto vd = v.to(at::kDouble);
  // With grouped heads each key and value head serves a run of neighbouring query heads: 4 query
  // heads over 1 key head repeat it 4 times. repeat_interleave keeps the copies next to each
  // other, so query heads 0 and 1 share key head 0 when there are 4 over 2.
  const int64_t group = q.size(1) / k.size(1);
  kd = kd.repeat_interleave(group, 1);
  vd = vd.repeat_interleave(group, 1);
  auto scores = at::matmul(qd, kd.transpose(-1, -2)) * scale;
  if (mask.defined()) scores = scores + mask.to(at::kDouble);
  return at::matmul(at::softmax(scores, -1), vd);
}

TEST(RmsNorm, MatchesThePlainFormula) {
  const auto x = at::randn({3, 5, 64}) * 3.0;
  const auto w = at::randn({64}).to(at::kBFloat16);
  const auto got = rmsNorm(x, w, 1e-6);
  EXPECT_EQ(got.scalar_type(), at::kFloat);
  const auto xd = x.to(at::kDouble);
  const auto want = xd / at::sqrt(xd.pow(2).mean(-1, true) + 1e-6) * w.to(at::kDouble);
  EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-5, 1e-5));
  // bfloat16 in and weight: bfloat16 out, within bfloat16 rounding.
  const auto b = rmsNorm(x.to(at::kBFloat16), w, 1e-5);
  EXPECT_EQ(b.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::allclose(b.to(at::kDouble), want, 2e-2, 2e-2));
  EXPECT_THROW(rmsNorm(x, at::ones({63}), 1e-6), std::invalid_argument);
}

TEST(RmsNorm, EpsilonKeepsZeroRowsFinite) {
  // Without epsilon a zero row would be 0 / 0; with it, 0 / sqrt(1e-6) is exactly 0.
  const auto got = rmsNorm(at::zeros({2, 16}), at::ones({16}), 1e-6);
  EXPECT_TRUE(at::equal(got, at::zeros({2, 16})));
}

// The one-pass norms against the formula, in both forms of the row kernels: widths below, at and
// above one vector, float32 and bfloat16 results, and the residual form.
TEST(RmsNorm, OnePassFormsMatchTheFormula) {
  for (int64_t width : {1, 17, 64, 3840}) {
    SCOPED_TRACE(width);
    const auto x = at::randn({5, width}) * 3.0;
    const auto base = at::randn({5, width});
    const auto w = at::randn({width}).to(at::kBFloat16);
    const auto xd = x.to(at::kDouble);
    const auto want = xd / at::sqrt(xd.pow(2).mean(-1, true) + 1e-6) * w.to(at::kDouble);
    const auto f = rmsNormInto(x, w, 1e-6, at::kFloat);
    EXPECT_EQ(f.scalar_type(), at::kFloat);
    EXPECT_TRUE(at::allclose(f.to(at::kDouble), want, 1e-5, 1e-5));
    const auto b = rmsNormInto(x, w, 1e-6, at::kBFloat16);
    EXPECT_EQ(b.scalar_type(), at::kBFloat16);
    // The relative part allows one bfloat16 step, and the constant covers results close to zero.
    EXPECT_TRUE(((b.to(at::kDouble) - want).abs() <= want.abs() / 128 + 1e-6).all().item<bool>());
    EXPECT_TRUE(at::allclose(addRmsNorm(base, x, w, 1e-6).to(at::kDouble), base.to(at::kDouble) + want, 1e-5, 1e-5));
    // The plain form gives the same within float32 rounding.
    const auto wf = w.to(at::kFloat);
    auto plain = at::empty({5, width});
    // The final true picks the plain form. It is compared with a tolerance because summing the
    // squares in another order rounds differently.
    rows::rmsNormRows(x.data_ptr<float>(), 5, width, width, wf.data_ptr<float>(), 1e-6f, plain.data_ptr<float>(), true);
    EXPECT_TRUE(at::allclose(plain, f, 1e-5, 1e-6));
    auto added = base.clone();
    // added is both the base and the output, so this also checks that the kernel may work in
    // place.
    rows::addRmsNormRows(added.data_ptr<float>(), x.data_ptr<float>(), 5, width, width, wf.data_ptr<float>(), 1e-6f,
                         added.data_ptr<float>(), true);
    EXPECT_TRUE(at::allclose(added.to(at::kDouble), base.to(at::kDouble) + want, 1e-5, 1e-5));
  }
  // The input is bfloat16, which this form refuses even though the requested result is float32.
  // The call below has a base 7 wide for rows of 8.
  EXPECT_THROW(rmsNormInto(at::randn({2, 8}).to(at::kBFloat16), at::ones({8}), 1e-6, at::kFloat), std::invalid_argument);
  EXPECT_THROW(addRmsNorm(at::randn({2, 7}), at::randn({2, 8}), at::ones({8}), 1e-6), std::invalid_argument);
}

TEST(SiluGate, MatchesTheFormulaFromLargeNegativeToLargePositiveGates) {
  // Rows of 37 values (two whole vectors and a partial one), the two halves of one wider tensor as a
  // feed-forward projection gives them; gates of -100 and 100 must neither overflow nor lose the sign.
  auto both = at::randn({2, 3, 74});
  both.narrow(-1, 0, 37).copy_(at::linspace(-12, 12, 37));
  // Written after the linspace, so the two extremes replace its end points -12 and 12.
  both.select(-1, 0).fill_(-100.0f);
  both.select(-1, 36).fill_(100.0f);
  const auto gate = both.narrow(-1, 0, 37);
  const auto up = both.narrow(-1, 37, 37);
  const auto gd = gate.to(at::kDouble);
  // For a gate of -100 this needs e^100, about 2.7e43, which fits a double but is past the float32
  // maximum of 3.4e38.
  const auto want = gd / (1 + at::exp(-gd)) * up.to(at::kDouble);
  EXPECT_TRUE(at::allclose(siluGate(gate, up, at::kFloat).to(at::kDouble), want, 1e-5, 1e-6));
  const auto rounded = siluGate(gate, up, at::kBFloat16);
  EXPECT_EQ(rounded.scalar_type(), at::kBFloat16);
  EXPECT_EQ(rounded.sizes(), gate.sizes());
  // The row kernel takes bare pointers and one element count, so both halves must first be packed
  // without gaps.
  const auto g = gate.contiguous(), u = up.contiguous();
  auto plain = at::empty(gate.sizes(), at::kBFloat16);
  rows::siluGateToBFloat16(g.data_ptr<float>(), u.data_ptr<float>(), g.numel(),
                           reinterpret_cast<uint16_t*>(plain.data_ptr<at::BFloat16>()), true);
  for (const at::Tensor& got : std::vector<at::Tensor>{rounded, plain}) {
    // A gate of -100 gives about -3.7e-42 times up, below the normal float32 range; the 1e-30
    // accepts a result flushed to zero.
    EXPECT_TRUE(((got.to(at::kDouble) - want).abs() <= want.abs() / 128 + 1e-30).all().item<bool>());
  }
}

TEST(LayerNormAffine, MatchesTheFormulaOnContiguousAndNarrowedRows) {
  for (int64_t width : {17, 64, 3072}) {
    SCOPED_TRACE(width);
    const auto wide = at::randn({1, 4, width + 5}) * 2.0 + 0.5;
    const auto multiplier = at::randn({width}) + 1.0;
    const auto shift = at::randn({width});
    // The same values twice, first with 5 unused columns between the rows and then packed, so a
    // wrong row stride fails only on the first.
    for (const auto& x : {wide.narrow(-1, 5, width), wide.narrow(-1, 5, width).contiguous()}) {
      const auto xd = x.to(at::kDouble);
      const auto mean = xd.mean(-1, true);
      // The multiplier and shift apply after normalising, one value per column, and the variance
      // divides by the full width.
      const auto want = (xd - mean) / at::sqrt((xd - mean).pow(2).mean(-1, true) + 1e-6) * multiplier.to(at::kDouble) +
                        shift.to(at::kDouble);
      const auto f = layerNormAffine(x, multiplier, shift, 1e-6, at::kFloat);
      EXPECT_TRUE(at::allclose(f.to(at::kDouble), want, 1e-5, 1e-5));
      const auto b = layerNormAffine(x, multiplier, shift, 1e-6, at::kBFloat16);
      EXPECT_EQ(b.scalar_type(), at::kBFloat16);
      EXPECT_TRUE(((b.to(at::kDouble) - want).abs() <= want.abs() / 128 + 1e-5).all().item<bool>());
    }
    // The plain form.
    const auto x = wide.narrow(-1, 5, width).contiguous();
    auto plain = at::empty({4, width});
    rows::layerNormAffineRows(x.data_ptr<float>(), 4, width, width, multiplier.data_ptr<float>(),
                              shift.data_ptr<float>(), 1e-6f, plain.data_ptr<float>(), width, true);
    // The kernel wrote 4 bare rows, so [0] drops the leading dimension of 1 before comparing.
    EXPECT_TRUE(at::allclose(plain, layerNormAffine(x, multiplier, shift, 1e-6, at::kFloat)[0], 1e-5, 1e-5));
  }
  // The multiplier has 7 values for rows of 8.
  EXPECT_THROW(layerNormAffine(at::randn({2, 8}), at::ones({7}), at::zeros({8}), 1e-6, at::kFloat),
               std::invalid_argument);
}

// The softmax kernel behind bfloat16 attention, both forms, against the softmax in double precision:
// every weight within one bfloat16 step of the exact value.
TEST(SoftmaxToBFloat16, RowsMatchTheExactSoftmaxInBothForms) {
  // Columns 15, 16 and 17 sit just below, at and above a vector of 16 floats, and a single column
  // must give 1. A spread of 30 makes nearly one-hot rows with tiny weights, while 0.01 makes
  // nearly uniform ones.
  struct Case {
    int64_t rows, columns;
    double spread;  // scores are randn * spread
  } cases[] = {{3, 1, 1.0}, {2, 15, 4.0}, {2, 16, 4.0}, {4, 17, 30.0}, {2, 100, 0.01}, {2, 4160, 12.0}};
  for (const auto& c : cases) {
    const int64_t ld = c.columns + 3;  // rows with a gap between them
    const auto scores = at::randn({c.rows, ld}) * c.spread;
    const auto want = at::softmax(scores.narrow(1, 0, c.columns).to(at::kDouble), -1);
    for (bool scalar : {false, true}) {
      SCOPED_TRACE(std::to_string(c.columns) + (scalar ? " scalar" : " vector"));
      // Each form gets its own copy, because the kernel takes a writable pointer to the scores.
      auto work = scores.clone();
      auto out = at::full({c.rows, ld}, 7.0f).to(at::kBFloat16);
      rows::softmaxToBFloat16(work.data_ptr<float>(), c.rows, c.columns, ld,
                              reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()), ld, scalar);
      const auto got = out.narrow(1, 0, c.columns).to(at::kDouble);
      // Weights far below the maximum can fall under the normal float32 range, about 1.2e-38; the
      // 1e-37 lets them become zero.
      EXPECT_TRUE(((got - want).abs() <= want * (1.0 / 128) + 1e-37).all().item<bool>());
      // The gap between the rows is left alone.
      EXPECT_TRUE((out.narrow(1, c.columns, 3).to(at::kFloat) == 7.0f).all().item<bool>());
    }
  }
}

TEST(SoftmaxToBFloat16, MaskedScoresAndRowsWithoutAFiniteScore) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 20 columns: the last four go through the vector form's partial load.
  std::vector<float> masked(20, 0.5f), allMasked(20, -inf), withNaN(20, 1.0f);
  // Column 3 lies in the full vector and column 18 in the partial load, so a masked score is tried
  // on both paths.
  masked[3] = masked[18] = -inf;
  masked[0] = 2.0f;
  withNaN[19] = nan;
  for (bool scalar : {false, true}) {
    SCOPED_TRACE(scalar ? "scalar" : "vector");
    // Takes the row by value, so each call starts from unchanged scores.
    const auto run = [&](std::vector<float> row) {
      auto out = at::empty({20}, at::kBFloat16);
      rows::softmaxToBFloat16(row.data(), 1, 20, 20, reinterpret_cast<uint16_t*>(out.data_ptr<at::BFloat16>()), 20,
                              scalar);
      return out.to(at::kFloat);
    };
    const auto m = run(masked);
    EXPECT_EQ(m[3].item<float>(), 0.0f);
    EXPECT_EQ(m[18].item<float>(), 0.0f);
    EXPECT_NEAR(m.sum().item<float>(), 1.0f, 2e-2);
    // One score is 2, two are masked and 17 are 0.5. Relative to 0.5 that is e^1.5 / (e^1.5 + 17)
    // = 4.48 / 21.48 = 0.209. bfloat16 steps there are 1/1024, so rounding stays within 1e-3.
    EXPECT_NEAR(m[0].item<float>(), std::exp(1.5) / (std::exp(1.5) + 17), 1e-3);
    // With no finite score there is nothing to normalise by, and the whole row must be NaN rather
    // than zeros. A single NaN score spreads over its row in the same way.
    EXPECT_TRUE(run(allMasked).isnan().all().item<bool>());
    EXPECT_TRUE(run(withNaN).isnan().all().item<bool>());
  }
}

TEST(ScaledDotProductAttention, MatchesNaiveAttentionInEitherPrecision) {
  // For the first case, 37 = 4 * 8 + 5, so the last chunk is shorter than the others.
  struct Case {
    int64_t batch, heads, kvHeads, lq, lk, d, dv, chunk;
    bool mask, tokensFirst;
  } cases[] = {
      {1, 2, 2, 37, 37, 16, 16, 8, false, false},   // chunk does not divide the length
      {2, 4, 1, 9, 23, 8, 12, 4, true, false},      // grouped heads, keys longer than queries, dv != d
      {1, 3, 3, 5, 5, 32, 32, 256, true, false},    // one chunk larger than the sequence
      {3, 2, 2, 70, 50, 64, 32, 16, false, true},   // batches, several chunks per head, [B, L, H, D] views
      {2, 4, 2, 33, 41, 16, 16, 8, true, true},     // grouped heads of transposed views
  };
  for (const auto& c : cases) {
    // Operands [B, H, L, D], or transposed views of [B, L, H, D] tensors as the transformers pass them.
    const auto operand = [&](int64_t h, int64_t l, int64_t width) {
      // The transposed form has the same shape but other strides: the tokens of one head are h *
      // width floats apart instead of width.
      return c.tokensFirst ? at::randn({c.batch, l, h, width}).transpose(1, 2) : at::randn({c.batch, h, l, width});
    };
    const auto q = operand(c.heads, c.lq, c.d);
    const auto k = operand(c.kvHeads, c.lk, c.d);
    const auto v = operand(c.kvHeads, c.lk, c.dv);
    at::Tensor mask;
    // The size 1 in the second dimension applies one mask to all heads of a batch entry.
    if (c.mask) mask = at::randn({c.batch, 1, c.lq, c.lk});
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.d));
    const auto run = [&](ProductPrecision products) {
      return scaledDotProductAttention(q, k, v, scale, mask.defined() ? std::optional(mask) : std::nullopt, c.chunk,
                                       products);
    };
    const auto want = naiveAttention(q, k, v, scale, mask);
    const auto got = run(ProductPrecision::float32);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-4, 1e-5)) << "lq " << c.lq;
    // bfloat16 operands and weights (8 significant bits) against values of about 1: a few hundredths.
    const auto rounded = run(ProductPrecision::bfloat16);
    EXPECT_EQ(rounded.scalar_type(), at::kFloat);
    EXPECT_LT((rounded.to(at::kDouble) - want).abs().max().item<double>(), 3e-2) << "lq " << c.lq;
    // Without fast bfloat16 products the two precisions may take the same path and agree exactly,
    // so the difference is required only where they exist.
    if (haveFastBFloat16Gemm()) {
      EXPECT_FALSE(at::equal(rounded, got));  // the bfloat16 products did run
    }
  }
}

TEST(ScaledDotProductAttention, CausalMaskAndBFloat16) {
  const int64_t l = 19;
  const auto q = at::randn({1, 2, l, 16}).to(at::kBFloat16);
  const auto k = at::randn({1, 2, l, 16}).to(at::kBFloat16);
  const auto v = at::randn({1, 2, l, 16}).to(at::kBFloat16);
  // triu(1) keeps minus infinity strictly above the diagonal and sets the rest to 0, so query i
  // sees keys 0 to i. The mask has no batch or head dimension and broadcasts over both.
  const auto causal = at::full({l, l}, -INFINITY).triu(1);
  // Chunks of 6 over 19 tokens leave a last chunk of one, and each chunk needs its own rows of the
  // mask.
  const auto got = scaledDotProductAttention(q, k, v, 0.25, causal, 6);
  EXPECT_EQ(got.scalar_type(), at::kBFloat16);
  const auto want = naiveAttention(q, k, v, 0.25, causal);
  EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 2e-2, 2e-2));
  // The first query sees only the first key.
  EXPECT_TRUE(at::allclose(got[0][0][0].to(at::kFloat), v[0][0][0].to(at::kFloat), 1e-2, 1e-2));
}

TEST(ScaledDotProductAttention, RefusesInconsistentShapes) {
  const auto q = at::randn({1, 3, 4, 8});
  // Three query heads cannot be shared evenly between two key heads.
  EXPECT_THROW(scaledDotProductAttention(q, at::randn({1, 2, 4, 8}), at::randn({1, 2, 4, 8}), 1.0),
               std::invalid_argument);
  // Queries are 8 wide and keys 4, so their dot product is undefined; the head counts agree here.
  EXPECT_THROW(scaledDotProductAttention(q, at::randn({1, 3, 4, 4}), at::randn({1, 3, 4, 8}), 1.0),
               std::invalid_argument);
}

}  // namespace
}  // namespace lumagen
