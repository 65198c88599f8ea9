/*
 * Builds TIFF blocks, JPEG files and WebP files byte by byte and checks which user comment, if
 * any, comes out of them. The first tests hand blocks straight to userCommentFromTIFF and cover
 * text decoding, the order of the two directories, damaged offsets and the size limit. The
 * ExifContainerTest cases wrap such a block in a file and go through readRawUserComment, so they
 * cover how the block is found. Refused input is expected to give std::nullopt, not an exception
 * or a partial comment.
 */
#include "metadata/exif_user_comment.h"
#include "metadata/tests/test_files.h"

#include <gtest/gtest.h>

namespace provenix {
namespace {

using testing::append;
using testing::asciiPrefix;
using testing::Bytes;
using testing::bytesOf;
using testing::tiffBlock;
using testing::TiffEntry;
using testing::userCommentEntry;
using testing::utf16;

// Copies by iterator range, so NUL bytes inside the prefix stay in the string.
std::string prefixText(const Bytes& prefix) { return std::string(prefix.begin(), prefix.end()); }

TEST(ExifUserCommentTest, CommentDecodingTable) {
    struct Case {
        const char* name;
        bool littleEndian;
        TiffEntry entry;
        std::optional<std::string> expected;
    };
    Bytes trailingNuls = bytesOf("a cat");
    trailingNuls.resize(12, 0);
    // Big-endian mark and text, placed in a little-endian block below: the mark decides the byte
    // order and is not part of the result.
    Bytes withBOM = {0xFE, 0xFF};
    append(withBOM, utf16("bom", true));
    // A character-code prefix takes 8 bytes, NULs included. "JIS" therefore passes its length
    // explicitly, as a plain literal would end at the first NUL, and "UNICODE" gets its eighth
    // byte appended. UTF-16 text is expected to decode in either byte order whatever the order of
    // the block, but three bytes do not make whole 16-bit units and give nothing. Bytes that are
    // not valid UTF-8 are read as Latin-1, so 0xE9 becomes C3 A9.
    const std::vector<Case> cases = {
        {"ASCII prefix, trailing NULs", true, userCommentEntry(prefixText(asciiPrefix()), trailingNuls), "a cat"},
        {"undefined prefix", false, userCommentEntry(std::string(8, '\0'), bytesOf("plain")), "plain"},
        {"JIS prefix", true, userCommentEntry(std::string("JIS\0\0\0\0\0", 8), bytesOf("jis")), "jis"},
        {"UNICODE, big-endian block", false, userCommentEntry("UNICODE" + std::string(1, '\0'), utf16("Steps: 5", true)),
         "Steps: 5"},
        {"UNICODE, little-endian block", true,
         userCommentEntry("UNICODE" + std::string(1, '\0'), utf16("Steps: 5", false)), "Steps: 5"},
        {"UNICODE big-endian text in a little-endian block", true,
         userCommentEntry("UNICODE" + std::string(1, '\0'), utf16("a dog, Steps: 5", true)), "a dog, Steps: 5"},
        {"UNICODE with byte-order mark", true, userCommentEntry("UNICODE" + std::string(1, '\0'), withBOM), "bom"},
        {"UNICODE of odd length", true, userCommentEntry("UNICODE" + std::string(1, '\0'), bytesOf("abc")), std::nullopt},
        {"shorter than a prefix", true, userCommentEntry("", bytesOf("abc")), "abc"},
        {"not UTF-8 is Latin-1", true, userCommentEntry(prefixText(asciiPrefix()), Bytes{'c', 'a', 'f', 0xE9}),
         "caf\xC3\xA9"},
        {"ASCII type", false, userCommentEntry("", bytesOf("ascii type"), 2), "ascii type"},
        {"LONG type", true, userCommentEntry("", bytesOf("abcdefgh"), 4), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(userCommentFromTIFF(tiffBlock(c.littleEndian, {}, {c.entry})), c.expected) << c.name;
    }
}

// With a comment in both directories the one in IFD0 wins. One of type LONG (4) is passed over and
// does not end the search.
TEST(ExifUserCommentTest, IFD0CommentComesFirstAndAMistypedOneFallsThrough) {
    const auto ifd0 = userCommentEntry(prefixText(asciiPrefix()), bytesOf("from IFD0"));
    const auto exif = userCommentEntry(prefixText(asciiPrefix()), bytesOf("from EXIF"));
    EXPECT_EQ(userCommentFromTIFF(tiffBlock(true, {ifd0}, {exif})), "from IFD0");
    auto mistyped = ifd0;
    mistyped.type = 4;
    mistyped.count = 0;
    EXPECT_EQ(userCommentFromTIFF(tiffBlock(false, {mistyped}, {exif})), "from EXIF");
}

TEST(ExifUserCommentTest, HostileBlocksGiveNothing) {
    const Bytes good = tiffBlock(true, {}, {userCommentEntry(prefixText(asciiPrefix()), bytesOf("text"))});
    // Proves that the unpatched block is readable, so a std::nullopt further down comes from the
    // patch and not from a bad starting block.
    ASSERT_EQ(userCommentFromTIFF(good), "text");

    // Takes the block by value, which leaves `good` unchanged for the next case. The low byte goes
    // first because `good` is little-endian.
    auto patch32 = [](Bytes b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
        return b;
    };
    auto patch16 = [](Bytes b, std::size_t at, std::uint16_t v) {
        b[at] = std::uint8_t(v);
        b[at + 1] = std::uint8_t(v >> 8);
        return b;
    };
    // Layout of `good`: header (8), IFD0 at 8 with one entry (the pointer) = 18 bytes, EXIF IFD at 26.
    const std::size_t exifIFD = 26;
    // The entries follow the 2-byte entry count, so this is 28. Within a 12-byte entry the type is
    // at +2, the count at +4 and the value or its offset at +8.
    const std::size_t commentEntry = exifIFD + 2;
    struct Case {
        const char* name;
        Bytes block;
    };
    Bytes tooManyEntries = good;
    tooManyEntries = patch16(tooManyEntries, exifIFD, 513);
    // Grows the block to 26 + 2 + 6156 + 4 = 6188 bytes so that all 513 entries fit. Otherwise the
    // directory would be refused for running past the end, and the entry count would go untested.
    tooManyEntries.resize(exifIFD + 2 + 513 * 12 + 4, 0);
    // The two overflow cases catch bounds checks done in 32 bits. The value is 12 bytes long
    // (prefix plus "text"), and 0xFFFFFFFC + 12 wraps to 8, which looks like a place inside the
    // block. A count of 0xFFFFFFFF added to an offset wraps to one less than that offset. The cut
    // entry ends at byte 34, inside its count field.
    const std::vector<Case> cases = {
        {"too short", Bytes(good.begin(), good.begin() + 7)},
        {"wrong byte order mark", [&] { Bytes b = good; b[0] = 'X'; return b; }()},
        {"not 42", patch16(good, 2, 43)},
        {"IFD0 past the end", patch32(good, 4, 0xFFFFFFF0u)},
        {"EXIF IFD past the end", patch32(good, 8 + 2 + 8, 0x7FFFFFF0u)},
        {"value offset overflowing 32 bits", patch32(good, commentEntry + 8, 0xFFFFFFFCu)},
        {"count overflowing 32 bits", patch32(good, commentEntry + 4, 0xFFFFFFFFu)},
        {"513 entries", tooManyEntries},
        {"entry cut by the end", Bytes(good.begin(), good.begin() + static_cast<long>(commentEntry + 6))},
        {"pointer of type SHORT", patch16(good, 8 + 2 + 2, 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(userCommentFromTIFF(c.block), std::nullopt) << c.name;
    }
}

// The limit is inclusive, and one byte more gives no comment instead of a shortened one. The empty
// prefix makes the value exactly as long as the text.
TEST(ExifUserCommentTest, LongCommentIsRefused) {
    const Bytes big(kMaxUserCommentBytes + 1, 'a');
    EXPECT_EQ(userCommentFromTIFF(tiffBlock(true, {}, {userCommentEntry("", big)})), std::nullopt);
    const Bytes limit(kMaxUserCommentBytes, 'a');
    EXPECT_EQ(userCommentFromTIFF(tiffBlock(true, {}, {userCommentEntry("", limit)}))->size(), kMaxUserCommentBytes);
}

class ExifContainerTest : public ::testing::Test {
protected:
    // The file name has no extension, so the container has to be recognised by its content.
    std::optional<std::string> read(const Bytes& bytes) { return readRawUserComment(dir.write("f", bytes)); }
    Bytes tiff(std::string_view text) {
        return tiffBlock(false, {}, {userCommentEntry(prefixText(asciiPrefix()), bytesOf(text))});
    }
    testing::TempDir dir;
};

TEST_F(ExifContainerTest, JPEGSegmentScan) {
    const Bytes plain = testing::makeJPEG(8, 8);
    EXPECT_EQ(read(testing::makeJPEG(8, 8, tiff("jpeg comment"))), "jpeg comment");
    EXPECT_EQ(read(plain), std::nullopt);

    // EXIF after an XMP APP1 and fill bytes.
    Bytes xmp = {0xFF, 0xE1, 0x00, 0x1F};
    // The length 0x001F is 31 and counts itself: 2 bytes, 28 characters of identifier and the
    // closing NUL.
    append(xmp, "http://ns.adobe.com/xap/1.0/");
    xmp.push_back(0);
    // The first two bytes are the start-of-image marker, which must stay in front of the inserted
    // segments.
    Bytes afterXMP(plain.begin(), plain.begin() + 2);
    append(afterXMP, xmp);
    // Together with the marker that follows, this gives FF FF E1; the scan has to step over the
    // extra FF.
    append(afterXMP, Bytes{0xFF});
    append(afterXMP, testing::exifAPP1(tiff("after xmp")));
    afterXMP.insert(afterXMP.end(), plain.begin() + 2, plain.end());
    EXPECT_EQ(read(afterXMP), "after xmp");

    // EXIF beyond the first 256 KiB.
    Bytes far(plain.begin(), plain.begin() + 2);
    // Each segment is 2 + 65535 bytes, the largest a 16-bit length allows; five make 327685, past
    // the 262144 of the limit.
    for (int i = 0; i < 5; ++i) {
        Bytes app2 = {0xFF, 0xE2, 0xFF, 0xFF};
        app2.resize(2 + 0xFFFF, 0);
        append(far, app2);
    }
    append(far, testing::exifAPP1(tiff("too far")));
    far.insert(far.end(), plain.begin() + 2, plain.end());
    EXPECT_EQ(read(far), std::nullopt);

    // EXIF after the start of scan (spliced in front of the end-of-image marker).
    Bytes afterScan = plain;
    const Bytes app1 = testing::exifAPP1(tiff("after scan"));
    afterScan.insert(afterScan.end() - 2, app1.begin(), app1.end());
    EXPECT_EQ(read(afterScan), std::nullopt);

    // A segment whose length runs past the end.
    Bytes cut = testing::makeJPEG(8, 8, tiff("cut"));
    cut.resize(30);
    EXPECT_EQ(read(cut), std::nullopt);
}

TEST_F(ExifContainerTest, WebPChunkScan) {
    EXPECT_EQ(read(testing::makeWebP(4, 4, tiff("webp comment"))), "webp comment");
    EXPECT_EQ(read(testing::makeWebP(4, 4, tiff("with header"), true)), "with header");
    EXPECT_EQ(read(testing::makeWebP(4, 4)), std::nullopt);

    // The RIFF size counts the "WEBP" tag and the chunks, but not the 8 bytes of "RIFF" and the
    // size itself.
    auto riff = [](const std::vector<Bytes>& chunks) {
        Bytes body;
        for (const Bytes& c : chunks) append(body, c);
        Bytes out = bytesOf("RIFF");
        const std::uint32_t size = static_cast<std::uint32_t>(4 + body.size());
        append(out, Bytes{std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), std::uint8_t(size >> 24)});
        append(out, "WEBP");
        append(out, body);
        return out;
    };
    // The size field holds the length without padding. "odd" is stored with size 3 and one zero
    // byte after it, so a reader that forgets the padding lands one byte early on the next chunk.
    auto chunk = [](std::string_view code, const Bytes& data) {
        Bytes c = bytesOf(code);
        const auto n = static_cast<std::uint32_t>(data.size());
        append(c, Bytes{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)});
        append(c, data);
        if (n % 2) c.push_back(0);
        return c;
    };
    std::vector<Bytes> chunks(63, chunk("JUNK", bytesOf("odd")));
    chunks.push_back(chunk("EXIF", tiff("64th")));
    EXPECT_EQ(read(riff(chunks)), "64th");
    // The empty chunk in front moves EXIF from 64th to 65th place, beyond the chunks that are
    // looked at.
    chunks.insert(chunks.begin(), chunk("JUNK", {}));
    EXPECT_EQ(read(riff(chunks)), std::nullopt);  // 64 chunks stepped over without EXIF

    Bytes big = tiff("big");
    // Zeros after a valid block leave its directories intact, so the size alone is the reason for
    // refusal.
    big.resize(kMaxRIFFExifBytes + 1, 0);
    EXPECT_EQ(read(riff({chunk("EXIF", big)})), std::nullopt);
    Bytes truncated = riff({chunk("EXIF", tiff("cut"))});
    // The size fields still promise the full length, so the chunk now runs past the end of the
    // file.
    truncated.resize(truncated.size() - 4);
    EXPECT_EQ(read(truncated), std::nullopt);
}

// Covers a JPEG of three bytes, a foreign format, a RIFF file of another form type, a missing file
// and a directory.
TEST_F(ExifContainerTest, OtherFilesGiveNothing) {
    EXPECT_EQ(read(Bytes{0xFF, 0xD8, 0xFF}), std::nullopt);
    EXPECT_EQ(read(bytesOf("GIF89a and more")), std::nullopt);
    EXPECT_EQ(read(bytesOf("RIFF1234WEBX")), std::nullopt);
    EXPECT_EQ(readRawUserComment(dir.file("missing.jpg")), std::nullopt);
    EXPECT_EQ(readRawUserComment(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace provenix
