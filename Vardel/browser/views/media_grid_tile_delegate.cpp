/*
 * Paints one grid cell from two sources: names and flags come from the item model's roles, the
 * record with its rating, label and upscale factor from the dataFor_ callback. Folder and media
 * cells both build up from the back: selection backing, frame, content, chips or bar, and the
 * selection ring last. Repeated parts are drawn through pixmap caches, so whatever changes the
 * look of a part has to be in its key, or a stale pixmap appears. opaqueFrameRadius predicts what
 * paintMedia and paintFolder will cover, so a change to their drawing must be matched there.
 */
#include "Vardel/browser/views/media_grid_tile_delegate.h"

#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/tile_painting.h"
#include "Vardel/components/media_caption_bar.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/window/project_window_state.h"

#include <QFontMetricsF>

#include <cmath>
#include <QPainter>

namespace vardel {

namespace {
constexpr qreal kPadding = MediaGridTileDelegate::framePadding;  // the band of the selection look around the picture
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
    // Without a usable picture the whole frame is kept, so a placeholder fills the tile even when
    // pictures are fitted.
    if (content.kind != ThumbnailTiles::ContentKind::picture || !content.picture || content.picture->isNull())
        return frame;
    // Fits by shape, enlarging small pictures too: a 160 by 120 picture in a 200 by 200 frame
    // becomes 200 by 150 and, once centred, leaves 25 free above and below.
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
    // The cell size is decided by the caller; the content has no say in it.
    return option.rect.size();
}

void MediaGridTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    ++paintCount_;
    const QRectF cell = option.rect;
    const bool hovered = option.state & QStyle::State_MouseOver;
    // May be null for a row that has no data yet. A folder is still drawn then, with its card and
    // name but no preview.
    const GridTileData* data = dataFor_ ? dataFor_(index.row()) : nullptr;
    if (index.data(MediaGridItemModel::IsFolderRole).toBool()) {
        paintFolder(*painter, cell, index.data(Qt::DisplayRole).toString(),
                    index.data(MediaGridItemModel::CountRole).toInt(), data,
                    index.data(MediaGridItemModel::SelectedRole).toBool(),
                    index.data(MediaGridItemModel::ContextMenuRole).toBool(),
                    index.data(MediaGridItemModel::DropTargetRole).toBool(), hovered, option.palette);
        return;
    }
    // A media cell has nothing to show without its record, so it stays unpainted.
    if (!data) return;
    MediaFlags flags;
    flags.selected = index.data(MediaGridItemModel::SelectedRole).toBool();
    flags.contextMenuActive = index.data(MediaGridItemModel::ContextMenuRole).toBool();
    flags.isNew = index.data(MediaGridItemModel::NewRole).toBool();
    flags.hovered = hovered;
    paintMedia(*painter, cell, *data, flags, option.palette);
}

namespace {
// The kinds of cached parts.
enum PartKind { placeholderPart = 1, kindChipPart, ratingChipPart, newBadgePart, upscaleBadgePart, folderBarPart };
}  // namespace

// Draws the content alone, without backdrop or chips, for media cells and folder previews alike.
// Pictures and audio placeholders are left to the tiles; what remains is a plain rounded fill,
// drawn from the placeholder cache.
void MediaGridTileDelegate::paintContent(QPainter& painter, const QRectF& rect, const TileRecord& record,
                                         const QPalette& palette, qreal radius) const {
    const ThumbnailTiles::Content content = tiles_.content(record, palette);
    const bool picture =
        content.kind == ThumbnailTiles::ContentKind::picture && content.picture && !content.picture->isNull();
    if (picture || content.kind == ThumbnailTiles::ContentKind::audioPlaceholder) {
        tiles_.paint(painter, rect, record, palette, true, radius);
        return;
    }
    // The colour the tiles fill a placeholder with; most placeholders share one colour, so the
    // rounded fill is kept as a pixmap per colour and size.
    const QColor fill = opaqueOver(content.color, palette.color(QPalette::Window));
    // Packs the size and radius in quarter points into one number: 160 by 120 with radius 8 gives
    // 640, 480 and 32, in the bits from 40, 16 and 0 up. The fields stay apart while the height
    // takes at most 24 bits and the radius at most 16.
    const qint64 shape = (qint64(std::lround(rect.width() * 4)) << 40) | (qint64(std::lround(rect.height() * 4)) << 16) |
                         qint64(std::lround(radius * 4));
    placeholders_.draw(
        painter, rect.topLeft(), TilePixmapCache::Key{placeholderPart, fill.rgba(), shape, {}}, [&] { return rect.size(); },
        [&](QPainter& p, const QRectF& r) { fillOpaqueRoundedRect(p, r, radius, fill); });
}

