// The shared layers against plain formulas in double precision on small random tensors.
#include <gtest/gtest.h>

#include <cmath>

#include "LocalWorker/model-core/tensor/dense_matmul.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"
#include "LocalWorker/model-core/tensor/rotary.h"

namespace lumagen {
namespace {

// Largest absolute difference, taken in double. A NaN carries through max and then fails the
// EXPECT_LT of the caller. The subtraction broadcasts, so a wrong shape can go unnoticed here
// unless the sizes are checked separately.
double maxError(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

// Builds an in-memory store, tagging each tensor with the name of its own scalar type. A repeated
// name keeps the last tensor.
TensorStore storeOf(std::initializer_list<std::pair<std::string, at::Tensor>> tensors) {
  std::map<std::string, StoredTensor> map;
  for (const auto& [name, t] : tensors) map[name] = StoredTensor{t, SafetensorsFile::dtypeName(t.scalar_type())};
  return TensorStore(std::move(map));
}

// Plain convolution: out[o, y, x] = b[o] + sum over i, dy, dx of w[o, dy, dx, i] * in[i, y + dy - p, x + dx - p].
at::Tensor naiveConv(const at::Tensor& x, const at::Tensor& wChannelsLast, const at::Tensor& b, int64_t p) {
  // Padding first turns the sum into one without borders. With stride 1 the output height is h +
  // 2p - k + 1, for example 6 + 2 - 3 + 1 = 6.
  const auto xd = at::constant_pad_nd(x.to(at::kDouble), {p, p, p, p});
  const auto w = wChannelsLast.to(at::kDouble);
  const int64_t k = w.size(1);
  const int64_t h = x.size(2), wd = x.size(3);
  auto out = at::zeros({x.size(0), w.size(0), h + 2 * p - k + 1, wd + 2 * p - k + 1}, at::kDouble);
  for (int64_t dy = 0; dy < k; ++dy) {
    for (int64_t dx = 0; dx < k; ++dx) {
      const auto patch = xd.narrow(2, dy, out.size(2)).narrow(3, dx, out.size(3));  // [N, I, H, W]
      // Selecting dy removes dimension 1, which moves the kernel width into its place; the second
      // select(1, dx) therefore leaves [O, I], as the einsum expects.
      out += at::einsum("nihw,oi->nohw", {patch, w.select(1, dy).select(1, dx)});
    }
  }
  return out + b.to(at::kDouble).view({1, -1, 1, 1});
}

TEST(Linear, QuantizedAndDenseMatchTheDequantisedProduct) {
  const auto w = at::randn({24, 128}) * 0.1;
  const auto q = quantize(w.to(at::kBFloat16));
  const auto bias = at::randn({24}).to(at::kBFloat16);
  const auto store = storeOf({{"l.weight", q.weight}, {"l.scales", q.scales}, {"l.biases", q.biases},
                              {"l.bias", bias}, {"d.weight", w.to(at::kBFloat16)}});
  const auto x = at::randn({3, 5, 128});
  // The reference uses the dequantised weights rather than w, so the loss from 4-bit rounding is
  // left out and 1e-4 measures the product alone.
  const auto deq = dequantize(q.weight, q.scales, q.biases, 64, 4, at::kFloat).to(at::kDouble);
  const auto want = at::matmul(x.to(at::kDouble), deq.t()) + bias.to(at::kDouble);

  const auto quantized = Linear::quantized(store, "l");
  EXPECT_TRUE(quantized.isQuantized());
  EXPECT_EQ(quantized.inFeatures(), 128);
  EXPECT_EQ(quantized.outFeatures(), 24);
  const auto y = quantized(x);
  EXPECT_EQ(y.sizes(), (at::IntArrayRef{3, 5, 24}));
  EXPECT_EQ(y.scalar_type(), at::kFloat);
  EXPECT_LT(maxError(y, want), 1e-4);
  // bfloat16 inputs are widened, not rounded on the way.
  EXPECT_LT(maxError(quantized(x.to(at::kBFloat16)),
                     at::matmul(x.to(at::kBFloat16).to(at::kDouble), deq.t()) + bias.to(at::kDouble)),
            1e-4);

  // The store has no d.bias, which is why the layer's bias stays undefined.
  const auto dense = Linear::dense(store, "d");
  EXPECT_FALSE(dense.isQuantized());
  EXPECT_FALSE(dense.bias.defined());
  // The layer holds the weights rounded to bfloat16, so the reference has to start from the same
  // rounded values.
  const auto wantDense = at::matmul(x.to(at::kDouble), w.to(at::kBFloat16).to(at::kDouble).t());
  EXPECT_LT(maxError(dense(x), wantDense), 1e-4);
}

// Layers over one input share one loop of bfloat16 tiles: each result, bias included, is the layer's own.
TEST(Linear, SeveralLayersOverOneInputGiveEachLayersResult) {
  // The output widths differ and the middle layer has no bias, so a result or bias given to the
  // wrong layer shows up.
  std::vector<Linear> layers;
  for (int64_t out : {300, 40, 530}) {
    const auto q = quantize((at::randn({out, 192}) * 0.1).to(at::kBFloat16));
    Linear l;
    l.weight = q.weight;
    l.scales = q.scales;
    l.biases = q.biases;
    if (out != 40) l.bias = at::randn({out});
    layers.push_back(l);
  }
  // Taken after the last push_back, since growth of the vector would move the layers and leave
  // these pointers dangling.
  const std::vector<const Linear*> pointers = {&layers[0], &layers[1], &layers[2]};
  for (int64_t rows : {3, 70}) {  // the fused kernel and the tiles
    for (auto precision : {ProductPrecision::bfloat16, ProductPrecision::float32}) {
      const auto x = at::randn({2, rows, 192});
      const auto got = linears(pointers, x, precision);
      ASSERT_EQ(got.size(), 3u);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].sizes(), (at::IntArrayRef{2, rows, layers[i].outFeatures()}));
        // Exact equality, not a tolerance: sharing the loop must not change a single value
        // compared with calling the layer alone.
        EXPECT_TRUE(at::equal(got[i], layers[i](x, precision))) << "rows " << rows << " layer " << i;
      }
    }
  }
}

