#include "Vardel/browser/views/media_grid_tile_delegate.h"

#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/tile_painting.h"
#include "Vardel/components/media_caption_bar.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/thumbnail_tiles.h"
#include "Vardel/window/project_window_state.h"

#include <QFontMetricsF>
#include <QPainter>

namespace vardel {

namespace {
constexpr qreal kPadding = 4;       // the band of the selection look around the picture
constexpr qreal kCorner = 8;        // the picture's corners
constexpr qreal kInset = 8;         // chips and badges from the picture's edges
constexpr qreal kChipSymbol = 16;

QColor chipSymbolColor() { return QColor(255, 255, 255, 210); }

// The picture rectangle of a record's thumbnail inside frame: the frame when filling, else the
// picture's own shape fitted into it.
QRectF pictureRect(ThumbnailTiles& tiles, const TileRecord& record, const QRectF& frame, const QPalette& palette,
                   bool fills) {
    if (fills) return frame;
    const auto content = tiles.content(record, palette);
    if (content.kind != ThumbnailTiles::ContentKind::picture || !content.picture || content.picture->isNull())
        return frame;
    QSizeF size = content.picture->deviceIndependentSize();
    size.scale(frame.size(), Qt::KeepAspectRatio);
    QRectF r(QPointF(), size);
    r.moveCenter(frame.center());
    return r;
}
}  // namespace

MediaGridTileDelegate::MediaGridTileDelegate(ThumbnailTiles& tiles, DataFor dataFor, QObject* parent)
    : QStyledItemDelegate(parent), tiles_(tiles), dataFor_(std::move(dataFor)) {}

QSize MediaGridTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return option.rect.size();
}

void MediaGridTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    ++paintCount_;
    const QRectF cell = option.rect;
    const bool hovered = option.state & QStyle::State_MouseOver;
    const GridTileData* data = dataFor_ ? dataFor_(index.row()) : nullptr;
    if (index.data(MediaGridItemModel::IsFolderRole).toBool()) {
        paintFolder(*painter, cell, index.data(Qt::DisplayRole).toString(),
                    index.data(MediaGridItemModel::CountRole).toInt(), data,
                    index.data(MediaGridItemModel::SelectedRole).toBool(),
                    index.data(MediaGridItemModel::ContextMenuRole).toBool(),
                    index.data(MediaGridItemModel::DropTargetRole).toBool(), hovered, option.palette);
        return;
    }
    if (!data) return;
    MediaFlags flags;
    flags.selected = index.data(MediaGridItemModel::SelectedRole).toBool();
    flags.contextMenuActive = index.data(MediaGridItemModel::ContextMenuRole).toBool();
    flags.isNew = index.data(MediaGridItemModel::NewRole).toBool();
    flags.hovered = hovered;
    paintMedia(*painter, cell, *data, flags, option.palette);
}

