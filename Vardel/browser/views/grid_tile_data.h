#pragma once

// What a grid tile or filmstrip row paints of its record, read once when the record enters the
// band or announces a change, never while painting.

#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/support/color_label.h"

#include <QString>

#include <optional>

namespace vardel {

class MediaEntity;

struct GridTileData {
    TileRecord record;
    QString fileName;
    int rating = 0;
    std::optional<ColorLabel> label;
    std::optional<double> upscaleScale;  // above 0 when present

    bool operator==(const GridTileData& other) const {
        return record.id == other.record.id && record.contentKey == other.record.contentKey &&
               record.live == other.record.live && record.kind == other.record.kind && fileName == other.fileName &&
               rating == other.rating && label == other.label && upscaleScale == other.upscaleScale;
    }

    static GridTileData from(MediaEntity& media);
};

// The symbol of a record's kind: "photo", "video.fill" or "waveform".
const char* mediaKindSymbol(MediaKind kind);

}  // namespace vardel