TEST(DenseMatmul, TransposedProductsAndStridedBatchedOutputs) {
  for (auto type : {at::kFloat, at::kBFloat16}) {
    const auto a = at::randn({2, 7, 33}).to(type);
    const auto b = at::randn({19, 33}).to(type);
    const auto got = matmulTransposed(a, b);
    EXPECT_EQ(got.scalar_type(), type);
    EXPECT_EQ(got.sizes(), (at::IntArrayRef{2, 7, 19}));
    const auto want = at::matmul(a.to(at::kDouble), b.to(at::kDouble).t());
    // bfloat16 results between 16 and 32 lie 0.125 apart, so rounding alone can cost 0.0625; hence
    // the wide limit of 0.1.
    EXPECT_LT(maxError(got, want), type == at::kFloat ? 1e-4 : 0.1);
  }
  const auto a = at::randn({3, 5, 16});
  const auto bt = at::randn({3, 11, 16});
  const auto b = at::randn({3, 16, 11});
  // A view into a wider buffer: rows of the output are strided.
  auto buffer = at::full({3, 8, 11}, 7.0f);
  // Rows 2 to 6 of each batch: successive output matrices start 8 * 11 = 88 floats apart, although
  // each holds only 55.
  auto out = buffer.narrow(1, 2, 5);
  batchedMatmulInto(a, bt, /*transposeB=*/true, out);
  EXPECT_LT(maxError(out, at::bmm(a.to(at::kDouble), bt.to(at::kDouble).transpose(1, 2))), 1e-4);
  // The output still holds the previous product, so a kernel that added to it instead of
  // overwriting would fail.
  batchedMatmulInto(a, b, /*transposeB=*/false, out);
  EXPECT_LT(maxError(out, at::bmm(a.to(at::kDouble), b.to(at::kDouble))), 1e-4);
  EXPECT_TRUE(at::equal(buffer.narrow(1, 0, 2), at::full({3, 2, 11}, 7.0f)));  // untouched around the view
  // Read as transposed, b has rows of 11 values while a has rows of 16, so the inner sizes
  // disagree.
  EXPECT_THROW(batchedMatmulInto(a, b, true, out), std::invalid_argument);
}

