#include "Vardel/thumbnails/thumbnail_heif_encoder.h"

#include "Vardel/thumbnails/heif_handles.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/thumbnails/thumbnail_store.h"

#include <libheif/heif.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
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

// Soft colour fields, detail at a middle scale, a hard-edged disc and a bar, fine texture and a
// little grain: what the encoder meets in generated pictures and photos, at 8-bit sRGB.
vips::VImage texturedPicture(int width, int height, int seed) {
    ensureVips();
    const auto field = [&](int cell, int band) {
        return vips::VImage::perlin(width, height,
                                    vips::VImage::option()->set("cell_size", cell)->set("seed", seed * 8 + band));
    };
    const int longest = std::max(width, height);
    vips::VImage rgb = (field(longest / 3, 0) * 80.0 + 90.0)
                           .bandjoin(field(longest / 3, 1) * 80.0 + 125.0)
                           .bandjoin(field(longest / 3, 2) * 80.0 + 160.0) +
                       field(longest / 24, 3) * 25.0;
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    const double cx = width * 0.35, cy = height * 0.4, r = longest * 0.15;
    rgb = (((x - cx) * (x - cx) + (y - cy) * (y - cy)) < r * r)
              .ifthenelse(rgb * 0.3 + std::vector<double>{170, 140, 40}, rgb);
    rgb = ((x > width * 0.62) & (x < width * 0.7)).ifthenelse(rgb * 0.2 + std::vector<double>{20, 30, 60}, rgb);
    rgb = (y > height * 0.66).ifthenelse(rgb + field(4, 4) * 45.0, rgb);
    rgb = rgb +
          (vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 3)->set("seed", seed)) - 128.0);
    return rgb.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// The peak signal-to-noise ratio of picture against reference (same size, three bands), in dB.
double psnr(const vips::VImage& picture, const vips::VImage& reference) {
    EXPECT_EQ(picture.width(), reference.width());
    EXPECT_EQ(picture.height(), reference.height());
    const vips::VImage difference =
        picture.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_FLOAT) -
        reference.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_FLOAT);
    const double meanSquare = (difference * difference).avg();
    return 10.0 * std::log10(255.0 * 255.0 / std::max(meanSquare, 1e-9));
}

// An RGB picture holding its own copy of pixels.
vips::VImage ownedPicture(const std::vector<std::uint8_t>& pixels, int width, int height) {
    return vips::VImage(
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR));
}

// The exact area average of an RGB picture at width x height, worked out in doubles: every
// output pixel the mean of the source area it covers.
vips::VImage areaAveraged(const vips::VImage& picture, int width, int height) {
    const vips::VImage source = picture.copy_memory();
    const auto* in = static_cast<const std::uint8_t*>(source.data());
    const int w = source.width(), h = source.height(), bands = source.bands();
    const double sx = static_cast<double>(w) / width, sy = static_cast<double>(h) / height;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    for (int oy = 0; oy < height; ++oy)
        for (int ox = 0; ox < width; ++ox) {
            double sum[3] = {0, 0, 0}, area = 0;
            for (int y = static_cast<int>(oy * sy); y < h && y < (oy + 1) * sy; ++y)
                for (int x = static_cast<int>(ox * sx); x < w && x < (ox + 1) * sx; ++x) {
                    const double part = (std::min((ox + 1) * sx, x + 1.0) - std::max(ox * sx, double(x))) *
                                        (std::min((oy + 1) * sy, y + 1.0) - std::max(oy * sy, double(y)));
                    for (int b = 0; b < 3; ++b) sum[b] += part * in[(static_cast<std::size_t>(y) * w + x) * bands + b];
                    area += part;
                }
            for (int b = 0; b < 3; ++b)
                out[(static_cast<std::size_t>(oy) * width + ox) * 3 + b] =
                    static_cast<std::uint8_t>(std::lround(sum[b] / area));
        }
    return ownedPicture(out, width, height);
}

// The small copy stored as the HEIF thumbnail of the file's primary image, as RGB; an empty image
// when there is none.
vips::VImage decodedCopy(const std::string& heic) {
    const heif::Context context(heif_context_alloc());
    heif_image_handle* primary = nullptr;
    if (heif_context_read_from_memory_without_copy(context.get(), heic.data(), heic.size(), nullptr).code !=
            heif_error_Ok ||
        heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
        return {};
    const heif::Handle primaryOwner(primary);
    heif_item_id id = 0;
    heif_image_handle* copy = nullptr;
    if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &id, 1) != 1 ||
        heif_image_handle_get_thumbnail(primary, id, &copy).code != heif_error_Ok)
        return {};
    const heif::Handle copyOwner(copy);
    heif_image* image = nullptr;
    if (heif_decode_image(copy, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok)
        return {};
    const heif::Image imageOwner(image);
    int stride = 0;
    const std::uint8_t* rows = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image, heif_channel_interleaved);
    const int height = heif_image_get_height(image, heif_channel_interleaved);
    std::vector<std::uint8_t> packed;
    for (int y = 0; y < height; ++y) packed.insert(packed.end(), rows + y * stride, rows + y * stride + width * 3);
    return ownedPicture(packed, width, height);
}

