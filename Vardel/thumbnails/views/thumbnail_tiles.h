#pragma once

// The thumbnail pictures of media records in grids, lists and cards, as the widget kit paints them:
// the loader (Vardel/thumbnails/thumbnail_tile_loader.h) with the kit's placeholder fill and a
// paint() for delegates. A view owns one ThumbnailTiles and tells it which records entered its
// visible band (appear), left it (disappear) or changed (update); its delegate paints each tile with
// paint(), and repaints a tile when tileChanged names it.

#include "Vardel/thumbnails/thumbnail_tile_loader.h"

#include <cstdint>

class QPainter;
class QPalette;
class QRectF;

namespace vardel {

class ThumbnailTiles : public ThumbnailTileLoader {
public:
    using ThumbnailTileLoader::content;
    using ThumbnailTileLoader::ThumbnailTileLoader;

    // What the tile shows now, a tile with nothing else to show in the palette's subtle fill.
    Content content(const TileRecord& record, const QPalette& palette);

    // Paints the tile's content into rect: the picture covering the frame (fillsFrame) or stretched
    // to it, clipped to cornerRadius; placeholders filled to the same shape.
    void paint(QPainter& painter, const QRectF& rect, const TileRecord& record, const QPalette& palette,
               bool fillsFrame, qreal cornerRadius);

    // Pictures scaled to their tiles since the tiles were made (a paint that finds its tile's
    // scaled copy current blits it without scaling).
    std::int64_t scaledPictures() const { return scaledPictures_; }

private:
    std::int64_t scaledPictures_ = 0;
};

}  // namespace vardel
