#include "LocalWorker/model-core/tensor/image_pixels.h"

#include <gtest/gtest.h>

namespace lumagen {
namespace {

TEST(ImagePixels, MapsMinusOneToOneOntoBytesChannelsLast) {
  // One 2 x 2 image: channel values chosen to hit clipping and rounding.
  auto decoded = at::tensor({-1.5f, -1.0f, 0.0f, 1.0f,        // red
                             1.25f, 0.5f, -0.5f, 0.00392157f,  // green
                             0.2f, -0.2f, 0.999f, -0.999f},    // blue
                            at::kFloat)
                     .view({1, 3, 2, 2});
  const auto pixels = uint8Pixels(decoded);
  ASSERT_EQ(pixels.sizes(), (at::IntArrayRef{2, 2, 3}));
  ASSERT_EQ(pixels.scalar_type(), at::kByte);
  // Pixel (0, 0): red -1.5 -> 0, green 1.25 -> 255, blue 0.2 -> 0.6 * 255 = 153.
  EXPECT_EQ(pixels[0][0][0].item<int>(), 0);
  EXPECT_EQ(pixels[0][0][1].item<int>(), 255);
  EXPECT_EQ(pixels[0][0][2].item<int>(), 153);
  // Pixel (1, 0): red 0 -> 127.5 rounds half to even -> 128; green -0.5 -> 63.75 -> 64.
  EXPECT_EQ(pixels[1][0][0].item<int>(), 128);
  EXPECT_EQ(pixels[1][0][1].item<int>(), 64);
  // bfloat16 input computes the affine step in bfloat16 first.
  const auto fromBf16 = uint8Pixels(decoded.to(at::kBFloat16));
  EXPECT_LE((fromBf16.to(at::kInt) - pixels.to(at::kInt)).abs().max().item<int>(), 1);

  const auto view = pixelArray(pixels);
  EXPECT_EQ(view.elementType, "uint8");
  EXPECT_EQ(view.shape, (std::vector<int64_t>{2, 2, 3}));
  ASSERT_EQ(view.bytes.size(), 12u);
  EXPECT_EQ(view.bytes[1], 255);
  EXPECT_EQ(pixelArray(decoded).elementType, "float32");
  EXPECT_TRUE(pixelArray(decoded).bytes.empty());
}

}  // namespace
}  // namespace lumagen