TEST(Conv2d, ChannelsLastWeightsMatchThePlainConvolution) {
  // The first image is 6 by 9, so swapped height and width would show. The second case is a 1 x 1
  // kernel without padding. In the third, 3 by 4 with padding 1, 10 of the 12 positions read
  // padding.
  struct Case {
    int64_t in, out, kernel, padding, h, w;
  } cases[] = {{5, 7, 3, 1, 6, 9}, {4, 3, 1, 0, 5, 5}, {16, 8, 3, 1, 3, 4}};
  for (const auto& c : cases) {
    // Weights are stored as [out, height, width, in], while the images stay [N, C, H, W].
    const auto w = (at::randn({c.out, c.kernel, c.kernel, c.in}) * 0.2).to(at::kBFloat16);
    const auto b = at::randn({c.out}).to(at::kBFloat16);
    const auto store = storeOf({{"c.weight", w}, {"c.bias", b}});
    const auto conv = Conv2d::channelsLast(store, "c", c.padding);
    EXPECT_EQ(conv.inChannels(), c.in);
    EXPECT_EQ(conv.outChannels(), c.out);
    const auto x = at::randn({2, c.in, c.h, c.w});
    const auto got = conv(x);
    const auto want = naiveConv(x, w, b, c.padding);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_LT(maxError(got, want), 1e-4) << c.in << "x" << c.kernel;
  }
}

TEST(GroupNorm, NormalisesGroupsOfConsecutiveChannels) {
  const int64_t groups = 4;
  const auto x = at::randn({2, 12, 3, 5}) * 3 + 1;
  const auto weight = at::randn({12}).to(at::kBFloat16);
  const auto bias = at::randn({12}).to(at::kBFloat16);
  const auto norm = GroupNorm::fromStore(storeOf({{"n.weight", weight}, {"n.bias", bias}}), "n", groups, 1e-6);
  // Twelve channels in 4 groups: each mean covers 3 neighbouring channels over 3 * 5 positions, 45
  // values per image.
  const auto xd = x.to(at::kDouble).view({2, groups, -1});
  const auto mean = xd.mean(-1, true);
  // The variance divides by 45, not 44, and epsilon is added inside the square root.
  const auto var = (xd - mean).pow(2).mean(-1, true);
  const auto want = ((xd - mean) / at::sqrt(var + 1e-6)).view({2, 12, 3, 5}) * weight.to(at::kDouble).view({1, -1, 1, 1}) +
                    bias.to(at::kDouble).view({1, -1, 1, 1});
  EXPECT_LT(maxError(norm(x), want), 1e-4);
}

