/*
 * Exercises the limit on simultaneous decodes, the eviction rules of the decoded image cache, and
 * the decoding of PNG and JPEG files to a requested size. The cache tests pass invented costs with
 * a one-pixel image, so they reach hundreds of MiB without allocating them. The decoding tests
 * write their pictures into a temporary folder, except for one fixture, then check sizes or
 * compare pixels with what libvips makes of the same file. Those that build or compare pictures
 * through libvips start it before their first call to it.
 */
#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/support/testing/bytes_read.h"

#include "Vardel/imaging/decode_gate.h"
#include "Vardel/imaging/picture_reduction.h"
#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <QSize>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <fstream>
#include <vector>

namespace vardel {
namespace {

constexpr std::int64_t MiB = 1048576;

// Four zero bytes, one pixel. What the tests weigh is the cost given to insert(), not the size of
// these pixels.
DecodedImage tiny() { return DecodedImage{1, 1, QByteArray(4, '\0')}; }
// The same path with another size is a separate entry of the same file, which the eviction and
// protection tests rely on.
DecodedImageCache::Key key(const std::string& path, int size = 100) { return {path, "k", size}; }

TEST(DecodeGate, AThirdDecodeWaitsForARelease) {
    DecodeGate gate;
    auto a = gate.acquire();
    auto b = gate.acquire();
    auto c = gate.acquire();
    EXPECT_TRUE(a.isFinished());
    EXPECT_TRUE(b.isFinished());
    EXPECT_FALSE(c.isFinished());
    EXPECT_EQ(gate.running(), 2);
    // The freed place passes straight to the waiting decode: c finishes, and the count stays at 2
    // instead of dropping to 1.
    gate.release();
    EXPECT_TRUE(c.isFinished());
    EXPECT_EQ(gate.running(), 2);
    // Three places were granted in all, so after the first release two more are owed, for the
    // second and third holders.
    gate.release();
    gate.release();
    EXPECT_EQ(gate.running(), 0);
    EXPECT_EQ(gate.waiting(), 0);
}

TEST(DecodedImageCache, TooLargeImagesAreNotCachedAndReinsertionCountsOnce) {
    DecodedImageCache cache;
    // An image over the limit for one entry leaves no trace, neither an entry nor a cost. The 100
    // MiB images in the tests below are accepted.
    cache.insert(tiny(), key("/big"), 150 * MiB);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.totalCost(), 0);
    cache.insert(tiny(), key("/a"), 10 * MiB);
    // The same key replaces the entry and its cost: 10 MiB is taken off before 20 is added. A
    // total of 30 would mean that the replaced cost was still counted.
    cache.insert(tiny(), key("/a"), 20 * MiB);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.totalCost(), 20 * MiB);
}

TEST(DecodedImageCache, EvictsLeastRecentlyUsedFirst) {
    DecodedImageCache cache;
    cache.insert(tiny(), key("/A", 1), 50 * MiB);
    cache.insert(tiny(), key("/A", 2), 50 * MiB);
    // This brings the total to 200 MiB, with nothing evicted yet. The order from oldest is now A
    // at size 1, A at size 2, then B.
    cache.insert(tiny(), key("/B", 1), 100 * MiB);
    ASSERT_TRUE(cache.image(key("/A", 1)).has_value());  // now the most recent
    cache.insert(tiny(), key("/C", 1), 100 * MiB);  // 300 MiB: the oldest goes
    EXPECT_FALSE(cache.contains(key("/A", 2)));
    // Asking contains() must not count as a use. If it did, B would become newer than A at size 1,
    // and the next insertion would evict A instead.
    EXPECT_TRUE(cache.contains(key("/B", 1)));
    EXPECT_EQ(cache.totalCost(), 250 * MiB);
    // The total would be 350 MiB; dropping B's 100 brings it back to 250, so one eviction is
    // enough.
    cache.insert(tiny(), key("/D", 1), 100 * MiB);  // B is older than the touched A
    EXPECT_FALSE(cache.contains(key("/B", 1)));
    EXPECT_TRUE(cache.contains(key("/A", 1)));
    EXPECT_TRUE(cache.contains(key("/C", 1)));
    EXPECT_TRUE(cache.contains(key("/D", 1)));
    EXPECT_EQ(cache.totalCost(), 250 * MiB);
}

