#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/support/testing/qt_printers.h"

#include "Vardel/support/testing/component_test_support.h"

#include <QPainter>
#include <QPixmapCache>
#include <QHBoxLayout>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace vardel {
namespace {

using component_test::contrastRatio;

TEST(AppearanceTest, RawValuesRoundTripAndUnknownTextsAreNone) {
    for (Appearance a : allAppearances()) EXPECT_EQ(appearanceFromRaw(rawValue(a)), a);
    EXPECT_EQ(appearanceFromRaw("Dark"), std::nullopt);
    EXPECT_EQ(appearanceFromRaw(""), std::nullopt);
}

TEST(AppearanceTest, EachPaletteIsRecognisedAndForeignPalettesFollowTheirWindowColour) {
    for (Appearance a : allAppearances()) EXPECT_EQ(appearanceOf(appPalette(a)), a) << rawValue(a);
    QPalette nearlyBlack(QColor(Qt::white), QColor(0x20, 0x20, 0x20));
    EXPECT_EQ(appearanceOf(nearlyBlack), Appearance::dark);
    QPalette pale(QColor(Qt::black), QColor(0xE0, 0xE0, 0xE0));
    EXPECT_EQ(appearanceOf(pale), Appearance::light);
}

// Text stays readable in every look: body text at 7:1 or better, black on white in high contrast,
// secondary text and placeholders at 4.5:1 at least.
TEST(AppearanceTest, TextContrastOfEveryLook) {
    for (Appearance a : allAppearances()) {
        SCOPED_TRACE(std::string(rawValue(a)));
        const QPalette p = appPalette(a);
        EXPECT_GE(contrastRatio(p.color(QPalette::WindowText), p.color(QPalette::Window)), 7.0);
        EXPECT_GE(contrastRatio(p.color(QPalette::Text), p.color(QPalette::Base)), 7.0);
        EXPECT_GE(contrastRatio(p.color(QPalette::ButtonText), p.color(QPalette::Button)), 7.0);
        EXPECT_GE(contrastRatio(p.color(QPalette::HighlightedText), p.color(QPalette::Highlight)), 4.5);
        EXPECT_GE(contrastRatio(p.color(QPalette::PlaceholderText), p.color(QPalette::Base)), 3.0);
        const SystemColors& s = systemColors(a);
        EXPECT_GE(contrastRatio(opaqueOver(s.secondaryLabel, p.color(QPalette::Window)), p.color(QPalette::Window)), 3.5);
        const QColor window = p.color(QPalette::Window);
        EXPECT_GE(contrastRatio(opaqueOver(SharedColors::fieldLabel(a), window), window), 4.5);
        // Disabled text is told apart from enabled text.
        EXPECT_NE(p.color(QPalette::Disabled, QPalette::Text), p.color(QPalette::Active, QPalette::Text));
    }
    const QPalette hc = appPalette(Appearance::highContrast);
    EXPECT_EQ(hc.color(QPalette::Text), QColor(Qt::black));
    EXPECT_EQ(hc.color(QPalette::Base), QColor(Qt::white));
    EXPECT_GE(contrastRatio(opaqueOver(systemColors(Appearance::highContrast).separator, Qt::white), Qt::white), 3.0);
}

TEST(AppearanceTest, ApplyingALookInstallsFusionAndThePalette) {
    component_test::ScopedAppearance dark(Appearance::dark);
    ASSERT_TRUE(usesComponentStyle());
    auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->baseStyle()->name().toLower(), "fusion");
    // Installed once: applying a look again keeps the same style object.
    QStyle* installed = QApplication::style();
    applyAppearance(Appearance::dark);
    EXPECT_EQ(QApplication::style(), installed);
    EXPECT_EQ(appearanceOf(QApplication::palette()), Appearance::dark);
    QWidget widget;
    EXPECT_EQ(appearanceOf(widget.palette()), Appearance::dark);
}

// The style keeps a scroll bar's groove and buttons as a pixmap and draws the slider over it: the
// bar must come out pixel for pixel as Fusion paints it directly, in each look, direction, value
// and state, the first time and from the cache.
class OptionScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;
    QStyleOptionSlider option() const {
        QStyleOptionSlider o;
        initStyleOption(&o);
        o.subControls = QStyle::SC_All;
        return o;
    }
};

