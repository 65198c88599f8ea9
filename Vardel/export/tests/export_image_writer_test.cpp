// The writer on files made here and on the real generators' files: pass-through, upright decoding,
// metadata kept and stripped, padding and scaling, unusual sources and unreadable files.
#include "Vardel/export/export_image_writer.h"

#include "Vardel/export/png_text_chunks.h"
#include "Vardel/export/tests/export_test_files.h"
#include "Vardel/support/testing/bytes_read.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace vardel;
using namespace vardel::test;
namespace fs = std::filesystem;

namespace {
namespace export_image_writer_test {

// googletest builds a new fixture object for each test, so every test has its own folder and the
// same file name can be used in several of them.
class ExportImageWriterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    fs::path file(const char* name, const QByteArray& bytes) {
        const fs::path p = fs::path(dir.path().toStdString()) / name;
        writeAll(p, bytes);
        return p;
    }
    // Original format and size with kept metadata: the recipe that asks for no change. Tests that
    // need a re-encoded copy with its metadata start from it and set a size or format.
    static ExportRecipe keepOriginal() {
        ExportRecipe r;
        r.metadata = ExportMetadata::keep;
        return r;
    }
    // Returns the error the writer threw. If encoding succeeds, the test is marked as failed and a
    // value is returned just to complete the function; another type of exception is not caught
    // here.
    static ImageExportError errorOf(const fs::path& p, const ExportRecipe& r) {
        try {
            ExportImageWriter::encode(p, r, std::nullopt);
        } catch (const ImageExportFailure& f) {
            return f.error();
        }
        ADD_FAILURE() << p << " was encoded";
        return ImageExportError::unencodable;
    }
};

// The line break and the commas must survive the trip into the copy. The stripping test searches
// the copy's bytes for a word of this text.
const QByteArray parameters = "a lighthouse at dusk\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 42";

QByteArray generatedPng(int w, int h, const QByteArray& extraChunks) {
    return withChunks(save(halves(w, h), ".png"), extraChunks);
}

std::string userComment(const ReadBack& r) {
    const auto it = r.exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
    if (it == r.exif.end()) return "<none>";
    // A user comment is stored with a character set code in front. CommentValue::comment() gives
    // the text without it, while toString() may put the character set before the text, so the
    // latter is just a fallback.
    const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&it->value());
    return comment ? comment->comment() : it->toString();
}

TEST_F(ExportImageWriterTest, AnUnchangedCopyWithKeptMetadataIsTheSourceByteForByte) {
    const QByteArray png = generatedPng(400, 300, textChunk("parameters", parameters) + xmpChunk(aiXmpPacket()));
    const fs::path p = file("render.png", png);
    // With nothing to change the writer returns the file's own bytes, so even chunks it does not
    // interpret are preserved.
    EXPECT_EQ(ExportImageWriter::encode(p, keepOriginal(), std::nullopt), png);
    EXPECT_EQ(ExportImageWriter::fileExtension(p, keepOriginal()), "png");
    const QByteArray jpeg = save(halves(64, 48), ".jpg");
    const fs::path j = file("Shot.JPEG", jpeg);
    EXPECT_EQ(ExportImageWriter::encode(j, keepOriginal(), std::nullopt), jpeg);
    // The extension keeps the spelling of the source's name, here in capitals, instead of a
    // normalised jpg.
    EXPECT_EQ(ExportImageWriter::fileExtension(j, keepOriginal()), "JPEG");
}

