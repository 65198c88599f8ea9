/*
 * Feeds pictures row by row through the resampler and compares the bytes it writes with a known
 * flat level, with libvips' own Lanczos reduction, and with its own output when the work is
 * divided or the pixel layout changes. A shared helper sets up the output buffer, pushes the
 * source rows from top to bottom and checks that completion is reported exactly after the last
 * one. Inputs are flat fills, libvips pictures or seeded noise, so a run can be repeated. Where
 * the work is divided, one resampler per range of output rows writes into a common buffer, and
 * each is told its range before it gets any rows.
 */
#include "Vardel/imaging/lanczos_resampler.h"

#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace vardel {
namespace {

struct Picture {
    int width = 0, height = 0, bands = 0;
    std::vector<std::uint8_t> pixels;
    // Bands are interleaved and rows follow each other without padding. The row index is widened
    // first, so the whole offset is computed in size_t. There is no range check: callers keep x, y
    // and band inside the picture.
    std::uint8_t at(int x, int y, int band) const {
        return pixels[(static_cast<std::size_t>(y) * width + x) * bands + band];
    }
};

Picture resampled(const Picture& in, int outWidth, int outHeight, bool alpha) {
    // The output starts out filled with 7, so a byte the resampler never writes shows as a wrong
    // level instead of a plausible zero.
    Picture out{outWidth, outHeight, in.bands, std::vector<std::uint8_t>(static_cast<std::size_t>(outWidth) * outHeight * in.bands, 7)};
    LanczosResampler resampler(in.width, in.height, outWidth, outHeight, in.bands, alpha, out.pixels.data(),
                                 static_cast<std::size_t>(outWidth) * in.bands);
    const std::size_t row = static_cast<std::size_t>(in.width) * in.bands;
    for (int y = 0; y < in.height; ++y) {
        // Checked before each row, so a resampler that reports completion while source rows are
        // still due fails here.
        EXPECT_FALSE(resampler.finished());
        resampler.addRow(in.pixels.data() + y * row);
    }
    EXPECT_TRUE(resampler.finished());
    return out;
}

Picture fromVips(const vips::VImage& image) {
    // The bytes belong to this in-memory image, so they are copied into the vector before it goes
    // out of scope. The cast below reads one byte per band, so the image must be 8-bit.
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
        // Each band gets its own level, 40, 90, 140 and 190 for four bands, so swapped bands show
        // up. The exact comparison below holds only if the weights add up to one after rounding,
        // also at the borders where the filter hangs over the edge.
        for (int i = 0; i < c.inWidth * c.inHeight; ++i)
            for (int b = 0; b < c.bands; ++b) in.pixels.push_back(static_cast<std::uint8_t>(40 + 50 * b));
        const Picture out = resampled(in, c.outWidth, c.outHeight, false);
        for (int y = 0; y < c.outHeight; ++y)
            for (int x = 0; x < c.outWidth; ++x)
                for (int b = 0; b < c.bands; ++b) ASSERT_EQ(out.at(x, y, b), 40 + 50 * b) << x << "," << y;
    }
}

TEST(LanczosResamplerTest, MatchesLibvipsLanczosReduction) {
    ASSERT_TRUE(provenix::startVips());
    // Detail at several scales and hard edges, where a shifted or mis-weighted filter shows.
    vips::VImage xy = vips::VImage::xyz(1024, 768);
    vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    // libvips takes sines in degrees, so this is one slow wave of about 256 degrees across the
    // width. It stays between 28 and 228, and the cast to bytes clips nothing.
    vips::VImage r = (x * 0.25).sin() * 100 + 128;
    // Diagonal stripes, 32 pixels wide along a row, that jump between 220 and 30.
    vips::VImage g = ((x + y) % 64 < 32).ifthenelse(220, 30);
    // The fixed seed gives the same noise on each run, so the limits below are tested against the
    // same picture.
    vips::VImage b = vips::VImage::gaussnoise(1024, 768, vips::VImage::option()->set("sigma", 40)->set("seed", 3));
    const vips::VImage source = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR);
    // Both directions shrink by 0.625. The positional argument is the horizontal scale and vscale
    // the vertical one, and the kernel is named so that the comparison does not rest on a default.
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
        // The mean exposes a small error spread over the picture, such as a slight shift, while
        // the worst difference exposes a large one confined to a few pixels.
        worst = std::max(worst, d);
        total += d;
    }
    // Rounding and the edges apart, the two agree: about a quarter of a level on average.
    EXPECT_LT(total / static_cast<double>(got.pixels.size()), 0.5);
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
    // Both directions shrink by 0.625. Row 12 is the middle of the 25 output rows, and as all
    // source rows are alike, only the horizontal filter shapes what is checked there.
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
    // The halves meet near output column 250, far from either end. These two checks also prove
    // that both branches of the loop above were taken.
    EXPECT_EQ(out.at(0, 12, 3), 0);
    EXPECT_EQ(out.at(out.width - 1, 12, 3), 255);
}