TEST(DecodedImageCache, AProtectedFileKeepsItsDecodesAndTheNewEntryGoes) {
    DecodedImageCache cache;
    cache.insert(tiny(), key("/P", 1), 100 * MiB);
    cache.insert(tiny(), key("/P", 2), 100 * MiB);
    // The third 100 MiB makes 300, over the limit. Both older entries belong to the protected
    // path, so the new one is the only candidate left and the total returns to 200 MiB.
    cache.insert(tiny(), key("/N", 1), 100 * MiB, std::string("/P"));
    EXPECT_TRUE(cache.contains(key("/P", 1)));
    EXPECT_TRUE(cache.contains(key("/P", 2)));
    EXPECT_FALSE(cache.contains(key("/N", 1)));
    EXPECT_EQ(cache.totalCost(), 200 * MiB);
}

// Writes an RGB PNG; with an orientation an eXIf chunk carries it.
void writePng(const std::string& path, std::uint32_t width, std::uint32_t height, int orientation = 0) {
    // PNG numbers are stored high byte first: 600 is 0x258 and becomes 00 00 02 58.
    const auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    std::string file("\x89PNG\r\n\x1a\n", 8);
    // The length counts the data alone, while the CRC covers the type and the data. That is why
    // the two are joined in body before the checksum is taken.
    const auto chunk = [&](const char* type, const std::string& data) {
        be32(file, static_cast<std::uint32_t>(data.size()));
        std::string body = std::string(type, 4) + data;
        file += body;
        be32(file, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
    };
    std::string ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    // Bit depth 8, colour type 2 (RGB), then zero for compression, filter method and interlacing.
    // The explicit length is needed because the literal holds zero bytes, at which a plain C
    // string would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    if (orientation != 0) {
        // Big-endian TIFF with one IFD entry: Orientation (0x0112), SHORT, count 1.
        std::string exif("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18);
        // A SHORT fills the first two bytes of the entry's four-byte value field, high byte first,
        // so orientation 6 is stored as 00 06.
        exif += static_cast<char>(0);
        exif += static_cast<char>(orientation);
        // Two bytes pad the value field, and four give the offset of the next IFD, zero for none.
        // The block is then 26 bytes: 8 of header, 2 of entry count, 12 of entry and 4 of offset.
        exif += std::string("\x00\x00\x00\x00\x00\x00", 6);
        // With this chunk the file is one that PlainPng::decode() declines; without it, the file
        // is of the plain kind it accepts.
        chunk("eXIf", exif);
    }
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each row starts with its filter byte. Zero means unfiltered, so the bytes that follow
        // are the pixels themselves.
        raw.push_back('\0');
        // Red is the column and green the row, both modulo 256, so neighbouring pixels differ.
        for (std::uint32_t x = 0; x < width; ++x) raw += std::string{static_cast<char>(x), static_cast<char>(y), 0};
    }
    // The size goes in as the room available and comes out as the bytes used. The string is cut to
    // it afterwards, or the chunk would carry padding after the end of the zlib stream.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", "");
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the caller opens it.
    std::ofstream(path, std::ios::binary) << file;
}

