#include "Vardel/browser/views/tile_painting.h"
#include "pixel_compare.h"
#include "Vardel/browser/views/tile_pixmap_cache.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace vardel {
namespace {

using browser_test::differingPixels;

// A part drawn from the cache (its solid middle filled, its rim blitted) must give the pixels of
// the whole pixmap blitted, for rounded fills of whole and fractional sizes, a translucent part,
// a part with a hole in its middle, on screens of one and two device pixels per point and on an
// opaque and a translucent background.
TEST(TilePixmapCacheTest, PartsWithASolidMiddleDrawAsTheirPixmap) {
    struct Case {
        const char* name;
        QSizeF size;
        qreal radius;
        QColor color;
        bool hole;
    };
    const Case cases[] = {
        {"whole size", QSizeF(180, 180), 8, QColor(0xEE, 0xEE, 0xF0), false},
        {"fractional size", QSizeF(183.43, 183.43), 8, QColor(0x2A, 0x2A, 0x2D), false},
        {"wide", QSizeF(250.5, 61.25), 12, QColor(0x24, 0x63, 0xD1), false},
        {"translucent", QSizeF(90, 40), 12, QColor(24, 24, 26, 168), false},
        {"hole in the middle", QSizeF(120, 120), 8, QColor(0xEE, 0xEE, 0xF0), true},
        {"square corners", QSizeF(64, 64), 0, QColor(0x6E, 0x6E, 0x73), false},
    };
    for (qreal dpr : {1.0, 2.0}) {
        for (bool opaqueBackground : {true, false}) {
            for (const Case& c : cases) {
                TilePixmapCache cache;
                const auto paint = [&](QPainter& p, const QRectF& r) {
                    fillOpaqueRoundedRect(p, r, c.radius, c.color);
                    if (c.hole) {
                        p.setCompositionMode(QPainter::CompositionMode_Clear);
                        p.fillRect(r.adjusted(50, 50, -50, -50), Qt::transparent);
                    }
                };
                QImage expected(QSize(300, 240) * dpr, QImage::Format_ARGB32_Premultiplied);
                expected.setDevicePixelRatio(dpr);
                expected.fill(opaqueBackground ? QColor(0xF5, 0xF5, 0xF7) : QColor(40, 90, 160, 120));
                QImage drawn = expected.copy();
                const QPointF origin(12.5, 7);
                for (int pass = 0; pass < 2; ++pass) {
                    {
                        QPainter p(&expected);
                        p.setRenderHint(QPainter::Antialiasing);
                        const TilePixmapCache::Part part =
                            cache.part(p, TilePixmapCache::Key{1, 0, 0, {}}, [&] { return c.size; }, paint);
                        TilePixmapCache::blit(p, origin + QPointF(pass * 3, pass * 2), *part.pixmap);
                        // Opaque parts are filled in the middle; translucent or hollow ones are blitted whole.
                        ASSERT_NE(part.solid, nullptr);
                        EXPECT_EQ(part.solid->middle.isEmpty(), c.color.alpha() != 255 || c.hole) << c.name;
                    }
                    QPainter p(&drawn);
                    p.setRenderHint(QPainter::Antialiasing);
                    cache.draw(p, origin + QPointF(pass * 3, pass * 2), TilePixmapCache::Key{1, 0, 0, {}},
                               [&] { return c.size; }, paint);
                }
                EXPECT_EQ(differingPixels(drawn, expected), 0)
                    << c.name << " at " << dpr << (opaqueBackground ? " on opaque" : " on translucent");
            }
        }
    }
}

}  // namespace
}  // namespace vardel