TEST_F(ExportImageWriterTest, AnOrientationSixJpegBecomesAnUprightCopyWithoutOrientation) {
    QByteArray jpeg = save(halves(4000, 3000), ".jpg");
    {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.constData()), long(jpeg.size()));
        image->readMetadata();
        Exiv2::ExifData exif;
        // Orientation is a 16-bit field in EXIF, and the type assigned decides the type Exiv2
        // writes. Value 6 means the stored picture must be turned a quarter clockwise to be shown
        // upright.
        exif["Exif.Image.Orientation"] = uint16_t(6);
        exif["Exif.Image.Make"] = "Camera";
        image->setExifData(exif);
        image->writeMetadata();
        // writeMetadata() changed the image's in-memory file, not the bytes it was opened from.
        // The result is read back from its start and copied into the array before buf releases it.
        auto& io = image->io();
        io.open();
        Exiv2::DataBuf buf = io.read(long(io.size()));
        jpeg = QByteArray(reinterpret_cast<const char*>(buf.pData_), buf.size_);
    }
    const fs::path p = file("IMG_0001.JPG", jpeg);
    const auto size = ExportImageWriter::pixelSize(p);
    ASSERT_TRUE(size);
    // The size is reported as shown, not as stored: 4000 x 3000 with a quarter turn is 3000 x
    // 4000. Crops and layouts are therefore worked out on the upright picture.
    EXPECT_EQ(*size, (ExportPixelSize{3000, 4000}));

    // The default recipe strips, so the copy is re-encoded: upright pixels, no orientation tag.
    const QByteArray copy = ExportImageWriter::encode(p, ExportRecipe{}, std::nullopt);
    EXPECT_EQ(ExportImageWriter::fileExtension(p, ExportRecipe{}), "JPG");
    const vips::VImage out = load(copy);
    EXPECT_EQ(out.width(), 3000);
    EXPECT_EQ(out.height(), 4000);
    // Stored left half red; turned a quarter clockwise it becomes the top.
    EXPECT_GT(out.getpoint(1500, 200)[0], 150);
    // The third channel is blue: the stored right half has become the bottom. Together with the
    // red at the top this tells a clockwise turn from an anticlockwise one.
    EXPECT_GT(out.getpoint(1500, 3800)[2], 150);
    EXPECT_TRUE(exiv2Read(copy).exif.empty());

    // Kept metadata on a scaled copy: the tag goes, the rest stays.
    ExportRecipe r = keepOriginal();
    r.size = ExportSize::longestEdge(2000);
    // The new size rules out passing the bytes through, so the metadata has to be carried over to
    // freshly encoded pixels: 3000 x 4000 becomes 1500 x 2000.
    const QByteArray kept = ExportImageWriter::encode(p, r, std::nullopt);
    const vips::VImage small = load(kept);
    EXPECT_EQ(small.width(), 1500);
    EXPECT_EQ(small.height(), 2000);
    EXPECT_GT(small.getpoint(750, 100)[0], 150);
    const ReadBack back = exiv2Read(kept);
    // The pixels are already upright, so a remaining tag would make a viewer turn them a second
    // time.
    EXPECT_EQ(back.exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")), back.exif.end());
    EXPECT_NE(back.exif.findKey(Exiv2::ExifKey("Exif.Image.Make")), back.exif.end()) << "the rest is kept";
}

TEST_F(ExportImageWriterTest, ParametersLandAfterIhdrOrInTheUserComment) {
    const QByteArray png = generatedPng(200, 100, textChunk("parameters", parameters) + xmpChunk(aiXmpPacket()) +
                                                      textChunk("Software", "gen"));
    const fs::path p = file("gen.png", png);
    ExportRecipe r = keepOriginal();
    // Halving the 200 px edge forces a re-encode; at the original size the test would just see the
    // source's own chunks.
    r.size = ExportSize::longestEdge(100);
    const QByteArray copy = ExportImageWriter::encode(p, r, std::nullopt);
    const auto types = chunkTypes(copy);
    // An assertion, because the next lines index into the list and would read past its end on a
    // shorter one.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], "IHDR");
    EXPECT_EQ(types[1], "tEXt");
    EXPECT_EQ(PNGTextChunks(copy).text("parameters"), QString::fromLatin1(parameters));
    // The copied text chunks leave out the source's XMP packet, which the writer puts in from the
    // metadata it kept. Without that exclusion the packet would appear twice.
    EXPECT_EQ(copy.count("XML:com.adobe.xmp"), 1) << "one XMP packet, from the kept metadata";
    EXPECT_EQ(exiv2Read(copy).xmp["Xmp.iptcExt.DigitalSourceType"].toString(),
              "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia");
    EXPECT_EQ(load(copy).width(), 100);

    r.format = ExportFormat::jpeg;
    const QByteArray jpeg = ExportImageWriter::encode(p, r, std::nullopt);
    // A JPEG has no text chunks, so the parameters move to the EXIF user comment and must read the
    // same there.
    EXPECT_EQ(userComment(exiv2Read(jpeg)), parameters.toStdString());
    EXPECT_EQ(ExportImageWriter::fileExtension(p, r), "jpg");

    // Over 64 KB the text cannot sit in a JPEG's EXIF segment: the copy goes without it.
    const QByteArray huge = QByteArray(70 * 1024, 'x');
    // The text is 70 * 1024 = 71680 bytes, while a JPEG segment's 16-bit length ends at 65535.
    const fs::path big = file("big.png", generatedPng(50, 50, textChunk("parameters", huge)));
    const QByteArray bigCopy = ExportImageWriter::encode(big, r, std::nullopt);
    EXPECT_EQ(userComment(exiv2Read(bigCopy)), "<none>");
    // The recipe still asks for a long edge of 100, so the 50 px picture is enlarged. Losing the
    // oversized text does not make the export fail.
    EXPECT_EQ(load(bigCopy).width(), 100);
}

