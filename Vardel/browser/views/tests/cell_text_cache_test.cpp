#include "Vardel/browser/views/cell_text_cache.h"
#include "pixel_compare.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <optional>

namespace vardel {
namespace {

QImage canvas() {
    QImage image(240, 36, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(0xF2, 0xF2, 0xF4));
    return image;
}

using browser_test::differingPixels;

// The cached line must come out as drawText draws the shortened text, first and from the cache,
// and a cell of another width or font must not get a line laid out for the first one; texts at
// the edge of their cell's width are shortened exactly when drawText's are.
TEST(CellTextCacheTest, DrawsAsDrawTextDoesFromTheCache) {
    struct Case {
        const char* name;
        QString text;
        QRect rect;
        Qt::TextElideMode mode;
        int pixelSize;
        std::optional<int> overAdvance = std::nullopt;  // the rect's width: the text's advance and this
    };
    const Case cases[] = {
        {"short", QStringLiteral("1.2 MB"), QRect(4, 0, 120, 36), Qt::ElideRight, 13},
        {"shortened at the end", QStringLiteral("12 March 2024 at 10:41:07 in the afternoon"), QRect(4, 0, 110, 36),
         Qt::ElideRight, 13},
        {"shortened in the middle", QStringLiteral("a-very-long-file-name-of-an-upscaled-render-0042.png"),
         QRect(40, 0, 150, 36), Qt::ElideMiddle, 13},
        {"odd height", QStringLiteral("1920 × 1080"), QRect(7, 3, 90, 29), Qt::ElideRight, 13},
        {"other script", QStringLiteral("Ünïcødé 日本語のファイル名.png"), QRect(4, 0, 130, 36), Qt::ElideMiddle, 13},
        {"larger font", QStringLiteral("★★★★☆"), QRect(4, 0, 200, 36), Qt::ElideRight, 17},
        {"too narrow", QStringLiteral("Orange"), QRect(4, 0, 6, 36), Qt::ElideRight, 13},
        {"as wide as the cell", QStringLiteral("shot-12.png"), QRect(4, 0, 0, 36), Qt::ElideMiddle, 13, 0},
        {"a pixel narrower than the cell", QStringLiteral("shot-12.png"), QRect(4, 0, 0, 36), Qt::ElideMiddle, 13, 1},
        {"a pixel wider than the cell", QStringLiteral("shot-12.png"), QRect(4, 0, 0, 36), Qt::ElideMiddle, 13, -1},
        {"a line break", QStringLiteral("two\nlines.png"), QRect(4, 0, 200, 36), Qt::ElideMiddle, 13},
    };
    CellTextCache cache;
    for (Case c : cases) {
        QFont font = QApplication::font();
        font.setPixelSize(c.pixelSize);
        if (c.overAdvance) c.rect.setWidth(QFontMetrics(font).horizontalAdvance(c.text) + *c.overAdvance);
        QImage direct = canvas();
        {
            QPainter p(&direct);
            p.setRenderHint(QPainter::Antialiasing);
            p.setFont(font);
            p.setPen(QColor(0x1D, 0x1D, 0x1F));
            p.drawText(c.rect, Qt::AlignVCenter | Qt::AlignLeft,
                       QFontMetrics(font).elidedText(c.text, c.mode, c.rect.width()));
        }
        for (int pass = 0; pass < 2; ++pass) {
            QImage cached = canvas();
            QPainter p(&cached);
            p.setRenderHint(QPainter::Antialiasing);
            p.setFont(font);
            p.setPen(QColor(0x1D, 0x1D, 0x1F));
            cache.draw(p, c.rect, c.text, c.mode);
            p.end();
            EXPECT_EQ(differingPixels(cached, direct), 0) << c.name << " pass " << pass;
        }
    }
}

}  // namespace
}  // namespace vardel
