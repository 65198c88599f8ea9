#include "Vardel/thumbnails/thumbnail_renderer.h"
#include "Vardel/support/testing/bytes_read.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"

#include "Vardel/imaging/picture_reduction.h"

#include <gtest/gtest.h>

#include <fstream>

#include <libheif/heif.h>
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#include <vips/vector.h>
#pragma pop_macro("signals")
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace vardel {
namespace {

using namespace thumbnail_test;

class ThumbnailRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureVips();
        ASSERT_TRUE(dir.isValid());
    }
    std::filesystem::path path(const std::string& name) const { return std::filesystem::path(dir.path().toStdString()) / name; }
    // libvips reads a buffer when the pixels are asked for: they are decoded while it lives.
    vips::VImage stored(const QUuid& id) {
        const std::string bytes = readBytes(store.thumbnailURL(id));
        return vips::VImage::new_from_buffer(bytes, "").copy_memory();
    }

    QTemporaryDir dir;
    ThumbnailStore store{std::filesystem::path(dir.path().toStdString()) / "Thumbnails"};
    ThumbnailRenderer renderer{store};
};

TEST_F(ThumbnailRendererTest, StillImagesComeOutUprightWithinTheBound) {
    struct Case {
        std::string name;
        int width, height, orientation;
        int expectWidth, expectHeight;
        bool redOnTop;  // else red on the left
    };
    const std::vector<Case> cases{
        {"wide.png", 1280, 960, 0, 640, 480, false},
        {"portrait.jpg", 400, 200, 6, 200, 400, true},  // stored landscape, shown turned clockwise
        {"small.webp", 300, 100, 0, 300, 100, false},   // never enlarged
        {"frames.gif", 700, 350, 0, 640, 320, false},
        {"photo.heic", 1000, 500, 0, 640, 320, false},
        // JPEGs decoded at a reduced scale first: 1/4 leaves 1000 x 750, then resampled.
        {"camera.jpg", 4000, 3000, 0, 640, 480, false},
        // 1/4 leaves 800 x 600 stored, 600 x 800 shown.
        {"camera-portrait.jpg", 3200, 2400, 6, 480, 640, true},
        // 1/4 lands exactly on the bound.
        {"exact.jpg", 2560, 1280, 0, 640, 320, false},
        // Just short of the next scale: decoded at 1/2.
        {"almost.jpg", 2556, 1000, 0, 640, 250, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = path(c.name);
        savePicture(splitPicture(c.width, c.height), file, c.orientation);
        const QUuid id = QUuid::createUuid();
        const auto color = renderer.renderThumbnail(file, MediaKind::image, id, "s:1");
        ASSERT_TRUE(color.has_value());
        ASSERT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
        const vips::VImage thumb = stored(id);
        EXPECT_EQ(thumb.width(), c.expectWidth);
        EXPECT_EQ(thumb.height(), c.expectHeight);
        EXPECT_LE(std::max(thumb.width(), thumb.height()), 640);
        if (c.redOnTop) {
            EXPECT_TRUE(isReddish(pixel(thumb, thumb.width() / 2, 5)));
            EXPECT_TRUE(isBluish(pixel(thumb, thumb.width() / 2, thumb.height() - 5)));
        } else {
            EXPECT_TRUE(isReddish(pixel(thumb, 5, thumb.height() / 2)));
            EXPECT_TRUE(isBluish(pixel(thumb, thumb.width() - 5, thumb.height() / 2)));
        }
    }
}

TEST_F(ThumbnailRendererTest, AlphaAndGreyPicturesKeepTheirBandsThroughTheReduction) {
    // Left half transparent (green underneath), right half opaque blue.
    vips::VImage left = vips::VImage::black(640, 640, vips::VImage::option()->set("bands", 4))
                            .new_from_image(std::vector<double>{0, 255, 0, 0});
    vips::VImage right = vips::VImage::black(640, 640, vips::VImage::option()->set("bands", 4))
                             .new_from_image(std::vector<double>{0, 0, 255, 255});
    const auto rgba = path("rgba.png");
    savePicture(left.join(right, VIPS_DIRECTION_HORIZONTAL)
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                rgba);
    const auto grey = path("grey.png");
    savePicture(vips::VImage::black(1024, 512)
                    .new_from_image(std::vector<double>{90})
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
                grey);

    for (const auto& [file, bands] : {std::pair{rgba, 4}, std::pair{grey, 1}}) {
        SCOPED_TRACE(file.filename().string());
        const auto picture = renderer.imageThumbnail(file, 640);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->width(), 640);
        EXPECT_EQ(picture->height(), 320);
        EXPECT_EQ(picture->bands(), bands);
        if (bands == 4) {
            EXPECT_EQ(picture->getpoint(10, 160)[3], 0);
            EXPECT_EQ(picture->getpoint(630, 160), (std::vector<double>{0, 0, 255, 255}));
            EXPECT_EQ(picture->getpoint(330, 160)[1], 0);  // no green from the hidden half
        } else {
            EXPECT_EQ(picture->getpoint(320, 160), std::vector<double>{90});
        }
    }

    for (const auto& file : {rgba, grey}) {
        const QUuid id = QUuid::createUuid();
        EXPECT_TRUE(renderer.renderThumbnail(file, MediaKind::image, id, "s:1").has_value());
        EXPECT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
    }
}

