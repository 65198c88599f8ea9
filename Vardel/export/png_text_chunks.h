#pragma once

// The tEXt, zTXt and iTXt chunks of a PNG file: listed in file order, looked up by keyword, and
// copied byte for byte right after the IHDR chunk of another PNG. Nothing is decompressed and no CRC
// is checked or recomputed (a copied chunk keeps its bytes, so its CRC stays valid). Damaged or
// foreign data gives fewer or no chunks; nothing here fails.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace vardel {

struct PNGTextChunks {
    struct Chunk {
        QString keyword;  // the data up to its first zero byte, as Latin-1
        QByteArray raw;   // length, type, data and CRC
        QString type;     // "tEXt", "zTXt" or "iTXt"
        QByteArray body;  // the data alone
    };
    struct Range {
        std::size_t begin = 0, end = 0;
    };

    std::vector<Chunk> chunks;

    PNGTextChunks() = default;
    explicit PNGTextChunks(const QByteArray& data);

    // Calls visit(type, whole chunk, data) for each chunk in order up to IEND or the first chunk
    // that runs past the end; a type that is not ASCII is the empty type.
    static void forEachChunk(const QByteArray& data, const std::function<void(const QString&, Range, Range)>& visit);
    // The text of the first tEXt or uncompressed iTXt chunk under exactly this keyword.
    std::optional<QString> text(const QString& keyword) const;
    // The offset just past the first IHDR chunk.
    static std::optional<std::size_t> ihdrEnd(const QByteArray& data);
    // The PNG with the chunks (but an XMP packet chunk) inserted right after its IHDR chunk.
    std::optional<QByteArray> inserting(const QByteArray& png) const;
};

}  // namespace vardel
