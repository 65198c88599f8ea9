// PNG files whose text chunks are large reach the decoders without them; every other file is
// decoded as it is. Over real files written here and the real libvips.
#include "Vardel/imaging/decoded_image_cache.h"
#include "Vardel/imaging/png_chunks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// The length field counts the data alone, while the CRC covers type and data. Empty data gives a
// chunk of 12 bytes, as for IEND.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto put32 = [&out](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
}

// A 64 x 48 RGB picture of a gradient, its pixels compressed in one IDAT.
std::string pictureChunks() {
    const int width = 64, height = 48;
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Each row starts with its filter byte, 0 for unfiltered, so 48 rows of 1 + 64 * 3 bytes
        // make 9,264 before compression.
        raw.push_back('\0');
        for (int x = 0; x < width; ++x) {
            // The highest values of the three channels are 252, 235 and 220, so none wraps past a
            // byte.
            raw.push_back(static_cast<char>(x * 4));
            raw.push_back(static_cast<char>(y * 5));
            raw.push_back(static_cast<char>((x + y) * 2));
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    return chunk("IDAT", packed);
}

std::string header() {
    // Width 0x40 is 64 and height 0x30 is 48, which must match pictureChunks; then come 8 bits a
    // sample, colour type 2 for RGB, and no interlacing. The length 13 is given because the
    // literal is full of zeros.
    std::string ihdr("\0\0\0\x40\0\0\0\x30\x08\x02\0\0\0", 13);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr);
}

// A keyword, its closing zero and the filler: 11 bytes more than asked for.
std::string textOf(std::size_t bytes) { return "parameters" + std::string(1, '\0') + std::string(bytes, 'p'); }

class PngChunksTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = fs::path(dir.path().toStdString()) / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the path is returned. Writing the same name again replaces the file.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(PngChunksTest, OnlyFilesWithBulkyTextLoseItAndKeepEveryChunkThePictureNeeds) {
    const std::string picture = pictureChunks();
    const std::string end = chunk("IEND", "");
    const std::string gamma = chunk("gAMA", std::string("\0\0\xb1\x8f", 4));
    struct Case {
        const char* name;
        std::string bytes;
        // False means that pngWithoutBulkyChunks gives no result and the file is to be decoded as
        // it is.
        bool stripped;
    };
    const Case cases[] = {
        {"plain", header() + picture + end, false},
        {"small text", header() + chunk("tEXt", textOf(2000)) + picture + end, false},
        {"bulky tEXt before the pixels", header() + gamma + chunk("tEXt", textOf(3 << 20)) + picture + end, true},
        {"bulky iTXt after the pixels", header() + picture + chunk("iTXt", textOf(2 << 20)) + end, true},
        {"many texts that add up", header() + [] {
             std::string texts;
             // No single text is bulky here: 12 chunks of 100,011 data bytes make about 1.2
             // million, so the sizes have to be summed over the file.
             for (int i = 0; i < 12; ++i) texts += chunk("zTXt", textOf(100'000));
             return texts;
         }() + picture + end, true},
        {"a bulky private chunk", header() + chunk("prVt", std::string(3 << 20, 'x')) + picture + end, true},
        {"cut inside the text", (header() + chunk("tEXt", textOf(3 << 20))).substr(0, 2 << 20), false},
        {"no end", header() + chunk("tEXt", textOf(3 << 20)) + picture, false},
        {"no PNG", "GIF89a" + std::string(3 << 20, 'g'), false},
    };
    const std::string expected = header() + picture + end;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write("case.png", c.bytes);
        const auto stripped = pngWithoutBulkyChunks(path);
        ASSERT_EQ(stripped.has_value(), c.stripped);
        if (!stripped) continue;
        const bool withGamma = c.bytes.find("gAMA") != std::string::npos;
        // Comparing whole files proves that the order and CRCs of the kept chunks are unchanged,
        // and that gAMA, which affects how the pixels are shown, is not dropped with the text.
        EXPECT_EQ(*stripped, withGamma ? header() + gamma + picture + end : expected);
    }
    // What is kept is bounded: past the bound the file is decoded as it is.
    const fs::path path = write("bounded.png", header() + chunk("tEXt", textOf(3 << 20)) + picture + end);
    // Signature, IHDR and IEND alone take 45 of the 64 bytes, and the compressed pixels do not fit
    // in the other 19.
    EXPECT_FALSE(pngWithoutBulkyChunks(path, 64));
    // Not a regular file: nothing is read from it.
    EXPECT_FALSE(pngWithoutBulkyChunks(fs::path("/dev/zero")));
}

// The picture of a file with a bulky text chunk decodes to the same pixels as the same file
// without it, at every size the display asks for.
TEST_F(PngChunksTest, APictureWithBulkyTextDecodesAsWithout) {
    const std::string picture = pictureChunks();
    const std::string end = chunk("IEND", "");
    const fs::path plain = write("plain.png", header() + picture + end);
    const fs::path texts = write("texts.png", header() + chunk("tEXt", textOf(4 << 20)) + picture +
                                                  chunk("zTXt", "workflow" + std::string(2, '\0')) + end);
    // The full width, half of it, and a size that does not divide 64 evenly.
    for (int size : {64, 32, 7}) {
        SCOPED_TRACE(size);
        const auto a = decodeImage(plain, size, false, nullptr, PixelLayout::rgba, 1);
        const auto b = decodeImage(texts, size, false, nullptr, PixelLayout::rgba, 1);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->width, b->width);
        EXPECT_EQ(a->height, b->height);
        EXPECT_EQ(a->pixels, b->pixels);
    }
    // This local hides the function header() for the rest of the test, so files that need it have
    // to be written above.
    const auto header = readImageHeader(texts);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 64);
    EXPECT_EQ(header->height, 48);
}

}  // namespace
}  // namespace vardel
