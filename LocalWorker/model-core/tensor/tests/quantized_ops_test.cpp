#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/qwen_ops.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"

namespace lumagen {
namespace {
namespace quantized_ops_test {

// Plain reference: decode every nibble with loops, straight from the packing rule.
at::Tensor referenceDequantize(const at::Tensor& w, const at::Tensor& scales, const at::Tensor& biases,
                               int64_t groupSize) {
  const int64_t rows = w.size(0);
  const int64_t columns = w.size(1) * 8;
  auto out = at::empty({rows, columns}, at::kDouble);
  auto s = scales.to(at::kDouble).contiguous();
  auto b = biases.to(at::kDouble).contiguous();
  auto wc = w.contiguous();
  const auto* words = reinterpret_cast<const uint32_t*>(wc.data_ptr<int32_t>());
  auto o = out.accessor<double, 2>();
  auto sa = s.accessor<double, 2>();
  auto ba = b.accessor<double, 2>();
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < columns; ++c) {
      const uint32_t code = (words[r * (columns / 8) + c / 8] >> (4 * (c % 8))) & 15u;
      const int64_t g = c / groupSize;
      o[r][c] = sa[r][g] * code + ba[r][g];
    }
  }
  return out;
}

struct Packed {
  at::Tensor w, scales, biases;
};

Packed randomPacked(int64_t rows, int64_t columns, at::ScalarType scaleType, int64_t groupSize = 64) {
  Packed p;
  p.w = at::randint(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), {rows, columns / 8},
                    at::kInt);
  p.scales = (at::rand({rows, columns / groupSize}) * 0.02 + 0.001).to(scaleType);
  p.biases = (at::rand({rows, columns / groupSize}) * -0.1).to(scaleType);
  return p;
}

TEST(QuantizedOps, DequantizeDecodesNibblesLowestFirst) {
  for (auto type : {at::kBFloat16, at::kHalf, at::kFloat}) {
    for (int64_t group : {32, 64, 128}) {
      const auto p = randomPacked(7, 256, type, group);
      const auto got = dequantize(p.w, p.scales, p.biases, group, 4, at::kDouble);
      const auto want = referenceDequantize(p.w, p.scales, p.biases, group);
      EXPECT_TRUE(at::allclose(got, want, 1e-6, 1e-6)) << c10::toString(type) << " group " << group;
    }
  }
}

TEST(QuantizedOps, MatmulMatchesDequantizeThenMatmul) {
  // Row counts cover the fused kernel (<= 16) and the panel path, with output widths that are not a
  // multiple of the panel height.
  struct Case {
    int64_t m, n, k;
    at::ScalarType scaleType;
  } cases[] = {{1, 37, 128, at::kBFloat16}, {3, 64, 576, at::kBFloat16}, {16, 20, 192, at::kHalf},
               {17, 530, 256, at::kBFloat16}, {40, 75, 640, at::kFloat}};
  for (const auto& c : cases) {
    const auto p = randomPacked(c.n, c.k, c.scaleType);
    const auto x = at::randn({c.m, c.k});
    const auto reference = at::matmul(x.to(at::kDouble), referenceDequantize(p.w, p.scales, p.biases, 64).t());
    const auto got = quantizedMatmul(x, p.w, p.scales, p.biases);
    ASSERT_EQ(got.sizes(), (at::IntArrayRef{c.m, c.n}));
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    // float32 accumulation over k terms of size ~0.1
    EXPECT_TRUE(at::allclose(got.to(at::kDouble), reference, 1e-4, 1e-3))
        << "m " << c.m << " max error " << (got.to(at::kDouble) - reference).abs().max().item<double>();
  }
}

TEST(QuantizedOps, MatmulKeepsLeadingAxesAndPromotes) {
  const auto p = randomPacked(24, 128, at::kBFloat16);
  const auto x = at::randn({2, 5, 128}).to(at::kBFloat16);
  const auto y = quantizedMatmul(x, p.w, p.scales, p.biases);
  EXPECT_EQ(y.sizes(), (at::IntArrayRef{2, 5, 24}));
  EXPECT_EQ(y.scalar_type(), at::kBFloat16);
  const auto flat = quantizedMatmul(x.reshape({10, 128}).to(at::kFloat), p.w, p.scales, p.biases);
  EXPECT_TRUE(at::allclose(y.reshape({10, 24}).to(at::kFloat), flat, 2e-2, 2e-2));
  // Many bfloat16 rows take the bfloat16 panel path; within bfloat16 rounding of the reference.
  const auto wide = randomPacked(300, 192, at::kBFloat16);
  const auto xb = at::randn({2, 17, 192}).to(at::kBFloat16);
  const auto yb = quantizedMatmul(xb, wide.w, wide.scales, wide.biases);
  EXPECT_EQ(yb.sizes(), (at::IntArrayRef{2, 17, 300}));
  EXPECT_EQ(yb.scalar_type(), at::kBFloat16);
  const auto reference = at::matmul(xb.to(at::kDouble), referenceDequantize(wide.w, wide.scales, wide.biases, 64).t());
  EXPECT_TRUE(at::allclose(yb.to(at::kDouble), reference, 2e-2, 2e-2))
      << (yb.to(at::kDouble) - reference).abs().max().item<double>();
}