// Draws a glass chip with the caller's content inside. The variant has to stand for everything the
// paint callback depends on, because two chips with equal keys share one pixmap; the kind keeps a
// rating chip from taking the pixmap of a kind chip. The height is not in the key, which holds as
// long as chips of one kind are equally high, as both callers make them.
template <typename Paint>
void MediaGridTileDelegate::paintChip(QPainter& painter, const QRectF& chip, int kind, qint64 variant,
                                      Paint&& paint) const {
    const bool reduce = reduceTransparency_;
    parts_.draw(
        painter, chip.topLeft(), TilePixmapCache::Key{kind, variant, (qint64(chip.width()) << 1) | (reduce ? 1 : 0), {}},
        [&] { return chip.size(); },
        [&](QPainter& p, const QRectF& r) {
            // Here the painter works in the coordinates of the part, not of the viewport, so the
            // callback must draw inside the rectangle it is given. A chip of 32 by 32 leaves it 16
            // by 16.
            p.setRenderHint(QPainter::Antialiasing);
            paintGlassOverlay(p, r, std::nullopt, reduce);
            paint(p, r.adjusted(kInset, kInset, -kInset, -kInset));
        });
}

// Gives the corner radius of the frame when opaque pixels will cover it completely, and nothing
// when what lies behind may show through.
std::optional<qreal> MediaGridTileDelegate::opaqueFrameRadius(const QModelIndex& index, const QPalette& palette) const {
    const GridTileData* data = dataFor_ ? dataFor_(index.row()) : nullptr;
    // A folder's card is opaque whatever its preview.
    if (index.data(MediaGridItemModel::IsFolderRole).toBool()) return kTileCornerRadius;
    // Such a cell is left empty by the painting code, so nothing covers it.
    if (!data || !data->record.live) return std::nullopt;
    const auto content = tiles_.content(data->record, palette);
    const bool picture = content.kind == ThumbnailTiles::ContentKind::picture && content.picture &&
                         !content.picture->isNull();
    // Has to come before the next test: an audio placeholder is not a picture either and would
    // otherwise count as an opaque fill.
    if (content.kind == ThumbnailTiles::ContentKind::audioPlaceholder) return std::nullopt;
    if (!picture) return kCorner;  // the placeholder's opaque fill
    // A fitted picture can leave bands beside it and an alpha channel can let the backdrop
    // through, so just a filling picture without alpha qualifies.
    if (fills_ && !content.picture->hasAlphaChannel()) return kCorner;
    return std::nullopt;
}

