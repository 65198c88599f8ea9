// The straight libheif decode of thumbnail files gives the pictures libvips gives for the same
// files (the colour conversion, the crop of odd sizes, alpha premultiplied), and refuses what is
// not a whole HEIC thumbnail.
#include "Vardel/thumbnails/thumbnail_heif_decoder.h"

#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/thumbnails/thumbnail_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace thumbnail_test;

// A picture with gradients both ways and a block of noise, so that a wrong conversion or a shifted
// row shows.
vips::VImage busyPicture(int width, int height) {
    ensureVips();
    vips::VImage x = vips::VImage::xyz(width, height)[0];
    vips::VImage y = vips::VImage::xyz(width, height)[1];
    vips::VImage r = x * (255.0 / std::max(width - 1, 1));
    vips::VImage g = y * (255.0 / std::max(height - 1, 1));
    vips::VImage b = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 40)->set("mean", 128));
    return r.bandjoin(g)
        .bandjoin(b)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The mean absolute difference per channel between the two decodes (rgba against premultiplied
// 0xAARRGGBB words), over the colour channels and, when alpha is there, the alpha.
double meanDifference(const DecodedImage& vipsDecoded, const DecodedImage& direct) {
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(vipsDecoded.pixels.constData());
    const auto* words = reinterpret_cast<const std::uint32_t*>(direct.pixels.constData());
    double sum = 0;
    const std::int64_t n = static_cast<std::int64_t>(direct.width) * direct.height;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t w = words[i];
        const int a = static_cast<int>(w >> 24);
        const int expectA = rgba[4 * i + 3];
        const auto pre = [&](int c) { return (c * expectA + 127) / 255; };
        sum += std::abs(static_cast<int>((w >> 16) & 255) - pre(rgba[4 * i]));
        sum += std::abs(static_cast<int>((w >> 8) & 255) - pre(rgba[4 * i + 1]));
        sum += std::abs(static_cast<int>(w & 255) - pre(rgba[4 * i + 2]));
        sum += std::abs(a - expectA);
    }
    return sum / (4.0 * static_cast<double>(n));
}

class ThumbnailHeifDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    fs::path path(const std::string& name) const { return fs::path(dir.path().toStdString()) / name; }
    QTemporaryDir dir;
};

TEST_F(ThumbnailHeifDecoderTest, DecodesAsLibvipsDoesForEveryShape) {
    struct Case {
        int width, height;
        bool alpha;
    };
    const std::vector<Case> cases{{640, 480, false}, {427, 640, false}, {33, 17, true}, {640, 640, true}, {2, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.alpha ? " with alpha" : ""));
        vips::VImage picture = busyPicture(c.width, c.height);
        if (c.alpha) picture = picture.bandjoin(vips::VImage::xyz(c.width, c.height)[0].cast(VIPS_FORMAT_UCHAR));
        const auto heic = ThumbnailStore::encodeHEIC(picture);
        ASSERT_TRUE(heic);
        const fs::path file = path("t-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".heic");
        writeBytes(file, *heic);
        const auto direct = decodeHeifThumbnail(file);
        const auto throughVips = decodeImage(file, 0, true);
        ASSERT_TRUE(direct);
        ASSERT_TRUE(throughVips);
        EXPECT_EQ(direct->layout, PixelLayout::premultipliedArgb32);
        EXPECT_EQ(direct->opaque, !c.alpha);
        EXPECT_EQ(direct->width, c.width);
        EXPECT_EQ(direct->height, c.height);
        ASSERT_EQ(direct->width, throughVips->width);
        ASSERT_EQ(direct->height, throughVips->height);
        ASSERT_EQ(throughVips->layout, PixelLayout::rgba);
        ASSERT_EQ(direct->pixels.size(), static_cast<qsizetype>(direct->cost()));
        // The same decoder underneath: only rounding may differ.
        EXPECT_LT(meanDifference(*throughVips, *direct), 1.0);
    }
}

TEST_F(ThumbnailHeifDecoderTest, RefusesWhatIsNotAWholeHeicThumbnail) {
    const auto heic = ThumbnailStore::encodeHEIC(busyPicture(320, 240));
    ASSERT_TRUE(heic);
    writeBytes(path("truncated.heic"), heic->substr(0, heic->size() / 2));
    writeBytes(path("header-only.heic"), heic->substr(0, 40));
    writeBytes(path("empty.heic"), "");
    std::string garbage = heic->substr(0, 32) + std::string(4096, '\x5a');
    writeBytes(path("garbage.heic"), garbage);
    savePicture(busyPicture(64, 48), path("picture.png"));
    writeBytes(path("too-large.heic"), *heic + std::string(kThumbnailDecodeMaxBytes, '\0'));
    fs::create_directories(path("folder.heic"));
    for (const char* name :
         {"truncated.heic", "header-only.heic", "empty.heic", "garbage.heic", "picture.png", "too-large.heic",
          "folder.heic", "missing.heic"})
        EXPECT_FALSE(decodeHeifThumbnail(path(name))) << name;
    // The whole file decodes.
    writeBytes(path("whole.heic"), *heic);
    EXPECT_TRUE(decodeHeifThumbnail(path("whole.heic")));
}

}  // namespace
}  // namespace vardel
