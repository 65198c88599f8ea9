// Patchify and unpatchify, the three-axis positions and the rotary angles of the joint sequence.
#include "LocalWorker/zimage/zimage_patchify.h"

#include <gtest/gtest.h>

#include <cmath>

#include "LocalWorker/model-core/tensor/rotary.h"

namespace lumagen::zimage {
namespace {

std::vector<int32_t> row(const at::Tensor& positions, int64_t i) {
  const auto r = positions[i].contiguous();
  return std::vector<int32_t>(r.data_ptr<int32_t>(), r.data_ptr<int32_t>() + 3);
}

TEST(ZImagePatchify, TokensPaddingAndPositions) {
  struct Case {
    int64_t h, w, lc;
    int64_t li, pi, pc;
  } cases[] = {
      {128, 128, 77, 4096, 0, 19},  // 1024 x 1024, a 77-token caption
      {128, 98, 64, 3136, 0, 0},    // 1024 x 784, a caption of whole chunks
      {130, 130, 5, 4225, 31, 27},  // 1040 x 1040
      {4, 4, 1, 4, 28, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h * 1000 + c.w);
    const auto latents = at::randn({16, 1, c.h, c.w}).to(at::kBFloat16);
    const auto caption = at::randn({c.lc, 24}).to(at::kBFloat16);
    const Patchified p = patchify(latents, caption);
    EXPECT_EQ(p.imageTokens.sizes(), (at::IntArrayRef{c.li + c.pi, 64}));
    EXPECT_EQ(p.imageTokens.scalar_type(), at::kBFloat16);
    EXPECT_EQ(p.captionFeatures.sizes(), (at::IntArrayRef{c.lc + c.pc, 24}));
    EXPECT_EQ(p.imagePadMask.sum().item<int64_t>(), c.pi);
    EXPECT_EQ(p.captionPadMask.sum().item<int64_t>(), c.pc);
    EXPECT_EQ(p.imageSize, (std::array<int64_t, 3>{1, c.h, c.w}));
    // Caption i at (1 + i, 0, 0); the image's first axis one past the padded caption.
    EXPECT_EQ(row(p.captionPositionIDs, 0), (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(row(p.captionPositionIDs, c.lc + c.pc - 1), (std::vector<int32_t>{static_cast<int32_t>(c.lc + c.pc), 0, 0}));
    const auto first = static_cast<int32_t>(c.lc + c.pc + 1);
    EXPECT_EQ(row(p.imagePositionIDs, 0), (std::vector<int32_t>{first, 0, 0}));
    EXPECT_EQ(row(p.imagePositionIDs, c.w / 2 + 1), (std::vector<int32_t>{first, 1, 1}));
    EXPECT_EQ(row(p.imagePositionIDs, c.li - 1),
              (std::vector<int32_t>{first, static_cast<int32_t>(c.h / 2 - 1), static_cast<int32_t>(c.w / 2 - 1)}));
    if (c.pi > 0) {
      EXPECT_EQ(row(p.imagePositionIDs, c.li + c.pi - 1), (std::vector<int32_t>{0, 0, 0}));
    }
    // Padding repeats the last real row; the way back drops it and gives the latents exactly.
    EXPECT_TRUE(at::equal(p.imageTokens[c.li + c.pi - 1], p.imageTokens[c.li - 1]));
    EXPECT_TRUE(at::equal(p.captionFeatures[c.lc + c.pc - 1], caption[c.lc - 1]));
    EXPECT_TRUE(at::equal(unpatchify(p.imageTokens, p.imageSize), latents));
  }
}

TEST(ZImagePatchify, TokenValuesAreRowOffsetColumnOffsetChannel) {
  const auto latents = at::randn({16, 1, 4, 6});
  const Patchified p = patchify(latents, at::zeros({3, 8}));
  // Token (r, c) of the 2 x 3 grid holds value ((t * 2 + dr) * 2 + dc) * 16 + channel.
  for (int64_t r = 0; r < 2; ++r) {
    for (int64_t c = 0; c < 3; ++c) {
      const auto token = p.imageTokens[r * 3 + c];
      for (int64_t dr = 0; dr < 2; ++dr) {
        for (int64_t dc = 0; dc < 2; ++dc) {
          for (int64_t ch : {0, 7, 15}) {
            EXPECT_EQ(token[(dr * 2 + dc) * 16 + ch].item<float>(), latents[ch][0][2 * r + dr][2 * c + dc].item<float>());
          }
        }
      }
    }
  }
  // Rows past the real tokens are ignored on the way back.
  EXPECT_TRUE(at::equal(unpatchify(at::cat({p.imageTokens, at::ones({5, 64})}), p.imageSize), latents));
}

TEST(ZImagePatchify, GridAndPadHelpers) {
  const auto g = positionGrid({2, 1, 3}, {5, 0, 1});
  ASSERT_EQ(g.sizes(), (at::IntArrayRef{6, 3}));
  EXPECT_EQ(g.scalar_type(), at::kInt);
  EXPECT_EQ(row(g, 0), (std::vector<int32_t>{5, 0, 1}));
  EXPECT_EQ(row(g, 2), (std::vector<int32_t>{5, 0, 3}));
  EXPECT_EQ(row(g, 3), (std::vector<int32_t>{6, 0, 1}));
  const auto x = at::arange(6, at::kFloat).view({3, 2});
  EXPECT_TRUE(at::equal(padRepeatingLast(x, 0), x));
  EXPECT_TRUE(at::equal(padRepeatingLast(x, -3), x));
  const auto padded = padRepeatingLast(x, 2);
  EXPECT_EQ(padded.size(0), 5);
  EXPECT_TRUE(at::equal(padded[4], x[2]));
}

TEST(ZImageRope, TablesOfThetaTwoFiftySixAndPerAxisFrequencies) {
  const Rope rope({32, 48, 48}, {1024, 512, 512}, 256.0);
  ASSERT_EQ(rope.tables().size(), 3u);
  EXPECT_EQ(rope.tables()[0].sizes(), (at::IntArrayRef{1024, 16, 2}));
  EXPECT_EQ(rope.tables()[1].sizes(), (at::IntArrayRef{512, 24, 2}));
  // Row 0 is (1, 0) for every pair; row p of table k is cos / sin of p / 256^(2j / d_k).
  EXPECT_TRUE(at::equal(rope.tables()[2][0], at::stack({at::ones({24}), at::zeros({24})}, -1)));
  for (auto [k, p, j] : {std::tuple{0, 97, 3}, std::tuple{1, 63, 23}, std::tuple{2, 511, 0}}) {
    const int64_t d = k == 0 ? 32 : 48;
    const double angle = p / std::pow(256.0, 2.0 * j / d);
    EXPECT_NEAR(rope.tables()[k][p][j][0].item<float>(), std::cos(angle), 2e-4);
    EXPECT_NEAR(rope.tables()[k][p][j][1].item<float>(), std::sin(angle), 2e-4);
  }
  // Pairs 0-15 from axis 0, 16-39 from axis 1, 40-63 from axis 2.
  auto positions = at::zeros({2, 3}, at::kInt);
  positions[0][0] = 97;
  positions[0][1] = 5;
  positions[0][2] = 9;
  const auto freqs = rope.frequencies(positions);
  ASSERT_EQ(freqs.sizes(), (at::IntArrayRef{2, 64, 2}));
  EXPECT_TRUE(at::equal(freqs[0].narrow(0, 0, 16), rope.tables()[0][97]));
  EXPECT_TRUE(at::equal(freqs[0].narrow(0, 16, 24), rope.tables()[1][5]));
  EXPECT_TRUE(at::equal(freqs[0].narrow(0, 40, 24), rope.tables()[2][9]));
  EXPECT_TRUE(at::equal(freqs[1].select(1, 0), at::ones({64})));
  // Positions outside a table are refused, never read past it.
  positions[1][1] = 512;
  EXPECT_THROW(rope.frequencies(positions), std::out_of_range);

  // The rotation turns adjacent pairs (0, 1), (2, 3), ...: position 0 changes nothing, and the pair
  // (1, 0) of a query at angle a becomes (cos a, sin a).
  auto q = at::zeros({1, 2, 1, 128});
  q[0][1][0][2 * 20] = 1.0f;  // pair 20: axis 1, its pair 4
  positions.zero_();
  positions[1][1] = 3;
  const auto rotated = applyPairRotary(q, rope.frequencies(positions));
  const double angle = 3.0 / std::pow(256.0, 2.0 * 4 / 48);
  EXPECT_NEAR(rotated[0][1][0][40].item<float>(), std::cos(angle), 1e-5);
  EXPECT_NEAR(rotated[0][1][0][41].item<float>(), std::sin(angle), 1e-5);
  EXPECT_EQ(rotated[0][1][0][42].item<float>(), 0.0f);
}

}  // namespace
}  // namespace lumagen::zimage