void MediaGridTileDelegate::paintMedia(QPainter& painter, const QRectF& cell, const GridTileData& data,
                                       const MediaFlags& flags, const QPalette& palette) const {
    // A record deleted since the load shows an empty cell until the next result.
    if (!data.record.live) return;
    paintTileSelectionBacking(painter, cell, flags.selected, palette, shapes_);
    const QRectF frame = cell.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // No clip: the picture comes rounded from the tiles' scaled copy; the backdrop, which shows
    // around a picture that does not fill the frame or through its transparent parts, is drawn
    // rounded. A placeholder or an opaque picture filling the frame covers it.
    const QRectF shown = pictureRect(tiles_, data.record, frame, palette, fills_);
    const auto content = tiles_.content(data.record, palette);
    const bool opaquePicture = content.kind == ThumbnailTiles::ContentKind::picture && content.picture &&
                               !content.picture->isNull() && !content.picture->hasAlphaChannel();
    // An opaque picture fitted to 200 by 150 in a 200 by 200 frame still needs the backdrop for
    // its bands, hence the comparison of the two rectangles.
    if ((content.kind == ThumbnailTiles::ContentKind::picture && !opaquePicture) || shown != frame)
        shapes_.drawFill(painter, frame, kCorner, SharedColors::subtleFill(palette));
    paintContent(painter, shown, data.record, palette, kCorner);

    const char* symbol = mediaKindSymbol(data.record.kind);
    // The hover bar takes the place of both bottom chips and carries the rating and label at its
    // end, so the two looks exclude each other.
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
        // The height follows from the width, so it must be known before the bar can be set on the
        // bottom inset.
        const QSizeF size = bar.size(width);
        bar.paint(painter, QRectF(frame.left() + kInset, frame.bottom() - kInset - size.height(), width, size.height()),
                  palette, reduceTransparency_);
    } else {
        // 16 for the symbol and 8 on each side make a chip of 32.
        const qreal chipSide = kChipSymbol + 2 * kInset;
        const QRectF kindChip(frame.left() + kInset, frame.bottom() - kInset - chipSide, chipSide, chipSide);
        paintChip(painter, kindChip, kindChipPart, static_cast<qint64>(data.record.kind),
                  [symbol](QPainter& p, const QRectF& inner) { SymbolIcons::paint(p, inner, symbol, chipSymbolColor()); });
        // An unrated tile without a label gets no second chip, rather than an empty one.
        if (data.rating > 0 || data.label) {
            const QSizeF badges = ratingBadgesSize(data.rating, data.label);
            // The width adds the two insets that paintChip takes off again, so the badges get
            // exactly the size they were measured at.
            const QRectF chip(frame.right() - kInset - badges.width() - 2 * kInset, kindChip.top(),
                              badges.width() + 2 * kInset, chipSide);
            const int rating = data.rating;
            const auto label = data.label;
            // Rating and label share one number: rating 3 without a label gives 192, with label
            // value 2 it gives 195. Adding 1 keeps label value 0 apart from no label.
            paintChip(painter, chip, ratingChipPart, rating * 64 + (label ? static_cast<int>(*label) + 1 : 0),
                      [rating, label](QPainter& p, const QRectF& inner) { paintRatingBadges(p, inner, rating, label); });
        }
    }
    if (flags.isNew) {
        const QColor accent = palette.color(QPalette::Highlight);
        // The badge is painted with the palette, so the accent colour is in the key and a change
        // of theme gets its own pixmap.
        parts_.draw(
            painter, frame.topLeft() + QPointF(kInset, kInset), TilePixmapCache::Key{newBadgePart, accent.rgba(), 0, {}},
            [] { return newBadgeSize(); }, [&](QPainter& p, const QRectF&) { paintNewBadge(p, QPointF(0, 0), palette); });
    }
    if (data.upscaleScale) {
        const double factor = *data.upscaleScale;
        const bool reduce = reduceTransparency_;
        const QSizeF size = upscaleBadgeSize(factor);
        // The factor enters the key in thousandths, so 1.5 becomes 1500 and 2 becomes 2000. The
        // badge hangs from the right edge, which is why its measured width is subtracted here and
        // the painter receives the right end of the part.
        parts_.draw(
            painter, QPointF(frame.right() - kInset - size.width(), frame.top() + kInset),
            TilePixmapCache::Key{upscaleBadgePart, std::llround(factor * 1000), reduce ? 1 : 0, {}},
            [size] { return size; },
            [&](QPainter& p, const QRectF& r) { paintUpscaleBadge(p, QPointF(r.right(), 0), factor, reduce); });
    }
    painter.restore();
    // Drawn after the content and on the whole cell, so that the picture cannot cover the ring.
    paintTileSelectionRing(painter, cell, flags.selected, flags.contextMenuActive, palette, shapes_);
}

