#include "Vardel/components/symbol_icons.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/support/app_logger.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vardel {
namespace {

struct Coverage {
    int opaque = 0;      // pixels drawn at all
    bool tinted = true;  // every drawn pixel has the colour asked for
};

Coverage coverageOf(const QPixmap& pixmap, const QColor& color) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    Coverage c;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            if (px.alpha() < 40) continue;
            ++c.opaque;
            // Edges are antialiased: their un-premultiplied colour is only approximate.
            if (px.alpha() < 200) continue;
            if (std::abs(px.red() - color.red()) > 2 || std::abs(px.green() - color.green()) > 2 ||
                std::abs(px.blue() - color.blue()) > 2)
                c.tinted = false;
        }
    return c;
}

// Every symbol of the table is drawn from an icon (Adwaita is installed with the application),
// visibly and in the colour asked for.
TEST(SymbolIconsTest, EverySymbolOfTheTableDrawsTintedFromAnIcon) {
    const QColor tint(0xC0, 0x20, 0x80);
    std::set<std::string_view> seen;
    for (const SymbolIconEntry& entry : SymbolIcons::table()) {
        SCOPED_TRACE(std::string(entry.symbol));
        EXPECT_TRUE(seen.insert(entry.symbol).second) << "listed twice";
        EXPECT_TRUE(SymbolIcons::resolves(entry.symbol));
        const Coverage c = coverageOf(SymbolIcons::pixmap(entry.symbol, 32, tint), tint);
        EXPECT_GT(c.opaque, 12);
        EXPECT_TRUE(c.tinted);
    }
}

TEST(SymbolIconsTest, TheDesignsSymbolNamesAreKnown) {
    for (const char* symbol : {"waveform", "square.and.arrow.up", "doc.on.doc", "checkmark.seal.fill", "xmark",
                               "chevron.up.chevron.down", "info.circle", "exclamationmark.triangle.fill",
                               "xmark.octagon.fill", "xmark.circle.fill", "checkmark.circle", "ellipsis", "minus",
                               "plus", "chevron.right", "pencil", "folder"})
        EXPECT_TRUE(SymbolIcons::isKnown(symbol)) << symbol;
}

TEST(SymbolIconsTest, AnUnknownNameDrawsAVisibleStandInAndIsLoggedOnce) {
    ScopedLogCapture capture;
    const QColor tint(Qt::black);
    const QPixmap standIn = SymbolIcons::pixmap("no.such.symbol", 24, tint);
    EXPECT_EQ(standIn.size(), QSize(24, 24));
    EXPECT_GT(coverageOf(standIn, tint).opaque, 20);
    SymbolIcons::pixmap("no.such.symbol", 48, tint);
    SymbolIcons::icon("no.such.symbol", tint).pixmap(16);
    const auto lines = capture.lines("UI");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("no.such.symbol"), std::string::npos);
    EXPECT_EQ(lines[0].level, LogLevel::warning);
    EXPECT_FALSE(SymbolIcons::isKnown("no.such.symbol"));
    EXPECT_FALSE(SymbolIcons::resolves("no.such.symbol"));
    // The stand-in looks like no real symbol.
    EXPECT_NE(standIn.toImage(), SymbolIcons::pixmap("questionmark.square.dashed", 24, tint).toImage());
}

TEST(SymbolIconsTest, DisabledIconsAreFaintAndOddSizesDoNotFail) {
    const QIcon icon = SymbolIcons::icon("trash", QColor(Qt::black));
    EXPECT_FALSE(icon.isNull());
    const QImage normal = icon.pixmap(QSize(24, 24), QIcon::Normal).toImage();
    const QImage disabled = icon.pixmap(QSize(24, 24), QIcon::Disabled).toImage();
    int maxNormal = 0, maxDisabled = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            maxNormal = std::max(maxNormal, qAlpha(normal.pixel(x, y)));
            maxDisabled = std::max(maxDisabled, qAlpha(disabled.pixel(x, y)));
        }
    EXPECT_EQ(maxNormal, 255);
    EXPECT_LE(maxDisabled, 110);
    EXPECT_GT(maxDisabled, 0);
    EXPECT_TRUE(SymbolIcons::pixmap("trash", 0, Qt::black).isNull() ||
                SymbolIcons::pixmap("trash", 0, Qt::black).size().isEmpty());
    QImage canvas(10, 10, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    SymbolIcons::paint(p, QRectF(0, 0, 0, 10), "trash", Qt::black);  // nothing to draw into
    SymbolIcons::paint(p, QRectF(0, 0, 10, 10), "trash", Qt::black);
    p.end();
    EXPECT_NE(canvas.pixelColor(5, 5).alpha() + canvas.pixelColor(4, 6).alpha() + canvas.pixelColor(5, 2).alpha(), 0);
    // A high-resolution pixmap has the pixels of its ratio.
    EXPECT_EQ(SymbolIcons::pixmap("trash", 16, Qt::black, 2.0).size(), QSize(32, 32));
}

}  // namespace
}  // namespace vardel