TEST_F(ExportImageWriterTest, StrippingKeepsOnlyTheDigitalSourceType) {
    const fs::path p = file("gen.png", generatedPng(120, 80, textChunk("parameters", parameters) + xmpChunk(aiXmpPacket())));
    // For this PNG the original format means PNG again, so the loop shows that stripping happens
    // both when the format stays and when it changes.
    for (const ExportFormat format : {ExportFormat::original, ExportFormat::jpeg}) {
        ExportRecipe r;  // strips by default
        r.format = format;
        const QByteArray copy = ExportImageWriter::encode(p, r, std::nullopt);
        const ReadBack back = exiv2Read(copy);
        EXPECT_TRUE(back.exif.empty());
        EXPECT_TRUE(back.iptc.empty());
        // Asserted before begin() is dereferenced. A count of 1 also shows that the packet's other
        // properties are gone, not merely that the wanted one is there.
        ASSERT_EQ(back.xmp.count(), 1);
        EXPECT_EQ(back.xmp.begin()->key(), "Xmp.iptcExt.DigitalSourceType");
        // Searching the raw bytes would find the prompt in any uncompressed place, including ones
        // the metadata readers do not look at.
        EXPECT_FALSE(copy.contains("lighthouse"));
        EXPECT_FALSE(copy.contains("tEXt"));
    }
    const fs::path plain = file("plain.png", save(halves(30, 20), ".png"));
    // A source without the property gets no XMP packet, not an empty one.
    EXPECT_TRUE(exiv2Read(ExportImageWriter::encode(plain, ExportRecipe{}, std::nullopt)).xmp.empty());
}

