/*
 * Feeds hand-built PNG files to the text chunk scanner and checks which texts, which size and
 * which budget flag come back. The scanner walks the chunks in file order, keeps texts with wanted
 * keywords and skips damaged ones. Three limits apply: 64 text chunks, 16 MiB for one chunk and 32
 * MiB of text in total. Passing the first or the last ends text collection and sets overBudget,
 * while an oversized chunk is just passed over. Size and earlier texts survive in these cases.
 */
#include "metadata/png_text_chunk_reader.h"
#include "metadata/tests/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace provenix {
namespace {

using testing::Bytes;
using testing::iTXt;
using testing::makePNG;
using testing::pngChunk;
using testing::tEXt;
using testing::zTXt;

class PNGTextChunkReaderTest : public ::testing::Test {
protected:
    // The marker set names keywords that are wanted in addition to those the scanner already
    // knows.
    PNGChunkScan scan(const Bytes& bytes, const KeywordSet& markers = {"vardel"}) {
        return scanPNGTextChunks(dir.write("x.png", bytes), markers);
    }
    testing::TempDir dir;
};

TEST_F(PNGTextChunkReaderTest, ReadsSizeAndWantedTextsWhereverTheyStand) {
    const auto result = scan(makePNG(832, 1216, {tEXt("parameters", "a cat\nSteps: 20"), tEXt("Software", "x")},
                                     {zTXt("prompt", "{\"3\":{}}"), iTXt("workflow", "{}", true), tEXt("vardel", "1")}));
    EXPECT_EQ(result.width, 832);
    EXPECT_EQ(result.height, 1216);
    // 832 and 1216 share the divisor 64, which leaves 13:19.
    EXPECT_EQ(result.aspectRatio, "13:19");
    EXPECT_FALSE(result.overBudget);
    const std::map<std::string, std::string, std::less<>> expected = {
        {"parameters", "a cat\nSteps: 20"}, {"prompt", "{\"3\":{}}"}, {"workflow", "{}"}, {"vardel", "1"}};
    EXPECT_EQ(result.chunks, expected);  // "Software" is not wanted
}

TEST_F(PNGTextChunkReaderTest, WrongSignatureOrNoFileGivesTheEmptyScan) {
    Bytes notPNG = makePNG(4, 4, {tEXt("parameters", "x")});
    notPNG[1] = 'Q';
    EXPECT_EQ(scan(notPNG), PNGChunkScan{});
    EXPECT_EQ(scan({}), PNGChunkScan{});
    // Seven of the eight signature bytes: a short read must count as a mismatch.
    EXPECT_EQ(scan(Bytes(testing::kPNGSignature.begin(), testing::kPNGSignature.begin() + 7)), PNGChunkScan{});
    EXPECT_EQ(scanPNGTextChunks(dir.file("missing.png"), {}), PNGChunkScan{});
}

TEST_F(PNGTextChunkReaderTest, FIFOAndDirectoryNamedPNGAreNotOpened) {
    const auto fifo = dir.file("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(scanPNGTextChunks(fifo, {}), PNGChunkScan{});  // returns instead of waiting for a writer
    const auto folder = dir.file("folder.png");
    std::filesystem::create_directory(folder);
    EXPECT_EQ(scanPNGTextChunks(folder, {}), PNGChunkScan{});
}

TEST_F(PNGTextChunkReaderTest, LaterChunkOfTheSameKeywordWins) {
    const auto result = scan(makePNG(1, 1, {tEXt("parameters", "first"), tEXt("parameters", "second")}));
    EXPECT_EQ(result.chunks.at("parameters"), "second");
}

TEST_F(PNGTextChunkReaderTest, TextDecodingRules) {
    // Built by hand to get an invalid keyword. The five zero bytes are the keyword's end, the
    // compression flag, the method, and the ends of an empty language tag and an empty translated
    // keyword.
    Bytes badKeyword = pngChunk("iTXt", [] {
        Bytes d = {'p', 'r', 'o', 'm', 0xFF, 't', 0, 0, 0, 0, 0};
        testing::append(d, "x");
        return d;
    }());
    // A tEXt chunk is tried as UTF-8 first and falls back to Latin-1: the lone byte E9 is not
    // valid UTF-8, so it becomes C3 A9. An iTXt chunk has no such fallback, because its text is
    // defined as UTF-8.
    const auto result = scan(makePNG(1, 1, {
        tEXt("parameters", "caf\xC3\xA9"),          // UTF-8 written into tEXt
        tEXt("Description", "caf\xE9 Job ID: 1"),   // Latin-1
        zTXt("prompt", "raw deflate", /*raw=*/true),
        iTXt("workflow", ""),                       // empty text is kept
        badKeyword,                                 // keyword not UTF-8: skipped
        iTXt("sd-metadata", "\xFF\xFE"),            // text not UTF-8: empty value
    }));
    EXPECT_EQ(result.chunks.at("parameters"), "caf\xC3\xA9");
    EXPECT_EQ(result.chunks.at("Description"), "caf\xC3\xA9 Job ID: 1");
    EXPECT_EQ(result.chunks.at("prompt"), "raw deflate");
    EXPECT_EQ(result.chunks.at("workflow"), "");
    EXPECT_EQ(result.chunks.at("sd-metadata"), "");
    // Six chunks went in; the one with the bad keyword is missing.
    EXPECT_EQ(result.chunks.size(), 5u);
}

TEST_F(PNGTextChunkReaderTest, MalformedTextChunksAreSkippedAndTheWalkGoesOn) {
    // Keyword, NUL and method byte are valid; only the compressed stream behind them is cut in
    // half. Text that was inflated before the cut must not be kept.
    Bytes truncatedZ = {'p', 'r', 'o', 'm', 'p', 't', 0, 0};
    const Bytes full = testing::zlibCompress(std::string(5000, 'q'));
    truncatedZ.insert(truncatedZ.end(), full.begin(), full.begin() + static_cast<long>(full.size() / 2));
    // The explicit lengths 7 and 13 keep the embedded NULs, at which a plain C string would end.
    // The valid chunk at the end proves that none of the damaged ones stops the walk.
    const auto result = scan(makePNG(1, 1, {
        pngChunk("tEXt", testing::bytesOf("parameters")),           // no NUL
        pngChunk("zTXt", testing::bytesOf(std::string("prompt\0", 7))),  // no method byte
        pngChunk("zTXt", truncatedZ),
        pngChunk("iTXt", testing::bytesOf(std::string("workflow\0\0\0en", 13))),  // missing NULs
        tEXt("invokeai_metadata", "kept"),
    }));
    EXPECT_EQ(result.chunks, (std::map<std::string, std::string, std::less<>>{{"invokeai_metadata", "kept"}}));
    EXPECT_FALSE(result.overBudget);
}

TEST_F(PNGTextChunkReaderTest, LongKeywordIsSkippedButCounted) {
    std::vector<Bytes> chunks;
    chunks.push_back(tEXt(std::string(80, 'k'), "v"));  // no NUL in the first 80 bytes
    // The long keyword and 62 fillers make 63 chunks, so "prompt" is number 64 and still read,
    // while "parameters" is number 65 and is not.
    for (int i = 0; i < 62; ++i) chunks.push_back(tEXt("other", "v"));
    chunks.push_back(tEXt("prompt", "64th"));
    chunks.push_back(tEXt("parameters", "65th"));
    const auto result = scan(makePNG(1, 1, chunks));
    EXPECT_EQ(result.chunks.at("prompt"), "64th");
    EXPECT_FALSE(result.chunks.contains("parameters"));
    EXPECT_TRUE(result.overBudget);
}

TEST_F(PNGTextChunkReaderTest, SixtyFifthTextChunkSetsTheFlagEvenWhenUnwanted) {
    std::vector<Bytes> chunks;
    chunks.push_back(tEXt("parameters", "first"));
    // With the first text this makes exactly 64 chunks, which is still within the limit.
    for (int i = 0; i < 63; ++i) chunks.push_back(tEXt("other", "v"));
    auto result = scan(makePNG(1, 1, chunks));
    EXPECT_FALSE(result.overBudget);
    // The extra chunk would not have been kept anyway; counting happens before the keyword is
    // looked at.
    chunks.push_back(tEXt("unwanted", "v"));
    result = scan(makePNG(1, 1, chunks));
    EXPECT_TRUE(result.overBudget);
    EXPECT_EQ(result.chunks.at("parameters"), "first");
    EXPECT_EQ(result.width, 1);
}

TEST_F(PNGTextChunkReaderTest, ChunkAboveSixteenMebibytesIsSkippedWithoutTheFlag) {
    // The text has 20 MiB, above the limit for one chunk. The walk jumps over it and still reads
    // the next text, so one large chunk does not cost the others.
    const auto result = scan(makePNG(2, 3, {tEXt("parameters", std::string(20 << 20, 'a')), tEXt("prompt", "after")}));
    EXPECT_FALSE(result.chunks.contains("parameters"));
    EXPECT_EQ(result.chunks.at("prompt"), "after");
    EXPECT_FALSE(result.overBudget);
    EXPECT_EQ(result.width, 2);
}

TEST_F(PNGTextChunkReaderTest, InflationBeyondTheBudgetStopsAllLaterTexts) {
    // A zlib bomb: 40 MiB of one letter in a few kilobytes.
    const auto result = scan(makePNG(1, 1, {tEXt("parameters", "before"), zTXt("prompt", std::string(40 << 20, 'z')),
                                            tEXt("workflow", "after")}));
    EXPECT_TRUE(result.overBudget);
    EXPECT_EQ(result.chunks, (std::map<std::string, std::string, std::less<>>{{"parameters", "before"}}));
}

TEST_F(PNGTextChunkReaderTest, KeptTextIsLimitedToThirtyTwoMebibytes) {
    // Two texts of 12 MiB use 24 MiB; the third would make 36 MiB and is dropped whole instead of
    // being cut to fit.
    const std::string twelve(12 << 20, 'x');
    const auto result = scan(makePNG(1, 1, {zTXt("parameters", twelve), zTXt("prompt", twelve), zTXt("workflow", twelve),
                                            tEXt("Description", "small")}));
    EXPECT_TRUE(result.overBudget);
    EXPECT_EQ(result.chunks.size(), 2u);
    EXPECT_FALSE(result.chunks.contains("workflow"));
    EXPECT_FALSE(result.chunks.contains("Description"));  // the budget is spent once it overflowed
}

TEST_F(PNGTextChunkReaderTest, HeaderRules) {
    struct Case {
        const char* name;
        Bytes png;
        std::int64_t width, height;
    };
    // A header with one byte too many gives no size, but the walk continues, so its "parameters"
    // text is still expected below.
    Bytes longIHDR = testing::kPNGSignature;
    Bytes ihdr14 = testing::ihdrData(5, 5);
    ihdr14.push_back(0);
    testing::append(longIHDR, pngChunk("IHDR", ihdr14));
    testing::append(longIHDR, tEXt("parameters", "p"));
    Bytes noIEND = makePNG(7, 5, {tEXt("parameters", "p")});
    // Twelve bytes are the whole IEND chunk: length, type and CRC without data.
    noIEND.resize(noIEND.size() - 12);
    Bytes truncatedIHDR = testing::kPNGSignature;
    testing::append(truncatedIHDR, pngChunk("IHDR", testing::ihdrData(5, 5)));
    // Removes the 4-byte CRC and the last 6 of the 13 data bytes. The width is still complete, yet
    // no partial size may be reported.
    truncatedIHDR.resize(truncatedIHDR.size() - 10);
    // PNG limits a side to 2^31 - 1, so 0x7FFFFFFF is accepted and 0x80000000 is not. One bad side
    // clears both.
    const std::vector<Case> cases = {
        {"zero width", makePNG(0, 5, {}), 0, 0},
        {"width of 2^31", makePNG(0x80000000u, 5, {}), 0, 0},
        {"largest width", makePNG(0x7FFFFFFFu, 1, {}), 0x7FFFFFFF, 1},
        {"IHDR of 14 bytes", longIHDR, 0, 0},
        {"no IEND", noIEND, 7, 5},
        {"truncated IHDR", truncatedIHDR, 0, 0},
    };
    for (const Case& c : cases) {
        const auto result = scan(c.png);
        EXPECT_EQ(result.width, c.width) << c.name;
        EXPECT_EQ(result.height, c.height) << c.name;
        EXPECT_EQ(result.aspectRatio.empty(), c.width == 0) << c.name;
    }
    EXPECT_EQ(scan(longIHDR).chunks.at("parameters"), "p");
    EXPECT_EQ(scan(noIEND).chunks.at("parameters"), "p");
}

TEST_F(PNGTextChunkReaderTest, TruncatedTextChunkStopsTheWalkKeepingEarlierTexts) {
    Bytes png = makePNG(1, 1, {tEXt("parameters", "kept"), tEXt("prompt", std::string(500, 'p'))});
    // The sum is the signature (8), the IHDR chunk (25), and the overhead (12) and data (15) of
    // the first text, "parameters", NUL and "kept". The cut therefore falls 100 bytes into the
    // second text chunk.
    const auto cut = png.begin() + static_cast<long>(8 + 25 + 12 + 15 + 100);
    png.erase(cut, png.end());
    const auto result = scan(png);
    EXPECT_EQ(result.chunks, (std::map<std::string, std::string, std::less<>>{{"parameters", "kept"}}));
    // A text chunk announcing 4 GiB: skipped by its length, the walk then ends at the end of the file.
    Bytes huge = makePNG(3, 3, {tEXt("parameters", "kept")});
    testing::append(huge, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't', 'p', 'r', 'o', 'm', 'p', 't', 0, 'x'});
    EXPECT_EQ(scan(huge).chunks.at("parameters"), "kept");
}

TEST(PNGInflateTextTest, Outcomes) {
    const Bytes wrapped = testing::zlibCompress("hello");
    // Deflate data without the zlib wrapper; inflateText has to accept both forms with no hint
    // from the caller.
    const Bytes raw = testing::zlibCompress("hello", true);
    EXPECT_EQ(inflateText(wrapped, 100).kind, InflateOutcome::Kind::bytes);
    EXPECT_EQ(inflateText(wrapped, 100).bytes, "hello");
    EXPECT_EQ(inflateText(raw, 100).bytes, "hello");
    // The limit is inclusive: "hello" has five bytes, so 4 is too little and 5 is enough.
    EXPECT_EQ(inflateText(wrapped, 4).kind, InflateOutcome::Kind::overBudget);
    EXPECT_EQ(inflateText(wrapped, 5).kind, InflateOutcome::Kind::bytes);
    EXPECT_EQ(inflateText({}, 100).kind, InflateOutcome::Kind::failed);
    EXPECT_EQ(inflateText(Bytes{0x78, 0x9C}, 100).kind, InflateOutcome::Kind::failed);
    // The bytes after the zlib header announce a reserved block type, so this is corrupt data, not
    // merely a short stream as in the case above.
    EXPECT_EQ(inflateText(Bytes{0x78, 0x9C, 0xFF, 0xFF}, 100).kind, InflateOutcome::Kind::failed);
}

}  // namespace
}  // namespace provenix
