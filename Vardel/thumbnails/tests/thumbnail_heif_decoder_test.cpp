// The straight libheif decode of thumbnail files gives the pictures libvips gives for the same
// files (the colour conversion, the crop of odd sizes, alpha premultiplied), and refuses what is
// not a whole HEIC thumbnail; the small copy a thumbnail file holds is decoded for small tiles
// only, and a file without one, or with a damaged or ill-fitting one, still gives its picture.
#include "Vardel/thumbnails/thumbnail_heif_decoder.h"

#include "Vardel/thumbnails/heif_handles.h"
#include "Vardel/thumbnails/thumbnail_heif_encoder.h"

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
#include <vector>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace thumbnail_test;

// A picture with gradients both ways and, in its blue channel, noise (busy: a wrong conversion or
// a shifted row shows) or a pattern of 40-pixel blocks (smooth: a reduction of it that is shifted,
// mirrored or of the wrong proportions differs plainly from a faithful one).
vips::VImage gradientPicture(int width, int height, bool noisy) {
    ensureVips();
    vips::VImage x = vips::VImage::xyz(width, height)[0];
    vips::VImage y = vips::VImage::xyz(width, height)[1];
    vips::VImage r = x * (255.0 / std::max(width - 1, 1));
    vips::VImage g = y * (255.0 / std::max(height - 1, 1));
    vips::VImage b = noisy ? vips::VImage::gaussnoise(width, height,
                                                      vips::VImage::option()->set("sigma", 40)->set("mean", 128))
                           : ((x / 40).floor() + (y / 40).floor()).remainder_const({2}) * 200 + 20;
    return r.bandjoin(g)
        .bandjoin(b)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}
vips::VImage busyPicture(int width, int height) { return gradientPicture(width, height, true); }
vips::VImage smoothPicture(int width, int height) { return gradientPicture(width, height, false); }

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