TEST(ThumbnailHeifEncoderTest, PictureAndSmallCopyStayCloseToTheSourceInFewBytes) {
    // Bounds about half a decibel under what the encoder gives, and a fifth over its sizes: an
    // encode that trades away visible quality (a lower quality setting, coarser coding, the copy
    // made from the wrong picture) or grows the cache falls outside them.
    struct Case {
        int width, height, seed;
        double minPictureDb, minCopyDb;
        std::size_t maxBytes;
    };
    const std::vector<Case> cases{
        {640, 480, 1, 37.3, 37.6, 57000}, {480, 640, 2, 37.2, 37.2, 58000}, {640, 640, 3, 37.5, 37.6, 68000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const vips::VImage source = texturedPicture(c.width, c.height, c.seed);
        const auto heic = ThumbnailStore::encodeHEIC(source);
        ASSERT_TRUE(heic);
        const double pictureDb = psnr(decoded(*heic), source);
        const auto copySize = ThumbnailHeifEncoder::smallCopySize(c.width, c.height);
        ASSERT_TRUE(copySize);
        const vips::VImage copy = decodedCopy(*heic);
        ASSERT_EQ(copy.width(), copySize->first);
        ASSERT_EQ(copy.height(), copySize->second);
        const double copyDb = psnr(copy, areaAveraged(source, copySize->first, copySize->second));
        EXPECT_GE(pictureDb, c.minPictureDb);
        EXPECT_GE(copyDb, c.minCopyDb);
        EXPECT_LE(heic->size(), c.maxBytes);
    }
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
        // The last column and row sit alone in coding units padded with copies of them, so the
        // corner holds its colour as well as the inside points do; a wrong matrix, range or offset
        // moves them far more.
        struct Point {
            int x, y;
            double tolerance;
        };
        for (const Point& at : std::vector<Point>{{32, 16, 6}, {0, 0, 6}, {64, 32, 6}, {64, 0, 6}, {0, 32, 6}}) {
            const auto p = pixel(back, at.x, at.y);
            for (int band = 0; band < 3; ++band)
                EXPECT_NEAR(p[band], rgb[band], at.tolerance) << "at " << at.x << "," << at.y;
        }
    }
}

TEST(ThumbnailHeifEncoderTest, PicturesOffTheCodingUnitsEncodeToTheSameBytesEveryTime) {
    // Sides that are not multiples of the 32-pixel coding units, with and without a small copy and
    // alpha. Between encodes, freed heap blocks are filled with a different byte each time, so that
    // an encode coding memory it never filled (the encoder's frame buffers come from the same heap)
    // gives different bytes from one encode to the next. The first encode reads back at its own
    // size, close to the source and in few bytes: padding coded from stray memory costs a fifth more
    // at 427 x 640.
    struct Case {
        int width, height;
        bool alpha;
        double minDb;
        std::size_t maxBytes;
    };
    const std::vector<Case> cases{{65, 33, false, 29.1, 1400},
                                  {640, 427, false, 36.8, 50000},
                                  {427, 640, false, 36.8, 50000},
                                  {360, 241, true, 35.7, 15300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (c.alpha ? " with alpha" : ""));
        vips::VImage source = texturedPicture(c.width, c.height, 5);
        if (c.alpha) source = source.bandjoin_const({200});
        std::optional<std::string> first;
        for (int round = 0; round < 4; ++round) {
            {
                std::vector<std::vector<std::uint8_t>> litter;
                for (std::size_t bytes = 4096; bytes <= (std::size_t{1} << 21); bytes *= 2)
                    litter.emplace_back(bytes, static_cast<std::uint8_t>(37 * round + 11));
            }
            const auto heic = ThumbnailStore::encodeHEIC(source);
            ASSERT_TRUE(heic);
            if (!first) {
                first = heic;
                const vips::VImage back = decoded(*heic);
                ASSERT_EQ(back.width(), c.width);
                ASSERT_EQ(back.height(), c.height);
                EXPECT_EQ(back.bands(), c.alpha ? 4 : 3);
                EXPECT_GE(psnr(back, source), c.minDb);
                EXPECT_LE(heic->size(), c.maxBytes);
                continue;
            }
            EXPECT_EQ(*heic, *first) << "encode " << round + 1 << " differs from the first";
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