TEST(DecodeImage, DecodesShrinkButNeverEnlarge) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("wide.png").toStdString();
    writePng(path, 600, 400);
    EXPECT_EQ(imagePixelSize(path), 600);

    // A size of 0 with the full-resolution flag set asks for the picture unscaled.
    const auto full = decodeImage(path, 0, true);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->width, 600);
    EXPECT_EQ(full->height, 400);
    EXPECT_EQ(full->pixels.size(), full->cost());

    // The size bounds the longer side: 600 to 150 is a quarter, which takes the height from 400 to
    // 100.
    const auto small = decodeImage(path, 150, false);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->width, 150);
    EXPECT_EQ(small->height, 100);

    const auto never = decodeImage(path, 5000, false);
    ASSERT_TRUE(never.has_value());
    EXPECT_EQ(never->width, 600);

    // The flag is already set when the decode starts, so the result is none although the file
    // itself is good.
    std::atomic<bool> cancelled{true};
    EXPECT_FALSE(decodeImage(path, 150, false, &cancelled).has_value());
    EXPECT_FALSE(decodeImage(dir.filePath("missing.png").toStdString(), 150, false).has_value());
    EXPECT_FALSE(imagePixelSize(dir.filePath("missing.png").toStdString()).has_value());
}

TEST(DecodeImage, FullResolutionOfAPortraitPhotoAppliesItsOrientation) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("portrait.png").toStdString();
    writePng(path, 600, 400, 6);  // shown rotated a quarter turn
    const auto full = decodeImage(path, 0, true);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->width, 400);
    EXPECT_EQ(full->height, 600);
}

TEST(DecodeImage, ReducedPicturesAreUprightAndMatchLibvipsThumbnailing) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    // A portrait PNG stored landscape, and a JPEG decoded at a reduced DCT scale (2000 / 4 = 500,
    // then resampled to 400).
    const std::string portrait = dir.filePath("portrait.png").toStdString();
    writePng(portrait, 600, 400, 6);
    // The size applies to the upright picture. Stored as 600 x 400 it is shown as 400 x 600, and
    // bringing 600 down to 300 halves both sides to 200 x 300.
    const auto upright = decodeImage(portrait, 300, false);
    ASSERT_TRUE(upright.has_value());
    EXPECT_EQ(upright->width, 200);
    EXPECT_EQ(upright->height, 300);

    const std::string photo = dir.filePath("photo.jpg").toStdString();
    // xyz() gives each pixel its own coordinates: band 0 is x, band 1 is y. The libvips sine takes
    // degrees, so 0.3 per pixel makes one wave in 1200 pixels. The third band reaches 299.8, which
    // the cast to UCHAR clips to 255.
    vips::VImage xy = vips::VImage::xyz(2000, 1000);
    ((xy.extract_band(0) * 0.3).sin() * 90 + 128)
        .bandjoin(xy.extract_band(1) * 0.25)
        .bandjoin((xy.extract_band(0) + xy.extract_band(1)) * 0.1)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file((photo + "[Q=95]").c_str());
    const auto decoded = decodeImage(photo, 400, false);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width, 400);
    ASSERT_EQ(decoded->height, 200);
    // Width and height form a box of 400 x 400, in which the 2:1 photo fills the width. The
    // constant band of 255 stands beside the colours as the alpha band, so both sides have four
    // bands.
    const vips::VImage expected =
        vips::VImage::thumbnail(photo.c_str(), 400, vips::VImage::option()->set("height", 400)).bandjoin_const({255});
    // This image refers to the decoded bytes without copying them, so decoded has to outlive it.
    const vips::VImage got = vips::VImage::new_from_memory(const_cast<char*>(decoded->pixels.constData()),
                                                           static_cast<std::size_t>(decoded->pixels.size()), 400, 200, 4,
                                                           VIPS_FORMAT_UCHAR);
    // The mean runs over four bands. Alpha should be 255 on both sides, so it adds nothing and the
    // differences come from the colours.
    EXPECT_LT((got.cast(VIPS_FORMAT_FLOAT) - expected.cast(VIPS_FORMAT_FLOAT)).abs().avg(), 1.5);
}