TEST_F(ExportImageWriterTest, PaddingAndScaling) {
    const fs::path p = file("wide.png", save(halves(300, 100), ".png"));
    ExportRecipe white;
    white.aspect = ExportAspect::ratio(1, 1);
    white.fill = ExportFill::pad;
    white.padding = ExportPadding::white;
    // Padding 300 x 100 to 1:1 adds height: the canvas is 300 x 300 and the image takes rows 100
    // to 199.
    const vips::VImage padded = load(ExportImageWriter::encode(p, white, std::nullopt));
    ASSERT_EQ(padded.width(), 300);
    ASSERT_EQ(padded.height(), 300);
    // Rows 99 and 200 are the last and first padding rows next to the image, so an offset wrong by
    // one pixel fails. Green tells the two apart: it is 255 in white and low in the red half.
    for (const int y : {0, 50, 99, 200, 299}) EXPECT_EQ(padded.getpoint(20, y)[1], 255) << "white band at row " << y;
    for (const int y : {100, 150, 199}) EXPECT_LT(padded.getpoint(20, y)[1], 60) << "image at row " << y;

    ExportRecipe black = white;
    black.padding = ExportPadding::black;
    const vips::VImage dark = load(ExportImageWriter::encode(p, black, std::nullopt));
    EXPECT_EQ(dark.getpoint(20, 10)[0], 0);

    ExportRecipe blur = white;
    blur.padding = ExportPadding::blur;
    const vips::VImage blurred = load(ExportImageWriter::encode(p, blur, std::nullopt));
    ASSERT_EQ(blurred.height(), 300);
    // The band is above the image at the left. Its red must be strong enough to come from the
    // picture and weaker than in the picture, hence a lower and an upper bound.
    const auto band = blurred.getpoint(20, 10);
    EXPECT_GT(band[0], 100) << "the red left half shows through the blur";
    EXPECT_LT(band[0], 220) << "darkened";

    const fs::path small = file("small.png", save(halves(2000, 1000), ".png"));
    ExportRecipe large;
    large.size = ExportSize::longestEdge(8000);
    // A long edge above the source's enlarges the picture, here four times, and is not capped at
    // the original size.
    const vips::VImage up = load(ExportImageWriter::encode(small, large, std::nullopt));
    EXPECT_EQ(up.width(), 8000);
    EXPECT_EQ(up.height(), 4000);

    ExportRecipe absurd;
    absurd.size = ExportSize::longestEdge(100000);
    // Here the limit reaches the caller as tooLarge. The canvas would be 100000 x 50000.
    EXPECT_EQ(errorOf(small, absurd), ImageExportError::tooLarge);
}

TEST_F(ExportImageWriterTest, QualityIsClampedForLossyOutput) {
    const fs::path p = file("q.png", save(halves(64, 64), ".png"));
    auto at = [&](double q) {
        ExportRecipe r;
        r.format = ExportFormat::jpeg;
        r.quality = q;
        return ExportImageWriter::encode(p, r, std::nullopt);
    };
    // Values outside 0.1 to 1.0 act like the nearest end. The final inequality proves that quality
    // has an effect at all; without it, a writer that ignored the setting would pass.
    EXPECT_EQ(at(0.02), at(0.1));
    EXPECT_EQ(at(3.0), at(1.0));
    EXPECT_NE(at(0.1), at(1.0));
}

TEST_F(ExportImageWriterTest, UnusualSources) {
    using vips::VImage;
    const VImage base = halves(64, 48);
    // Four bands alone could be taken for colour with alpha; the CMYK tag makes the JPEG saver
    // write four inks.
    const VImage cmyk = VImage::black(64, 48, VImage::option()->set("bands", 4))
                            .new_from_image({10, 200, 30, 0})
                            .cast(VIPS_FORMAT_UCHAR)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    // Multiplying by 257 maps 0 to 255 exactly onto 0 to 65535 (255 * 257 = 65535). The tag states
    // that the samples use the 16-bit range.
    const VImage wide = (base.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const VImage grey = base.colourspace(VIPS_INTERPRETATION_B_W);
    const VImage rgba = base.bandjoin_const({128});
    const VImage frames = base.join(base.invert(), VIPS_DIRECTION_VERTICAL).copy();
    VImage animated = frames.copy();
    // The 96 rows become two frames of 48 through this field; without it the GIF would hold one
    // tall picture.
    animated.set("page-height", 48);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"cmyk.jpg", save(cmyk, ".jpg")},
        {"deep.png", save(wide, ".png", VImage::option()->set("bitdepth", 16))},
        {"grey.png", save(grey, ".png")},
        {"palette.png", save(rgba, ".png", VImage::option()->set("palette", true))},
        {"anim.gif", save(animated, ".gif")},
        {"pic.webp", save(base, ".webp")},
    };
    for (const auto& c : cases) {
        const fs::path p = file(c.name, c.bytes);
        for (const ExportFormat format : {ExportFormat::original, ExportFormat::jpeg, ExportFormat::png}) {
            ExportRecipe r;
            r.format = format;
            // A long edge of 32 halves 64 x 48 to 32 x 24. Had both frames been taken as one 64 x
            // 96 picture, the copy would be about 21 x 32, so the size checks catch that.
            r.size = ExportSize::longestEdge(32);
            QByteArray copy;
            ASSERT_NO_THROW(copy = ExportImageWriter::encode(p, r, std::nullopt)) << c.name;
            const VImage out = load(copy);
            EXPECT_EQ(out.width(), 32) << c.name;
            EXPECT_EQ(out.height(), 24) << c.name << ": one frame only";
            // A 16-bit source keeps its depth in a format that holds it.
            const bool deep = std::string_view(c.name) == "deep.png" && format != ExportFormat::jpeg;
            EXPECT_EQ(out.format(), deep ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR) << c.name;
        }
    }
    // The first frame of the GIF, not the inverted second one: red on the left.
    ExportRecipe r;
    const VImage first = load(ExportImageWriter::encode(file("anim2.gif", save(animated, ".gif")), r, std::nullopt));
    EXPECT_EQ(first.height(), 48);
    // In the inverted frame the left half has little red, so this tells the frames apart where the
    // height alone could not.
    EXPECT_GT(first.getpoint(5, 5)[0], 150);
    // Neither GIF nor WebP is a type that copies are written in, so the original format falls back
    // to PNG and the extension follows.
    EXPECT_EQ(ExportImageWriter::fileExtension(file("a.gif", save(animated, ".gif")), r), "png");
    EXPECT_EQ(ExportImageWriter::fileExtension(file("b.webp", save(base, ".webp")), r), "png");
    // The loader decides the type, not the name.
    const fs::path namedPhoto = file("photo", save(base, ".jpg"));
    EXPECT_EQ(ExportImageWriter::sourceType(namedPhoto), ExportImageType::jpeg);
    EXPECT_EQ(ExportImageWriter::fileExtension(namedPhoto, r), "jpg");
    const fs::path misnamed = file("really-png.jpg", save(base, ".png"));
    // The extension matches the bytes written, not the misleading name. The next line expects the
    // same with kept metadata, where the source's bytes are passed on.
    EXPECT_EQ(ExportImageWriter::fileExtension(misnamed, r), "png");
    EXPECT_EQ(ExportImageWriter::fileExtension(misnamed, keepOriginal()), "png");
}

