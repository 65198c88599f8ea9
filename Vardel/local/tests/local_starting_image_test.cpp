// Starting-image preparation over real files: the eight EXIF orientations turned upright, the
// centre crop, transparency on white, a CMYK JPEG and a 16-bit PNG made 8-bit RGB, and the hostile
// inputs (empty, truncated, a 30,000 × 30,000 header, a folder, text named .png) refused with their
// texts and without a partial file. The prepared copy is read back with Qt's own PNG reader.

#include "Vardel/local/local_starting_image.h"

#include "Vardel/imaging/vips_api.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// These tests write small pictures with libvips into a temporary folder, pass them to
// LocalStartingImage and judge what it leaves on disk. The usual path is source file,
// checkedPixelSize for the upright size where it matters, writePrepared to a PNG, then QImage for
// size and colours and the raw header for the stored format. Refusals are checked by the error
// thrown and by the absence of an output. A last test without the fixture covers the step
// arithmetic, which needs no files. Colours are compared loosely, sizes and errors exactly.
class StartingImageTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the same name in two tests means
    // two different files.
    fs::path path(const std::string& name) const { return fs::path(dir.path().toStdString()) / name; }

    // A stored picture of four coloured quadrants: red, green / blue, white.
    VImage quadrants(int w, int h) const {
        // Builds one channel of the picture from its four corner values. The comparisons give
        // masks of 0 and 255; for 80 × 40, left is x < 40 and top is y < 20.
        auto band = [&](double tl, double tr, double bl, double br) {
            VImage x = VImage::xyz(w, h)[0], y = VImage::xyz(w, h)[1];
            VImage left = x < (w / 2), top = y < (h / 2);
            // The top-left corner is chosen first. Other pixels in the upper half take tr, and the
            // lower half is split by left into bl and br.
            return (top & left).ifthenelse(tl, (top).ifthenelse(tr, left.ifthenelse(bl, br)));
        };
        // Read down the three calls for one corner's colour: the last arguments are 255, 255, 255,
        // so the bottom right is white.
        VImage rgb = band(255, 0, 0, 255).bandjoin(band(0, 255, 0, 255)).bandjoin(band(0, 0, 255, 255));
        return rgb.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    }

    static QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
    // The difference must stay below 40 in each channel, which absorbs JPEG loss yet still tells
    // the quadrants apart. An expected 200 accepts 161 to 239.
    static bool near(const QColor& c, int r, int g, int b) {
        return std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 && std::abs(c.blue() - b) < 40;
    }
    // Bit depth and colour type from the IHDR of the written PNG.
    static std::pair<int, int> depthAndColourType(const fs::path& png) {
        // A PNG starts with 8 signature bytes, then 4 of length and 4 of type, so the IHDR data
        // begins at byte 16. Width and height take 8 bytes, which puts the bit depth at 24 and the
        // colour type at 25.
        std::ifstream in(png, std::ios::binary);
        std::string bytes(26, '\0');
        in.read(bytes.data(), 26);
        // The casts keep a byte above 127 from turning negative where char is signed.
        return {static_cast<unsigned char>(bytes[24]), static_cast<unsigned char>(bytes[25])};
    }

    QTemporaryDir dir;
};

// The stored picture is wider than high, so an exchange of width and height shows in the size. The
// measured size is handed on as the target, which leaves turning as the only change of geometry.
TEST_F(StartingImageTest, EveryOrientationIsMeasuredAndPreparedUpright) {
    // Displayed top-left quadrant of the stored red | green / blue | white picture.
    const struct {
        int orientation;
        // The colour expected at the displayed top left. Orientation 6 is shown by a quarter turn
        // clockwise, which brings the stored bottom-left corner, blue, there; 3 is a half turn and
        // brings white.
        int r, g, b;
    } cases[] = {{1, 255, 0, 0}, {2, 0, 255, 0}, {3, 255, 255, 255}, {4, 0, 0, 255},
                 {5, 255, 0, 0}, {6, 0, 0, 255}, {7, 255, 255, 255}, {8, 0, 255, 0}};
    for (const auto& c : cases) {
        const fs::path source = path("o" + std::to_string(c.orientation) + ".jpg");
        VImage stored = quadrants(80, 40).copy();
        stored.set(VIPS_META_ORIENTATION, c.orientation);
        stored.jpegsave(source.c_str(), VImage::option()->set("Q", 95));

        const bool turned = c.orientation >= 5;
        const auto size = LocalStartingImage::checkedPixelSize(source);
        EXPECT_EQ(size, turned ? std::pair(40, 80) : std::pair(80, 40)) << c.orientation;

        const fs::path out = path("o" + std::to_string(c.orientation) + ".png");
        LocalStartingImage::writePrepared(source, size.first, size.second, out);
        QImage prepared(QString::fromStdString(out.string()));
        ASSERT_FALSE(prepared.isNull());
        EXPECT_EQ(prepared.size(), QSize(size.first, size.second));
        // The point (3, 3) lies well inside the corner quadrant in both shapes, 40 × 20 and 20 ×
        // 40, away from edges that JPEG blurs.
        EXPECT_TRUE(near(pixel(prepared, 3, 3), c.r, c.g, c.b))
            << "orientation " << c.orientation << " gave " << pixel(prepared, 3, 3).name().toStdString();
        // Colour type 2 is RGB without alpha.
        EXPECT_EQ(depthAndColourType(out), std::pair(8, 2));
        EXPECT_FALSE(fs::exists(out.string() + ".partial"));
    }
}

