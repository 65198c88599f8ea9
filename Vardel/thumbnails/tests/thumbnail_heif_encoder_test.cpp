#include "Vardel/thumbnails/thumbnail_heif_encoder.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/thumbnails/thumbnail_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vardel {
namespace {

using namespace thumbnail_test;

vips::VImage decoded(const std::string& heic) {
    vips::VImage image = vips::VImage::new_from_buffer(heic, "", vips::VImage::option()->set("fail", true));
    EXPECT_EQ(std::string(image.get_string("vips-loader")).rfind("heifload", 0), 0u);
    return image.copy_memory();
}

TEST(ThumbnailHeifEncoderTest, TheInstalledEncoderTakesTheSpeedSettings) {
    ASSERT_FALSE(ThumbnailHeifEncoder::encoderName().empty()) << "no HEVC encoder in libheif";
    const auto accepted = ThumbnailHeifEncoder::acceptedSettings();
    for (const auto& [name, value] : ThumbnailHeifEncoder::settings())
        EXPECT_NE(std::find(accepted.begin(), accepted.end(), std::pair<std::string, std::string>(name, value)),
                  accepted.end())
            << name << " = " << value;
}

TEST(ThumbnailHeifEncoderTest, PicturesOfAnyShapeReadBackWithTheirColours) {
    ensureVips();
    struct Case {
        int width, height;
        bool alpha;
    };
    // Odd sizes do not fit 4:2:0 chroma and are cropped back by the reader.
    const std::vector<Case> cases{{640, 480, false}, {427, 640, false}, {33, 17, true}, {2, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.alpha ? " with alpha" : ""));
        vips::VImage picture = splitPicture(c.width, c.height);
        if (c.alpha) picture = picture.bandjoin_const({255});
        const auto heic = ThumbnailStore::encodeHEIC(picture);
        ASSERT_TRUE(heic);
        const vips::VImage back = decoded(*heic);
        EXPECT_EQ(back.width(), c.width);
        EXPECT_EQ(back.height(), c.height);
        EXPECT_EQ(back.bands(), c.alpha ? 4 : 3);
        if (c.width >= 16) {
            EXPECT_TRUE(isReddish(pixel(back, c.width / 4, c.height / 2)));
            EXPECT_TRUE(isBluish(pixel(back, c.width * 3 / 4, c.height / 2)));
        }
    }
}

TEST(ThumbnailHeifEncoderTest, FlatColoursDecodeToThemselves) {
    ensureVips();
    // Away from edges a flat colour survives 4:2:0 and quality 50 within a few levels; a wrong
    // matrix, range or chroma offset moves saturated colours by far more.
    const std::vector<std::array<double, 3>> colours{{200, 40, 90},  {20, 180, 240}, {255, 255, 0}, {0, 0, 0},
                                                     {255, 255, 255}, {128, 128, 128}, {0, 255, 0},  {90, 0, 200}};
    for (const auto& rgb : colours) {
        SCOPED_TRACE(testing::Message() << rgb[0] << "," << rgb[1] << "," << rgb[2]);
        const auto heic = ThumbnailStore::encodeHEIC(solidPicture(65, 33, rgb));
        ASSERT_TRUE(heic);
        const vips::VImage back = decoded(*heic);
        ASSERT_EQ(back.width(), 65);
        ASSERT_EQ(back.height(), 33);
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{32, 16}, {64, 32}, {0, 0}}) {
            const auto p = pixel(back, x, y);
            for (int band = 0; band < 3; ++band) EXPECT_NEAR(p[band], rgb[band], 6) << "at " << x << "," << y;
        }
    }
}

TEST(ThumbnailHeifEncoderTest, GreyAndTranslucentPicturesKeepTheirLook) {
    ensureVips();
    // Grey is stored as RGB.
    const vips::VImage grey = solidPicture(32, 32, {200, 200, 200}).colourspace(VIPS_INTERPRETATION_B_W);
    ASSERT_EQ(grey.bands(), 1);
    const auto greyHeic = ThumbnailStore::encodeHEIC(grey);
    ASSERT_TRUE(greyHeic);
    const auto p = pixel(decoded(*greyHeic), 16, 16);
    for (const double v : p) EXPECT_NEAR(v, 200, 8);

    // One band (and one band with alpha) that is not tagged as grey becomes grey RGB all the same.
    const vips::VImage oneBand = solidPicture(32, 32, {60, 60, 60}).extract_band(0);
    ASSERT_EQ(oneBand.bands(), 1);
    ASSERT_EQ(oneBand.interpretation(), VIPS_INTERPRETATION_sRGB);
    for (const vips::VImage& picture : {oneBand, oneBand.bandjoin_const({255})}) {
        SCOPED_TRACE(picture.bands());
        const auto heic = ThumbnailStore::encodeHEIC(picture);
        ASSERT_TRUE(heic);
        const vips::VImage back = decoded(*heic);
        EXPECT_EQ(back.bands(), picture.bands() == 1 ? 3 : 4);
        for (const double v : pixel(back, 16, 16)) EXPECT_NEAR(v, 60, 8);
    }

    // Half-transparent red keeps its alpha channel.
    const vips::VImage translucent = solidPicture(32, 32, {255, 0, 0}).bandjoin_const({128});
    const auto heic = ThumbnailStore::encodeHEIC(translucent);
    ASSERT_TRUE(heic);
    const vips::VImage back = decoded(*heic);
    ASSERT_EQ(back.bands(), 4);
    EXPECT_NEAR(back.getpoint(16, 16).at(3), 128, 8);
    EXPECT_TRUE(isReddish(pixel(back, 16, 16)));
}

TEST(ThumbnailHeifEncoderTest, UnusablePixelsGiveNothing) {
    std::vector<std::uint8_t> bytes(64 * 64 * 4, 0);
    struct Case {
        ThumbnailPixels pixels;
        const char* what;
    };
    const std::vector<Case> cases{
        {{nullptr, 8, 8, 3, 24}, "no pixels"},
        {{bytes.data(), 0, 8, 3, 0}, "no width"},
        {{bytes.data(), 8, 8, 2, 16}, "two bands"},
        {{bytes.data(), 8, 8, 3, 23}, "rows shorter than the width"},
        {{bytes.data(), 20000, 1, 3, 60000}, "wider than any thumbnail"},
    };
    for (const auto& c : cases) EXPECT_FALSE(ThumbnailHeifEncoder::encode(c.pixels, 50)) << c.what;
    EXPECT_TRUE(ThumbnailHeifEncoder::encode({bytes.data(), 8, 8, 3, 64 * 4}, 50));
}

}  // namespace
}  // namespace vardel