void MediaGridTileDelegate::paintMedia(QPainter& painter, const QRectF& cell, const GridTileData& data,
                                       const MediaFlags& flags, const QPalette& palette) const {
    // A record deleted since the load shows an empty cell until the next result.
    if (!data.record.live) return;
    paintTileSelectionBacking(painter, cell, flags.selected, palette);
    const QRectF frame = cell.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // No clip: the picture comes rounded from the tiles' scaled copy, the backdrop is drawn rounded.
    painter.setPen(Qt::NoPen);
    painter.setBrush(SharedColors::subtleFill(palette));
    painter.drawRoundedRect(frame, kCorner, kCorner);
    tiles_.paint(painter, pictureRect(tiles_, data.record, frame, palette, fills_), data.record, palette, true, kCorner);

    const char* symbol = mediaKindSymbol(data.record.kind);
    if (flags.hovered) {
        MediaCaptionBar bar;
        bar.title = data.fileName;
        bar.symbol = symbol;
        bar.iconTint = chipSymbolColor();
        bar.style = MediaCaptionBar::Style::glassFillingWidth;
        bar.isEmphasized = true;
        const int rating = data.rating;
        const auto label = data.label;
        bar.trailingSize = ratingBadgesSize(rating, label);
        bar.paintTrailing = [rating, label](QPainter& p, const QRectF& r) { paintRatingBadges(p, r, rating, label); };
        const qreal width = frame.width() - 2 * kInset;
        const QSizeF size = bar.size(width);
        bar.paint(painter, QRectF(frame.left() + kInset, frame.bottom() - kInset - size.height(), width, size.height()),
                  palette, reduceTransparency_);
    } else {
        const qreal chipSide = kChipSymbol + 2 * kInset;
        const QRectF kindChip(frame.left() + kInset, frame.bottom() - kInset - chipSide, chipSide, chipSide);
        paintGlassOverlay(painter, kindChip, std::nullopt, reduceTransparency_);
        SymbolIcons::paint(painter, kindChip.adjusted(kInset, kInset, -kInset, -kInset), symbol, chipSymbolColor());
        if (data.rating > 0 || data.label) {
            const QSizeF badges = ratingBadgesSize(data.rating, data.label);
            const QRectF chip(frame.right() - kInset - badges.width() - 2 * kInset, kindChip.top(),
                              badges.width() + 2 * kInset, chipSide);
            paintGlassOverlay(painter, chip, std::nullopt, reduceTransparency_);
            paintRatingBadges(painter, chip.adjusted(kInset, kInset, -kInset, -kInset), data.rating, data.label);
        }
    }
    if (flags.isNew) paintNewBadge(painter, frame.topLeft() + QPointF(kInset, kInset), palette);
    if (data.upscaleScale)
        paintUpscaleBadge(painter, QPointF(frame.right() - kInset, frame.top() + kInset), *data.upscaleScale,
                          reduceTransparency_);
    painter.restore();
    paintTileSelectionRing(painter, cell, flags.selected, flags.contextMenuActive, palette);
}

void MediaGridTileDelegate::paintFolder(QPainter& painter, const QRectF& cell, const QString& name, int count,
                                        const GridTileData* preview, bool selected, bool contextMenuActive,
                                        bool dropTarget, bool hovered, const QPalette& palette) const {
    paintTileSelectionBacking(painter, cell, selected, palette);
    const QRectF frame = cell.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    paintCardShadow(painter, frame, dropTarget);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(roundedRectPath(frame, kTileCornerRadius));
    painter.fillRect(frame, opaqueOver(SharedColors::subtleFill(palette), palette.color(QPalette::Window)));
    if (preview && preview->record.live) tiles_.paint(painter, frame, preview->record, palette, true, 0);

    MediaCaptionBar bar;
    bar.title = name;
    bar.symbol = "folder";
    bar.iconTint = chipSymbolColor();
    bar.style = MediaCaptionBar::Style::glassFillingWidth;
    bar.isEmphasized = true;
    QFont countFont;
    countFont.setPixelSize(12);
    const QString countText = QString::number(count);
    bar.trailingSize = QSizeF(QFontMetricsF(countFont).horizontalAdvance(countText), QFontMetricsF(countFont).height());
    bar.paintTrailing = [countFont, countText](QPainter& p, const QRectF& r) {
        p.save();
        p.setFont(countFont);
        p.setPen(QColor(255, 255, 255, 170));
        p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, countText);
        p.restore();
    };
    const qreal width = frame.width() - 2 * kInset;
    const QSizeF size = bar.size(width);
    const QRectF barRect(frame.left() + kInset, frame.bottom() - kInset - size.height(), width, size.height());
    bar.paint(painter, barRect, palette, reduceTransparency_);
    if (hovered) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 26));
        painter.drawPath(glassOverlayPath(barRect));
    }
    painter.restore();
    paintCardBorder(painter, frame, palette);
    paintTileSelectionRing(painter, cell, selected, contextMenuActive, palette);
}

}  // namespace vardel