// A 4:3 job takes 1000 × 750 out of the square, so (1000 − 750) / 2 = 125 rows go at the top and
// at the bottom.
TEST_F(StartingImageTest, TheCropKeepsTheCentreAndTheOutputHasTheJobsExactSize) {
    // 1000 × 1000, the top 125 and bottom 125 rows red, the middle green: a 1024 × 768 job keeps
    // exactly the green band.
    const fs::path source = path("square.png");
    VImage y = VImage::xyz(1000, 1000)[1];
    // Rows 0 to 124 and 875 to 999 are red, exactly the rows that the crop must remove.
    VImage band = ((y < 125) | (y >= 875));
    VImage rgb = band.ifthenelse(std::vector<double>{255, 0, 0}, std::vector<double>{0, 200, 0});
    rgb.cast(VIPS_FORMAT_UCHAR).pngsave(source.c_str());
    const fs::path out = path("job.png");
    // The output path is already taken, so the job must replace that file. The unnamed stream
    // closes at the end of the statement, before writePrepared runs.
    std::ofstream(out) << "an older file";
    LocalStartingImage::writePrepared(source, 1024, 768, out);
    QImage prepared(QString::fromStdString(out.string()));
    ASSERT_EQ(prepared.size(), QSize(1024, 768));
    // Rows 0 and 767 border on the cut, so a crop shifted up or down would bring red into them.
    for (int x : {0, 512, 1023})
        for (int yy : {0, 384, 767}) EXPECT_TRUE(near(pixel(prepared, x, yy), 0, 200, 0)) << x << "," << yy;
}

TEST_F(StartingImageTest, TransparencyCMYKAndSixteenBitsBecomeEightBitRGB) {
    const fs::path alpha = path("alpha.png");
    // All four bands are 0, alpha included. Dropping the alpha would leave black, while laying the
    // picture on white gives the expected 255.
    VImage rgba = VImage::black(32, 32, VImage::option()->set("bands", 4)).cast(VIPS_FORMAT_UCHAR);
    rgba = rgba.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgba.pngsave(alpha.c_str());  // fully transparent black

    const fs::path cmyk = path("cmyk.jpg");
    // Only the fourth band, the black ink, is full; the CMYK tag below makes the saver treat the
    // bands as inks.
    VImage ink = VImage::black(32, 32, VImage::option()->set("bands", 4)) + std::vector<double>{0, 0, 0, 255};
    ink.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)).jpegsave(cmyk.c_str());

    const fs::path deep = path("deep.png");
    // 32768 is half of the 16-bit range and becomes 32768 / 256 = 128 in 8 bits, the grey expected
    // below.
    VImage grey16 = (VImage::black(32, 32, VImage::option()->set("bands", 3)) + 32768).cast(VIPS_FORMAT_USHORT);
    grey16.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
        .pngsave(deep.c_str(), VImage::option()->set("bitdepth", 16));
    // Without a source that really is 16 bits deep, the third case would prove nothing about the
    // reduction.
    ASSERT_EQ(depthAndColourType(deep).first, 16);

    const struct {
        fs::path source;
        int r, g, b;
    } cases[] = {{alpha, 255, 255, 255}, {cmyk, 32, 32, 32}, {deep, 128, 128, 128}};  // full black ink renders as a rich dark grey
    for (const auto& c : cases) {
        const fs::path out = path(c.source.stem().string() + "-prepared.png");
        // The sources are 32 × 32 and of one colour, so halving them cannot change the value read
        // at the centre.
        LocalStartingImage::writePrepared(c.source, 16, 16, out);
        EXPECT_EQ(depthAndColourType(out), std::pair(8, 2)) << c.source;
        QImage prepared(QString::fromStdString(out.string()));
        EXPECT_TRUE(near(pixel(prepared, 8, 8), c.r, c.g, c.b))
            << c.source << " gave " << pixel(prepared, 8, 8).name().toStdString();
    }
}

// Builds a PNG chunk: the length as four bytes, highest first, then type, data and CRC. The length
// counts the data alone, so an empty IEND has length 0, while the CRC covers type and data.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(data.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    const std::string body = type + data;
    out += body;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    for (int s : {24, 16, 8, 0}) out += static_cast<char>(crc >> s);
    return out;
}