// A picture of pseudo-random levels, so that any misplaced row or weight changes bytes.
Picture noise(int width, int height, int bands, unsigned seed) {
    Picture p{width, height, bands, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * bands)};
    for (auto& v : p.pixels) {
        // The unsigned product wraps around, which is well defined, and the same seed gives the
        // same picture. The level comes from the top byte because the low bits of such a generator
        // repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(seed >> 24);
    }
    return p;
}

TEST(LanczosResamplerTest, SharesOfTheRowsAndFourBytePixelsGiveTheWholePicturesBytes) {
    struct Case {
        int inWidth, inHeight, outWidth, outHeight, bands;
        bool alpha;
        std::vector<int> cuts;  // output rows where one share ends and the next begins
    };
    // The cuts include shares of a single row: 1, 37, 240 and 479 of 480 rows give 0 to 1, 1 to
    // 37, 37 to 240, 240 to 479 and 479 to 480.
    const std::vector<Case> cases{{1000, 750, 640, 480, 3, false, {1, 37, 240, 479}},
                                  {641, 170, 640, 160, 4, true, {80}},
                                  {999, 333, 250, 83, 1, false, {2, 3, 82}},
                                  {300, 1200, 200, 300, 3, false, {150, 151}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inWidth << "x" << c.inHeight << " to " << c.outWidth << "x"
                                          << c.outHeight << ", " << c.bands << " bands");
        const Picture in = noise(c.inWidth, c.inHeight, c.bands, 11u * c.bands);
        const Picture whole = resampled(in, c.outWidth, c.outHeight, c.alpha);
        const std::size_t inRow = static_cast<std::size_t>(c.inWidth) * c.bands;
        const std::size_t outRow = static_cast<std::size_t>(c.outWidth) * c.bands;

        // Each share fed only the source rows it weighs, last share first.
        std::vector<int> bounds{0};
        bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
        bounds.push_back(c.outHeight);
        std::vector<std::uint8_t> shared(whole.pixels.size(), 7);
        for (std::size_t k = bounds.size() - 1; k-- > 0;) {
            // A share is built with the sizes of the whole picture and the start of the whole
            // buffer. Its weights and row positions are then those of the undivided run, and just
            // the range it may write differs.
            LanczosResampler share(c.inWidth, c.inHeight, c.outWidth, c.outHeight, c.bands, c.alpha, shared.data(),
                                   outRow);
            share.writeOnlyRows(bounds[k], bounds[k + 1]);
            // The last source row is inclusive and is asked for by output row, hence the minus
            // one. Neighbouring shares may need the same source rows, so each is fed its own range
            // from the start.
            const int last = share.lastSourceRow(bounds[k + 1] - 1);
            for (int y = share.firstSourceRow(bounds[k]); y <= last; ++y) {
                EXPECT_FALSE(share.finished());
                share.addRow(in.pixels.data() + inRow * static_cast<std::size_t>(y));
            }
            EXPECT_TRUE(share.finished());
        }
        // A row that no share wrote would still hold its 7s and fail here.
        EXPECT_EQ(shared, whole.pixels);

        if (c.bands != 3) continue;
        // Four bytes a pixel, blue, green, red, then 255: the same levels, reordered.
        std::vector<std::uint8_t> four(static_cast<std::size_t>(c.outWidth) * c.outHeight * 4, 7);
        // The source has three bands but the output four bytes a pixel, so the row stride is four
        // times the width.
        LanczosResampler resampler(c.inWidth, c.inHeight, c.outWidth, c.outHeight, 3, false, four.data(),
                                   4 * static_cast<std::size_t>(c.outWidth));
        // The arguments are the byte positions of red, green, blue and the filler: red goes to
        // byte 2, green to 1, blue to 0 and the constant 255 to 3.
        resampler.writeFourBytes(2, 1, 0, 3);
        for (int y = 0; y < c.inHeight; ++y) resampler.addRow(in.pixels.data() + inRow * static_cast<std::size_t>(y));
        ASSERT_TRUE(resampler.finished());
        for (std::size_t i = 0; i < whole.pixels.size() / 3; ++i) {
            const std::uint8_t expected[4] = {whole.pixels[3 * i + 2], whole.pixels[3 * i + 1], whole.pixels[3 * i], 255};
            ASSERT_EQ(std::vector<std::uint8_t>(four.begin() + 4 * i, four.begin() + 4 * i + 4),
                      std::vector<std::uint8_t>(expected, expected + 4))
                << "pixel " << i;
        }
    }
}

}  // namespace
}  // namespace vardel
