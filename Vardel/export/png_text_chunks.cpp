/*
 * Walks a PNG chunk by chunk by its length fields; the other operations rest on that walk. The
 * constructor gathers the text chunks of one PNG, text() searches them, and inserting() asks
 * ihdrEnd() for the offset at which to splice their raw bytes into a second PNG. Each result is a
 * copy, so the source bytes need not outlive the call.
 */
#include "Vardel/export/png_text_chunks.h"

#include <cstdint>
#include <cstring>

namespace vardel {

namespace {

constexpr unsigned char signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The cast to unsigned char keeps a byte such as 0xFF at 255; as a signed char it would fill the
// higher bits with its sign.
std::uint32_t bigEndian32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

QString asciiType(const char* p) {
    for (int i = 0; i < 4; ++i)
        if (static_cast<unsigned char>(p[i]) > 0x7F) return {};
    return QString::fromLatin1(p, 4);
}

}  // namespace

void PNGTextChunks::forEachChunk(const QByteArray& data, const std::function<void(const QString&, Range, Range)>& visit) {
    const std::size_t n = std::size_t(data.size());
    if (n < 9 || std::memcmp(data.constData(), signature, 8) != 0) return;
    std::size_t p = 8;
    // Twelve bytes are the smallest chunk: length, type and CRC of four bytes each, around empty
    // data.
    while (p + 12 <= n) {
        const std::uint64_t length = bigEndian32(data.constData() + p);
        // The sum is 64-bit, so a length near 2^32 cannot wrap past the check below. An IHDR at 8
        // with 13 data bytes ends at 33.
        const std::uint64_t e = p + 12 + length;
        if (e > n) return;
        const QString type = asciiType(data.constData() + p + 4);
        visit(type, Range{p, std::size_t(e)}, Range{p + 8, std::size_t(p + 8 + length)});
        if (type == QLatin1String("IEND")) return;
        p = std::size_t(e);
    }
}

PNGTextChunks::PNGTextChunks(const QByteArray& data) {
    forEachChunk(data, [&](const QString& type, Range whole, Range body) {
        if (type != QLatin1String("tEXt") && type != QLatin1String("zTXt") && type != QLatin1String("iTXt")) return;
        Chunk c;
        c.type = type;
        c.raw = data.mid(qsizetype(whole.begin), qsizetype(whole.end - whole.begin));
        c.body = data.mid(qsizetype(body.begin), qsizetype(body.end - body.begin));
        const qsizetype zero = c.body.indexOf('\0');
        c.keyword = QString::fromLatin1(zero < 0 ? c.body : c.body.left(zero));
        chunks.push_back(std::move(c));
    });
}

std::optional<QString> PNGTextChunks::text(const QString& keyword) const {
    for (const Chunk& c : chunks) {
        if (c.keyword != keyword) continue;
        const qsizetype z = c.body.indexOf('\0');
        if (z < 0) continue;
        if (c.type == QLatin1String("tEXt")) return QString::fromLatin1(c.body.mid(z + 1));
        if (c.type != QLatin1String("iTXt")) continue;
        // The two bytes after the keyword's zero are the compression flag and method; the language
        // tag starts at z + 3. A compressed chunk is passed over, and a later one may still
        // answer.
        if (c.body.size() - (z + 1) < 2 || c.body.at(z + 1) != '\0') continue;
        const qsizetype languageEnd = c.body.indexOf('\0', z + 3);
        if (languageEnd < 0) return std::nullopt;
        const qsizetype translatedEnd = c.body.indexOf('\0', languageEnd + 1);
        if (translatedEnd < 0) return std::nullopt;
        const QByteArray utf8 = c.body.mid(translatedEnd + 1);
        const QString text = QString::fromUtf8(utf8);
        if (text.toUtf8() != utf8) return std::nullopt;  // not valid UTF-8
        return text;
    }
    return std::nullopt;
}

std::optional<std::size_t> PNGTextChunks::ihdrEnd(const QByteArray& data) {
    std::optional<std::size_t> end;
    forEachChunk(data, [&](const QString& type, Range whole, Range) {
        // The visitor cannot stop the walk, so the test of end keeps a second IHDR from replacing
        // the first.
        if (!end && type == QLatin1String("IHDR")) end = whole.end;
    });
    return end;
}

std::optional<QByteArray> PNGTextChunks::inserting(const QByteArray& png) const {
    const auto h = ihdrEnd(png);
    if (!h) return std::nullopt;
    QByteArray out = png.left(qsizetype(*h));
    for (const Chunk& c : chunks)
        if (c.keyword != QLatin1String("XML:com.adobe.xmp")) out += c.raw;
    out += png.mid(qsizetype(*h));
    return out;
}

}  // namespace vardel
