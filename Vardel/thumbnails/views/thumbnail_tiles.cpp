/*
 * Paints a record's tile from the content the loader reports: a picture, an audio placeholder or a
 * plain fill. For a picture, paint() keeps a copy already scaled and clipped to the tile in the
 * slot that scaledCopy() gives for the record's id, and draws that copy until an input of the
 * scaling changes. scaledPicture() does the scaling and knows nothing of records or slots.
 */
#include "Vardel/thumbnails/views/thumbnail_tiles.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/tile_placeholders.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

QPixmap scaledPicture(const QPixmap& source, QSize size, bool fillsFrame, qreal radius, qreal dpr) {
    const QSize pixels(static_cast<int>(std::lround(size.width() * dpr)),
                       static_cast<int>(std::lround(size.height() * dpr)));
    // Sized in device pixels and then told its ratio, so the painting below works in logical
    // units: a 100 x 80 tile at ratio 2 gets 200 x 160 pixels. The 1 x 1 minimum keeps the pixmap
    // from being null, which a painter could not draw on.
    QPixmap out(pixels.expandedTo(QSize(1, 1)));
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target(0, 0, size.width(), size.height());
    if (radius > 0) p.setClipPath(roundedRectPath(target, radius));
    QRectF sourceRect(QPointF(0, 0), QSizeF(source.size()));
    if (fillsFrame && !sourceRect.isEmpty() && !target.isEmpty()) {
        // Cover the frame keeping the proportions; the overflow is cut off.
        const qreal scale = std::max(target.width() / sourceRect.width(), target.height() / sourceRect.height());
        // The part of the source that stays visible, in source pixels. A 400 x 300 picture in a
        // 100 x 100 frame has scale 1/3, so a 300 x 300 part is taken, starting at x = 50, y = 0.
        const QSizeF shown(target.width() / scale, target.height() / scale);
        sourceRect = QRectF(
            QPointF((sourceRect.width() - shown.width()) / 2, (sourceRect.height() - shown.height()) / 2), shown);
    }
    p.drawPixmap(target, source, sourceRect);
    return out;
}

}  // namespace

ThumbnailTiles::Content ThumbnailTiles::content(const TileRecord& record, const QPalette& palette) {
    const Appearance appearance = appearanceOf(palette);
    return ThumbnailTileLoader::content(record, SharedColors::subtleFill(appearance));
}

void ThumbnailTiles::paint(QPainter& painter, const QRectF& rect, const TileRecord& record, const QPalette& palette,
                           bool fillsFrame, qreal cornerRadius) {
    if (rect.width() < 1 || rect.height() < 1) return;
    const Content c = content(record, palette);
    if (c.kind == ContentKind::picture && c.picture) {
        const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QSize size = rect.size().toSize();
        Scaled& s = scaledCopy(record.id);
        // Compares every argument that scaledPicture() gets; a new argument there needs a field in
        // Scaled and a test here, or stale copies would be drawn.
        if (s.pixmap.isNull() || s.sourceKey != c.picture->cacheKey() || s.size != size || s.fillsFrame != fillsFrame ||
            s.cornerRadius != cornerRadius || s.devicePixelRatio != dpr) {
            ++scaledPictures_;
            s = Scaled{c.picture->cacheKey(), size, fillsFrame,
                       cornerRadius,          dpr,  scaledPicture(*c.picture, size, fillsFrame, cornerRadius, dpr)};
        }
        painter.drawPixmap(rect.topLeft(), s.pixmap);
        return;
    }
    if (c.kind == ContentKind::audioPlaceholder) {
        paintAudioTilePlaceholder(painter, rect, palette, cornerRadius);
        return;
    }
    // Reached by the remaining kinds, and also by a picture content that holds no picture.
    const QColor fill = opaqueOver(c.color, palette.color(QPalette::Window));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    if (cornerRadius > 0) painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
    else painter.fillRect(rect, fill);
    painter.restore();
}

}  // namespace vardel