// Tiny and thin JPEGs at every bucket, full resolution included: the DCT scale never takes a side
// below one pixel, so the decode gives the picture rather than a zero-sized image.
TEST(DecodeImage, TinyAndThinJpegsDecodeAtEveryBucket) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    struct Case {
        int width, height;
    };
    // These include sides of a single pixel and shapes so thin that the short side would vanish
    // when scaled: 3 x 900 at 64 leaves 3 * 64 / 900, about 0.2 of a pixel.
    const Case sizes[] = {{1, 1}, {2, 1}, {1, 3}, {1000, 1}, {3, 900}, {15, 7}};
    for (const Case& c : sizes) {
        const std::string path = dir.filePath(QString("tiny-%1x%2.jpg").arg(c.width).arg(c.height)).toStdString();
        // Black times 1 plus an offset for each band gives one flat reddish colour, whatever the
        // size.
        vips::VImage::black(c.width, c.height, vips::VImage::option()->set("bands", 3))
            .linear({1.0}, {200.0, 30.0, 30.0})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(path.c_str());
        for (const int bucket : {0, 1, 2, 8, 64, 400}) {
            SCOPED_TRACE(path + " at " + std::to_string(bucket));
            const auto decoded = decodeImage(path, bucket, bucket == 0, nullptr, PixelLayout::premultipliedArgb32);
            ASSERT_TRUE(decoded.has_value());
            const int longest = std::max(c.width, c.height);
            // The longer side is the bucket, or the picture's own when that is smaller: 15 x 7
            // gives 8 at bucket 8 but stays at 15 at bucket 64.
            const int target = bucket == 0 ? longest : std::min(bucket, longest);
            EXPECT_EQ(std::max(decoded->width, decoded->height), target);
            EXPECT_GE(decoded->width, 1);
            EXPECT_GE(decoded->height, 1);
            EXPECT_EQ(decoded->pixels.size(), decoded->cost());
        }
    }
    EXPECT_EQ(jpegShrink(1, 1, 1), 1);
    EXPECT_EQ(jpegShrink(1000, 1, 1), 1);
    // 1000 / 100 would allow a shrink by 8, but that would leave less than one pixel of the side
    // of 4, so 4 is the most.
    EXPECT_EQ(jpegShrink(1000, 4, 100), 4);
    // 4000 / 400 is 10, and the largest JPEG reduction not above it is 8.
    EXPECT_EQ(jpegShrink(4000, 3000, 400), 8);
}

// A negative count becomes 0 before the conversion, which would otherwise turn it into a huge
// unsigned number.
std::uint64_t bytesReadByThisProcess() { return static_cast<std::uint64_t>(std::max<std::int64_t>(test::bytesReadByProcess(), 0)); }