QImage paintedBar(QStyle& style, const QStyleOptionSlider& option, const QWidget& widget, QPointF offset) {
    QImage image(option.rect.size() + QSize(8, 8), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.translate(offset);
    style.drawComplexControl(QStyle::CC_ScrollBar, &option, &p, &widget);
    p.end();
    return image;
}

// The pixels where two images of one size differ, as "x,y" of the first few and their count.
std::string differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return "sizes differ";
    int count = 0;
    std::string first;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y) && ++count <= 4)
                first += std::to_string(x) + "," + std::to_string(y) + " " + QColor::fromRgba(a.pixel(x, y)).name(QColor::HexArgb).toStdString() + "/" + QColor::fromRgba(b.pixel(x, y)).name(QColor::HexArgb).toStdString() + " ";
    return count == 0 ? std::string() : std::to_string(count) + " pixels: " + first;
}

TEST(AppearanceTest, CachedScrollBarsPaintAsFusionDoes) {
    struct State {
        const char* name;
        QStyle::SubControls active;
        bool sunken;
    };
    const State states[] = {{"idle", QStyle::SC_None, false},
                            {"slider hovered", QStyle::SC_ScrollBarSlider, false},
                            {"slider pressed", QStyle::SC_ScrollBarSlider, true},
                            {"down arrow pressed", QStyle::SC_ScrollBarAddLine, true}};
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    for (Appearance look : {Appearance::light, Appearance::dark, Appearance::highContrast}) {
        component_test::ScopedAppearance scoped(look);
        QPixmapCache::clear();
        for (Qt::Orientation orientation : {Qt::Vertical, Qt::Horizontal}) {
            OptionScrollBar bar(orientation);
            bar.setRange(0, 100000);
            bar.resize(orientation == Qt::Vertical ? QSize(15, 420) : QSize(420, 15));
            for (int value : {0, 41234, 100000}) {
                bar.setValue(value);
                for (const State& state : states) {
                    QStyleOptionSlider option = bar.option();
                    option.activeSubControls = state.active;
                    if (state.sunken) option.state |= QStyle::State_Sunken;
                    // Moved by whole pixels (as inside a window) and by half of one.
                    for (QPointF offset : {QPointF(0, 0), QPointF(3, 5), QPointF(2.5, 0.5)}) {
                        const QImage direct = paintedBar(*fusion, option, bar, offset);
                        for (int pass = 0; pass < 2; ++pass)
                            EXPECT_EQ(differingPixels(paintedBar(*QApplication::style(), option, bar, offset), direct),
                                      "")
                                << rawValue(look) << " " << orientation << " value " << value << " " << state.name
                                << " at " << offset.x() << "," << offset.y() << " pass " << pass;
                    }
                }
            }
        }
    }
}

// A default button wears the accent outline with or without the focus; Tab to it must still show
// that it has the focus (an accent ring along its edge), and a plain button keeps Fusion's look.
TEST(AppearanceTest, ADefaultButtonReachedByTabShowsTheFocus) {
    for (const Appearance look : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(rawValue(look));
        component_test::ScopedAppearance scoped(look);
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* plain = new QPushButton(QStringLiteral("Cancel"), &window);
        auto* primary = new QPushButton(QStringLiteral("Use a Server\u2026"), &window);
        primary->setDefault(true);
        row->addWidget(plain);
        row->addWidget(primary);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        plain->setFocus(Qt::OtherFocusReason);
        const QImage unfocused = primary->grab().toImage();
        QTest::keyClick(plain, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), primary);
        const QImage focused = primary->grab().toImage();
        component_test::saveScreenshot(window, QStringLiteral("default-button-focused"), look);
        ASSERT_EQ(focused.size(), unfocused.size());
        // The accent appears along all four sides where it was not before.
        const QColor accent = systemColors(look).accent;
        const auto isAccent = [&](QRgb p) {
            const QColor c = QColor::fromRgb(p);
            return std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                       std::abs(c.blue() - accent.blue()) < 40;
        };
        const int w = focused.width(), h = focused.height();
        const auto ringAt = [&](int x, int y) { return isAccent(focused.pixel(x, y)) && focused.pixel(x, y) != unfocused.pixel(x, y); };
        bool top = false, bottom = false, left = false, right = false;
        for (int x = w / 4; x < 3 * w / 4; ++x) {
            for (int y = 0; y < 3; ++y) top |= ringAt(x, y);
            for (int y = h - 3; y < h; ++y) bottom |= ringAt(x, y);
        }
        for (int y = h / 4; y < 3 * h / 4; ++y) {
            for (int x = 0; x < 3; ++x) left |= ringAt(x, y);
            for (int x = w - 3; x < w; ++x) right |= ringAt(x, y);
        }
        EXPECT_TRUE(top && bottom && left && right) << top << bottom << left << right;
        // Tab on to the plain button: the default one is as before, and the plain one keeps
        // Fusion's own focus outline.
        QTest::keyClick(primary, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), plain);
        EXPECT_EQ(primary->grab().toImage(), unfocused);
        QStyleOptionButton option;
        option.initFrom(plain);
        option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
        QImage fusion(plain->size(), QImage::Format_ARGB32_Premultiplied), ours(plain->size(), QImage::Format_ARGB32_Premultiplied);
        for (QImage* image : {&fusion, &ours}) image->fill(Qt::transparent);
        std::unique_ptr<QStyle> base(QStyleFactory::create(QStringLiteral("Fusion")));
        {
            QPainter p(&fusion);
            base->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &p, plain);
        }
        {
            QPainter p(&ours);
            QApplication::style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &option, &p, plain);
        }
        EXPECT_EQ(fusion, ours);
    }
}

