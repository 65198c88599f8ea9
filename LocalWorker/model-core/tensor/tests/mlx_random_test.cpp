/*
 * Checks the random generator from the bottom up: the threefry block function against known
 * answers, then the order in which bits lays out its words, then split, uniform and normal, which
 * build on those words. A draw depends only on key, shape and range, with no state carried between
 * calls, so the statistical checks give the same result on each run.
 */
#include "LocalWorker/model-core/tensor/mlx_random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumagen {
namespace {

TEST(MLXRandom, ThreefryKnownAnswer) {
  const auto r = MLXRandom::threefry2x32({0u, 0u}, {0u, 0u});
  EXPECT_EQ(r.first, 0x6b200159u);
  EXPECT_EQ(r.second, 0x99ba4efeu);
  // Random123's second known answer: all-ones key and counter.
  const auto ones = MLXRandom::threefry2x32({0xffffffffu, 0xffffffffu}, {0xffffffffu, 0xffffffffu});
  EXPECT_EQ(ones.first, 0x1cb996fcu);
  EXPECT_EQ(ones.second, 0xbb002be7u);
}

TEST(MLXRandom, KeyTakesHighThenLowWord) {
  EXPECT_EQ(MLXRandom::key(0x0000000100000002ull), (MLXRandom::Key{1u, 2u}));
  EXPECT_EQ(MLXRandom::key(42), (MLXRandom::Key{0u, 42u}));
}

TEST(MLXRandom, BitsFillBothHalvesFromOneCounter) {
  const MLXRandom::Key key = MLXRandom::key(7);
  const auto four = MLXRandom::bits(key, 4);
  const auto c02 = MLXRandom::threefry2x32(key, {0, 2});
  const auto c13 = MLXRandom::threefry2x32(key, {1, 3});
  // Each counter holds the two output positions its block fills: (0, 2) gives words 0 and 2. Its
  // second half depends on the count, so a shorter draw is not a prefix of a longer one: word 0
  // comes from (0, 2) for four words but from (0, 3) for five.
  EXPECT_EQ(four, (std::vector<uint32_t>{c02.first, c13.first, c02.second, c13.second}));
  // Odd counts: the middle word comes from counter (half, 0).
  const auto five = MLXRandom::bits(key, 5);
  const auto c03 = MLXRandom::threefry2x32(key, {0, 3});
  const auto c14 = MLXRandom::threefry2x32(key, {1, 4});
  EXPECT_EQ(five, (std::vector<uint32_t>{c03.first, c14.first, MLXRandom::threefry2x32(key, {2, 0}).first,
                                         c03.second, c14.second}));
  EXPECT_EQ(MLXRandom::bits(key, 1), (std::vector<uint32_t>{MLXRandom::threefry2x32(key, {0, 0}).first}));
  const auto split = MLXRandom::split(key, 2);
  EXPECT_EQ(split[0], (MLXRandom::Key{four[0], four[1]}));
  EXPECT_EQ(split[1], (MLXRandom::Key{four[2], four[3]}));
}

TEST(MLXRandom, UniformIsDeterministicAndInRange) {
  const auto a = MLXRandom::uniform(-0.5f, 2.0f, {3, 1000}, MLXRandom::key(123));
  const auto b = MLXRandom::uniform(-0.5f, 2.0f, {3, 1000}, MLXRandom::key(123));
  const auto c = MLXRandom::uniform(-0.5f, 2.0f, {3, 1000}, MLXRandom::key(124));
  EXPECT_TRUE(at::equal(a, b));
  EXPECT_FALSE(at::equal(a, c));
  EXPECT_GE(a.min().item<float>(), -0.5f);
  EXPECT_LT(a.max().item<float>(), 2.0f);
  // The first value is the first word of the bits over 2^32, scaled into the range.
  const auto words = MLXRandom::bits(MLXRandom::key(123), 3000);
  EXPECT_EQ(a[0][0].item<float>(), 2.5f * (static_cast<float>(words[0]) / 4294967296.0f) + -0.5f);
}

TEST(MLXRandom, NormalHasUnitMomentsAndComesFromTheUniformDraw) {
  const auto key = MLXRandom::key(2024);
  const auto n = MLXRandom::normal({4, 16, 64, 64}, key);
  EXPECT_TRUE(at::equal(n, MLXRandom::normal({4, 16, 64, 64}, key)));
  // With 262144 samples the standard error of the mean is 1 / 512, about 0.002, so 0.01 leaves
  // about five of them.
  EXPECT_NEAR(n.mean().item<double>(), 0.0, 0.01);
  EXPECT_NEAR(n.std().item<double>(), 1.0, 0.01);
  // The lower bound is the float just above -1, because erfinv(-1) is minus infinity. The shape
  // has to match too, as the count changes the words.
  const auto u = MLXRandom::uniform(std::nextafter(-1.0f, 0.0f), 1.0f, {4, 16, 64, 64}, key);
  const float u0 = u.flatten()[0].item<float>();
  EXPECT_EQ(n.flatten()[0].item<float>(), static_cast<float>(std::sqrt(2.0)) * MLXRandom::erfinv(u0));
}

TEST(MLXRandom, ErfinvInvertsErf) {
  for (float a : {-0.999999f, -0.9f, -0.3f, 0.0f, 1e-6f, 0.5f, 0.99f, 0.9999f}) {
    // The error is measured after erf, which is nearly flat close to -1 and 1, so errors of erfinv
    // there count for little.
    EXPECT_NEAR(std::erf(static_cast<double>(MLXRandom::erfinv(a))), a, 2e-6 * std::max(1.0f, std::fabs(a))) << a;
  }
}

}  // namespace
}  // namespace lumagen