TEST_F(ThumbnailRendererTest, APictureWithItsOwnProfileKeepsItsColoursAndProfileAsLibvipsThumbnailingDoes) {
    // Pixels in Display P3 with that profile embedded: neither converted nor stripped.
    vips::VImage xy = vips::VImage::xyz(1600, 1200);
    const vips::VImage srgb = (xy.extract_band(0) * 0.15)
                                  .bandjoin(xy.extract_band(1) * 0.2)
                                  .bandjoin(xy.extract_band(0) * 0.05 + 60)
                                  .cast(VIPS_FORMAT_UCHAR)
                                  .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const auto file = path("p3.png");
    savePicture(srgb.icc_export(vips::VImage::option()->set("output_profile", "p3")), file);
    const auto picture = renderer.imageThumbnail(file, 640);
    ASSERT_TRUE(picture.has_value());
    const vips::VImage expected = vips::VImage::thumbnail(file.c_str(), 640);
    ASSERT_EQ(picture->width(), expected.width());
    ASSERT_EQ(picture->height(), expected.height());
    EXPECT_LT((picture->cast(VIPS_FORMAT_FLOAT) - expected.cast(VIPS_FORMAT_FLOAT)).abs().avg(), 0.5);
    EXPECT_NE(vips_image_get_typeof(picture->get_image(), VIPS_META_ICC_NAME), 0u);
}

// A HEIC file whose primary picture is one colour and whose embedded preview, of previewSize
// pixels on its longest side, is another. Answers whether it was written.
bool writeHeicWithPreview(const std::filesystem::path& file, int width, int height, std::array<std::uint8_t, 3> main,
                          std::array<std::uint8_t, 3> preview, int previewSize) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    bool ok = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
    const auto picture = [&](std::array<std::uint8_t, 3> rgb) {
        heif_image* image = nullptr;
        if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code !=
                heif_error_Ok ||
            heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code != heif_error_Ok)
            return image;
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) std::copy(rgb.begin(), rgb.end(), plane + y * stride + 3 * x);
        return image;
    };
    heif_image* primary = ok ? picture(main) : nullptr;
    heif_image* small = ok ? picture(preview) : nullptr;
    heif_image_handle* handle = nullptr;
    heif_image_handle* thumbnail = nullptr;
    ok = ok && primary && small &&
         heif_context_encode_image(context, primary, encoder, nullptr, &handle).code == heif_error_Ok &&
         heif_context_encode_thumbnail(context, small, handle, encoder, nullptr, previewSize, &thumbnail).code ==
             heif_error_Ok &&
         heif_context_write_to_file(context, file.c_str()).code == heif_error_Ok;
    if (thumbnail) heif_image_handle_release(thumbnail);
    if (handle) heif_image_handle_release(handle);
    if (small) heif_image_release(small);
    if (primary) heif_image_release(primary);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}

TEST_F(ThumbnailRendererTest, HeicThumbnailsComeFromTheFullPictureNeverItsEmbeddedPreview) {
    // The preview is larger than the bound, so a loader that prefers previews would take it.
    const auto file = path("with-preview.heic");
    ASSERT_TRUE(writeHeicWithPreview(file, 1280, 960, {220, 20, 20}, {20, 20, 220}, 800));
    const auto picture = renderer.imageThumbnail(file, 640);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width(), 640);
    EXPECT_EQ(picture->height(), 480);
    EXPECT_TRUE(isReddish(pixel(*picture, 320, 240)));
}

