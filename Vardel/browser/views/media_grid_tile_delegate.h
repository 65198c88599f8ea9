#pragma once

// The delegate that paints the grid's tiles: a media tile (its thumbnail, kind chip, rating and
// label chip or, under the pointer, its name bar; the "New" and upscale badges; the selection
// backing and ring) or a folder tile (its first record's picture, the name bar with the folder's
// count, the raised card while a drag hovers over it). It reads what it paints from the item
// model's roles and from the tile data the view keeps for the rows near the screen. The parts many
// tiles share (rounded fills, chips, badges, folder name bars) come from caches of pixmaps, so
// painting a tile fills no large antialiased shape and lays out no text once its look is known.

#include "Vardel/browser/views/grid_tile_data.h"
#include "Vardel/browser/views/tile_pixmap_cache.h"
#include "Vardel/components/surface_painting.h"

#include <QStyledItemDelegate>

#include <functional>
#include <optional>

namespace vardel {

class ThumbnailTiles;

class MediaGridTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // dataFor: the tile data of a row (a folder row: its first preview record's); null when none.
    using DataFor = std::function<const GridTileData*(int row)>;
    MediaGridTileDelegate(ThumbnailTiles& tiles, DataFor dataFor, QObject* parent = nullptr);

    void setFillsThumbnails(bool fills) { fills_ = fills; }
    bool fillsThumbnails() const { return fills_; }
    void setReduceTransparency(bool reduce) { reduceTransparency_ = reduce; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Paint calls since the delegate was made.
    int paintCount() const { return paintCount_; }
    // The corner radius of the opaque rounded shape a row's tile paints over its frame (the cell
    // inset by its padding), where its content hides everything beneath; none when the content
    // lets what is under it show (a picture with transparency or not filling the frame, an empty
    // cell).
    std::optional<qreal> opaqueFrameRadius(const QModelIndex& index, const QPalette& palette) const;
    static constexpr qreal framePadding = 4;

    // Parts (fills, chips, badges, bars) painted anew rather than drawn from the caches.
    int paintedParts() const { return parts_.paintedParts() + placeholders_.paintedParts(); }

    struct MediaFlags {
        bool selected = false;
        bool contextMenuActive = false;
        bool isNew = false;
        bool hovered = false;
    };
    void paintMedia(QPainter& painter, const QRectF& cell, const GridTileData& data, const MediaFlags& flags,
                    const QPalette& palette) const;
    void paintFolder(QPainter& painter, const QRectF& cell, const QString& name, int count, const GridTileData* preview,
                     bool selected, bool contextMenuActive, bool dropTarget, bool hovered,
                     const QPalette& palette) const;

private:
    // The record's picture or placeholder in rect, rounded by radius.
    void paintContent(QPainter& painter, const QRectF& rect, const TileRecord& record, const QPalette& palette,
                      qreal radius) const;
    // A chip of the tile's bottom edge: glass behind what paint draws into its inner rectangle.
    template <typename Paint>
    void paintChip(QPainter& painter, const QRectF& chip, int kind, qint64 variant, Paint&& paint) const;

    ThumbnailTiles& tiles_;
    mutable ShapeCache shapes_;
    mutable TilePixmapCache parts_;
    // Placeholder fills are tile-sized: only a few are kept.
    mutable TilePixmapCache placeholders_{12};
    DataFor dataFor_;
    bool fills_ = true;
    bool reduceTransparency_ = false;
    mutable int paintCount_ = 0;
};

}  // namespace vardel