TEST(SpatialSelfAttention, IsOneHeadOverAllPositionsWithAResidual) {
  const int64_t c = 64;
  // The dtype tags are written by hand here and must agree with the tensors: packed codes as U32,
  // the rest as BF16. The size 64 has to equal c, and also fills exactly one quantisation group
  // per row.
  auto quantLinear = [](const std::string& name, std::map<std::string, StoredTensor>& map) {
    const auto q = quantize((at::randn({64, 64}) * 0.1).to(at::kBFloat16));
    map[name + ".weight"] = {q.weight, "U32"};
    map[name + ".scales"] = {q.scales, "BF16"};
    map[name + ".biases"] = {q.biases, "BF16"};
    map[name + ".bias"] = {(at::randn({64}) * 0.1).to(at::kBFloat16), "BF16"};
  };
  std::map<std::string, StoredTensor> map;
  for (const char* n : {"a.to_q", "a.to_k", "a.to_v", "a.to_out.0"}) quantLinear(n, map);
  map["a.group_norm.weight"] = {at::ones({c}).to(at::kBFloat16), "BF16"};
  map["a.group_norm.bias"] = {at::zeros({c}).to(at::kBFloat16), "BF16"};
  const TensorStore store(std::move(map));
  // Aggregate initialisation, so the order matters: norm, query, key, value, output, scale.
  // Swapped projections have equal shapes and would still compile.
  SpatialSelfAttention attention{GroupNorm::fromStore(store, "a.group_norm", 8, 1e-6),
                                 Linear::quantized(store, "a.to_q"), Linear::quantized(store, "a.to_k"),
                                 Linear::quantized(store, "a.to_v"), Linear::quantized(store, "a.to_out.0"),
                                 bfloat16InverseSquareRoot(c)};
  const auto x = at::randn({1, c, 5, 7});
  const auto got = attention(x);

  // The reference calls the layer's own norm, so this test says nothing about the norm itself; the
  // GroupNorm test covers that. Flattening the 5 by 7 positions gives 35 tokens.
  const auto n = attention.norm(x).flatten(2).transpose(1, 2).to(at::kDouble);  // [1, 35, C]
  auto project = [&](const Linear& l) {
    return at::matmul(n, dequantize(l.weight, l.scales, l.biases, 64, 4, at::kFloat).to(at::kDouble).t()) + l.bias.to(at::kDouble);
  };
  // The softmax runs over the keys, so the 35 weights of each query sum to 1.
  const auto scores = at::softmax(at::matmul(project(attention.toQ), project(attention.toK).transpose(1, 2)) *
                                      attention.scale,
                                  -1);
  const auto o = at::matmul(scores, project(attention.toV));
  const auto out = at::matmul(o, dequantize(attention.toOut.weight, attention.toOut.scales, attention.toOut.biases, 64, 4, at::kFloat)
                                     .to(at::kDouble)
                                     .t()) +
                   attention.toOut.bias.to(at::kDouble);
  // Transposing back before the reshape puts channels ahead of positions again; reshaping [1, 35,
  // 64] directly would mix the two. The residual is the input before the norm.
  const auto want = x.to(at::kDouble) + out.transpose(1, 2).reshape({1, c, 5, 7});
  EXPECT_LT(maxError(got, want), 1e-4);
}

TEST(LayerHelpers, ScaleUpsampleSiluAndLayerNorm) {
  // 1 / sqrt(512) in bfloat16 arithmetic, not the exact 0.0441941738.
  EXPECT_EQ(bfloat16InverseSquareRoot(512), 0.044189453125);
  EXPECT_EQ(bfloat16InverseSquareRoot(64), 0.125);

  const auto x = at::arange(6, at::kFloat).view({1, 1, 2, 3});
  const auto up = upsampleNearest2x(x);
  ASSERT_EQ(up.sizes(), (at::IntArrayRef{1, 1, 4, 6}));
  // The row 0, 1, 2 becomes 0, 0, 1, 1, 2, 2 and appears twice before 3, 3, 4, 4, 5, 5.
  EXPECT_TRUE(at::equal(up[0][0], x[0][0].repeat_interleave(2, 0).repeat_interleave(2, 1)));

  auto s = at::randn({4, 9});
  // The change of type makes a copy, which must be taken before siluInPlace overwrites s.
  const auto sd = s.to(at::kDouble);
  siluInPlace(s);
  EXPECT_LT(maxError(s, sd * at::sigmoid(sd)), 1e-6);

  const auto y = at::randn({3, 16}) * 4 + 2;
  const auto yd = y.to(at::kDouble);
  const auto mean = yd.mean(-1, true);
  // As in the group norm, the variance divides by the full width of 16 and epsilon stays under the
  // root.
  EXPECT_LT(maxError(layerNormNoAffine(y, 1e-6), (yd - mean) / at::sqrt((yd - mean).pow(2).mean(-1, true) + 1e-6)),
            1e-5);
}

