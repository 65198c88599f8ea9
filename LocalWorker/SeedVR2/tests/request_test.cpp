// Upscale request checks, their order and messages, and the output-size rule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "LocalWorker/SeedVR2/seedvr2_request.h"

namespace lumagen {
namespace {

SeedVR2Request requestOf(int64_t width, int64_t height, SeedVR2Resolution resolution, double softness = 0.0) {
  SeedVR2Request r;
  r.image = ImageOutput::RGBImage(width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 3), 128));
  r.resolution = resolution;
  r.softness = softness;
  return r;
}

std::optional<std::string> refusal(const SeedVR2Request& request) {
  try {
    request.validate();
    return std::nullopt;
  } catch (const SeedVR2Error& e) {
    EXPECT_EQ(e.kind(), SeedVR2Error::Kind::invalidRequest);
    return e.message();
  }
}

TEST(SeedVR2Request, ChecksInOrderWithTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using R = SeedVR2Resolution;
  struct Case {
    const char* what;
    SeedVR2Request request;
    std::optional<std::string> message;
  };
  SeedVR2Request empty;
  empty.resolution = R::scale(nan);
  empty.softness = nan;
  const Case cases[] = {
      {"empty image, checked before everything else", empty,
       "the input image is empty or its byte count does not match 0 x 0 RGB"},
      {"softness NaN", requestOf(10, 10, R::scale(2), nan), "softness nan is outside 0...1"},
      {"softness above 1", requestOf(10, 10, R::scale(2), 1.0000001), "softness 1.0000001 is outside 0...1"},
      {"softness -0.0", requestOf(10, 10, R::scale(2), -0.0), std::nullopt},
      {"softness 1", requestOf(10, 10, R::scale(2), 1.0), std::nullopt},
      {"shortest side 1", requestOf(10, 10, R::shortestSide(1)), "the shortest side must be at least 2 pixels, got 1"},
      {"shortest side 8193", requestOf(10, 10, R::shortestSide(8193)), "the shortest side 8193 is above 8192 pixels"},
      {"shortest side 2", requestOf(10, 10, R::shortestSide(2)), std::nullopt},
      {"shortest side 8192", requestOf(100, 100, R::shortestSide(8192)), std::nullopt},
      {"scale infinity", requestOf(10, 10, R::scale(inf)), "the scale factor must be positive, got inf"},
      {"scale 0", requestOf(10, 10, R::scale(0)), "the scale factor must be positive, got 0.0"},
      {"scale over the limit", requestOf(5000, 3000, R::scale(3)),
       "the scale factor 3.0 would make the shortest side larger than 8192 pixels"},
      {"1 x 1 at scale 2", requestOf(1, 1, R::scale(2)), "the output would be 0 x 0; both sides must be at least 2 pixels"},
      {"too wide", requestOf(10000, 50, R::shortestSide(100)), "the output would be 20000 x 100, above 8192 pixels per side"},
      {"too elongated for the position tables", requestOf(1100, 8, R::scale(2)),
       "the output would be 2200 x 16, too elongated for the transformer's position tables (attention windows of at "
       "most 128 tokens per side, about 41 : 1)"},
      {"8192 x 16", requestOf(4096, 8, R::scale(2)),
       "the output would be 8192 x 16, too elongated for the transformer's position tables (attention windows of at "
       "most 128 tokens per side, about 41 : 1)"},
      {"just within the tables", requestOf(8192, 200, R::shortestSide(200)), std::nullopt},
      {"tall and narrow within the grid", requestOf(8, 1024, R::scale(2)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.request), c.message) << c.what;
}

TEST(SeedVR2Request, HeaderChecksMatchTheFullChecks) {
  // The size-only form gives the same message as the full check for the same size.
  EXPECT_THROW(
      {
        try {
          SeedVR2Request::validateSize(4096, 8, SeedVR2Resolution::scale(2), 0.5);
        } catch (const SeedVR2Error& e) {
          EXPECT_EQ(e.message(), *refusal(requestOf(4096, 8, SeedVR2Resolution::scale(2), 0.5)));
          throw;
        }
      },
      SeedVR2Error);
  EXPECT_EQ(SeedVR2Request::validateSize(1000, 600, SeedVR2Resolution::scale(1.5), 0.0), std::make_pair(int64_t{1492}, int64_t{896}));
}

TEST(SeedVR2Resolution, TargetSizes) {
  using R = SeedVR2Resolution;
  struct Case {
    int64_t width, height;
    R resolution;
    int64_t outWidth, outHeight;
  };
  const Case cases[] = {
      {1000, 600, R::scale(1.5), 1492, 896},  // shortest side 900 rounded down to 896; width 1493.33 made even
      {1000, 600, R::scale(2), 2000, 1200},
      {200, 100, R::shortestSide(101), 202, 100},
      {333, 500, R::scale(3), 992, 1488},
      {512, 512, R::scale(4), 2048, 2048},
      {7, 5, R::scale(3.3), 22, 16},  // 16.5 -> 16; 7 * 3.2 = 22.4 -> 22
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.resolution.targetSize(c.width, c.height), std::make_pair(c.outWidth, c.outHeight))
        << c.width << " x " << c.height;
  }
  EXPECT_EQ(R::scale(2.0), R::scale(2.0));
  EXPECT_FALSE(R::scale(2.0) == R::shortestSide(2));
}

TEST(SeedVR2Request, DoubleTexts) {
  const std::pair<double, const char*> cases[] = {{1.5, "1.5"},  {2.0, "2.0"},   {-0.5, "-0.5"},
                                                  {0.0, "0.0"},  {1e16, "1e+16"}, {0.1, "0.1"},
                                                  {1.0000001, "1.0000001"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(seedVR2DoubleText(value), text);
  EXPECT_EQ(seedVR2DoubleText(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(seedVR2DoubleText(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(SeedVR2Error, DescriptionsCarryThePrefix) {
  EXPECT_STREQ(SeedVR2Error::invalidWeights("x").what(), "SeedVR2 weights: x");
  EXPECT_STREQ(SeedVR2Error::invalidRequest("model not loaded").what(), "SeedVR2 request: model not loaded");
  EXPECT_EQ(SeedVR2Error::invalidRequest("y").message(), "y");
}

}  // namespace
}  // namespace lumagen