// The picture decoded by libvips, reduced to width x height (to compare a small copy with).
DecodedImage reducedThroughVips(const fs::path& file, int width, int height) {
    vips::VImage full = vips::VImage::new_from_file(file.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    if (!full.has_alpha()) full = full.bandjoin_const({255});
    vips::VImage small = full.resize(static_cast<double>(width) / full.width(),
                                     vips::VImage::option()->set("vscale", static_cast<double>(height) / full.height()));
    small = small.cast(VIPS_FORMAT_UCHAR);
    DecodedImage out;
    out.width = small.width();
    out.height = small.height();
    out.layout = PixelLayout::rgba;
    std::size_t size = 0;
    void* memory = small.write_to_memory(&size);
    out.pixels = QByteArray(static_cast<const char*>(memory), static_cast<qsizetype>(size));
    g_free(memory);
    return out;
}

std::string encodeHeic(const vips::VImage& picture, bool smallCopy) {
    ThumbnailHeifEncoder::setWritesSmallCopy(smallCopy);
    const auto heic = ThumbnailStore::encodeHEIC(picture);
    ThumbnailHeifEncoder::setWritesSmallCopy(true);
    return heic ? *heic : std::string();
}

TEST_F(ThumbnailHeifDecoderTest, DecodesTheSmallCopyForSmallTilesAndThePictureForLargerOnes) {
    struct Case {
        int width, height;
        int copyWidth, copyHeight;  // 0 when the picture gets no copy
    };
    // Landscape, portrait, square, and pictures too small for a copy to save much.
    const std::vector<Case> cases{
        {640, 480, 320, 240}, {427, 640, 240, 360}, {640, 640, 240, 240}, {640, 300, 0, 0}, {200, 150, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto expected = ThumbnailHeifEncoder::smallCopySize(c.width, c.height);
        if (c.copyWidth == 0) {
            EXPECT_FALSE(expected);
        } else {
            ASSERT_TRUE(expected);
            EXPECT_EQ(*expected, std::pair(c.copyWidth, c.copyHeight));
        }
        const std::string heic = encodeHeic(smoothPicture(c.width, c.height), true);
        ASSERT_FALSE(heic.empty());
        const fs::path file = path("copy-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".heic");
        writeBytes(file, heic);
        // Sides asked for: none (the picture), the smallest tile, the copy's side, one more.
        for (const int side : {0, 160, kEmbeddedThumbnailShortSide, kEmbeddedThumbnailShortSide + 1}) {
            SCOPED_TRACE(testing::Message() << "cover side " << side);
            const auto decoded = decodeHeifThumbnail(file, side);
            ASSERT_TRUE(decoded);
            const bool small = c.copyWidth > 0 && side > 0 && side <= kEmbeddedThumbnailShortSide;
            EXPECT_EQ(decoded->width, small ? c.copyWidth : c.width);
            EXPECT_EQ(decoded->height, small ? c.copyHeight : c.height);
            EXPECT_TRUE(decoded->opaque);
            ASSERT_EQ(decoded->pixels.size(), static_cast<qsizetype>(decoded->cost()));
        }
        // A reader that knows nothing of the copy (libvips) sees the picture at its own size.
        const auto throughVips = decodeImage(file, 0, true);
        ASSERT_TRUE(throughVips);
        EXPECT_EQ(throughVips->width, c.width);
        EXPECT_EQ(throughVips->height, c.height);
        if (c.copyWidth > 0) {
            // The copy is the picture reduced, not another one or a mirrored one (the reductions
            // differ only along the blocks' edges, where the filters do).
            const auto small = decodeHeifThumbnail(file, 160);
            ASSERT_TRUE(small);
            EXPECT_LT(meanDifference(reducedThroughVips(file, c.copyWidth, c.copyHeight), *small), 6.0);
        }
    }
}

TEST_F(ThumbnailHeifDecoderTest, SmallCopyKeepsAlpha) {
    vips::VImage picture = smoothPicture(480, 480);
    picture = picture.bandjoin(vips::VImage::xyz(480, 480)[0].cast(VIPS_FORMAT_UCHAR) / 2);
    const std::string heic = encodeHeic(picture.cast(VIPS_FORMAT_UCHAR), true);
    ASSERT_FALSE(heic.empty());
    writeBytes(path("alpha.heic"), heic);
    const auto small = decodeHeifThumbnail(path("alpha.heic"), 200);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 240);
    EXPECT_FALSE(small->opaque);
    // Alpha runs 0...240 across the picture: the copy's left column is nearly clear, its right
    // one nearly half opaque.
    const auto* words = reinterpret_cast<const std::uint32_t*>(small->pixels.constData());
    EXPECT_LT(words[100 * 240] >> 24, 8u);
    EXPECT_GT(words[100 * 240 + 239] >> 24, 110u);
}

TEST_F(ThumbnailHeifDecoderTest, FileWithoutSmallCopyDecodesItsPictureAtEverySide) {
    const std::string heic = encodeHeic(smoothPicture(640, 480), false);
    ASSERT_FALSE(heic.empty());
    writeBytes(path("old.heic"), heic);
    for (const int side : {0, 1, 160, 240, 640, 10000}) {
        const auto decoded = decodeHeifThumbnail(path("old.heic"), side);
        ASSERT_TRUE(decoded) << side;
        EXPECT_EQ(decoded->width, 640) << side;
        EXPECT_EQ(decoded->height, 480) << side;
    }
}

// The offset and length of an item's one extent in a HEIF file, read from its item location box
// (version 0 or 1, as libheif writes it); none when the box cannot be read.
std::optional<std::pair<std::size_t, std::size_t>> itemExtent(const std::string& bytes, std::uint32_t itemId) {
    const std::size_t at = bytes.find("iloc");
    if (at == std::string::npos) return std::nullopt;
    std::size_t p = at + 4;
    const auto read = [&](int size) -> std::uint64_t {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(p++));
        return v;
    };
    const int version = static_cast<int>(read(1));
    read(3);
    const int sizes = static_cast<int>(read(1));
    const int offsetSize = sizes >> 4, lengthSize = sizes & 15;
    const int sizes2 = static_cast<int>(read(1));
    const int baseSize = sizes2 >> 4, indexSize = version >= 1 ? sizes2 & 15 : 0;
    const auto count = read(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto id = read(version < 2 ? 2 : 4);
        if (version >= 1) read(2);
        read(2);
        const auto base = read(baseSize);
        const auto extents = read(2);
        std::optional<std::pair<std::size_t, std::size_t>> found;
        for (std::uint64_t e = 0; e < extents; ++e) {
            read(indexSize);
            const auto offset = read(offsetSize);
            const auto length = read(lengthSize);
            if (id == itemId && extents == 1) found = std::pair(base + offset, length);
        }
        if (found) return found;
    }
    return std::nullopt;
}

// The item id of the primary image's thumbnail in a HEIF file; 0 when it has none.
std::uint32_t thumbnailItem(const std::string& bytes) {
    heif::initialiseOnce();
    heif::Context context(heif_context_alloc());
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return 0;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok) return 0;
    heif::Handle primary(raw);
    heif_item_id id = 0;
    return heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), &id, 1) == 1 ? id : 0;
}

