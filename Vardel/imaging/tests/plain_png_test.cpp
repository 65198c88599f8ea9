/*
 * Checks PlainPng against libvips: PNG files made from generated noise must decode to the same
 * pixels, and files with a feature or fault it does not take must give no result. Inputs start as
 * bytes written by libvips; chunksOf cuts them up, a test adds, splits or edits chunks, and
 * assembled writes them back with new CRCs, so that a stale checksum is not what gets them
 * refused. The decoding tests share a fixture that starts libvips first. The last test follows the
 * pool behind ScratchBuffer, which outlives the single buffers, so it empties the pool before and
 * after.
 */
#include "Vardel/imaging/plain_png.h"

#include "Vardel/imaging/vips_api.h"
#include "metadata/vips_startup.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vardel {
namespace {

constexpr std::uint64_t anyPixels = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t anyBytes = std::numeric_limits<std::size_t>::max();

// A noisy picture (so that every filter has work to do) of 1 to 4 bands, as generators' PNGs hold.
vips::VImage noisy(int width, int height, int bands, int seed) {
    vips::VImage picture;
    for (int b = 0; b < bands; ++b) {
        const vips::VImage band = vips::VImage::gaussnoise(
            width, height, vips::VImage::option()->set("sigma", 70)->set("mean", 110 + 10 * b)->set("seed", seed + b));
        // A gradient under the noise, so that neighbouring pixels are related.
        const vips::VImage ramp = vips::VImage::xyz(width, height).extract_band(0) * (200.0 / width);
        // The halved noise has a mean of 55 in the first band, and the ramp adds 0 to just under
        // 200 from left to right. Sums outside 0 to 255 are clipped by the cast, not wrapped.
        const vips::VImage made = (band * 0.5 + ramp).cast(VIPS_FORMAT_UCHAR);
        picture = b == 0 ? made : picture.bandjoin(made);
    }
    // One or two bands are marked as grey and three or four as sRGB, so that the encoder writes
    // grey, grey with alpha, RGB or RGBA.
    return picture.copy(vips::VImage::option()->set(
        "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// libvips takes over options and frees them in the call, so a caller passes a fresh set each time
// and must not use it again.
std::string pngOf(const vips::VImage& picture, vips::VOption* options = nullptr) {
    void* data = nullptr;
    std::size_t size = 0;
    picture.write_to_buffer(".png", &data, &size, options);
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

// What libvips decodes, row after row.
// The picture as a PNG whose rows are filtered as filter asks (VipsForeignPngFilter flags, which
// the C++ options would pass as a plain int).
std::string pngFiltered(const vips::VImage& picture, int filter) {
    void* data = nullptr;
    std::size_t size = 0;
    // The C function takes its options as name and value pairs closed by nullptr. On failure
    // VError picks up the message libvips has left in its error buffer.
    if (vips_pngsave_buffer(picture.get_image(), &data, &size, "filter", static_cast<VipsForeignPngFilter>(filter),
                            nullptr) != 0)
        throw vips::VError();
    std::string bytes(static_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

std::vector<std::uint8_t> libvipsPixels(const std::string& png, int& width, int& height, int& bands) {
    // libvips decodes lazily; copy_memory runs the decode and gives one unbroken block without
    // gaps between rows. The block belongs to this image, so the bytes are copied out before it
    // goes.
    const vips::VImage memory = vips::VImage::new_from_buffer(png, "").copy_memory();
    width = memory.width();
    height = memory.height();
    bands = memory.bands();
    const auto* data = static_cast<const std::uint8_t*>(memory.data());
    return {data, data + static_cast<std::size_t>(width) * height * bands};
}

std::vector<std::uint8_t> pixelsOf(const PlainPng& png) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < png.height(); ++y)
        out.insert(out.end(), png.row(y), png.row(y) + static_cast<std::size_t>(png.width()) * png.bands());
    return out;
}

void expectSameAsLibvips(const std::string& bytes) {
    int width = 0, height = 0, bands = 0;
    const auto expected = libvipsPixels(bytes, width, height, bands);
    const auto png = PlainPng::decode(bytes, anyPixels, anyBytes);
    // ASSERT leaves this function only; the calling test goes on to its next case. It has to come
    // before png is dereferenced.
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width(), width);
    EXPECT_EQ(png->height(), height);
    EXPECT_EQ(png->bands(), bands);
    EXPECT_TRUE(pixelsOf(*png) == expected);
}

struct Chunk {
    std::string type;
    std::string data;
};

// The cast to uint8_t comes first because char may be signed, and bytes from 0x80 up would then
// set the higher bits too. The bytes 00 00 01 2C give 300. Four bytes must be present from at
// onwards.
std::uint32_t bigEndian(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

std::vector<Chunk> chunksOf(const std::string& png) {
    std::vector<Chunk> chunks;
    // The walk starts behind the 8-byte signature. A chunk takes 12 bytes besides its data
    // (length, type, CRC), so a 13-byte IHDR at 8 puts the next chunk at 33. The old CRC is
    // dropped unread.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = bigEndian(png, at);
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

void putBigEndian(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The chunks as a PNG file, each with its right CRC.
std::string assembled(const std::vector<Chunk>& chunks) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    for (const auto& c : chunks) {
        putBigEndian(out, static_cast<std::uint32_t>(c.data.size()));
        const std::string body = c.type + c.data;
        out += body;
        putBigEndian(out, static_cast<std::uint32_t>(
                              crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    }
    return out;
}

// The chunks with one more after the header.
std::string withChunkAfterHeader(const std::string& png, const std::string& type, const std::string& data) {
    auto chunks = chunksOf(png);
    // IHDR must stay first, hence the second place. Repeated calls stack up in reverse: the chunk
    // added last stands nearest the header.
    chunks.insert(chunks.begin() + 1, Chunk{type, data});
    return assembled(chunks);
}

// The one data chunk's body changed by edit.
std::string withData(const std::string& png, const std::function<void(std::string&)>& edit) {
    auto chunks = chunksOf(png);
    for (auto& c : chunks)
        if (c.type == "IDAT") edit(c.data);
    return assembled(chunks);
}

std::string inflated(const std::string& stream, std::size_t size) {
    std::string out(size, '\0');
    // length goes in as the room available and comes out as the bytes written, so a stream that
    // holds less gives a shorter string.
    uLongf length = size;
    uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(stream.data()),
               static_cast<uLong>(stream.size()));
    out.resize(length);
    return out;
}

std::string deflated(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

class PlainPngTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(provenix::startVips()); }
};

TEST_F(PlainPngTest, DecodesThePixelsLibvipsDecodesForEveryKindFilterAndSize) {
    struct Filter {
        const char* name;
        int flags;
        int type;  // the filter byte of every row; -1 for the encoder's choice row by row
    };
    const std::vector<Filter> filters{{"none", VIPS_FOREIGN_PNG_FILTER_NONE, 0},
                                      {"sub", VIPS_FOREIGN_PNG_FILTER_SUB, 1},
                                      {"up", VIPS_FOREIGN_PNG_FILTER_UP, 2},
                                      {"average", VIPS_FOREIGN_PNG_FILTER_AVG, 3},
                                      {"paeth", VIPS_FOREIGN_PNG_FILTER_PAETH, 4},
                                      {"adaptive", VIPS_FOREIGN_PNG_FILTER_ALL, -1}};
    struct Size {
        int width, height;
    };
    // Odd sizes, one column, one row.
    const std::vector<Size> sizes{{37, 23}, {1, 9}, {130, 1}, {257, 64}};
    for (int bands = 1; bands <= 4; ++bands)
        for (const auto& filter : filters)
            for (const auto& size : sizes) {
                SCOPED_TRACE(::testing::Message() << bands << " bands, " << filter.name << ", " << size.width << "x"
                                                  << size.height);
                const std::string bytes = pngFiltered(noisy(size.width, size.height, bands, bands * 7), filter.flags);
                // The rows after the first were written with the filter asked for (libpng filters
                // neither a picture's first row nor a picture one pixel wide).
                if (filter.type >= 0 && size.height > 1 && size.width > 1) {
                    std::string stream;
                    for (const auto& c : chunksOf(bytes))
                        if (c.type == "IDAT") stream += c.data;
                    // Each row is led by its filter byte: 37 pixels of 3 bands take 112 bytes, and
                    // 23 such rows 2,576. The filter of row y is thus at y * rowBytes.
                    const std::size_t rowBytes = static_cast<std::size_t>(size.width) * bands + 1;
                    const std::string raw = inflated(stream, rowBytes * size.height);
                    ASSERT_EQ(raw.size(), rowBytes * size.height);
                    for (int y = 1; y < size.height; ++y) ASSERT_EQ(raw[y * rowBytes], filter.type) << "row " << y;
                }
                expectSameAsLibvips(bytes);
            }
}

TEST_F(PlainPngTest, ReadsDataSplitOverManyChunksAndSkipsTextAndOtherHarmlessChunks) {
    const std::string plain = pngFiltered(noisy(300, 200, 3, 5), VIPS_FOREIGN_PNG_FILTER_ALL);
    // The stream cut into pieces of 1,000 bytes, an empty one among them.
    std::vector<Chunk> split;
    for (const auto& c : chunksOf(plain)) {
        if (c.type != "IDAT") {
            split.push_back(c);
            continue;
        }
        for (std::size_t at = 0; at < c.data.size(); at += 1000) {
            split.push_back({"IDAT", c.data.substr(at, 1000)});
            // An empty IDAT is valid and must not be taken for the end of the data.
            if (at == 0) split.push_back({"IDAT", ""});
        }
    }
    ASSERT_GT(split.size(), 5u);
    expectSameAsLibvips(assembled(split));

    // The length is given because the literal holds a zero after the keyword, where a plain C
    // string would end.
    std::string text = withChunkAfterHeader(plain, "tEXt", std::string("parameters\0a castle, Steps: 20", 30));
    text = withChunkAfterHeader(text, "tIME", std::string("\x07\xea\x0c\x13\x0a\x00\x00", 7));
    // The small first letter marks a chunk as ancillary, which a decoder may skip. ABCD in the
    // next test starts with a capital and so counts as critical.
    text = withChunkAfterHeader(text, "prVt", "a private chunk of some writer");
    expectSameAsLibvips(text);
}

TEST_F(PlainPngTest, DeclinesWhatItLeavesToLibvips) {
    const vips::VImage picture = noisy(64, 48, 3, 11);
    const std::string plain = pngOf(picture);
    // The untouched file decodes, so a case below that is declined is declined for its own change.
    ASSERT_TRUE(PlainPng::decode(plain, anyPixels, anyBytes).has_value());
    const std::size_t rowBytes = 64 * 3 + 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t maxPixels = anyPixels;
        std::size_t maxBytes = anyBytes;
    };
    const std::vector<Case> cases{
        {"interlaced", pngOf(picture, vips::VImage::option()->set("interlace", true))},
        {"16-bit samples",
         pngOf((picture.cast(VIPS_FORMAT_USHORT) * 256)
                   .cast(VIPS_FORMAT_USHORT)
                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)))},
        {"a palette", pngOf(picture, vips::VImage::option()->set("palette", true))},
        {"a transparent colour", withChunkAfterHeader(plain, "tRNS", std::string("\0\1\0\2\0\3", 6))},
        {"a colour profile", withChunkAfterHeader(plain, "iCCP", std::string("p\0\0", 3) + deflated("profile"))},
        {"an EXIF block", withChunkAfterHeader(plain, "eXIf", "MM\0*")},
        {"gamma", withChunkAfterHeader(plain, "gAMA", std::string("\0\0\xb1\x8f", 4))},
        {"an sRGB intent", withChunkAfterHeader(plain, "sRGB", std::string("\0", 1))},
        {"an unknown critical chunk", withChunkAfterHeader(plain, "ABCD", "x")},
        {"a wrong CRC", [&] {
             std::string bytes = plain;
             // IEND has no data and takes 12 bytes, so the 13th from the end is the last byte of
             // the chunk before it.
             bytes[bytes.size() - 13] ^= 0x01;  // the last byte of the data chunk's CRC
             return bytes;
         }()},
        {"no end chunk", plain.substr(0, plain.size() - 12)},
        {"a cut-off file", plain.substr(0, plain.size() / 2)},
        {"bytes after the compressed stream", withData(plain, [](std::string& d) { d += "tail"; })},
        {"a stream cut short", withData(plain, [](std::string& d) { d.resize(d.size() - 10); })},
        {"too few rows in the stream",
         withData(plain, [&](std::string& d) { d = deflated(inflated(d, 48 * rowBytes).substr(0, 47 * rowBytes)); })},
        {"an unknown filter", withData(plain, [&](std::string& d) {
             std::string raw = inflated(d, 48 * rowBytes);
             // PNG defines filters 0 to 4. Row 5 starts at 5 * 193 = 965, and the stream is packed
             // again afterwards, so that only this byte is wrong.
             raw[5 * rowBytes] = 7;
             d = deflated(raw);
         })},
        {"data chunks parted by another chunk", [&] {
             std::vector<Chunk> chunks;
             for (const auto& c : chunksOf(plain)) {
                 if (c.type != "IDAT") {
                     chunks.push_back(c);
                     continue;
                 }
                 // Joined, the two parts still form the whole stream; only the chunk between them
                 // breaks the rule that IDAT chunks follow one another directly.
                 chunks.push_back({"IDAT", c.data.substr(0, 100)});
                 chunks.push_back({"tEXt", std::string("Comment\0between", 15)});
                 chunks.push_back({"IDAT", c.data.substr(100)});
             }
             return assembled(chunks);
         }()},
        {"more pixels than allowed", plain, 64 * 48 - 1},
        {"more row bytes than allowed", plain, anyPixels, 48 * rowBytes - 1},
        {"a JPEG", [&] {
             void* data = nullptr;
             std::size_t size = 0;
             picture.write_to_buffer(".jpg", &data, &size);
             std::string bytes(static_cast<const char*>(data), size);
             g_free(data);
             return bytes;
         }()},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PlainPng::decode(c.bytes, c.maxPixels, c.maxBytes).has_value());
    }
    // The limits themselves are allowed.
    EXPECT_TRUE(PlainPng::decode(plain, 64 * 48, 48 * rowBytes).has_value());
}

TEST(ScratchBufferTest, KeepsAFewBuffersGivenBackAndNoneTooLarge) {
    ScratchBuffer::releaseKept();
    const std::uint8_t* first = nullptr;
    {
        ScratchBuffer buffer(3 * 1000 * 1000);
        EXPECT_GE(buffer.capacity(), 3u * 1000 * 1000);
        first = buffer.data();
    }
    // 3,000,000 bytes were asked for and 3 MiB, or 3,145,728, are kept, so the size is rounded up.
    EXPECT_EQ(ScratchBuffer::keptBytes(), std::size_t{3} << 20);
    {
        // A smaller request takes the kept buffer.
        ScratchBuffer again(1000);
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(ScratchBuffer::keptBytes(), 0u);
    }
    { ScratchBuffer large(std::size_t{17} << 20); }
    // The 3 MiB buffer is back in the pool, and the one of 17 MiB was let go instead of kept.
    EXPECT_EQ(ScratchBuffer::keptBytes(), std::size_t{3} << 20);
    {
        std::vector<ScratchBuffer> many;
        // The ten buffers live at once, 80 MiB in all, and are given back together. The vector
        // relocates them as it grows, so ScratchBuffer has to be movable.
        for (int i = 0; i < 10; ++i) many.emplace_back(std::size_t{8} << 20);
    }
    // At most 32 MiB stay. With the 3 MiB buffer still held, three of 8 MiB make 27 and a fourth
    // would make 35; without it, four make exactly 32. Both outcomes pass.
    EXPECT_LE(ScratchBuffer::keptBytes(), std::size_t{32} << 20);
    EXPECT_GE(ScratchBuffer::keptBytes(), std::size_t{24} << 20);
    ScratchBuffer::releaseKept();
    EXPECT_EQ(ScratchBuffer::keptBytes(), 0u);
}

}  // namespace
}  // namespace vardel