TEST(PairRotary, TablesAndTheAdjacentPairRotation) {
  // theta 256 as the image transformer uses it.
  const auto table = pairRotaryTable(12, 9, 256.0);
  ASSERT_EQ(table.sizes(), (at::IntArrayRef{9, 6, 2}));
  for (int64_t p : {0, 1, 8}) {
    for (int64_t j : {0, 3, 5}) {
      // For pair 3, omega is 256^(-1/2) = 1/16, so position 8 turns by 0.5 radians: cos 0.8776,
      // sin 0.4794.
      const double omega = 1.0 / std::pow(256.0, 2.0 * j / 12.0);
      EXPECT_NEAR(table[p][j][0].item<float>(), std::cos(p * omega), 1e-6);
      EXPECT_NEAR(table[p][j][1].item<float>(), std::sin(p * omega), 1e-6);
    }
  }
  // Row 0 is (1, 0) for every pair.
  EXPECT_TRUE(at::equal(table[0].select(1, 0), at::ones({6})));

  const auto x = at::randn({2, 9, 3, 12});
  const auto got = applyPairRotary(x, table);
  // Left uninitialised because the loop fills it completely: 6 pairs times 2 columns are all 12.
  auto want = at::empty_like(x, at::kDouble);
  const auto xd = x.to(at::kDouble);
  const auto td = table.to(at::kDouble);
  for (int64_t j = 0; j < 6; ++j) {
    const auto x0 = xd.select(3, 2 * j);
    const auto x1 = xd.select(3, 2 * j + 1);
    // Positions are dimension 1 of x, [B, L, H, D], so the nine cosines are shaped to broadcast
    // over batches and heads.
    const auto c = td.select(1, j).select(1, 0).view({1, 9, 1});
    const auto s = td.select(1, j).select(1, 1).view({1, 9, 1});
    want.select(3, 2 * j).copy_(x0 * c - x1 * s);
    want.select(3, 2 * j + 1).copy_(x0 * s + x1 * c);
  }
  EXPECT_LT(maxError(got, want), 1e-5);
  // A width of 10 gives 5 pairs per position where x needs 6.
  EXPECT_THROW(applyPairRotary(x, pairRotaryTable(10, 9, 256.0)), std::invalid_argument);
}

// The one-pass operand of attention against rmsNorm then applyPairRotary: heads read from a narrowed
// wider projection, written at an offset into a longer heads-first result, from (cos, sin) tables
// interleaved as the Z-Image tables are.
TEST(PairRotary, NormalisedTurnedHeadsInOnePass) {
  const int64_t b = 2, l = 5, h = 3, d = 16, offset = 4, total = 11;
  const auto wide = at::randn({b, l, h * d + 7}) * 2.0;
  // Skipping 7 of the 55 columns leaves rows of 48 values with gaps between them, so the function
  // cannot treat x as one dense block.
  const auto x = wide.narrow(-1, 7, h * d).view({b, l, h, d});
  const auto weight = at::randn({d});
  const auto freqs = pairRotaryTable(d, total, 256.0);  // [total, d / 2, 2]
  auto out = at::zeros({b, h, total, d}, at::kBFloat16);
  // Selecting the last dimension yields cosines and sines two floats apart. The tables cover the
  // whole result, and token i uses row offset + i, here rows 4 to 8, which is the slice the
  // reference takes.
  normRotateHeadsInto(x, weight, 1e-6, freqs.select(-1, 0), freqs.select(-1, 1), 0.25, out, offset);
  const auto want = applyPairRotary(rmsNorm(x, weight, 1e-6), freqs.narrow(0, offset, l)).mul(0.25).transpose(1, 2);
  const auto got = out.narrow(2, offset, l).to(at::kFloat);
  // bfloat16 has 7 fraction bits, so neighbouring values differ by at most 1/128 of their size;
  // the small constant covers values near zero.
  EXPECT_TRUE(((got - want).abs() <= want.abs() / 128 + 1e-6).all().item<bool>()) << maxError(got, want);
  // Positions outside [offset, offset + l) are left alone.
  EXPECT_TRUE(at::equal(out.narrow(2, 0, offset).to(at::kFloat), at::zeros({b, h, offset, d})));
  // The tokens need positions 4 to 8, so 9 in all, and this output has 8.
  auto tooShort = at::empty({b, h, offset + l - 1, d}, at::kBFloat16);
  EXPECT_THROW(normRotateHeadsInto(x, weight, 1e-6, freqs.select(-1, 0), freqs.select(-1, 1), 1.0, tooShort, offset),
               std::invalid_argument);
}

}  // namespace
}  // namespace lumagen
