// The chunk walk over hand-made PNG byte layouts: collection, keyword look-up and insertion.
#include "Vardel/export/png_text_chunks.h"

#include <QList>
#include <QtEndian>

#include <gtest/gtest.h>

#include <zlib.h>

using namespace vardel;

namespace {

// Frames data as length, type, data and CRC, which adds 12 bytes. The 13 bytes of IHDR thus give a
// chunk of 25, the number the insertion test counts on.
QByteArray chunk(const char* type, const QByteArray& data) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    QByteArray typeAndData = QByteArray(type, 4) + data;
    out += typeAndData;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef*>(typeAndData.constData()), uInt(typeAndData.size()))),
                          crc.data());
    return out + crc;
}

const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
QByteArray ihdr() { return chunk("IHDR", QByteArray(13, '\1')); }
QByteArray tEXt(const QByteArray& keyword, const QByteArray& text) { return chunk("tEXt", keyword + '\0' + text); }
// The flag is iTXt's compression flag, followed by a zero compression method. The text is stored
// as given even with flag 1, which suffices because such a chunk must be passed over unread.
QByteArray iTXt(const QByteArray& keyword, char flag, const QByteArray& text) {
    return chunk("iTXt", keyword + '\0' + flag + '\0' + QByteArray("en") + '\0' + QByteArray("tk") + '\0' + text);
}
// Puts the given chunks between IHDR and IDAT. The IDAT bytes are no image data, since these tests
// look at the chunk layout and never decode pixels.
QByteArray png(const QList<QByteArray>& middle) {
    QByteArray out = signature + ihdr();
    for (const auto& c : middle) out += c;
    return out + chunk("IDAT", "xx") + chunk("IEND", {});
}

}  // namespace

// Covers a bare signature, a cut signature, JPEG-like bytes and empty data.
TEST(PNGTextChunksTest, NoPngGivesNothing) {
    for (const QByteArray& data : {signature, signature.left(5), QByteArray("\xFF\xD8\xFF\xE0 not a png"), QByteArray()}) {
        EXPECT_TRUE(PNGTextChunks(data).chunks.empty());
        EXPECT_FALSE(PNGTextChunks::ihdrEnd(data));
        // This source does hold a chunk to insert, so the empty result must come from the target.
        PNGTextChunks some(png({tEXt("a", "b")}));
        EXPECT_FALSE(some.inserting(data));
    }
}

TEST(PNGTextChunksTest, LookUp) {
    struct Case {
        const char* what;
        QList<QByteArray> chunks;
        // No value means that nothing was found, which differs from a text that was found and is
        // empty.
        std::optional<QString> expected;
    };
    // Literals with zero bytes carry an explicit length, as the constructor would otherwise stop
    // at the first zero: "parameters", five zeros and "text" make 10 + 5 + 4 = 19. A compressed
    // iTXt lets the look-up go on to the next chunk, whereas an unterminated translated keyword
    // ends it, so "later" isn't found.
    const Case cases[] = {
        {"first of two tEXt", {tEXt("parameters", "one"), tEXt("parameters", "two")}, QStringLiteral("one")},
        {"compressed iTXt passed over", {iTXt("parameters", 1, "zzz"), tEXt("parameters", "plain")}, QStringLiteral("plain")},
        {"uncompressed iTXt", {iTXt("parameters", 0, "h\xC3\xA9")}, QString::fromUtf8("h\xC3\xA9")},
        {"iTXt empty tags", {chunk("iTXt", QByteArray("parameters\0\0\0\0\0text", 19))}, QStringLiteral("text")},
        {"translated keyword unterminated stops the look-up",
         {chunk("iTXt", QByteArray("parameters\0\0\0en\0tk", 18)), tEXt("parameters", "later")}, std::nullopt},
        {"invalid UTF-8", {iTXt("parameters", 0, "\xFF\xFE")}, std::nullopt},
        {"no zero byte: keyword only", {chunk("tEXt", "parameters")}, std::nullopt},
        {"zTXt never read", {chunk("zTXt", QByteArray("parameters\0\0xx", 14))}, std::nullopt},
        {"case-sensitive keyword", {tEXt("Parameters", "x")}, std::nullopt},
        {"Latin-1 text", {tEXt("parameters", "caf\xE9")}, QString::fromUtf8("caf\xC3\xA9")},
        {"empty text", {tEXt("parameters", "")}, QString()},
    };
    for (const auto& c : cases) {
        const PNGTextChunks chunks(png(c.chunks));
        const auto text = chunks.text(QStringLiteral("parameters"));
        EXPECT_EQ(text.has_value(), c.expected.has_value()) << c.what;
        // Both must hold a value before they are dereferenced. For the empty text, QString()
        // compares equal to any empty string.
        if (text && c.expected) {
            EXPECT_EQ(*text, *c.expected) << c.what;
        }
    }
}

TEST(PNGTextChunksTest, CollectionStopsAtIendAndAtATruncatedChunk) {
    const QByteArray afterIend = png({tEXt("a", "1")}) + tEXt("late", "x");
    const PNGTextChunks one(afterIend);
    ASSERT_EQ(one.chunks.size(), 1u);
    EXPECT_EQ(one.chunks[0].keyword, "a");
    EXPECT_EQ(one.chunks[0].type, "tEXt");
    EXPECT_EQ(one.chunks[0].raw, tEXt("a", "1"));
    // The body is the chunk's data alone, while raw also has length, type and CRC. The literal is
    // split because "\01" would be read as one octal escape.
    EXPECT_EQ(one.chunks[0].body, QByteArray("a\0" "1", 3));

    QByteArray truncated = signature + ihdr() + tEXt("a", "1") + tEXt("b", "2");
    // The whole chunk would take 50 bytes: 12 of framing and 38 of data. The first 20 keep its
    // header and 12 data bytes, so its length points past the end and it must be dropped, while
    // the two chunks before it stay.
    truncated += tEXt("c", "a text that the file no longer holds").left(20);
    const PNGTextChunks two(truncated);
    ASSERT_EQ(two.chunks.size(), 2u);
    EXPECT_EQ(two.chunks[1].keyword, "b");

    // zTXt is collected so that it can be carried over, although text() doesn't read it.
    const PNGTextChunks z(png({chunk("zTXt", QByteArray("k\0\0xx", 5))}));
    ASSERT_EQ(z.chunks.size(), 1u);
    EXPECT_EQ(z.chunks[0].type, "zTXt");
}

// The XMP packet is among the three collected chunks and is left out only on insertion. The other
// two keep their order and bytes, and the target's own chunks follow unchanged.
TEST(PNGTextChunksTest, InsertionGoesRightAfterIhdrWithoutTheXmpPacket) {
    const PNGTextChunks source(png({tEXt("parameters", "steps: 20"), iTXt("XML:com.adobe.xmp", 0, "<x/>"), tEXt("other", "o")}));
    ASSERT_EQ(source.chunks.size(), 3u);
    const QByteArray target = signature + ihdr() + chunk("sRGB", "\0") + chunk("IDAT", "yy") + chunk("IEND", {});
    const auto out = source.inserting(target);
    ASSERT_TRUE(out);
    const QByteArray expected = signature + ihdr() + tEXt("parameters", "steps: 20") + tEXt("other", "o") +
                                chunk("sRGB", "\0") + chunk("IDAT", "yy") + chunk("IEND", {});
    EXPECT_EQ(*out, expected);
    // The signature's 8 bytes and IHDR's 25 put the insertion point at byte 33.
    EXPECT_EQ(PNGTextChunks::ihdrEnd(target), std::size_t(8 + 25));
}