// The cases share one output path, so its absence is checked after each of them. An exception of
// another type is not caught here and fails the test.
TEST_F(StartingImageTest, HostileInputsAreRefusedWithTheirTextsAndLeaveNothingBehind) {
    const fs::path empty = path("empty.png");
    std::ofstream(empty).close();

    const fs::path good = path("good.png");
    // Uncompressed, the pixels take about 120,000 bytes, so half of the file still holds a whole
    // header and breaks off within the pixel data.
    quadrants(200, 200).pngsave(good.c_str(), VImage::option()->set("compression", 0));
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const fs::path truncated = path("truncated.png");
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

    // A header announcing 30,000 × 30,000 pixels, with one tiny data chunk.
    std::string ihdr;
    // Each number goes out highest byte first: 30000 is 0x7530 and gives 00 00 75 30.
    for (std::uint32_t v : {30000u, 30000u})
        for (int s : {24, 16, 8, 0}) ihdr += static_cast<char>(v >> s);
    // The length is passed because the literal holds zero bytes, at which a plain C string would
    // end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    const fs::path huge = path("huge.png");
    std::ofstream(huge, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr)
                                          << chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8))
                                          << chunk("IEND", "");
    const fs::path folder = path("folder.png");
    fs::create_directory(folder);
    const fs::path text = path("notes.png");
    std::ofstream(text) << "these are notes, not a picture";

    using E = StartingImageError;
    // A folder exists but is no file, so it counts as missing like the absent path. The text file
    // is unreadable because its content decides, not its suffix.
    const std::vector<std::pair<fs::path, E>> cases = {
        {empty, E::unreadable()},   {truncated, E::unreadable()}, {huge, E::tooLarge()},
        {folder, E::missing()},     {text, E::unreadable()},      {path("absent.png"), E::missing()},
    };
    for (const auto& [source, expected] : cases) {
        const fs::path out = path("out.png");
        try {
            LocalStartingImage::writePrepared(source, 64, 64, out);
            ADD_FAILURE() << source << " was prepared";
        } catch (const StartingImageError& e) {
            EXPECT_EQ(e, expected) << source << ": " << e.description();
        }
        EXPECT_FALSE(fs::exists(out)) << source;
        EXPECT_FALSE(fs::exists(out.string() + ".partial")) << source;
    }
    // Measuring alone refuses the huge picture too, before a target size comes into play.
    EXPECT_THROW(LocalStartingImage::checkedPixelSize(huge), StartingImageError);
    EXPECT_EQ(E::unreadable().description(),
              "The starting image could not be read as a still image. Replace it or remove it to generate without one.");
    EXPECT_EQ(E::missing().description(),
              "The starting image's file is missing or cannot be accessed. Replace it or remove it to generate without one.");

    // The source is the intact picture, so only the zero width or height can cause the error.
    for (auto [w, h] : {std::pair(0, 64), std::pair(64, 0)}) {
        try {
            LocalStartingImage::writePrepared(good, w, h, path("zero.png"));
            ADD_FAILURE();
        } catch (const StartingImageError& e) {
            EXPECT_EQ(e, E::cannotPrepare());
        }
        EXPECT_FALSE(fs::exists(path("zero.png")));
    }
}

TEST(StartingImageSteps, ChangeStepsAndStrength) {
    // The expected values fit steps × denoise rounded and held between 1 and steps − 1, but never
    // under 1: 8 × 0.3125 = 2.5 gives 3, and 4 × 1.0 = 4 is held to 3. A denoise that is not a
    // number gives 1.
    const std::vector<std::tuple<int, double, int>> cases = {
        {4, 0.6, 2}, {8, 0.3125, 3}, {4, 1.0, 3}, {4, 0.0, 1}, {1, 0.6, 1}, {4, std::nan(""), 1}};
    for (const auto& [steps, denoise, change] : cases)
        EXPECT_EQ(LocalStartingImage::changeSteps(steps, denoise), change) << steps << " " << denoise;
    // Both values fit (steps − change + 0.5) / steps: 2.5 / 4 = 0.625 and 5.5 / 8 = 0.6875. Binary
    // fractions hold them exactly, so a plain comparison will do.
    EXPECT_EQ(LocalStartingImage::imageStrength(4, 2), 0.625);
    EXPECT_EQ(LocalStartingImage::imageStrength(8, 3), 0.6875);
    // No strength exists when the change covers all steps or none, which includes a job of one
    // step.
    EXPECT_EQ(LocalStartingImage::imageStrength(8, 8), std::nullopt);
    EXPECT_EQ(LocalStartingImage::imageStrength(8, 0), std::nullopt);
    EXPECT_EQ(LocalStartingImage::imageStrength(1, 1), std::nullopt);
    EXPECT_EQ(StartingImageError::unsupportedModel("Z-Image Turbo").description(),
              "Z-Image Turbo cannot use a starting image yet. Choose FLUX.2 Klein or remove the starting image.");
}

}  // namespace
}  // namespace vardel