// Whether this process has a descriptor open on file.
bool holdsDescriptorOn(const std::filesystem::path& file) {
    const auto target = std::filesystem::canonical(file);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == target) return true;
    }
    return false;
}

TEST_F(ThumbnailRendererTest, NoDescriptorOfTheSourceStaysOpenAfterARender) {
    // A descriptor kept open (say by a cached pipeline) would keep the user's volume from being
    // unmounted and a deleted file's space from being freed.
    for (const std::string name : {"kept.png", "kept.jpg", "kept.heic", "kept.webp"}) {
        SCOPED_TRACE(name);
        const auto file = path(name);
        savePicture(splitPicture(900, 600), file);
        const QUuid id = QUuid::createUuid();
        ASSERT_TRUE(renderer.renderThumbnail(file, MediaKind::image, id, "s:1").has_value());
        EXPECT_FALSE(holdsDescriptorOn(file));
    }
}

TEST_F(ThumbnailRendererTest, StartsLibvipsWithoutItsCompiledVectorCode) {
    // That code is freed without a lock: with it on, renders ending on several threads at once
    // corrupted the heap, about once every few thousand resampled thumbnails.
    EXPECT_FALSE(vips_vector_isenabled());
    const auto file = path("resampled.png");
    savePicture(splitPicture(400, 400), file);
    const auto picture = renderer.imageThumbnail(file, 250);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width(), 250);
    EXPECT_TRUE(isReddish(pixel(*picture, 10, 125)));
}

TEST_F(ThumbnailRendererTest, AnimatedGifGivesItsFirstFrame) {
    const vips::VImage red = solidPicture(64, 32, {255, 0, 0});
    const vips::VImage blue = solidPicture(64, 32, {0, 0, 255});
    vips::VImage strip = red.join(blue, VIPS_DIRECTION_VERTICAL).copy();
    strip.set("page-height", 32);
    strip.set("delay", std::vector<int>{10, 10});
    const auto file = path("anim.gif");
    strip.write_to_file(file.c_str());
    const auto picture = renderer.imageThumbnail(file, 640);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width(), 64);
    EXPECT_EQ(picture->height(), 32);
    EXPECT_TRUE(isReddish(pixel(*picture, 32, 16)));
}

TEST_F(ThumbnailRendererTest, RotatedVideoGivesOneUprightFrame) {
    const auto file = path("clip.mp4");
    ASSERT_TRUE(makeVideo(file, 90));
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(renderer.renderThumbnail(file, MediaKind::video, id, "s:2").has_value());
    const vips::VImage thumb = stored(id);
    EXPECT_EQ(thumb.width(), 120);
    EXPECT_EQ(thumb.height(), 160);
    // Shown as ffmpeg itself shows it: the track turns a quarter counter-clockwise.
    EXPECT_TRUE(isBluish(pixel(thumb, 60, 10)));
    EXPECT_TRUE(isReddish(pixel(thumb, 60, 150)));
}

TEST_F(ThumbnailRendererTest, AudioCoverArtAndTheNoArtworkMarker) {
    const auto cover = path("cover.png");
    savePicture(splitPicture(800, 800), cover);
    for (const std::string ext : {".mp3", ".flac"}) {
        SCOPED_TRACE(ext);
        const auto withArt = path("art" + ext);
        const auto withoutArt = path("plain" + ext);
        ASSERT_TRUE(makeAudio(withArt, cover));
        ASSERT_TRUE(makeAudio(withoutArt));

        const QUuid artId = QUuid::createUuid();
        ASSERT_TRUE(renderer.renderThumbnail(withArt, MediaKind::audio, artId, "s:3").has_value());
        const vips::VImage thumb = stored(artId);
        EXPECT_EQ(thumb.width(), 640);
        EXPECT_EQ(thumb.height(), 640);
        EXPECT_FALSE(store.noThumbnailMarkerIsCurrent(artId, "s:3"));

        const QUuid plainId = QUuid::createUuid();
        EXPECT_FALSE(renderer.renderThumbnail(withoutArt, MediaKind::audio, plainId, "s:4").has_value());
        store.noThumbnailKeys().removeAll();
        EXPECT_TRUE(store.noThumbnailMarkerIsCurrent(plainId, "s:4"));
        EXPECT_FALSE(store.noThumbnailMarkerIsCurrent(plainId, "s:5"));
    }
    // A path that cannot be read leaves no marker, so it is tried again later.
    const QUuid missing = QUuid::createUuid();
    EXPECT_FALSE(renderer.renderThumbnail(path("gone.mp3"), MediaKind::audio, missing, "s:6").has_value());
    EXPECT_FALSE(std::filesystem::exists(store.markerURL(missing)));
}

