/*
 * Checks LanczosResampler, which takes a picture row by row and writes the reduced one into a
 * buffer the caller owns. Three properties are tested: flat colour survives exactly, the result
 * stays close to libvips' own Lanczos reduction, and colour hidden under transparent pixels does
 * not leak out. The tests share one path: a Picture is fed through resampled, which also checks
 * that the resampler reports completion after the last input row and not before.
 */
#include "Vardel/library/lanczos_resampler.h"

#include "Vardel/library/vips_api.h"
#include "metadata/vips_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vardel {
namespace {

// Pixels lie row after row without padding, with the bands of a pixel side by side. In a picture
// 500 wide with 4 bands, band 3 of pixel (0, 12) is at (12 * 500 + 0) * 4 + 3 = 24003.
struct Picture {
    int width = 0, height = 0, bands = 0;
    std::vector<std::uint8_t> pixels;
    std::uint8_t at(int x, int y, int band) const {
        return pixels[(static_cast<std::size_t>(y) * width + x) * bands + band];
    }
};

Picture resampled(const Picture& in, int outWidth, int outHeight, bool alpha) {
    // The buffer starts filled with 7 so that a byte the resampler leaves unwritten does not pass
    // for a plausible zero. The resampler is handed a pointer into this vector, which must not be
    // resized while rows are being added.
    Picture out{outWidth, outHeight, in.bands, std::vector<std::uint8_t>(static_cast<std::size_t>(outWidth) * outHeight * in.bands, 7)};
    LanczosResampler resampler(in.width, in.height, outWidth, outHeight, in.bands, alpha, out.pixels.data(),
                                 static_cast<std::size_t>(outWidth) * in.bands);
    const std::size_t row = static_cast<std::size_t>(in.width) * in.bands;
    for (int y = 0; y < in.height; ++y) {
        EXPECT_FALSE(resampler.finished());
        resampler.addRow(in.pixels.data() + y * row);
    }
    EXPECT_TRUE(resampler.finished());
    return out;
}

// Expects 8-bit samples, since the data is read as bytes. copy_memory makes libvips compute the
// image into one block, and the pixels are copied out because that block belongs to a local image.
Picture fromVips(const vips::VImage& image) {
    const vips::VImage memory = image.copy_memory();
    const auto* data = static_cast<const std::uint8_t*>(memory.data());
    return {memory.width(), memory.height(), memory.bands(),
            std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(memory.width()) * memory.height() * memory.bands())};
}

TEST(LanczosResamplerTest, AFlatPictureStaysFlatAtEverySizeAndBandCount) {
    struct Case {
        int inWidth, inHeight, outWidth, outHeight, bands;
    };
    // Reductions from barely any to four times, odd sizes, a single output row and column.
    const std::vector<Case> cases{{1024, 1024, 640, 640, 3}, {1000, 750, 640, 480, 3}, {641, 17, 640, 16, 4},
                                  {999, 333, 250, 83, 1},    {2000, 3, 640, 1, 2},     {5, 2000, 1, 640, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inWidth << "x" << c.inHeight << " to " << c.outWidth << "x"
                                          << c.outHeight << ", " << c.bands << " bands");
        Picture in{c.inWidth, c.inHeight, c.bands, {}};
        // The bands hold 40, 90, 140 and 190. Distinct values expose bands that get mixed up, and
        // none is near 0 or 255, where clamping could hide an overshoot. The output is exact only
        // if the filter weights add up to one at every position, borders included.
        for (int i = 0; i < c.inWidth * c.inHeight; ++i)
            for (int b = 0; b < c.bands; ++b) in.pixels.push_back(static_cast<std::uint8_t>(40 + 50 * b));
        const Picture out = resampled(in, c.outWidth, c.outHeight, false);
        for (int y = 0; y < c.outHeight; ++y)
            for (int x = 0; x < c.outWidth; ++x)
                for (int b = 0; b < c.bands; ++b) ASSERT_EQ(out.at(x, y, b), 40 + 50 * b) << x << "," << y;
    }
}

TEST(LanczosResamplerTest, MatchesLibvipsLanczosReduction) {
    // libvips has to be started before the first image operation below.
    ASSERT_TRUE(provenix::startVips());
    // Detail at several scales and hard edges, where a shifted or mis-weighted filter shows.
    vips::VImage xy = vips::VImage::xyz(1024, 768);
    vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    vips::VImage r = (x * 0.25).sin() * 100 + 128;
    vips::VImage g = ((x + y) % 64 < 32).ifthenelse(220, 30);
    // The fixed seed gives the same noise on each run, so the measured differences do not vary
    // from run to run.
    vips::VImage b = vips::VImage::gaussnoise(1024, 768, vips::VImage::option()->set("sigma", 40)->set("seed", 3));
    // The cast clips noise that falls outside 0 to 255, and gives fromVips the 8-bit samples it
    // needs.
    const vips::VImage source = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR);
    // Both factors are 0.625, given as fractions of the target size so that libvips arrives at
    // exactly 640 by 480.
    const vips::VImage expected = source.resize(640.0 / 1024, vips::VImage::option()
                                                                   ->set("vscale", 480.0 / 768)
                                                                   ->set("kernel", VIPS_KERNEL_LANCZOS3));
    ASSERT_EQ(expected.width(), 640);
    ASSERT_EQ(expected.height(), 480);
    const Picture want = fromVips(expected);
    const Picture got = resampled(fromVips(source), 640, 480, false);
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
        const int d = std::abs(static_cast<int>(got.pixels[i]) - static_cast<int>(want.pixels[i]));
        worst = std::max(worst, d);
        total += d;
    }
    // Rounding and the edges apart, the two agree: about a quarter of a level on average.
    EXPECT_LT(total / static_cast<double>(got.pixels.size()), 0.5);
    // The average alone could hide a few badly wrong pixels, so the largest single difference is
    // bounded too.
    EXPECT_LE(worst, 6);
}

TEST(LanczosResamplerTest, TransparentPixelsLendNoColour) {
    // Left half fully transparent but green underneath, right half opaque blue.
    Picture in{800, 40, 4, {}};
    for (int yy = 0; yy < in.height; ++yy)
        for (int xx = 0; xx < in.width; ++xx) {
            const bool opaque = xx >= in.width / 2;
            const std::uint8_t px[4] = {0, static_cast<std::uint8_t>(opaque ? 0 : 255),
                                        static_cast<std::uint8_t>(opaque ? 255 : 0), static_cast<std::uint8_t>(opaque ? 255 : 0)};
            in.pixels.insert(in.pixels.end(), px, px + 4);
        }
    // Passing true makes the fourth band act as alpha. The factor is 1.6, so the edge at column
    // 400 lands at column 250 of the output, and row 12 is the middle of its 25 rows.
    const Picture out = resampled(in, 500, 25, true);
    for (int xx = 0; xx < out.width; ++xx) {
        SCOPED_TRACE(xx);
        const int alpha = out.at(xx, 12, 3);
        if (alpha == 0) {
            EXPECT_EQ(out.at(xx, 12, 1), 0);  // nothing left of the hidden green
        } else {
            // Wherever any of the opaque half reaches, the colour is its blue, never a mix.
            EXPECT_LE(out.at(xx, 12, 1), 1);
            EXPECT_GE(out.at(xx, 12, 2), 250);
        }
    }
    // The outermost columns lie far beyond the filter's reach from the edge, so alpha must keep
    // its full values there.
    EXPECT_EQ(out.at(0, 12, 3), 0);
    EXPECT_EQ(out.at(out.width - 1, 12, 3), 255);
}

}  // namespace
}  // namespace vardel
