// Loading a starting image from real files: its size as displayed, the 256-pixel thumbnail, and
// the hostile files that must be refused with a reason.

// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")

#include "Vardel/genfields/starting_image_selection.h"
#include "Vardel/local/local_starting_image.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

class StartingImageSelectionTest : public ::testing::Test {
protected:
    // Each test gets its own fixture, and so its own directory; files of the same name in two
    // tests cannot meet.
    fs::path path(const std::string& name) const { return fs::path(dir_.path().toStdString()) / name; }

    // A picture with a red left half and a blue right half.
    static VImage halves(int width, int height) {
        // The black image only lends its size and three bands; new_from_image fills that shape
        // with one constant colour. The right half takes width - width / 2, so an odd width still
        // adds up: 5 becomes 2 + 3.
        VImage red = VImage::black(width / 2, height, VImage::option()->set("bands", 3)).new_from_image({255, 0, 0});
        VImage blue = VImage::black(width - width / 2, height, VImage::option()->set("bands", 3)).new_from_image({0, 0, 255});
        return red.join(blue, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR);
    }

    // Builds one PNG chunk: a big-endian length, the type, the data and a big-endian CRC. The
    // length counts the data alone, whereas the CRC covers type and data together.
    static std::string chunk(const std::string& type, const std::string& data) {
        std::string out;
        const auto n = static_cast<std::uint32_t>(data.size());
        // Highest byte first; the cast keeps the low eight bits of each shift, so a length of 13
        // is written as 0, 0, 0, 13.
        for (int s : {24, 16, 8, 0}) out += static_cast<char>(n >> s);
        const std::string body = type + data;
        out += body;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        for (int s : {24, 16, 8, 0}) out += static_cast<char>(crc >> s);
        return out;
    }

    QTemporaryDir dir_;
};

TEST_F(StartingImageSelectionTest, SizeAndThumbnailOfOrdinaryPictures) {
    struct Case {
        int width, height;
        int thumbWidth, thumbHeight;
    };
    // The longer side is brought down to 256 and the other follows: 4000 × 3000 scales by 0.064 to
    // 256 × 192, and 300 × 1200 becomes 64 × 256. A picture already smaller, such as 100 × 80, is
    // not enlarged.
    const Case cases[] = {{4000, 3000, 256, 192}, {100, 80, 100, 80}, {300, 1200, 64, 256}};
    for (const Case& c : cases) {
        const fs::path file = path("p" + std::to_string(c.width) + ".png");
        halves(c.width, c.height).pngsave(file.c_str());
        const StartingImageSelection s = loadStartingImageSelection(file, "p.png");
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        EXPECT_EQ(s.name, "p.png");
        EXPECT_EQ(s.url, file);
        // An ASSERT, because the lines after it dereference the thumbnail.
        ASSERT_TRUE(s.thumbnail) << c.width;
        EXPECT_EQ(s.thumbnail->width(), c.thumbWidth);
        EXPECT_EQ(s.thumbnail->height(), c.thumbHeight);
        // Its pixels are the picture's: red on the left, blue on the right.
        const QRgb left = s.thumbnail->pixel(1, s.thumbnail->height() / 2);
        // Sampled one pixel in from the edge, with loose colour limits that leave room for
        // resampling.
        const QRgb right = s.thumbnail->pixel(s.thumbnail->width() - 2, s.thumbnail->height() / 2);
        EXPECT_GT(qRed(left), 200);
        EXPECT_LT(qBlue(left), 60);
        EXPECT_GT(qBlue(right), 200);
        EXPECT_LT(qRed(right), 60);
    }
}

TEST_F(StartingImageSelectionTest, ARotatedPhotoIsMeasuredAndShownUpright) {
    const fs::path file = path("rotated.jpg");
    // libvips images may be shared, so metadata is set on a copy of its own.
    VImage stored = halves(400, 200).copy();
    stored.set(VIPS_META_ORIENTATION, 6);  // shown turned a quarter clockwise
    stored.jpegsave(file.c_str(), VImage::option()->set("Q", 95));
    const StartingImageSelection s = loadStartingImageSelection(file, "rotated.jpg");
    // Stored as 400 × 200, the photo must report its sides swapped; the thumbnail then scales by
    // 256 / 400 to 128 × 256.
    EXPECT_EQ(s.width, 200);
    EXPECT_EQ(s.height, 400);
    ASSERT_TRUE(s.thumbnail);
    EXPECT_EQ(s.thumbnail->width(), 128);
    EXPECT_EQ(s.thumbnail->height(), 256);
    // Turned clockwise, the stored left (red) half is on top.
    EXPECT_GT(qRed(s.thumbnail->pixel(64, 10)), 200);
    EXPECT_GT(qBlue(s.thumbnail->pixel(64, 245)), 200);
}

TEST_F(StartingImageSelectionTest, ChoosingTheSameFileTwiceMakesTwoSelections) {
    const fs::path file = path("same.png");
    halves(20, 20).pngsave(file.c_str());
    const auto first = loadStartingImageSelection(file, "same.png");
    const auto second = loadStartingImageSelection(file, "same.png");
    // Name and path are the same in both, so the ids are what tells the selections apart, and
    // equality has to follow them.
    EXPECT_NE(first.id, second.id);
    EXPECT_FALSE(first == second);
}

TEST_F(StartingImageSelectionTest, HostileFilesAreRefusedWithTheirReason) {
    const fs::path empty = path("empty.png");
    std::ofstream(empty).close();
    const fs::path good = path("good.png");
    // Without compression the file holds about 270,000 bytes of pixel data, so cutting it in half
    // leaves the header whole and breaks off inside the pixels.
    halves(300, 300).pngsave(good.c_str(), VImage::option()->set("compression", 0));
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses stop the compiler from reading this line as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const fs::path truncated = path("truncated.png");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before it is loaded.
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    // A header claiming 100,000 × 100,000 pixels with one tiny data chunk.
    std::string ihdr;
    for (std::uint32_t v : {100000u, 100000u})
        for (int s : {24, 16, 8, 0}) ihdr += static_cast<char>(v >> s);
    // The explicit length matters: the literal contains zero bytes, at which a plain C string
    // would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    const fs::path huge = path("huge.png");
    // The chunks carry correct lengths and CRCs, so the claimed size is the reason for refusal and
    // the expected error is tooLarge, not unreadable.
    std::ofstream(huge, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr)
                                          << chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8))
                                          << chunk("IEND", "");
    // A directory with a picture's name is reported as missing, just like a path that does not
    // exist.
    const fs::path folder = path("folder.png");
    fs::create_directory(folder);
    const fs::path text = path("notes.png");
    std::ofstream(text) << "these are notes, not a picture";

    using E = StartingImageError;
    const std::vector<std::pair<fs::path, E>> cases = {
        {empty, E::unreadable()}, {truncated, E::unreadable()}, {huge, E::tooLarge()},
        {folder, E::missing()},   {text, E::unreadable()},      {path("absent.png"), E::missing()},
    };
    for (const auto& [file, expected] : cases) {
        try {
            loadStartingImageSelection(file, file.filename().string());
            // Records a failure without leaving the loop, so the remaining files are still tried.
            ADD_FAILURE() << file << " was taken";
        } catch (const StartingImageError& e) {
            EXPECT_EQ(e, expected) << file << ": " << e.description();
        }
    }
    EXPECT_EQ(startingImageFailureText("notes.png", E::unreadable().description()),
              "notes.png cannot be used as a starting image. " + E::unreadable().description());
}

}  // namespace
}  // namespace vardel
