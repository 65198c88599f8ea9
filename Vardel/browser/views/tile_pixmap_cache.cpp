/*
 * Keeps painted pixmaps by key and screen scale, and draws them faster by filling their
 * one-coloured middle instead of blitting it. insert analyses a pixmap once through Solid::of and
 * stores the result beside it, so later draws through blitSolid need no pixel reads. find and
 * insert share a clock that orders entries by last use, which decides what is evicted when the
 * cache is full.
 */
#include "Vardel/browser/views/tile_pixmap_cache.h"

#include <QImage>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {
// An integer scale makes keys compare exactly: 1.25 becomes 125, and ratios that differ only by
// floating-point noise share one entry.
int percentOf(qreal dpr) { return static_cast<int>(std::lround(dpr * 100)); }
}  // namespace

// Returns null on a miss. A hit counts as a use and makes the entry the newest; the pointer must
// not be kept past an insert, which may evict the entry.
TilePixmapCache::Entry* TilePixmapCache::find(const Key& key, qreal dpr) {
    auto it = entries_.find(StoredKey{key, percentOf(dpr)});
    if (it == entries_.end()) return nullptr;
    it->lastUse = ++clock_;
    return &*it;
}

// Splits an image into a cross-shaped middle of one opaque colour and the remaining rim. For a 180
// by 180 fill with radius 8, the two bands cover all but the corner squares of about 8 by 8. The
// middle stays empty if the image is under 3 pixels on a side or its centre pixel is not fully
// opaque.
TilePixmapCache::Solid TilePixmapCache::Solid::of(const QImage& source) {
    Solid solid;
    // The fixed format lets scan lines be read as QRgb. At alpha 255 premultiplied and plain
    // values are equal, so c can later serve directly as the fill colour.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    if (w < 3 || h < 3) return solid;
    const auto at = [&image](int x, int y) { return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]; };
    const int cx = w / 2;
    const int cy = h / 2;
    const QRgb c = at(cx, cy);
    if (qAlpha(c) != 255) return solid;
    // Whether every pixel of columns [x0, x1] in row y (of rows [y0, y1] in column x) is c.
    const auto rowIs = [&](int y, int x0, int x1) {
        for (int x = x0; x <= x1; ++x)
            if (at(x, y) != c) return false;
        return true;
    };
    const auto columnIs = [&](int x, int y0, int y1) {
        for (int y = y0; y <= y1; ++y)
            if (at(x, y) != c) return false;
        return true;
    };
    // The widest run of c through the middle row, then the rows above and below that keep it
    // whole: the middle band. The same down the middle column: the upright band.
    int left = cx, right = cx;
    while (left > 0 && at(left - 1, cy) == c) --left;
    while (right < w - 1 && at(right + 1, cy) == c) ++right;
    int top = cy, bottom = cy;
    while (top > 0 && rowIs(top - 1, left, right)) --top;
    while (bottom < h - 1 && rowIs(bottom + 1, left, right)) ++bottom;
    int upTop = cy, upBottom = cy;
    while (upTop > 0 && at(cx, upTop - 1) == c) --upTop;
    while (upBottom < h - 1 && at(cx, upBottom + 1) == c) ++upBottom;
    int upLeft = cx, upRight = cx;
    while (upLeft > 0 && columnIs(upLeft - 1, upTop, upBottom)) --upLeft;
    while (upRight < w - 1 && columnIs(upRight + 1, upTop, upBottom)) ++upRight;
    solid.color = c;
    // The corner points are inclusive: left 0 and right 179 make a width of 180. The bands overlap
    // at the centre, and uniting them as regions keeps each pixel from being filled twice.
    solid.middle = QRegion(QRect(QPoint(left, top), QPoint(right, bottom)))
                       .united(QRect(QPoint(upLeft, upTop), QPoint(upRight, upBottom)));
    solid.rim = QRegion(image.rect()).subtracted(solid.middle);
    return solid;
}

void TilePixmapCache::blitSolid(QPainter& painter, QPointF origin, const QPixmap& pixmap, const Solid& solid) {
    const qreal dpr = pixmap.devicePixelRatio();
    const QTransform& device = painter.deviceTransform();
    // Snaps the origin to the pixmap's pixel grid: 12.5 becomes 13 at a ratio of 1 and stays 12.5
    // at 2.
    const QPointF at(std::round(origin.x() * dpr) / dpr, std::round(origin.y() * dpr) / dpr);
    const QPointF onDevice = device.map(at);
    // Filling replaces blitting only if the transform is at most a translation, opacity and
    // composition mode are plain, the ratios match and the origin lands on a whole device pixel.
    // Otherwise the pieces could be scaled, blended or rounded differently from each other, so the
    // pixmap is drawn whole.
    const bool oneToOne = device.type() <= QTransform::TxTranslate && painter.opacity() == 1.0 &&
                          painter.compositionMode() == QPainter::CompositionMode_SourceOver &&
                          std::abs(dpr - (painter.device() ? painter.device()->devicePixelRatioF() : 1.0)) < 1e-9 &&
                          onDevice.x() == std::round(onDevice.x()) && onDevice.y() == std::round(onDevice.y());
    if (!oneToOne) {
        painter.drawPixmap(at, pixmap);
        return;
    }
    const QColor color = QColor::fromRgba(solid.color);
    const auto logical = [&](const QRect& r) {
        return QRectF(at.x() + r.x() / dpr, at.y() + r.y() / dpr, r.width() / dpr, r.height() / dpr);
    };
    // Whole device pixels: a fill without antialiasing covers exactly these, and takes the
    // engine's plain rectangle fill rather than its rasterizer.
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const QRect& r : solid.middle) painter.fillRect(logical(r), color);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
    // The target is in painter coordinates, but the source rectangle is in the pixmap's own pixels
    // and so is not divided by dpr.
    for (const QRect& r : solid.rim) painter.drawPixmap(logical(r), pixmap, QRectF(r));
}

TilePixmapCache::Entry& TilePixmapCache::insert(const Key& key, qreal dpr, QPixmap pixmap, QSizeF size) {
    ++painted_;
    // Makes room before adding, and a limit of zero or less still keeps one entry. With last uses
    // of 5, 2 and 9, the entry with 2 goes.
    if (entries_.size() >= std::max(limit_, 1)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->lastUse < oldest->lastUse) oldest = it;
        entries_.erase(oldest);
    }
    // Has to be computed before the pixmap is moved into the entry on the next line.
    Solid solid = Solid::of(pixmap.toImage());
    return *entries_.insert(StoredKey{key, percentOf(dpr)}, Entry{std::move(pixmap), size, ++clock_, std::move(solid)});
}

}  // namespace vardel