// A 16-bit picture of random samples (every value can differ from its neighbours), with alpha
// when bands is 4.
vips::VImage randomDeep(int width, int height, int bands, int seed) {
    using vips::VImage;
    // Each plane has its own seed, so the channels differ and a swapped or repeated band would
    // show. The noise is centred on 32768, and the cast clips what falls outside 0 to 65535.
    std::vector<VImage> planes;
    for (int b = 0; b < bands; ++b)
        planes.push_back(VImage::perlin(width, height, VImage::option()->set("cell_size", 3)->set("seed", seed + b))
                             .linear(40000, 32768)
                             .cast(VIPS_FORMAT_USHORT));
    VImage joined = planes[0];
    for (int b = 1; b < bands; ++b) joined = joined.bandjoin(planes[std::size_t(b)]);
    return joined.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

// Whether two images have the same size, bands, format and every sample.
bool samePixels(const vips::VImage& a, const vips::VImage& b) {
    // Returning early on a difference in shape or format keeps the subtraction below to images
    // that match sample for sample.
    if (a.width() != b.width() || a.height() != b.height() || a.bands() != b.bands() || a.format() != b.format())
        return false;
    // Signed 32-bit values hold every difference of 16-bit samples, in either direction. A largest
    // absolute difference of 0 means that all are equal.
    return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max() == 0;
}

TEST_F(ExportImageWriterTest, ACopyOfASixteenBitPictureInAFormatThatHoldsItKeepsEverySample) {
    using vips::VImage;
    struct Case {
        const char* name;
        VImage picture;
        const char* suffix;
    };
    const Case cases[] = {
        {"deep-rgb.png", randomDeep(61, 37, 3, 1), ".png"},
        {"deep-rgba.png", randomDeep(40, 52, 4, 2), ".png"},
        {"deep-rgb.tif", randomDeep(33, 29, 3, 3), ".tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A libvips image is a pipeline that may be computed again at each use. Rendering it to
        // memory once gives the saved file and the later comparison the same pixels.
        const VImage source = c.picture.copy_memory();
        // If the fixture were saved with 8 bits, the comparison would test the wrong thing, so its
        // depth is checked first.
        ASSERT_EQ(load(save(source, c.suffix)).format(), VIPS_FORMAT_USHORT) << "the fixture is 16-bit";
        const fs::path p = file(c.name, save(source, c.suffix));
        // The sheet's defaults (original format and size, metadata stripped), and PNG chosen.
        for (const ExportFormat format : {ExportFormat::original, ExportFormat::png}) {
            ExportRecipe r;
            r.format = format;
            // The default recipe strips metadata, so the file is decoded and encoded again. Equal
            // samples therefore show that the pipeline loses nothing, not that the bytes were
            // passed through.
            const VImage copy = load(ExportImageWriter::encode(p, r, std::nullopt));
            EXPECT_TRUE(samePixels(copy, source)) << "format " << int(format) << ": " << copy.width() << "x" << copy.height()
                                                  << " bands " << copy.bands() << " format " << copy.format();
        }
    }

    // Scaled and padded, the copy stays 16-bit: its padding is 16-bit white, and its pixels are the
    // source's within the resampling's rounding.
    const VImage source = randomDeep(80, 40, 3, 4).copy_memory();
    const fs::path p = file("deep-wide.png", save(source, ".png"));
    ExportRecipe padded;
    padded.aspect = ExportAspect::ratio(1, 1);
    padded.fill = ExportFill::pad;
    padded.padding = ExportPadding::white;
    const VImage square = load(ExportImageWriter::encode(p, padded, std::nullopt));
    ASSERT_EQ(square.format(), VIPS_FORMAT_USHORT);
    ASSERT_EQ(square.width(), 80);
    ASSERT_EQ(square.height(), 80);
    // White at 16 bits is 65535; an 8-bit 255 left unscaled would be almost black here.
    EXPECT_EQ(square.getpoint(3, 3), (std::vector<double>{65535, 65535, 65535}));
    // The 40 rows sit in the middle of 80, from row 20. No scaling takes place, so the samples
    // must match exactly.
    EXPECT_TRUE(samePixels(square.extract_area(0, 20, 80, 40), source));

    // JPEG holds 8 bits: the copy is the 16-bit samples scaled down, not cut off at 255.
    ExportRecipe jpeg;
    jpeg.format = ExportFormat::jpeg;
    jpeg.quality = 1.0;
    const VImage eight = load(ExportImageWriter::encode(p, jpeg, std::nullopt));
    ASSERT_EQ(eight.format(), VIPS_FORMAT_UCHAR);
    // Dividing by 257 brings 65535 to 255. The average may differ by less than 6 steps to allow
    // for JPEG loss; samples cut off at 255 would be nearly all white and far outside it.
    const double error = (eight.cast(VIPS_FORMAT_DOUBLE) - source.cast(VIPS_FORMAT_DOUBLE) / 257).abs().avg();
    EXPECT_LT(error, 6);
    EXPECT_TRUE(ExportImageWriter::holdsSixteenBits(ExportImageType::png));
    EXPECT_TRUE(ExportImageWriter::holdsSixteenBits(ExportImageType::tiff));
    EXPECT_FALSE(ExportImageWriter::holdsSixteenBits(ExportImageType::jpeg));
    EXPECT_FALSE(ExportImageWriter::holdsSixteenBits(ExportImageType::heic));
}

TEST_F(ExportImageWriterTest, FilesThatAreNoImageAreUnreadable) {
    const QByteArray png = save(halves(300, 200), ".png");
    const QByteArray jpeg = save(halves(300, 200), ".jpg");
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The truncated files have an intact header, so opening them may succeed and the damage shows
    // up when the pixels are decoded. Both kinds of failure must give the same error.
    const Case cases[] = {
        {"empty.png", {}},
        {"truncated.png", png.left(png.size() / 2)},
        {"truncated.jpg", jpeg.left(jpeg.size() / 2)},
        {"notes.png", "These are notes, not a picture."},
    };
    for (const auto& c : cases) {
        const fs::path p = file(c.name, c.bytes);
        ExportRecipe r;
        r.format = ExportFormat::jpeg;
        EXPECT_EQ(errorOf(p, r), ImageExportError::unreadable) << c.name;
        // The size test limits the preview check to the empty file and the 30-byte note. For the
        // truncated pictures either outcome is accepted.
        EXPECT_FALSE(ExportImageWriter::decodedPreview(p, 100) && c.bytes.size() < 40) << c.name;
    }
    EXPECT_EQ(errorOf(fs::path(dir.path().toStdString()) / "missing.png", ExportRecipe{}), ImageExportError::unreadable);

    // A large sparse file of zeros named .jpg: refused from its first bytes, never read into memory.
    const fs::path zeros = file("zeros.jpg", QByteArray(1, '\0'));
    // Grows the one-byte file to 512 MiB. File systems with sparse files store no data for the
    // added zeros, so the test is cheap on disk.
    fs::resize_file(zeros, std::uintmax_t{512} << 20);
    const std::int64_t before = test::bytesReadByProcess();
    EXPECT_EQ(errorOf(zeros, ExportRecipe{}), ImageExportError::unreadable);
    EXPECT_FALSE(ExportImageWriter::pixelSize(zeros));
    EXPECT_FALSE(ExportImageWriter::decodedPreview(zeros, 100));
    // When the content identifies no image, the type falls back to the file's extension.
    EXPECT_EQ(ExportImageWriter::sourceType(zeros), ExportImageType::jpeg) << "by its name";
    // A negative count means the platform gives no figure, and the check is left out. Otherwise 8
    // MiB of the 512 leaves room for unrelated reads by the process while still catching a full
    // read.
    if (before >= 0) {
        EXPECT_LT(test::bytesReadByProcess() - before, std::int64_t{8} << 20);
    }
}

TEST_F(ExportImageWriterTest, HeicOutputCarriesTheKeptMetadata) {
    // The save operation depends on how libvips was built, so its absence skips the test instead
    // of failing it.
    if (!vips_type_find("VipsOperation", "heifsave_buffer")) GTEST_SKIP() << "libvips has no HEIF encoder here";
    const fs::path p = file("gen.png", generatedPng(64, 48, textChunk("parameters", parameters) + xmpChunk(aiXmpPacket())));
    ExportRecipe r = keepOriginal();
    r.format = ExportFormat::heic;
    QByteArray copy;
    try {
        copy = ExportImageWriter::encode(p, r, std::nullopt);
    } catch (const ImageExportFailure&) {
        // The operation can exist while libheif has no HEVC encoder behind it; that becomes known
        // when a copy is encoded, hence this second skip.
        GTEST_SKIP() << "the HEIF encoder of this libheif cannot write HEVC";
    }
    const vips::VImage out = load(copy);
    EXPECT_EQ(out.width(), 64);
    // The written copy is saved and identified again, so the check covers the bytes and not just
    // the chosen format.
    EXPECT_EQ(ExportImageWriter::sourceType(file("copy.heic", copy)), ExportImageType::heic);
    EXPECT_EQ(ExportImageWriter::fileExtension(p, r), "heic");
}

TEST_F(ExportImageWriterTest, TheGeneratorsFiles) {
    // VARDEL_FIXTURES_DIR in the environment points at the fixtures from a checkout elsewhere.
    const QString root = qEnvironmentVariable("VARDEL_FIXTURES_DIR", QStringLiteral(VARDEL_FIXTURES_DIR));
    const fs::path folder = fs::path(root.toStdString()) / "generator-files" / "sd-parsers";
    if (!fs::is_directory(folder)) GTEST_SKIP() << "no generator files at " << folder;
    int checked = 0, commented = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".png" && ext != ".jpg") continue;
        const QByteArray bytes = readAll(entry.path());
        const auto size = ExportImageWriter::pixelSize(entry.path());
        if (!size) continue;  // a file the generators' tests keep as broken
        ++checked;
        EXPECT_EQ(ExportImageWriter::encode(entry.path(), keepOriginal(), std::nullopt), bytes) << entry.path();

        ExportRecipe strip;
        strip.format = ExportFormat::png;
        // One pixel more than the longer side makes sure that the picture is resampled and encoded
        // anew, even when the source is already a PNG.
        strip.size = ExportSize::longestEdge(int(std::max(size->width, size->height)) + 1);
        const QByteArray stripped = ExportImageWriter::encode(entry.path(), strip, std::nullopt);
        // The one chunk allowed to remain is an XMP packet, which can carry the digital source
        // type. A surviving prompt chunk would fail either half of the condition.
        EXPECT_TRUE(PNGTextChunks(stripped).chunks.empty() ||
                    (PNGTextChunks(stripped).chunks.size() == 1 &&
                     PNGTextChunks(stripped).chunks[0].keyword == "XML:com.adobe.xmp"))
            << entry.path();
        EXPECT_TRUE(exiv2Read(stripped).exif.empty()) << entry.path();

        const auto params = PNGTextChunks(bytes).text("parameters");
        // Files whose text is missing, compressed or empty are left out, since there would be
        // nothing to compare in the copy.
        if (ext == ".png" && params && !params->isEmpty()) {
            ExportRecipe toJpeg = keepOriginal();
            toJpeg.format = ExportFormat::jpeg;
            const QByteArray jpeg = ExportImageWriter::encode(entry.path(), toJpeg, std::nullopt);
            EXPECT_EQ(QString::fromStdString(userComment(exiv2Read(jpeg))), *params) << entry.path();
            ExportRecipe png = keepOriginal();
            png.size = strip.size;
            const QByteArray kept = ExportImageWriter::encode(entry.path(), png, std::nullopt);
            // Index 1 is the place right after IHDR. The source's list has a first element because
            // text() found the parameters in it.
            EXPECT_EQ(chunkTypes(kept)[1], PNGTextChunks(bytes).chunks[0].type.toStdString()) << entry.path();
            EXPECT_EQ(PNGTextChunks(kept).text("parameters"), params) << entry.path();
            ++commented;
        }
    }
    // Without these floors the test would pass with nothing checked, for instance if the folder
    // were empty or pixelSize() refused every file.
    EXPECT_GE(checked, 10);
    EXPECT_GE(commented, 2);
}