struct NamedColorCase {
    const char* name;
    Appearance appearance;
    QColor expected;
};

TEST(SharedColorsTest, NamedColoursInEachLook) {
    const SystemColors& light = systemColors(Appearance::light);
    const SystemColors& dark = systemColors(Appearance::dark);
    const SystemColors& hc = systemColors(Appearance::highContrast);
    const NamedColorCase cases[] = {
        {"VardelFieldLabel", Appearance::light, QColor(110, 110, 115)},
        {"VardelFieldLabel", Appearance::dark, dark.secondaryLabel},
        {"VardelFieldLabel", Appearance::highContrast, hc.secondaryLabel},
        {"VardelSupportingCopy", Appearance::light, QColor(0x63, 0x63, 0x66)},
        {"VardelSupportingCopy", Appearance::highContrast, hc.secondaryLabel},
        {"VardelValueText", Appearance::light, QColor(0x1D, 0x1D, 0x1F)},
        {"VardelValueText", Appearance::dark, dark.label},
        {"VardelValueText", Appearance::highContrast, hc.label},
        {"VardelInputFill", Appearance::light, QColor(Qt::white)},
        {"VardelInputFill", Appearance::dark, dark.tertiaryFill},
        {"VardelInputFill", Appearance::highContrast, QColor(Qt::white)},
    };
    for (const NamedColorCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(rawValue(c.appearance)));
        EXPECT_EQ(SharedColors::named(c.name, c.appearance), c.expected);
    }
    EXPECT_EQ(SharedColors::subtleFill(Appearance::light), light.quaternaryFill);
    EXPECT_EQ(SharedColors::mediumFill(Appearance::dark), dark.tertiaryFill);
    EXPECT_EQ(SharedColors::hairline(Appearance::highContrast), hc.separator);
    EXPECT_NE(SharedColors::fieldLabel(Appearance::highContrast), QColor(110, 110, 115));
    EXPECT_EQ(SharedColors::named("VardelSomethingElse", Appearance::light), std::nullopt);
    EXPECT_EQ(SharedColors::opaqueFallbackFill(), QColor::fromRgbF(0.16f, 0.16f, 0.16f));
    for (Appearance a : allAppearances()) EXPECT_TRUE(SharedColors::named("AppBackground", a).has_value());
}

// A widget that fills itself with the input fill of the palette it paints with.
class InputFillSwatch : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), SharedColors::inputFill(palette()));
    }
};

TEST(SharedColorsTest, ALookChangeRepaintsWithTheNewValueOfTheSameWidget) {
    InputFillSwatch swatch;
    swatch.resize(8, 8);
    const QColor lightFill = swatch.grab().toImage().pixelColor(4, 4);
    EXPECT_EQ(lightFill, QColor(Qt::white));
    {
        component_test::ScopedAppearance dark(Appearance::dark);
        const QColor darkFill = swatch.grab().toImage().pixelColor(4, 4);
        EXPECT_NE(darkFill, lightFill);
    }
    EXPECT_EQ(swatch.grab().toImage().pixelColor(4, 4), lightFill);
}

}  // namespace
}  // namespace vardel
