// Request validation, the two noise schedules, the Euler update, guidance and the seeded noise.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LocalWorker/zimage/zimage_denoiser.h"
#include "LocalWorker/zimage/zimage_request.h"
#include "LocalWorker/zimage/zimage_schedule.h"

namespace lumagen::zimage {
namespace {
namespace zimage_request_schedule_test {

GenerationRequest request(int64_t steps, float guidance = 0.0f, std::optional<std::string> negative = std::nullopt,
                          int64_t width = 1024, int64_t height = 1024) {
  return GenerationRequest{"a lighthouse", 7, width, height, steps, guidance, std::move(negative)};
}

std::string failure(const GenerationRequest& r, ZImageVariant v) {
  try {
    r.validate(v);
  } catch (const GenerationError& e) {
    return e.what();
  }
  return "(valid)";
}

TEST(ZImageRequest, ValidationRulesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto T = ZImageVariant::turbo;
  const auto B = ZImageVariant::base;
  struct Case {
    GenerationRequest r;
    ZImageVariant v;
    std::string message;
  };
  const std::vector<Case> cases = {
      {request(4), T, "(valid)"},
      {request(12), T, "(valid)"},
      {request(3), T, "steps 3 outside the supported range 4...12 for Z-Image turbo"},
      {request(13), T, "steps 13 outside the supported range 4...12 for Z-Image turbo"},
      {request(1), B, "(valid)"},
      {request(50), B, "(valid)"},
      {request(0), B, "steps 0 outside the supported range 1...50 for Z-Image base"},
      {request(51), B, "steps 51 outside the supported range 1...50 for Z-Image base"},
      {request(2, 3.0f), T, "steps 2 outside the supported range 4...12 for Z-Image turbo"},  // steps first
      {request(8, 0.5f), T, "Z-Image Turbo does not support guidance or a non-blank negative prompt"},
      {request(8, 0.0f, " \n\t"), T, "(valid)"},
      {request(8, -0.0f), T, "(valid)"},
      {request(8, 0.0f, "blurry"), T, "Z-Image Turbo does not support guidance or a non-blank negative prompt"},
      {request(8, 1.0f, "blurry"), B, "a negative prompt needs guidance above 1.0 (guidance 1.0 would ignore it)"},
      {request(8, 1.5f, "blurry"), B, "(valid)"},
      {request(8, 4.0f), B, "(valid)"},
      {request(8, 0.7f), B, "(valid)"},
      {request(8, nan, "blurry"), B, "guidance nan must be a finite value >= 0"},
      {request(8, inf), T, "guidance inf must be a finite value >= 0"},
      {request(8, -1.0f), B, "guidance -1.0 must be a finite value >= 0"},
      {request(8, 0.0f, std::nullopt, 1024, 1000), T, "size 1024x1000 must be positive multiples of 16"},
      {request(8, 0.0f, std::nullopt, 0, 1024), T, "size 0x1024 must be positive multiples of 16"},
      {request(8, 0.0f, std::nullopt, 16, 16), T, "(valid)"},
      {request(8, 0.0f, std::nullopt, 8192, 8192), T, "(valid)"},
      // Past the rotary tables: refused with the same message form.
      {request(8, 0.0f, std::nullopt, 8208, 1024), T, "size 8208x1024 must be positive multiples of 16 from 16 to 8192"},
      {request(8, 0.0f, std::nullopt, 1024, int64_t{1} << 40), B,
       "size 1024x1099511627776 must be positive multiples of 16 from 16 to 8192"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.r, c.v), c.message) << c.r.steps << " " << c.r.guidance << " " << c.r.width;
  }
}

TEST(ZImageRequest, NegativePromptGuidanceTextAndEquality) {
  EXPECT_EQ(request(8, 4.0f).effectiveNegativePrompt(), " ");
  EXPECT_EQ(request(8, 4.0f, "\u3000 \n").effectiveNegativePrompt(), " ");  // white space of any kind
  EXPECT_EQ(request(8, 4.0f, "  ugly  ").effectiveNegativePrompt(), "  ugly  ");  // untrimmed
  EXPECT_TRUE(request(8, 1.5f).usesGuidance());
  EXPECT_FALSE(request(8, 1.0f).usesGuidance());
  EXPECT_NE(request(8, 0.0f, std::nullopt), request(8, 0.0f, ""));
  EXPECT_EQ(guidanceText(3.5f), "3.5");
  EXPECT_EQ(guidanceText(-2.0f), "-2.0");
  EXPECT_EQ(guidanceText(0.1f), "0.1");
  EXPECT_EQ(guidanceText(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(variantNamed("turbo"), ZImageVariant::turbo);
  EXPECT_EQ(variantNamed("Turbo"), std::nullopt);
  EXPECT_EQ(predictionModeNamed("eager"), PredictionMode::eager);
  EXPECT_EQ(predictionModeNamed("jit"), std::nullopt);
}

std::vector<float> values(const at::Tensor& t) {
  const auto c = t.contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

TEST(ZImageSchedule, ShiftsAndSigmasOfBothVariants) {
  EXPECT_NEAR(linearShift(1024, 1024), 1.15, 1e-12);
  EXPECT_NEAR(linearShift(512, 512), 0.63, 1e-12);
  EXPECT_NEAR(linearShift(1536, 1536), 2.0166666666666667, 1e-9);  // nothing clamps above 1.15
  for (int64_t steps : {1, 8, 28, 50}) EXPECT_NEAR(flowMatchShift(steps, 1280, 1280), 1.53999466, 1e-8);
  EXPECT_NEAR(flowMatchShift(8, 1024, 1024), 2.26789, 1e-5);
  EXPECT_NEAR(flowMatchShift(28, 1024, 1024), 2.15144, 1e-5);
  EXPECT_NEAR(flowMatchShift(50, 1024, 1024), 2.02335, 1e-5);

  const auto turbo = Schedule::linear(8, 1024, 1024);
  const std::vector<float> want = {1.0f, 0.95672f, 0.90453f, 0.84035f, 0.75951f, 0.65457f, 0.51284f, 0.3109f, 0.0f};
  const auto got = values(turbo.sigmas);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  EXPECT_EQ(got.front(), 1.0f);
  EXPECT_EQ(values(turbo.timesteps), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(turbo.timestep(0).sizes(), (at::IntArrayRef{1}));
  EXPECT_EQ(turbo.timestep(0).item<float>(), 0.0f);
  EXPECT_NEAR(turbo.timestep(3).item<float>(), 1.0f - 0.84035f, 1e-5);

  // Base: the same construction with its own shift.
  const auto base = Schedule::flowMatchEuler(4, 1024, 1024);
  const double mu = flowMatchShift(4, 1024, 1024);
  const auto b = values(base.sigmas);
  ASSERT_EQ(b.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    const double s = 1.0 - i * (1.0 - 0.25) / 3.0;
    EXPECT_NEAR(b[i], std::exp(mu) / (std::exp(mu) + (1.0 / s - 1.0)), 1e-6) << i;
  }
  EXPECT_EQ(b.back(), 0.0f);
  EXPECT_EQ(values(Schedule::linear(1, 512, 512).sigmas), (std::vector<float>{1.0f, 0.0f}));
}

TEST(ZImageSchedule, EulerUpdateGuidanceAndNoise) {
  // One step from sigma 1 to 0: the result is the noise minus the prediction.
  const auto one = Schedule::linear(1, 64, 64);
  const auto sample = at::randn({16, 1, 8, 8}).to(at::kBFloat16);
  const auto v = at::randn({16, 1, 8, 8});
  const auto next = one.step(v, 0, sample);
  EXPECT_EQ(next.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(next, sample - v.to(at::kBFloat16)));
  const auto turbo = Schedule::linear(8, 1024, 1024);
  const auto dt = (turbo.sigmas[4] - turbo.sigmas[3]).to(at::kBFloat16);
  EXPECT_TRUE(at::equal(turbo.step(v, 3, sample), sample + dt * v.to(at::kBFloat16)));

  const auto cond = at::randn({4});
  const auto uncond = at::randn({4});
  EXPECT_TRUE(at::allclose(Denoiser::applyGuidance(cond, uncond, 4.0f), cond + 4.0f * (cond - uncond)));
  EXPECT_FALSE(at::allclose(Denoiser::applyGuidance(cond, uncond, 4.0f), uncond + 4.0f * (cond - uncond)));

  const auto noise = initialNoise(42, 768, 1024);
  EXPECT_EQ(noise.sizes(), (at::IntArrayRef{16, 1, 96, 128}));
  EXPECT_EQ(noise.scalar_type(), at::kBFloat16);
  EXPECT_TRUE(at::equal(noise, initialNoise(42, 768, 1024)));
  EXPECT_FALSE(at::equal(noise, initialNoise(43, 768, 1024)));
  EXPECT_NEAR(noise.to(at::kFloat).std().item<float>(), 1.0f, 0.02f);
}

}  // namespace zimage_request_schedule_test
}  // namespace
}  // namespace lumagen::zimage
