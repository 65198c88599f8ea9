#pragma once

// The small painted parts that many tiles share (chips, badges, folder name bars) kept as
// pixmaps: each is painted once per look, size and content and blitted afterwards, so a frame of
// the grid neither fills antialiased paths nor lays out text for every tile. The cache holds at
// most `limit` parts and drops the least recently drawn one beyond that.
//
// A part with a solid opaque middle (a placeholder's rounded fill) is drawn as a plain fill of
// that middle and blits of its rim only: blending a whole tile's pixels costs a read of the
// picture and of the screen for each, a fill only the write, and the pixels are the same.

#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QRegion>
#include <QString>

#include <cmath>
#include <cstdint>
#include <utility>

namespace vardel {

class TilePixmapCache {
public:
    // What a part is: its kind, up to two numbers that tell its variants apart (a rating, a
    // palette's cache key, a look) and a text where the part shows one.
    struct Key {
        int kind = 0;
        qint64 first = 0;
        qint64 second = 0;
        QString text;
        friend bool operator==(const Key&, const Key&) = default;
    };

    explicit TilePixmapCache(int limit = 256) : limit_(limit) {}

    // The solid middle of a part, in device pixels of its pixmap: the rectangles of one opaque
    // colour, and the rest of the pixmap (the rim) that is blitted.
    struct Solid {
        QRgb color = 0;
        QRegion middle;
        QRegion rim;
        static Solid of(const QImage& image);
    };

    // A part: its pixmap and its size in points, and its solid middle when it has one.
    struct Part {
        const QPixmap* pixmap;
        QSizeF size;
        const Solid* solid = nullptr;
    };

    // The part of key at the device pixel ratio of painter's device. On its first use there,
    // measure() gives its size in points and paint(QPainter&, QRectF) paints it into a
    // transparent pixmap of that size.
    template <typename Measure, typename Paint>
    Part part(const QPainter& painter, const Key& key, Measure&& measure, Paint&& paint) {
        const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        if (Entry* e = find(key, dpr)) return {&e->pixmap, e->size, &e->solid};
        const QSizeF size = measure();
        QPixmap pixmap(QSize(static_cast<int>(std::ceil(size.width() * dpr)),
                             static_cast<int>(std::ceil(size.height() * dpr)))
                           .expandedTo(QSize(1, 1)));
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        {
            QPainter p(&pixmap);
            paint(p, QRectF(QPointF(0, 0), size));
        }
        Entry& e = insert(key, dpr, std::move(pixmap), size);
        return {&e.pixmap, e.size, &e.solid};
    }

    // Draws the part with its top-left corner at origin; returns its size.
    template <typename Measure, typename Paint>
    QSizeF draw(QPainter& painter, QPointF origin, const Key& key, Measure&& measure, Paint&& paint) {
        const Part p = part(painter, key, std::forward<Measure>(measure), std::forward<Paint>(paint));
        if (p.solid && !p.solid->middle.isEmpty()) blitSolid(painter, origin, *p.pixmap, *p.solid);
        else blit(painter, origin, *p.pixmap);
        return p.size;
    }

    // Draws pixmap at origin rounded to whole device pixels, so that it is copied, not resampled.
    static void blit(QPainter& painter, QPointF origin, const QPixmap& pixmap) {
        const qreal dpr = pixmap.devicePixelRatio();
        painter.drawPixmap(QPointF(std::round(origin.x() * dpr) / dpr, std::round(origin.y() * dpr) / dpr), pixmap);
    }
    // The same pixels as blit(), the solid middle filled and the rim blitted, where the painter
    // copies pixels one to one (no scale, whole device pixels, full opacity, source over).
    static void blitSolid(QPainter& painter, QPointF origin, const QPixmap& pixmap, const Solid& solid);

    int size() const { return static_cast<int>(entries_.size()); }
    // Parts painted (cache misses) since the cache was made.
    int paintedParts() const { return painted_; }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        QPixmap pixmap;
        QSizeF size;
        std::uint64_t lastUse = 0;
        Solid solid;
    };
    struct StoredKey {
        Key key;
        int dprPercent = 100;
        friend bool operator==(const StoredKey&, const StoredKey&) = default;
        friend size_t qHash(const StoredKey& k, size_t seed = 0) {
            return qHashMulti(seed, k.key.kind, k.key.first, k.key.second, k.key.text, k.dprPercent);
        }
    };

    Entry* find(const Key& key, qreal dpr);
    Entry& insert(const Key& key, qreal dpr, QPixmap pixmap, QSizeF size);

    QHash<StoredKey, Entry> entries_;
    int limit_;
    std::uint64_t clock_ = 0;
    int painted_ = 0;
};

}  // namespace vardel