TEST_F(ThumbnailRendererTest, BrokenSourcesGiveNothingAndLeaveNoFiles) {
    const auto jpeg = path("good.jpg");
    savePicture(splitPicture(600, 400), jpeg);
    const std::string bytes = readBytes(jpeg);
    writeBytes(path("truncated.jpg"), bytes.substr(0, bytes.size() / 3));
    writeBytes(path("garbage.png"), std::string(4096, '\x5a'));
    writeBytes(path("empty.webp"), "");
    // A PNG whose header claims 100000 x 100000 pixels: refused before any pixel is decoded.
    const std::string ihdr = std::string("IHDR", 4) +
                             std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00", 13);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()));
    const char crcBytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                              static_cast<char>(crc)};
    const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0d", 4) + ihdr +
                             std::string(crcBytes, 4) + std::string(64, '\0');
    writeBytes(path("bomb.png"), bomb);
    ASSERT_TRUE(makeAudioOnlyMP4(path("noframes.mp4")));
    writeBytes(path("short.mp4"), readBytes(path("noframes.mp4")).substr(0, 64));
    std::filesystem::create_directory(path("folder.png"));

    struct Case {
        std::string name;
        MediaKind kind;
    };
    // A truncated JPEG decodes as far as its data goes (as libjpeg reports it only as a warning): the
    // picture, when one is made, keeps the bound.
    if (const auto partial = renderer.imageThumbnail(path("truncated.jpg"), 640)) {
        EXPECT_LE(std::max(partial->width(), partial->height()), 640);
    }

    const std::vector<Case> cases{{"garbage.png", MediaKind::image},
                                  {"empty.webp", MediaKind::image},    {"bomb.png", MediaKind::image},
                                  {"noframes.mp4", MediaKind::video},  {"short.mp4", MediaKind::video},
                                  {"garbage.png", MediaKind::video},   {"folder.png", MediaKind::image},
                                  {"missing.png", MediaKind::image}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        EXPECT_FALSE(renderer.renderThumbnail(path(c.name), c.kind, id, "s:7").has_value());
        EXPECT_FALSE(std::filesystem::exists(store.thumbnailURL(id)));
        EXPECT_FALSE(std::filesystem::exists(store.markerURL(id)));
    }
}

TEST_F(ThumbnailRendererTest, AFileOfZerosNamedAsAPictureIsDecidedFromItsFirstBytes) {
    // A large sparse file costs nothing on the disk; libvips, asked for any loader that takes it,
    // tried each, and one read the whole file looking for the end of a first line. The renderer
    // decides from the first bytes: reading must stay far below the file's size.
    if (test::bytesReadByProcess() < 0) GTEST_SKIP() << "no read accounting in /proc/self/io";
    const std::uintmax_t size = std::uintmax_t{512} << 20;
    for (const char* name : {"zeros.jpg", "zeros.png", "zeros.webp", "zeros.heic", "zeros.gif"}) {
        SCOPED_TRACE(name);
        const auto file = path(name);
        std::ofstream(file, std::ios::binary).put('\0');
        std::filesystem::resize_file(file, size);
        const std::int64_t before = test::bytesReadByProcess();
        const QUuid id = QUuid::createUuid();
        EXPECT_FALSE(renderer.renderThumbnail(file, MediaKind::image, id, "s:9").has_value());
        EXPECT_LT(test::bytesReadByProcess() - before, std::int64_t{8} << 20);
        EXPECT_FALSE(std::filesystem::exists(store.thumbnailURL(id)));
    }
}