TEST(QuantizedOps, ManyRowsSpanSeveralWeightPanels) {
  // 32768 input features make the dequantised panels at most 512 (float32) and 1024 (bfloat16) weight
  // rows, so 1100 or 600 output rows take two or three panels, the last one partial; 19 input rows take
  // the panel path. The reference covers the first rows and those around the panel ends.
  for (auto [scaleType, rows] : {std::pair{at::kBFloat16, int64_t{1100}}, std::pair{at::kHalf, int64_t{600}}}) {
    const auto p = randomPacked(rows, 32768, scaleType);
    const auto picked = at::cat({at::arange(0, 8, at::kLong), at::arange(300, 400, at::kLong),
                                 at::arange(540, 600, at::kLong), at::arange(750, 790, at::kLong).clamp_max(rows - 1),
                                 at::arange(rows - 8, rows, at::kLong)});
    const auto reference = referenceDequantize(p.w.index_select(0, picked), p.scales.index_select(0, picked),
                                               p.biases.index_select(0, picked), 64)
                               .t();
    const auto x = at::randn({19, 32768});
    const auto want = at::matmul(x.to(at::kDouble), reference);
    const auto got = quantizedMatmul(x, p.w, p.scales, p.biases).index_select(1, picked).to(at::kDouble);
    EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-3))
        << c10::toString(scaleType) << " max error " << (got - want).abs().max().item<double>();
    const auto xb = x.to(at::kBFloat16);
    const auto wantB = at::matmul(xb.to(at::kDouble), reference);
    const auto yb = quantizedMatmul(xb, p.w, p.scales, p.biases);
    EXPECT_EQ(yb.scalar_type(), scaleType == at::kBFloat16 ? at::kBFloat16 : at::kFloat);
    const auto gotB = yb.index_select(1, picked).to(at::kDouble);
    // bfloat16 weights and outputs: the weights' rounding adds up over 32768 terms (outputs of about 18).
    EXPECT_TRUE(at::allclose(gotB, wantB, 1e-2, 0.3))
        << c10::toString(scaleType) << " max error " << (gotB - wantB).abs().max().item<double>();
  }
}