// Hostile files: a PNG header claiming 100000 x 100000 pixels over a few bytes of data, a 2 GB file
// of zeros named .jpg, a PNG whose data stops short, and a JPEG followed by 64 MB of zeros. Each is
// refused by its header or at its first error, or decoded, having read a few kilobytes, not
// gigabytes; the real pictures beside them still decode.
TEST(DecodeImage, HostileFilesAreRefusedBeforeTheirPixelsAreRead) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    const auto file = [&](const char* name) { return dir.filePath(name).toStdString(); };
    writePng(file("small.png"), 40, 30);
    {
        // The small PNG with its size changed in IHDR (and the chunk's CRC mended).
        std::ifstream in(file("small.png"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t side = 100000;
            // IHDR's data starts at byte 16, after the signature (8), the length (4) and the type
            // (4). Width takes bytes 16 to 19 and height 20 to 23; 100000 is written as 00 01 86
            // A0.
            for (int b = 0; b < 4; ++b) bytes[16 + 4 * i + b] = static_cast<char>((side >> (24 - 8 * b)) & 0xff);
        }
        // The checksum runs from the type at byte 12 over 4 + 13 = 17 bytes, so the stored CRC
        // begins at byte 29. With a stale CRC the file could be refused for that instead of for
        // its size.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17));
        for (int b = 0; b < 4; ++b) bytes[29 + b] = static_cast<char>((crc >> (24 - 8 * b)) & 0xff);
        std::ofstream(file("claims-ten-gigapixels.png"), std::ios::binary) << bytes;
    }
    {
        std::ofstream sparse(file("zeros.jpg"), std::ios::binary);
        // One byte written at the last position gives a length of exactly 2 GiB. Where the file
        // system supports holes, the stretch before it takes almost no disk space.
        sparse.seekp(2LL * 1024 * 1024 * 1024 - 1);
        sparse.put('\0');
    }
    writePng(file("short.png"), 900, 700);
    // The cut falls inside the compressed data, so the size can still be read from the header but
    // the rows cannot be completed.
    std::filesystem::resize_file(file("short.png"), std::filesystem::file_size(file("short.png")) / 3);
    vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR).jpegsave(file("photo.jpg").c_str());
    {
        std::ifstream in(file("photo.jpg"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // FF DA marks the start of a scan. Its header takes 14 bytes with the marker: 2 for the
        // marker, 2 of length, 1 of component count, 2 for each of three components and 3 closing
        // ones. The zeros therefore begin where the coded picture data would.
        const std::size_t scan = bytes.find("\xff\xda");
        ASSERT_NE(scan, std::string::npos);
        std::string zeros = bytes.substr(0, scan + 14) + std::string(64 * 1024 * 1024, '\0');
        std::ofstream(file("zeros-after-header.jpg"), std::ios::binary) << zeros;
    }

    struct Case {
        const char* name;
        bool header;   // readImageHeader() gives one
        bool decodes;  // a picture comes out (zeros are valid JPEG data for its few blocks)
        std::uint64_t mostBytesRead;
    };
    const Case cases[] = {
        {"claims-ten-gigapixels.png", false, false, 1 << 20},
        {"zeros.jpg", false, false, 1 << 20},
        {"short.png", true, false, 8 << 20},
        {"zeros-after-header.jpg", true, true, 8 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each file: the limit covers the header read and both decodes together,
        // and what earlier files cost does not count against it.
        const std::uint64_t before = bytesReadByThisProcess();
        EXPECT_EQ(readImageHeader(file(c.name)).has_value(), c.header);
        EXPECT_EQ(decodeImage(file(c.name), 2048, false, nullptr, PixelLayout::premultipliedArgb32, 4).has_value(),
                  c.decodes);
        EXPECT_EQ(decodeImage(file(c.name), 0, true).has_value(), c.decodes);
        EXPECT_LT(bytesReadByThisProcess() - before, c.mostBytesRead);
    }
    EXPECT_FALSE(readImageHeader(dir.path().toStdString()).has_value());  // a folder
    // An endless device: a reader that looked for the end of the file would never return.
    EXPECT_FALSE(readImageHeader("/dev/zero").has_value());
    const auto small = readImageHeader(file("small.png"));
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->width, 40);
    EXPECT_EQ(small->height, 30);
    EXPECT_EQ(small->pages, 1);
    EXPECT_TRUE(decodeImage(file("small.png"), 2048, false).has_value());
    EXPECT_TRUE(decodeImage(file("photo.jpg"), 32, false).has_value());
}

// The real cropped Automatic1111 JPEG opens at every bucket the viewer asks for.
TEST(DecodeImage, TheCroppedGeneratorJpegDecodes) {
    const std::filesystem::path fixture =
        std::filesystem::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers" / "automatic1111_cropped.jpg";
    // The skip leaves the test at once, so a checkout without the fixtures reports it as skipped,
    // not failed.
    if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "no generator fixtures at " << fixture;
    ASSERT_TRUE(provenix::startVips());
    for (const int bucket : {0, 1, 64, 256, 1024}) {
        SCOPED_TRACE(bucket);
        const auto decoded = decodeImage(fixture, bucket, bucket == 0, nullptr, PixelLayout::premultipliedArgb32, 4);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_GE(decoded->width, 1);
        EXPECT_GE(decoded->height, 1);
        EXPECT_EQ(decoded->pixels.size(), decoded->cost());
    }
}


// A decoded bitmap as a three-band sRGB picture, whichever layout it was decoded in.
vips::VImage colourBands(const DecodedImage& decoded) {
    // The pixels are used in place here. The copy_memory() at the end gives the result bytes of
    // its own, so it no longer depends on the decoded image.
    const vips::VImage bytes =
        vips::VImage::new_from_memory(const_cast<char*>(decoded.pixels.constData()),
                                      static_cast<std::size_t>(decoded.pixels.size()), decoded.width, decoded.height, 4,
                                      VIPS_FORMAT_UCHAR);
    const bool words = decoded.layout == PixelLayout::premultipliedArgb32;
    const bool little = std::endian::native == std::endian::little;
    // A premultiplied ARGB pixel is one 32-bit word. In memory a little-endian machine has it as
    // B, G, R, A, so red is byte 2; a big-endian one has A, R, G, B, so red is byte 1. The colours
    // are not divided by alpha, which is right only for opaque pictures such as these JPEGs.
    const std::vector<int> order = !words ? std::vector{0, 1, 2} : little ? std::vector{2, 1, 0} : std::vector{1, 2, 3};
    return bytes[order[0]].bandjoin(bytes[order[1]]).bandjoin(bytes[order[2]]).copy_memory();
}

TEST(DecodeImage, ShrinkOnLoadMatchesTheWholeDecodeResampled) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    // A photo-like 2000 x 1500 picture (smooth gradients and fine stripes), stored plainly,
    // progressive, and stored landscape with orientation 6 (shown portrait).
    vips::VImage xy = vips::VImage::xyz(2000, 1500);
    // The factors keep the bands within 0 to 255, so the cast clips nothing: the third band peaks
    // at (1999 + 1499) * 0.07, about 244.9.
    const vips::VImage content = ((xy.extract_band(0) * 0.07).sin() * 60 + xy.extract_band(1) * 0.05 + 60)
                                     .bandjoin(xy.extract_band(1) * 0.16)
                                     .bandjoin((xy.extract_band(0) + xy.extract_band(1)) * 0.07)
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string plain = dir.filePath("plain.jpg").toStdString();
    const std::string progressive = dir.filePath("progressive.jpg").toStdString();
    const std::string turned = dir.filePath("turned.jpg").toStdString();
    content.jpegsave(plain.c_str(), vips::VImage::option()->set("Q", 92));
    content.jpegsave(progressive.c_str(), vips::VImage::option()->set("Q", 92)->set("interlace", true));
    // The orientation is set on a copy, which keeps content and the files saved from it without
    // one.
    vips::VImage withOrientation = content.copy();
    withOrientation.set(VIPS_META_ORIENTATION, 6);
    withOrientation.jpegsave(turned.c_str(), vips::VImage::option()->set("Q", 92));

    struct Case {
        // A reference to one of the path strings above, which outlive the table.
        const std::string& file;
        int bucket;  // 400: a quarter-scale decode, 512: half scale, 1536: full scale (zoomed in)
        PixelLayout layout;
        QSize size;
    };
    const Case cases[] = {
        {plain, 400, PixelLayout::rgba, {400, 300}},
        {plain, 512, PixelLayout::premultipliedArgb32, {512, 384}},
        {plain, 1536, PixelLayout::premultipliedArgb32, {1536, 1152}},
        {progressive, 400, PixelLayout::premultipliedArgb32, {400, 300}},
        {progressive, 1536, PixelLayout::rgba, {1536, 1152}},
        {turned, 512, PixelLayout::premultipliedArgb32, {384, 512}},
        {turned, 1536, PixelLayout::rgba, {1152, 1536}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " at " + std::to_string(c.bucket));
        const auto decoded = decodeImage(c.file, c.bucket, false, nullptr, c.layout);
        ASSERT_TRUE(decoded.has_value());
        // Sizes are fixed before any comparison, because libvips pads the smaller of two unequal
        // images with zeros instead of failing.
        ASSERT_EQ(QSize(decoded->width, decoded->height), c.size);
        EXPECT_EQ(decoded->layout, c.layout);
        EXPECT_TRUE(decoded->opaque);
        // The reference: every pixel decoded, turned upright, then brought to the same size.
        const vips::VImage whole = vips::VImage::new_from_file(c.file.c_str()).autorot();
        // Each direction gets its own factor from the wanted size, so the rounding of one side
        // cannot shift the other.
        const vips::VImage expected = whole.resize(
            static_cast<double>(c.size.width()) / whole.width(),
            vips::VImage::option()->set("vscale", static_cast<double>(c.size.height()) / whole.height())->set("kernel", VIPS_KERNEL_LANCZOS3));
        ASSERT_EQ(expected.width(), c.size.width());
        ASSERT_EQ(expected.height(), c.size.height());
        const vips::VImage difference = (colourBands(*decoded).cast(VIPS_FORMAT_FLOAT) - expected.cast(VIPS_FORMAT_FLOAT)).abs();
        EXPECT_LT(difference.avg(), 0.75);
        // The mean alone could hide a few badly wrong rows in a large picture; the spread of the
        // differences shows them.
        EXPECT_LT(difference.deviate(), 1.5);
    }

    // Straight into the bitmap's layout, the bytes are those of the resampled picture converted
    // after it.
    const vips::VImage loaded = vips::VImage::new_from_file(
        plain.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("shrink", 2));
    // The file was loaded at half scale, but the sizes passed are those of the whole picture, 2000
    // x 1500.
    const auto reduced = reducedHere(loaded, 2000, 1500, 512, true);
    ASSERT_TRUE(reduced.has_value());
    const auto decoded = decodeImage(plain, 512, false, nullptr, PixelLayout::premultipliedArgb32);
    ASSERT_TRUE(decoded.has_value());
    // The comparison gives 255 for each differing band and bandor() merges the three, so a maximum
    // of 0 means that no colour byte differs anywhere.
    EXPECT_EQ((colourBands(*decoded) != reduced->copy_memory()).bandor().max(), 0.0);
}