TEST_F(ThumbnailRendererTest, PngThumbnailsHaveThePixelsOfLibvipsDecodeAndTheReduction) {
    // Plain PNGs of every kind, which are decoded here, and PNGs left to libvips (interlaced, with
    // a colour profile): every one gives what libvips' decode and the reduction give.
    struct Case {
        const char* name;
        int bands;
        bool interlaced;
        bool profile;
    };
    const std::vector<Case> cases{{"grey.png", 1, false, false},       {"grey-alpha.png", 2, false, false},
                                  {"rgb.png", 3, false, false},        {"rgba.png", 4, false, false},
                                  {"interlaced.png", 3, true, false},  {"profile.png", 3, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vips::VImage picture;
        for (int b = 0; b < c.bands; ++b) {
            const vips::VImage noise = vips::VImage::gaussnoise(
                1000, 700, vips::VImage::option()->set("sigma", 50)->set("mean", 100 + 20 * b)->set("seed", b));
            const vips::VImage ramp = vips::VImage::xyz(1000, 700).extract_band(b % 2) * 0.2;
            const vips::VImage band = (noise + ramp).cast(VIPS_FORMAT_UCHAR);
            picture = b == 0 ? band : picture.bandjoin(band);
        }
        picture = picture.copy(vips::VImage::option()->set(
            "interpretation", c.bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
        if (c.profile) picture = picture.icc_transform("p3", vips::VImage::option()->set("input_profile", "srgb"));
        const auto file = path(c.name);
        // Adaptive filters, as generators write them.
        ASSERT_EQ(vips_pngsave(picture.get_image(), file.c_str(), "filter", VIPS_FOREIGN_PNG_FILTER_ALL, "interlace",
                               c.interlaced ? TRUE : FALSE, nullptr),
                  0);

        const vips::VImage loaded = vips::VImage::new_from_file(
            file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
        const auto expected = reducedHere(loaded, loaded.width(), loaded.height(), 640);
        ASSERT_TRUE(expected.has_value());
        const auto made = renderer.imageThumbnail(file, 640);
        ASSERT_TRUE(made.has_value());
        ASSERT_EQ(made->width(), 640);
        ASSERT_EQ(made->height(), 448);
        ASSERT_EQ(made->bands(), c.bands);
        EXPECT_EQ(made->interpretation(), expected->interpretation());
        EXPECT_EQ(made->get_typeof(VIPS_META_ICC_NAME) != 0, c.profile);
        std::size_t madeSize = 0, expectedSize = 0;
        void* madeBytes = made->write_to_memory(&madeSize);
        void* expectedBytes = expected->write_to_memory(&expectedSize);
        ASSERT_EQ(madeSize, expectedSize);
        EXPECT_EQ(std::memcmp(madeBytes, expectedBytes, madeSize), 0);
        g_free(madeBytes);
        g_free(expectedBytes);
    }
}

TEST_F(ThumbnailRendererTest, PixelLimitRefusesLargeSources) {
    ThumbnailRenderer strict(store, ThumbnailRenderOptions{640, 1000 * 1000});
    const auto file = path("big.png");
    savePicture(solidPicture(1200, 1000, {10, 20, 30}), file);
    EXPECT_FALSE(strict.imageThumbnail(file, 640).has_value());
    EXPECT_TRUE(renderer.imageThumbnail(file, 640).has_value());
}

}  // namespace
}  // namespace vardel

namespace vardel {
namespace {

// A PNG with a text chunk larger than the plain decoder takes (a prompt pasted over and over) makes
// the same thumbnail as the same picture without it.
TEST_F(ThumbnailRendererTest, APictureWithAHugeTextChunkMakesTheThumbnailOfThePictureAlone) {
    const auto plain = path("plain.png");
    savePicture(vips::VImage::black(800, 600, vips::VImage::option()->set("bands", 3))
                    .new_from_image(std::vector<double>{200, 120, 40})
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                plain);
    std::string bytes = readBytes(plain);
    // After the signature (8 bytes) and IHDR (25 bytes): a tEXt chunk of 40 MB.
    std::string text = "parameters" + std::string(1, '\0') + std::string(std::size_t{40} << 20, 'p');
    std::string chunk;
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    const std::string body = "tEXt" + text;
    chunk += body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((crc >> shift) & 0xff));
    bytes.insert(33, chunk);
    const auto texts = path("texts.png");
    std::ofstream(texts, std::ios::binary) << bytes;
    ASSERT_GT(std::filesystem::file_size(texts), std::size_t{40} << 20);

    const auto a = renderer.imageThumbnail(plain, 320);
    const auto b = renderer.imageThumbnail(texts, 320);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->width(), a->width());
    EXPECT_EQ(b->height(), a->height());
    EXPECT_EQ(b->getpoint(160, 120), a->getpoint(160, 120));
    EXPECT_EQ(b->getpoint(160, 120), (std::vector<double>{200, 120, 40}));
}

}  // namespace
}  // namespace vardel
