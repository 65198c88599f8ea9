// Attention windows, their permutations, and the rotary angle tables.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "LocalWorker/SeedVR2/seedvr2_rotary.h"
#include "LocalWorker/SeedVR2/seedvr2_windows.h"
#include "LocalWorker/model-core/tensor/rms_norm.h"

namespace lumagen {
namespace {

using Range = SeedVR2Windows::Range;

// Turns n cut points into the n - 1 half-open ranges between neighbours: {0, 20, 40, 60, 64} gives
// [0, 20), [20, 40), [40, 60) and [60, 64). A list of one cut or none gives no ranges.
std::vector<Range> rangesOf(std::initializer_list<int64_t> cuts) {
  std::vector<int64_t> c(cuts);
  std::vector<Range> out;
  for (size_t i = 0; i + 1 < c.size(); ++i) out.push_back({c[i], c[i + 1]});
  return out;
}

TEST(SeedVR2Windows, PartitionsOfTheExampleGrids) {
  struct Case {
    int64_t t, h, w;
    bool shifted;
    std::array<int64_t, 3> size;
    std::vector<Range> rows, columns;
  };
  // A shifted axis starts with a window of half the size, rounded down, then goes on in full steps
  // and clips the last one: size 15 over 45 rows cuts at 7, 22, 37 and 45. An axis shorter than
  // the window, like the 8 x 8 grids, stays a single range even when shifted.
  const Case cases[] = {
      {1, 64, 64, false, {1, 20, 20}, rangesOf({0, 20, 40, 60, 64}), rangesOf({0, 20, 40, 60, 64})},
      {1, 64, 64, true, {1, 20, 20}, rangesOf({0, 10, 30, 50, 64}), rangesOf({0, 10, 30, 50, 64})},
      {1, 45, 80, false, {1, 15, 27}, rangesOf({0, 15, 30, 45}), rangesOf({0, 27, 54, 80})},
      {1, 45, 80, true, {1, 15, 27}, rangesOf({0, 7, 22, 37, 45}), rangesOf({0, 13, 40, 67, 80})},
      {1, 100, 60, false, {1, 26, 16}, rangesOf({0, 26, 52, 78, 100}), rangesOf({0, 16, 32, 48, 60})},
      {1, 100, 60, true, {1, 26, 16}, rangesOf({0, 13, 39, 65, 91, 100}), rangesOf({0, 8, 24, 40, 56, 60})},
      {1, 8, 8, false, {1, 20, 20}, rangesOf({0, 8}), rangesOf({0, 8})},
      {1, 8, 8, true, {1, 20, 20}, rangesOf({0, 8}), rangesOf({0, 8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w) + (c.shifted ? " shifted" : " regular"));
    EXPECT_EQ(SeedVR2Windows::windowSize(c.t, c.h, c.w), c.size);
    const auto windows = SeedVR2Windows::partition(c.t, c.h, c.w, c.shifted);
    // Fatal on a mismatch, because the loops below index windows by the expected count.
    ASSERT_EQ(windows.size(), c.rows.size() * c.columns.size());
    // Width range outermost, then height.
    size_t i = 0;
    for (const Range& column : c.columns) {
      for (const Range& row : c.rows) {
        EXPECT_EQ(windows[i].w, column);
        EXPECT_EQ(windows[i].h, row);
        EXPECT_EQ(windows[i].t, (Range{0, 1}));
        ++i;
      }
    }
  }
}

TEST(SeedVR2Windows, PermutationsAreInversesInWindowOrder) {
  for (bool shifted : {false, true}) {
    const SeedVR2Windows windows(2, 45, 80, shifted);
    ASSERT_EQ(windows.forward.size(), size_t{2 * 45 * 80});
    // Distinct i need distinct forward[i] for this to hold, so no token is taken twice.
    for (size_t i = 0; i < windows.forward.size(); ++i) EXPECT_EQ(windows.reverse[static_cast<size_t>(windows.forward[i])], int32_t(i));
    // The first window's tokens come first, time then row then column (column fastest).
    const auto& first = windows.windows.front();
    EXPECT_EQ(windows.forward[0], 0);
    EXPECT_EQ(windows.forward[1], 1);
    // The entry just after the first window's top row is the start of grid row 1, whose index is 1
    // * 80 + 0.
    EXPECT_EQ(windows.forward[static_cast<size_t>(first.w.size())], 80);
    const auto values = at::arange(2 * 45 * 80, at::kLong);
    // from_blob neither copies nor owns the vector's memory and takes a non-const pointer; the
    // conversion to 64-bit then makes a tensor of its own.
    const auto forward = at::from_blob(const_cast<int32_t*>(windows.forward.data()), {2 * 45 * 80}, at::kInt).to(at::kLong);
    const auto reverse = at::from_blob(const_cast<int32_t*>(windows.reverse.data()), {2 * 45 * 80}, at::kInt).to(at::kLong);
    EXPECT_TRUE(values.index_select(0, forward).index_select(0, reverse).equal(values));
  }
  // One window covers the whole 8 x 8 grid, so window order equals grid order and the permutation
  // is the identity.
  const SeedVR2Windows single(1, 8, 8, true);
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(single.forward[static_cast<size_t>(i)], i);
}

TEST(SeedVR2Rotary, AnglesCountPositionsInsideWindowsAfterTheText) {
  // Powers of two down to 2^-20 are exact in float16, the smallest as subnormals, so their
  // products with small integers are exact in float32 and the checks below can use equal instead
  // of a tolerance.
  const auto frequencies = at::pow(2.0, -at::arange(21, at::kFloat)).to(at::kHalf);
  const SeedVR2Windows windows(1, 64, 64, false);
  const auto [video, text] = SeedVR2Rotary::rotaryAngles(frequencies, windows.windows, 58);
  // 126 channels are three axes of 42, each holding the 21 frequencies twice.
  ASSERT_EQ(video.sizes(), (at::IntArrayRef{64 * 64, 126}));
  ASSERT_EQ(text.sizes(), (at::IntArrayRef{58, 126}));
  const auto phi = frequencies.to(at::kFloat).repeat_interleave(2);
  // Window 5 is (rows 20 ..< 40, columns 20 ..< 40); its token at offset (0, 3, 7) has positions (58, 3, 7).
  int64_t start = 0;
  // Windows 0 to 3 are the first column range with 20, 20, 20 and 4 rows of 20 tokens, and window
  // 4 adds 400, so start is 1280 + 400 = 1680 and the token sits at 1680 + 67 = 1747.
  for (size_t i = 0; i < 5; ++i) start += windows.windows[i].tokenCount();
  const auto row = video[start + 3 * 20 + 7];
  // The 58 text tokens take positions 0 to 57, so the first frame is at 58. Rows and columns
  // restart in each window: grid row 23 counts as 3 here.
  EXPECT_TRUE(row.narrow(0, 0, 42).equal(phi * 58.0f));
  EXPECT_TRUE(row.narrow(0, 42, 42).equal(phi * 3.0f));
  EXPECT_TRUE(row.narrow(0, 84, 42).equal(phi * 7.0f));
  // Text token p has position p on all three axes.
  EXPECT_TRUE(text[9].equal(at::cat({phi * 9.0f, phi * 9.0f, phi * 9.0f})));
  const auto table = SeedVR2Rotary::axialAngles(frequencies, {75, 24, 24});
  EXPECT_EQ(table.sizes(), (at::IntArrayRef{75, 24, 24, 126}));
  EXPECT_TRUE(table[74][23][0].equal(at::cat({phi * 74.0f, phi * 23.0f, phi * 0.0f})));
  // Every row: the axial table's rows of each window's box, for windows of unequal sizes over two frames.
  const SeedVR2Windows shifted(2, 45, 33, true);
  const auto [all, words] = SeedVR2Rotary::rotaryAngles(frequencies, shifted.windows, 7);
  // Nine time positions cover the 7 text tokens and the 2 frames.
  const auto grid = SeedVR2Rotary::axialAngles(frequencies, {9, 45, 33});
  std::vector<at::Tensor> boxes;
  for (const auto& w : shifted.windows) {
    // Each box starts at time 7 and at row and column 0, whatever the window's place in the grid;
    // the reshape flattens it with the column fastest.
    boxes.push_back(grid.narrow(0, 7, w.t.size()).narrow(1, 0, w.h.size()).narrow(2, 0, w.w.size()).reshape({-1, 126}));
  }
  EXPECT_TRUE(all.equal(at::cat(boxes)));
  EXPECT_TRUE(words.equal(SeedVR2Rotary::axialAngles(frequencies, {7}).tile({1, 3})));
  EXPECT_THROW(SeedVR2Rotary::rotaryAngles(frequencies, {SeedVR2Windows::Window{{0, 1}, {0, 129}, {0, 1}}}, 7),
               std::invalid_argument);
}

TEST(SeedVR2Rotary, RotationKeepsTheUnrotatedChannelsAndTheDtype) {
  const auto x = at::randn({5, 2, 128}).to(at::kHalf);
  // The axis of length 1 broadcasts one set of angles over both heads.
  const auto angles = at::rand({5, 1, 126}) * 10;
  const auto y = SeedVR2Rotary::applyRotary(x, angles);
  EXPECT_EQ(y.scalar_type(), at::kHalf);
  EXPECT_TRUE(y.narrow(-1, 126, 2).equal(x.narrow(-1, 126, 2)));
  const auto xf = x.to(at::kFloat);
  // Pair (a, b) becomes (a cos t0 - b sin t0, b cos t1 + a sin t1), t0 and t1 the angles of the two channels.
  const float a = xf[2][1][10].item<float>(), b = xf[2][1][11].item<float>();
  const float t0 = angles[2][0][10].item<float>(), t1 = angles[2][0][11].item<float>();
  // The tolerance leaves room for the float16 rounding of the result.
  EXPECT_NEAR(y[2][1][10].item<float>(), a * std::cos(t0) - b * std::sin(t0), 2e-2);
  EXPECT_NEAR(y[2][1][11].item<float>(), b * std::cos(t1) + a * std::sin(t1), 2e-2);
  // Each pair (a, b) becomes (-b, a), so (0, 1) gives (-1, 0).
  const auto pairs = SeedVR2Rotary::rotatePairs(at::arange(6, at::kFloat).reshape({1, 6}));
  EXPECT_TRUE(pairs.equal(at::tensor({-1.0f, 0.0f, -3.0f, 2.0f, -5.0f, 4.0f}).reshape({1, 6})));
}

// The fused normalisation and rotation against the separate steps, for a strided float32 input (the
// queries inside a query-key-value product) and a bfloat16 one.
TEST(SeedVR2Rotary, NormaliseAndRotateIsTheNormalisationThenTheRotation) {
  at::manual_seed(9);
  const auto qkv = at::randn({7, 3, 2, 128}) * 3;
  const auto weight = at::randn({128}).to(at::kHalf);
  const auto angles = at::rand({7, 126}) * 20;
  // The first input is a view whose tokens lie 3 * 2 * 128 = 768 values apart, not 256, so the
  // fused code has to follow the strides.
  for (const auto& x : {qkv.select(1, 1), qkv.select(1, 0).to(at::kBFloat16)}) {
    // The separate steps need an added head axis on the angles, while the fused call takes them as
    // [7, 126].
    const auto expected = SeedVR2Rotary::applyRotary(rmsNorm(x.to(at::kFloat), weight, 1e-5), angles.unsqueeze(1));
    const auto fused = SeedVR2Rotary::normaliseAndRotate(x, weight, angles, 1e-5);
    ASSERT_EQ(fused.scalar_type(), at::kFloat);
    ASSERT_EQ(fused.sizes(), expected.sizes());
    EXPECT_LT((fused - expected).abs().max().item<float>(), 1e-4f);
    // Heads first in bfloat16: the same values rounded, [H, N, D].
    const auto heads = SeedVR2Rotary::normaliseAndRotate(x, weight, angles, 1e-5, true);
    ASSERT_EQ(heads.scalar_type(), at::kBFloat16);
    EXPECT_TRUE(heads.equal(fused.permute({1, 0, 2}).to(at::kBFloat16)));
  }
  // Angles of 5 channels do not fit the 128-channel input and must be refused with an exception.
  EXPECT_THROW(SeedVR2Rotary::normaliseAndRotate(qkv.select(1, 0), weight, angles.narrow(1, 0, 5), 1e-5), std::invalid_argument);
}

}  // namespace
}  // namespace lumagen