TEST(DecodeImage, RowsDecodedAheadOnTheirOwnThreadGiveTheSamePicture) {
    ASSERT_TRUE(provenix::startVips());
    QTemporaryDir dir;
    // Tall enough for many bands of rows, and an odd height so the last band is short.
    const std::string photo = dir.filePath("tall.jpg").toStdString();
    vips::VImage xy = vips::VImage::xyz(900, 1203);
    ((xy.extract_band(0) * 0.05).sin() * 90 + 128)
        .bandjoin(xy.extract_band(1) * 0.2)
        .bandjoin((xy.extract_band(0) + xy.extract_band(1)) * 0.1)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file((photo + "[Q=90]").c_str());
    // The file is opened anew for each run: sequential access delivers rows once, from top to
    // bottom, so one loaded image cannot serve two reductions.
    const auto reduce = [&](bool ahead) {
        const vips::VImage loaded =
            vips::VImage::new_from_file(photo.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        auto reduced = reducedHere(loaded, 900, 1203, 700, ahead);
        EXPECT_TRUE(reduced.has_value());
        std::size_t size = 0;
        void* memory = reduced->write_to_memory(&size);
        std::string bytes(static_cast<const char*>(memory), size);
        // write_to_memory() hands its block to the caller, so it is copied into the string first
        // and then freed with GLib's own function.
        g_free(memory);
        // 900 * 700 / 1203 is 523.7, rounded to 524.
        EXPECT_EQ(reduced->width(), 524);
        EXPECT_EQ(reduced->height(), 700);
        return bytes;
    };
    const std::string here = reduce(false);
    EXPECT_EQ(reduce(true), here);

    // A file cut short fails the read ahead as it fails the read here: no picture, no hang.
    std::ifstream whole(photo, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    const std::string cut = dir.filePath("cut.jpg").toStdString();
    std::ofstream(cut, std::ios::binary) << content.substr(0, content.size() / 3);
    // Without fail_on, libvips fills the absent rows and only warns. Opening reads just the
    // header, which survives the cut, so the error comes up later, inside reducedHere().
    const vips::VImage broken = vips::VImage::new_from_file(
        cut.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    EXPECT_THROW(reducedHere(broken, 900, 1203, 700, true), vips::VError);
}

}  // namespace
}  // namespace vardel