TEST_F(ThumbnailHeifDecoderTest, DamagedOrIllFittingSmallCopyFallsBackToThePicture) {
    const std::string heic = encodeHeic(smoothPicture(640, 480), true);
    ASSERT_FALSE(heic.empty());
    const std::uint32_t item = thumbnailItem(heic);
    ASSERT_NE(item, 0u);
    const auto extent = itemExtent(heic, item);
    ASSERT_TRUE(extent);
    ASSERT_LE(extent->first + extent->second, heic.size());
    ASSERT_GT(extent->second, 16u);

    std::vector<std::pair<std::string, std::string>> damaged;
    // The copy's coded picture zeroed: no picture in it.
    std::string zeroed = heic;
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(extent->first), extent->second, '\0');
    damaged.emplace_back("zeroed", zeroed);
    // Its coded picture overwritten after the first NAL unit's length: a stream the decoder refuses.
    std::string scrambled = heic;
    for (std::size_t i = 4; i < extent->second; ++i)
        scrambled[extent->first + i] = static_cast<char>((i * 131 + 7) & 0xff);
    damaged.emplace_back("scrambled", scrambled);
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        writeBytes(path(name + ".heic"), bytes);
        const auto decoded = decodeHeifThumbnail(path(name + ".heic"), 160);
        ASSERT_TRUE(decoded);
        // Either the copy's decoder refused it and the picture shows, or it gave a picture of the
        // copy's size; never nothing, never another size.
        EXPECT_TRUE((decoded->width == 640 && decoded->height == 480) ||
                    (decoded->width == 320 && decoded->height == 240))
            << decoded->width << "x" << decoded->height;
        const auto full = decodeHeifThumbnail(path(name + ".heic"), 0);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->width, 640);
    }
    // Zeroed, the copy holds no picture at all: the picture itself is decoded.
    const auto zeroedDecode = decodeHeifThumbnail(path("zeroed.heic"), 160);
    ASSERT_TRUE(zeroedDecode);
    EXPECT_EQ(zeroedDecode->width, 640);

    // A copy of other proportions than the picture's (not made from it) is not shown for it.
    heif::initialiseOnce();
    heif::Context context(heif_context_alloc());
    heif_encoder* rawEncoder = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code, heif_error_Ok);
    const std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(rawEncoder, heif_encoder_release);
    const auto encodeGrey = [&](int w, int h) {
        heif_image* raw = nullptr;
        EXPECT_EQ(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw).code, heif_error_Ok);
        heif::Image image(raw);
        EXPECT_EQ(heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8).code, heif_error_Ok);
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
        for (int y = 0; y < h; ++y) std::fill_n(plane + static_cast<std::ptrdiff_t>(y) * stride, w * 3, 128);
        heif_image_handle* handle = nullptr;
        EXPECT_EQ(heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &handle).code,
                  heif_error_Ok);
        return heif::Handle(handle);
    };
    const heif::Handle primary = encodeGrey(640, 480);
    const heif::Handle square = encodeGrey(256, 256);
    ASSERT_TRUE(primary && square);
    ASSERT_EQ(heif_context_assign_thumbnail(context.get(), primary.get(), square.get()).code, heif_error_Ok);
    ASSERT_EQ(heif_context_write_to_file(context.get(), path("square-copy.heic").c_str()).code, heif_error_Ok);
    const auto decoded = decodeHeifThumbnail(path("square-copy.heic"), 160);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 480);
}

}  // namespace
}  // namespace vardel