TEST(QuantizedOps, BFloat16ProductsKeepTheirFloat32Sums) {
  // Few rows (the fused kernel, which multiplies the exact codes) and many (dequantised bfloat16 tiles,
  // the last one partial), float32 or bfloat16 inputs, leading axes kept. The reference multiplies the
  // inputs rounded to bfloat16 by the weights, rounded where tiles are, exactly.
  struct Case {
    std::vector<int64_t> shape;
    int64_t n, k;
    at::ScalarType input;
    bool tiles;
  } cases[] = {{{5, 192}, 70, 192, at::kFloat, false}, {{40, 640}, 530, 640, at::kBFloat16, true},
               {{2, 17, 256}, 300, 256, at::kFloat, true}, {{3000, 128}, 20, 128, at::kBFloat16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto p = randomPacked(c.n, c.k, at::kBFloat16);
    const auto x = at::randn(c.shape).to(c.input);
    auto weight = referenceDequantize(p.w, p.scales, p.biases, 64);
    if (c.tiles && haveFastBFloat16Gemm()) weight = weight.to(at::kBFloat16).to(at::kDouble);
    // Without a fast bfloat16 GEMM the products are float32 ones.
    const auto input = haveFastBFloat16Gemm() ? x.to(at::kBFloat16) : x;
    const auto want = at::matmul(input.to(at::kDouble).reshape({-1, c.k}), weight.t());
    const auto got = quantizedMatmulBFloat16(x, p.w, p.scales, p.biases);
    std::vector<int64_t> shape = c.shape;
    shape.back() = c.n;
    ASSERT_EQ(got.sizes(), at::IntArrayRef(shape));
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    const auto flat = got.reshape({-1, c.n}).to(at::kDouble);
    EXPECT_TRUE(at::allclose(flat, want, 1e-4, 1e-4)) << (flat - want).abs().max().item<double>();
    // Not rounded to bfloat16 afterwards.
    EXPECT_FALSE(at::equal(got, got.to(at::kBFloat16).to(at::kFloat)));
  }
}

TEST(QuantizedOps, MatmulRefusesMismatchedShapes) {
  const auto p = randomPacked(8, 128, at::kBFloat16);
  EXPECT_THROW(quantizedMatmul(at::randn({2, 64}), p.w, p.scales, p.biases), std::invalid_argument);
  EXPECT_THROW(quantizedMatmul(at::randn({2, 128}), p.w, p.scales.narrow(1, 0, 1), p.biases), std::invalid_argument);
  EXPECT_THROW(quantizedMatmul(at::randn({2, 128}), p.w.to(at::kLong), p.scales, p.biases), std::invalid_argument);
  EXPECT_THROW(quantizedMatmul(at::randn({2, 128}), p.w, p.scales, p.biases, 64, 8), std::invalid_argument);
}

TEST(QuantizedOps, QuantizeThenDequantizeStaysWithinHalfAStep) {
  const auto w = at::randn({6, 256});
  const auto q = quantize(w);
  const auto back = dequantize(q.weight, q.scales, q.biases);
  // Rounding costs at most half a step; the range the sixteen codes cover falls short of the group's
  // extremes by at most one more step (the zero point is rounded to a whole code).
  const auto step = q.scales.abs().repeat_interleave(64, 1);
  const auto error = (back - w).abs();
  EXPECT_TRUE((error <= step * 1.5 + 1e-6).all().item<bool>());
  EXPECT_LT((error / step).mean().item<double>(), 0.3);
}

TEST(QwenOps, QuantizedLinearLooksUpTheTripletByName) {
  const auto p = randomPacked(12, 128, at::kBFloat16);
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& name) {
    asked.push_back(name);
    if (name.ends_with(".weight")) return p.w;
    return name.ends_with(".scales") ? p.scales : p.biases;
  };
  const auto x = at::randn({1, 3, 128});
  const auto y = QwenOps::quantizedLinear(x, "layers.0.self_attn.q_proj", lookup);
  EXPECT_EQ(asked, (std::vector<std::string>{"layers.0.self_attn.q_proj.weight", "layers.0.self_attn.q_proj.scales",
                                             "layers.0.self_attn.q_proj.biases"}));
  EXPECT_EQ(y.sizes(), (at::IntArrayRef{1, 3, 12}));
  EXPECT_TRUE(at::allclose(y, quantizedMatmul(x, p.w, p.scales, p.biases)));
}

TEST(QwenOps, EmbedDequantizesOnlyTheRequestedRows) {
  const auto p = randomPacked(50, 2560, at::kBFloat16);
  auto lookup = [&](const std::string& name) {
    if (name == "embed_tokens.weight") return p.w;
    if (name == "embed_tokens.scales") return p.scales;
    if (name == "embed_tokens.biases") return p.biases;
    ADD_FAILURE() << name;
    return at::Tensor();
  };
  const auto ids = at::randint(0, 50, {1, 512}, at::kLong);
  const auto e = QwenOps::embed(ids, lookup);
  EXPECT_EQ(e.sizes(), (at::IntArrayRef{1, 512, 2560}));
  EXPECT_EQ(e.scalar_type(), at::kBFloat16);
  const auto table = dequantize(p.w, p.scales, p.biases);
  EXPECT_TRUE(at::equal(e[0], table.index_select(0, ids[0])));
  EXPECT_THROW(QwenOps::embed(at::full({1, 1}, 50, at::kLong), lookup), std::invalid_argument);
}

TEST(QwenOps, RotateHalfSwapsAndNegates) {
  const auto x = at::tensor({1.0f, 2.0f, 3.0f, 4.0f});
  EXPECT_TRUE(at::equal(QwenOps::rotateHalf(x), at::tensor({-3.0f, -4.0f, 1.0f, 2.0f})));
  const auto batch = at::randn({2, 3, 8});
  const auto r = QwenOps::rotateHalf(batch);
  EXPECT_TRUE(at::equal(r.narrow(-1, 0, 4), -batch.narrow(-1, 4, 4)));
  EXPECT_TRUE(at::equal(r.narrow(-1, 4, 4), batch.narrow(-1, 0, 4)));
}

}  // namespace quantized_ops_test
}  // namespace
}  // namespace lumagen