void MediaGridTileDelegate::paintFolder(QPainter& painter, const QRectF& cell, const QString& name, int count,
                                        const GridTileData* preview, bool selected, bool contextMenuActive,
                                        bool dropTarget, bool hovered, const QPalette& palette) const {
    paintTileSelectionBacking(painter, cell, selected, palette, shapes_);
    const QRectF frame = cell.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    paintCardShadow(painter, frame, dropTarget, shapes_);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The card and its picture come rounded; nothing is clipped.
    fillOpaqueRoundedRect(painter, frame, kTileCornerRadius,
                          opaqueOver(SharedColors::subtleFill(palette), palette.color(QPalette::Window)));
    // The preview lies on top of the opaque card, so a missing or deleted record leaves a plain
    // card instead of a hole.
    if (preview && preview->record.live) paintContent(painter, frame, preview->record, palette, kTileCornerRadius);

    const qreal width = frame.width() - 2 * kInset;
    const bool reduce = reduceTransparency_;
    // A function rather than a ready bar, because the cache callbacks below need it separately for
    // measuring and for painting.
    const auto makeBar = [&] {
        MediaCaptionBar bar;
        bar.title = name;
        bar.symbol = "folder";
        bar.iconTint = chipSymbolColor();
        bar.style = MediaCaptionBar::Style::glassFillingWidth;
        bar.isEmphasized = true;
        QFont countFont;
        countFont.setPixelSize(12);
        const QString countText = QString::number(count);
        // Measured with the same font that paintTrailing sets, so that the count fits the room
        // reserved for it.
        bar.trailingSize =
            QSizeF(QFontMetricsF(countFont).horizontalAdvance(countText), QFontMetricsF(countFont).height());
        bar.paintTrailing = [countFont, countText](QPainter& p, const QRectF& r) {
            p.save();
            p.setFont(countFont);
            p.setPen(QColor(255, 255, 255, 170));
            p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, countText);
            p.restore();
        };
        return bar;
    };
    // The bar with its elided name is laid out once per name, count, width and look.
    const TilePixmapCache::Key key{folderBarPart, (qint64(count) << 20) | (qint64(width) << 1) | (reduce ? 1 : 0),
                                   palette.cacheKey(), name};
    // Fetches the part without drawing it, since the bar's height is needed to place it at the
    // bottom. In the key a count of 12 and a width of 184 give 12 shifted by 20 bits plus 368; the
    // lowest bit is the reduced transparency, and the palette and name stand beside it.
    const TilePixmapCache::Part bar = parts_.part(
        painter, key, [&] { return makeBar().size(width); },
        [&](QPainter& p, const QRectF& r) { makeBar().paint(p, r, palette, reduce); });
    const QRectF barRect(frame.left() + kInset, frame.bottom() - kInset - bar.size.height(), width, bar.size.height());
    TilePixmapCache::blit(painter, barRect.topLeft(), *bar.pixmap);
    // The highlight is laid over the finished bar instead of being part of the key, so one pixmap
    // serves the hovered and the resting tile.
    if (hovered) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 26));
        painter.drawPath(glassOverlayPath(barRect));
    }
    painter.restore();
    // Border and ring follow the content so that the preview does not hide them, with the ring on
    // top.
    paintCardBorder(painter, frame, palette, shapes_);
    paintTileSelectionRing(painter, cell, selected, contextMenuActive, palette, shapes_);
}

}  // namespace vardel

#include "moc_media_grid_tile_delegate.cpp"