TEST_F(ExportImageWriterTest, ACopyMadeOnFewerThreadsHasTheSameBytes) {
    // The export spreads its copies over the cores and gives each pipeline a few threads: the
    // copy's bytes do not depend on how many.
    const fs::path p = file("wide.png", generatedPng(3000, 1000, textChunk("parameters", parameters)));
    struct Case {
        const char* what;
        ExportRecipe recipe;
    };
    ExportRecipe jpeg;
    jpeg.format = ExportFormat::jpeg;
    jpeg.size = ExportSize::longestEdge(2048);
    // Starts from the JPEG recipe, so the 3000 x 1000 picture is scaled and then padded to 2048 x
    // 2048. The blurred fill adds a second use of the source to the pipeline.
    ExportRecipe padded = jpeg;
    padded.aspect = ExportAspect::ratio(1, 1);
    padded.fill = ExportFill::pad;
    padded.padding = ExportPadding::blur;
    ExportRecipe png;
    png.format = ExportFormat::png;
    png.size = ExportSize::longestEdge(1000);
    png.metadata = ExportMetadata::keep;
    const Case cases[] = {{"JPEG at a long edge", jpeg}, {"padded with a blurred fill", padded}, {"PNG with its text", png}};
    for (const auto& c : cases) {
        // Encoded without a thread count, this copy is the reference for the three explicit
        // counts.
        const QByteArray own = ExportImageWriter::encode(p, c.recipe, std::nullopt);
        for (const int threads : {1, 2, 5}) {
            const QByteArray few = ExportImageWriter::encode(p, c.recipe, std::nullopt, threads);
            EXPECT_FALSE(few.isEmpty()) << c.what;
            // Comparing inside EXPECT_TRUE makes a failure print the case and thread count instead
            // of two whole images. The check above keeps two empty results from counting as equal.
            EXPECT_TRUE(few == own) << c.what << ", " << threads << " thread(s)";
        }
    }
}

}  // namespace export_image_writer_test
}  // namespace
