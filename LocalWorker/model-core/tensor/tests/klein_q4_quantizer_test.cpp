/*
 * Checks how groups of 64 bfloat16 values become eight words of 4-bit codes plus one bfloat16
 * scale and one bias. Small groups with hand-worked numbers pin the choice of scale, the tie rule
 * and the nibble order. After that the tensor form is held to the raw form, and the bulk form to
 * the reference form. Those last comparisons look at stored bits rather than floats, because a NaN
 * never compares equal to itself and -0 compares equal to 0.
 */
#include "LocalWorker/model-core/tensor/klein_q4_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "LocalWorker/model-core/tensor/quantized_matmul.h"

namespace lumagen {
namespace {

// Takes a plain function pointer, so only a lambda without captures fits. awkwardGroups has a
// generic helper of its own because its lambdas capture the generator.
std::vector<uint16_t> bf16Group(float (*value)(int)) {
  std::vector<uint16_t> g(64);
  for (int i = 0; i < 64; ++i) g[i] = KleinQ4Quantizer::bfloat16Bits(value(i));
  return g;
}

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(KleinQ4Quantizer, RampGroupMatchesTheWorkedExample) {
  // Here lo = -1 and hi = 31/32, so the step is 1.96875 / 15 = 0.13125. Then -1 / 0.13125 = -7.6
  // rounds to q0 = -8, and the scale becomes -1 / -8 = 0.125 (0x3E00) with bias -1 (0xBF80).
  const auto group = bf16Group([](int i) { return static_cast<float>(i - 32) / 32.0f; });
  const auto out = KleinQ4Quantizer::quantize(group, 1, 64);
  ASSERT_EQ(out.weight.size(), 8u);
  // The first column sits in the lowest nibble: codes 0, 0, 1, 1, 1, 1, 2, 2 read from the right
  // give 0x22111100.
  EXPECT_EQ(out.weight.front(), 0x22111100u);
  EXPECT_EQ(out.weight.back(), 0xFFFFFFEEu);
  EXPECT_EQ(out.scales, std::vector<uint16_t>{0x3E00});
  EXPECT_EQ(out.biases, std::vector<uint16_t>{0xBF80});
  // Every code: round(8 (x + 1)) half away from zero, clamped to 15.
  for (int i = 0; i < 64; ++i) {
    const uint32_t code = (out.weight[i / 8] >> (4 * (i % 8))) & 15u;
    EXPECT_EQ(code, std::min<uint32_t>(15, static_cast<uint32_t>(std::floor(i / 4.0 + 0.5)))) << i;
  }
}

struct ConstantGroupCase {
  float value;
  uint16_t scale;
  uint16_t bias;
};

TEST(KleinQ4Quantizer, ConstantGroupsUseTheFixedStartingExtremes) {
  // 0: minimum step, side hi, q0 = 0 -> bias 0. -2: hi stays 0. 3: hi = lo, q0 = round(-3e7).
  const float threeScale = 3.0f / std::round(3.0f / -1e-7f);
  // For -2 the step is 2 / 15 and q0 is -15, so the scale 0.1333 rounds to 0x3E09. The groups of 0
  // and 3 are anchored at hi, which makes their scale negative: 0xB3D7 has the sign bit set.
  const ConstantGroupCase cases[] = {
      {0.0f, 0xB3D7, 0x0000},
      {-2.0f, 0x3E09, 0xC000},
      {3.0f, KleinQ4Quantizer::bfloat16Bits(threeScale), 0x4040},
  };
  for (const auto& c : cases) {
    const std::vector<uint16_t> group(64, KleinQ4Quantizer::bfloat16Bits(c.value));
    const auto out = KleinQ4Quantizer::quantize(group, 1, 64);
    EXPECT_EQ(out.scales[0], c.scale) << c.value;
    EXPECT_EQ(out.biases[0], c.bias) << c.value;
    // The bias equals the constant itself, so x - bias is 0 and the code is 0 whatever the scale.
    EXPECT_EQ(out.weight, std::vector<uint32_t>(8, 0u)) << c.value;
  }
}

TEST(KleinQ4Quantizer, TiesRoundAwayFromZero) {
  // lo = -1, hi = 0.875 -> span 0.125, side lo, q0 = -8: scale 0.125, bias -1. x = -0.6875 is code 2.5.
  std::vector<float> values(64, 0.0f);
  values[0] = -1.0f;
  values[1] = 0.875f;
  values[2] = -0.6875f;
  uint32_t words[8];
  float scale;
  float bias;
  KleinQ4Quantizer::quantizeGroup(values.data(), words, scale, bias);
  EXPECT_EQ(scale, 0.125f);
  EXPECT_EQ(bias, -1.0f);
  // Half to even would turn 2.5 into 2, so the 3 tells the two rules apart. The value 0.875 gives
  // 1.875 / 0.125 = 15, the top code, without clamping.
  EXPECT_EQ(words[0] & 0xFFFu, (3u << 8) | (15u << 4) | 0u);
}

TEST(KleinQ4Quantizer, SecondGroupOfARowStartsAtColumn64) {
  std::vector<uint16_t> row(128);
  for (int i = 0; i < 64; ++i) row[i] = KleinQ4Quantizer::bfloat16Bits(0.0f);
  for (int i = 0; i < 64; ++i) row[64 + i] = KleinQ4Quantizer::bfloat16Bits(static_cast<float>(i - 32) / 32.0f);
  const auto out = KleinQ4Quantizer::quantize(row, 1, 128);
  ASSERT_EQ(out.scales.size(), 2u);
  EXPECT_EQ(out.scales[0], 0xB3D7);
  EXPECT_EQ(out.scales[1], 0x3E00);
  // 64 codes of 4 bits fill 8 words, so word 8 is the first of the second group. It matches the
  // ramp example because the zeros before it do not affect its scale.
  EXPECT_EQ(out.weight[8], 0x22111100u);
}

TEST(KleinQ4Quantizer, BFloat16RoundingIsNearestEven) {
  struct Case {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3F800000u, 0x3F80}, {0x3F808000u, 0x3F80},  // tie, even stays
      {0x3F818000u, 0x3F82},                         // tie, odd rounds up
      {0x3F808001u, 0x3F81}, {0x7F7FFFFFu, 0x7F80},  // beyond the largest BF16 -> infinity
      {0xFFC00001u, 0xFFC0}, {0x7F800001u, 0x7FC0},  // NaNs stay quiet NaNs with their sign
  };
  // Cutting off the low 16 bits would not do for 0x7F800001: it would leave 0x7F80, an infinity,
  // so the quiet bit has to be set.
  for (const auto& c : cases) {
    float f;
    std::memcpy(&f, &c.in, sizeof f);
    EXPECT_EQ(KleinQ4Quantizer::bfloat16Bits(f), c.out) << std::hex << c.in;
  }
  EXPECT_EQ(floatBits(KleinQ4Quantizer::toFloat(0xBF80)), 0xBF800000u);
}

TEST(KleinQ4Quantizer, TensorQuantizeMatchesTheRawForm) {
  auto w = at::randn({5, 192}).to(at::kBFloat16);
  const auto q = quantize(w);
  std::vector<uint16_t> bits(5 * 192);
  // The converted tensor is dense, so one copy takes the rows in order. 192 columns make 24 words
  // and 3 groups per row.
  std::memcpy(bits.data(), w.data_ptr(), bits.size() * 2);
  const auto expected = KleinQ4Quantizer::quantize(bits, 5, 192);
  ASSERT_EQ(q.weight.sizes(), (at::IntArrayRef{5, 24}));
  ASSERT_EQ(q.scales.sizes(), (at::IntArrayRef{5, 3}));
  EXPECT_EQ(std::memcmp(q.weight.data_ptr(), expected.weight.data(), expected.weight.size() * 4), 0);
  EXPECT_EQ(std::memcmp(q.scales.data_ptr(), expected.scales.data(), expected.scales.size() * 2), 0);
  EXPECT_EQ(std::memcmp(q.biases.data_ptr(), expected.biases.data(), expected.biases.size() * 2), 0);
}

// Groups that probe every branch of the arithmetic: arbitrary bit patterns (NaN, infinities,
// subnormals), normal weights of many magnitudes, constant groups, mixed signed zeros, ramps whose
// codes fall on exact halves, and groups whose span is below the minimum step.
std::vector<uint16_t> awkwardGroups() {
  // The fixed seed repeats the same sequence of engine values on each run, so a failing group
  // number can be looked up again.
  std::mt19937 random(32);
  std::vector<uint16_t> out;
  auto group = [&](auto value) {
    for (int i = 0; i < 64; ++i) out.push_back(value(i));
  };
  std::uniform_int_distribution<int> anyBits(0, 0xFFFF);
  for (int g = 0; g < 400; ++g) group([&](int) { return static_cast<uint16_t>(anyBits(random)); });
  std::normal_distribution<float> normal;
  for (int e = -40; e <= 40; e += 2) {
    for (int g = 0; g < 20; ++g)
      group([&](int) { return KleinQ4Quantizer::bfloat16Bits(std::ldexp(normal(random), e)); });
  }
  for (const float c : {0.0f, -0.0f, 1.0f, -7.5f, 1e-30f, -3e38f, std::numeric_limits<float>::infinity()}) {
    group([&](int) { return KleinQ4Quantizer::bfloat16Bits(c); });
  }
  // Alternating +0 and -0, then -1 among -0: the sign of a zero extreme depends on how a minimum
  // or maximum treats equal zeros.
  group([&](int i) { return static_cast<uint16_t>(i % 2 ? 0x8000 : 0x0000); });
  group([&](int i) { return static_cast<uint16_t>(i % 3 ? 0x8000 : 0xBF80); });
  // Offset 0 is the ramp of the worked example. At 40 the ramp runs from 0.25 up and is wholly
  // positive; at -40 it ends at -9/32 and is wholly negative.
  for (int offset = -40; offset <= 40; offset += 5) {
    group([&](int i) { return KleinQ4Quantizer::bfloat16Bits(static_cast<float>(i - 32 + offset) / 32.0f); });
    group([&](int i) { return KleinQ4Quantizer::bfloat16Bits(static_cast<float>((i * 7) % 31 - offset) / 2.0f); });
  }
  std::uniform_int_distribution<int> mantissa(0, 3);
  // Values from 1 to 1.0234375 in steps of 1/128: a narrow span far from zero.
  for (int g = 0; g < 50; ++g) group([&](int) { return static_cast<uint16_t>(0x3F80 + mantissa(random)); });
  // One NaN or infinity among ordinary values, at every position of a word.
  for (int pos = 0; pos < 8; ++pos) {
    for (const uint16_t special : {uint16_t{0x7FC0}, uint16_t{0xFF80}, uint16_t{0x7F80}}) {
      // Position pos * 9 is lane pos of word pos, so the eight rounds visit each word and each
      // lane once.
      group([&](int i) { return i == pos * 9 ? special : KleinQ4Quantizer::bfloat16Bits(normal(random)); });
    }
  }
  return out;
}

TEST(KleinQ4Quantizer, BulkFormGivesTheReferenceBitsOnAwkwardGroups) {
  const auto values = awkwardGroups();
  const int64_t groups = static_cast<int64_t>(values.size()) / 64;
  // The bulk outputs start from a filler while the expected ones start at zero, so an element that
  // neither form writes still shows up as a difference.
  std::vector<uint32_t> words(groups * 8, 0xDEADBEEFu), expectedWords(groups * 8);
  std::vector<uint16_t> scales(groups, 0xDEAD), biases(groups, 0xDEAD), expectedScales(groups), expectedBiases(groups);
  KleinQ4Quantizer::quantizeReference(values.data(), groups, expectedWords.data(), expectedScales.data(),
                                      expectedBiases.data());
  KleinQ4Quantizer::quantize(values.data(), groups, words.data(), scales.data(), biases.data());
  for (int64_t g = 0; g < groups; ++g) {
    ASSERT_EQ(std::memcmp(&words[g * 8], &expectedWords[g * 8], 32), 0) << "group " << g;
    ASSERT_EQ(scales[g], expectedScales[g]) << "group " << g;
    ASSERT_EQ(biases[g], expectedBiases[g]) << "group " << g;
  }
}

TEST(KleinQ4Quantizer, EmptyInputGivesEmptyOutputs) {
  // An empty span may carry a null pointer, so zero rows must not lead to a read.
  const auto out = KleinQ4Quantizer::quantize(std::span<const uint16_t>{}, 0, 64);
  EXPECT_TRUE(out.weight.empty());
  EXPECT_TRUE(out.scales.empty());
  EXPECT_TRUE(out.biases.empty());
}

}  // namespace
}  // namespace lumagen
