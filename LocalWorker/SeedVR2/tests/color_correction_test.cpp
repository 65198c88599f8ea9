// Colour correction: wavelet split, Lab conversions, rank matching and the whole correction.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <limits>

#include "LocalWorker/SeedVR2/seedvr2_color_correction.h"

namespace lumagen {
namespace {

using CC = SeedVR2ColorCorrection;

TEST(SeedVR2ColorCorrection, AnImageCorrectedAgainstItselfStaysTheSame) {
  at::manual_seed(3);
  for (auto [h, w] : {std::pair{5, 7}, {20, 33}, {64, 48}}) {
    const auto image = at::rand({1, 3, h, w}) * 1.9 - 0.95;
    for (float strength : {0.8f, 1.0f, 0.0f}) {
      const auto out = CC::apply(image, image, strength);
      EXPECT_EQ(out.sizes(), image.sizes());
      EXPECT_LT((out - image).abs().max().item<float>(), 2e-4f) << h << " x " << w << " strength " << strength;
    }
  }
}

TEST(SeedVR2ColorCorrection, WaveletSplitRebuildsTheImageAndDilatesPerLevel) {
  at::manual_seed(4);
  const auto image = at::rand({1, 3, 20, 24}) * 2 - 1;
  const auto [high, low] = CC::waveletDecomposition(image);
  EXPECT_LT((high + low - image).abs().max().item<float>(), 1e-5f);
  // min(H, W) = 20: dilation 1 for radius 1, then 20 / 8 = 2 for the larger radii.
  const auto blurred = CC::waveletBlur(image, 4);
  const auto padded = at::replication_pad2d(image, {2, 2, 2, 2});
  const float expected = 0.25f * padded[0][1][7][7].item<float>() + 0.125f * padded[0][1][5][7].item<float>() +
                         0.125f * padded[0][1][9][7].item<float>() + 0.125f * padded[0][1][7][5].item<float>() +
                         0.125f * padded[0][1][7][9].item<float>() + 0.0625f * padded[0][1][5][5].item<float>() +
                         0.0625f * padded[0][1][5][9].item<float>() + 0.0625f * padded[0][1][9][5].item<float>() +
                         0.0625f * padded[0][1][9][9].item<float>();
  EXPECT_NEAR(blurred[0][1][5][5].item<float>(), expected, 1e-6f);
  // Below 8 pixels on the short side every level blurs with dilation 1.
  const auto tiny = at::rand({1, 3, 6, 30});
  EXPECT_TRUE(CC::waveletBlur(tiny, 16).equal(CC::waveletBlur(tiny, 1)));
  EXPECT_FALSE(CC::waveletBlur(image, 16).equal(CC::waveletBlur(image, 1)));
}

TEST(SeedVR2ColorCorrection, LabRoundTripAndKnownColours) {
  // White, black, mid grey and pure red in [-1, 1], planar.
  const std::vector<float> rgb = {1, -1, 0, 1, /**/ 1, -1, 0, -1, /**/ 1, -1, 0, -1};
  const auto lab = CC::rgbToLab(rgb, 4);
  EXPECT_NEAR(lab[0], 100.0f, 1e-3f);  // white: L 100, a and b about 0
  EXPECT_NEAR(lab[4], 0.0f, 1e-2f);
  EXPECT_NEAR(lab[8], 0.0f, 1e-2f);
  EXPECT_NEAR(lab[1], 0.0f, 1e-3f);  // black
  EXPECT_NEAR(lab[3], 53.24f, 0.01f);  // red: L 53.24, a 80.09, b 67.20
  EXPECT_NEAR(lab[7], 80.09f, 0.02f);
  EXPECT_NEAR(lab[11], 67.20f, 0.02f);
  const auto back = CC::labToRGB(lab, 4);
  for (size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(back[i], rgb[i], 1e-4f) << i;
  // Out of the sRGB cube: clipped to -1 and 1.
  const auto clipped = CC::labToRGB(std::vector<float>{50, 150, -150}, 1);
  EXPECT_EQ(clipped[1], -1.0f);
  EXPECT_EQ(clipped[2], 1.0f);
}

TEST(SeedVR2ColorCorrection, RankOrderIsStableAndNumeric) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {3.0f, -0.0f, 0.0f, -inf, 1e-30f, -2.5f, 0.0f, inf, nan, -nan, 3.0f, -1e-30f};
  const auto order = CC::rankOrder(values);
  // -NaN, -inf, -2.5, -1e-30, then the three zeros in index order (negative zero counts as zero), 1e-30, 3, 3, inf, NaN.
  const std::vector<int32_t> expected = {9, 3, 5, 11, 1, 2, 6, 4, 0, 10, 7, 8};
  EXPECT_EQ(order, expected);
  // 70,000 values: both radix passes and ties across them.
  std::vector<float> many(70000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>((i * 7919) % 1000) - 500.0f;
  const auto sorted = CC::rankOrder(many);
  for (size_t k = 1; k < sorted.size(); ++k) {
    const float a = many[static_cast<size_t>(sorted[k - 1])], b = many[static_cast<size_t>(sorted[k])];
    ASSERT_TRUE(a < b || (a == b && sorted[k - 1] < sorted[k])) << k;
  }
}

TEST(SeedVR2ColorCorrection, MatchingGivesTheReferenceValuesInTheSourceOrder) {
  const std::vector<float> source = {0.5f, 0.1f, 0.5f, 0.9f};
  const std::vector<float> reference = {40.0f, 10.0f, 30.0f, 20.0f};
  std::vector<float> out(4);
  CC::matchRanks(source, reference, out);
  // Source order: 1, 0, 2 (tie, index order), 3.
  EXPECT_EQ(out, (std::vector<float>{20.0f, 10.0f, 30.0f, 40.0f}));
}

TEST(SeedVR2ColorCorrection, StrengthMixesLightnessAndTakesTheReferenceColour) {
  at::manual_seed(5);
  const auto decoded = at::rand({1, 3, 16, 16}) * 1.6 - 0.8;
  // A nearly grey reference, so every mix of its lightness and colour ranks stays inside the sRGB cube.
  const auto reference = at::rand({1, 1, 16, 16}) - 0.5 + at::rand({1, 3, 16, 16}) * 0.02;
  const auto n = 16 * 16;
  const auto flat = [](const at::Tensor& t) {
    const auto c = t.contiguous();
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
  };
  const auto labOf = [&](const at::Tensor& t) { return CC::rgbToLab(flat(t), n); };
  const auto sortedPlane = [n](std::vector<float> lab, int plane) {
    std::vector<float> p(lab.begin() + plane * n, lab.begin() + (plane + 1) * n);
    std::sort(p.begin(), p.end());
    return p;
  };
  // Strength 0: the result's Lab distribution is the reference's (up to the round trip through RGB).
  const auto labOut = labOf(CC::apply(decoded, reference, 0.0f));
  const auto labRef = labOf(reference);
  for (int plane = 0; plane < 3; ++plane) {
    const auto a = sortedPlane(labOut, plane), b = sortedPlane(labRef, plane);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], 0.05f) << plane;
  }
  // Strength 1 keeps the reconstruction's lightness exactly, before the conversion back.
  const auto [high, low] = CC::waveletDecomposition(decoded);
  const auto rebuilt = (high + CC::waveletDecomposition(reference).second).clamp(-1, 1);
  const auto labKeep = labOf(CC::apply(decoded, reference, 1.0f));
  const auto labRebuilt = labOf(rebuilt);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(labKeep[static_cast<size_t>(i)], labRebuilt[static_cast<size_t>(i)], 0.05f);
}

}  // namespace
}  // namespace lumagen
