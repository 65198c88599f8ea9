#include "Vardel/components/appearance.h"

#include "Vardel/components/surface_painting.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QStyleOptionSlider>
#include <QStyleOptionToolButton>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

// Hand-picked colours of the three looks: neutral greys close to the desktop's own, text contrast
// of at least 7:1 in the plain looks and black on white in high contrast.
struct PaletteColors {
    QColor window, windowText, base, alternateBase, text, button, buttonText, brightText;
    QColor light, midlight, mid, dark, shadow;
    QColor highlight, highlightedText, link, linkVisited;
    QColor toolTipBase, toolTipText, placeholderText;
    QColor disabledText, disabledButton, disabledHighlight;
};

const PaletteColors& colorsOf(Appearance appearance) {
    static const PaletteColors light{
        QColor(0xF5, 0xF5, 0xF7), QColor(0x1D, 0x1D, 0x1F), QColor(0xFF, 0xFF, 0xFF), QColor(0xF2, 0xF2, 0xF4),
        QColor(0x1D, 0x1D, 0x1F), QColor(0xFB, 0xFB, 0xFD), QColor(0x1D, 0x1D, 0x1F), QColor(0xFF, 0xFF, 0xFF),
        QColor(0xFF, 0xFF, 0xFF), QColor(0xF7, 0xF7, 0xF9), QColor(0xC4, 0xC4, 0xC8), QColor(0xA8, 0xA8, 0xAD),
        QColor(0x6E, 0x6E, 0x73),
        QColor(0x0B, 0x63, 0xCE), QColor(0xFF, 0xFF, 0xFF), QColor(0x0B, 0x5C, 0xC0), QColor(0x6A, 0x3D, 0xB8),
        QColor(0xFF, 0xFF, 0xFF), QColor(0x1D, 0x1D, 0x1F), QColor(0x8A, 0x8A, 0x8F),
        QColor(0x9A, 0x9A, 0x9F), QColor(0xEE, 0xEE, 0xF0), QColor(0xA7, 0xBF, 0xDC)};
    static const PaletteColors dark{
        QColor(0x1E, 0x1E, 0x20), QColor(0xF2, 0xF2, 0xF5), QColor(0x16, 0x16, 0x18), QColor(0x23, 0x23, 0x26),
        QColor(0xF2, 0xF2, 0xF5), QColor(0x2C, 0x2C, 0x2F), QColor(0xF2, 0xF2, 0xF5), QColor(0xFF, 0xFF, 0xFF),
        QColor(0x48, 0x48, 0x4C), QColor(0x3A, 0x3A, 0x3E), QColor(0x2A, 0x2A, 0x2D), QColor(0x12, 0x12, 0x14),
        QColor(0x00, 0x00, 0x00),
        QColor(0x24, 0x63, 0xD1), QColor(0xFF, 0xFF, 0xFF), QColor(0x6B, 0xA8, 0xFF), QColor(0xB3, 0x92, 0xF0),
        QColor(0x2C, 0x2C, 0x2F), QColor(0xF2, 0xF2, 0xF5), QColor(0x8E, 0x8E, 0x93),
        QColor(0x70, 0x70, 0x75), QColor(0x26, 0x26, 0x29), QColor(0x35, 0x4A, 0x6B)};
    static const PaletteColors highContrast{
        QColor(0xFF, 0xFF, 0xFF), QColor(0x00, 0x00, 0x00), QColor(0xFF, 0xFF, 0xFF), QColor(0xF0, 0xF0, 0xF0),
        QColor(0x00, 0x00, 0x00), QColor(0xFF, 0xFF, 0xFF), QColor(0x00, 0x00, 0x00), QColor(0xFF, 0xFF, 0xFF),
        QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xFF, 0xFF), QColor(0x00, 0x00, 0x00), QColor(0x00, 0x00, 0x00),
        QColor(0x00, 0x00, 0x00),
        QColor(0x00, 0x33, 0xA0), QColor(0xFF, 0xFF, 0xFF), QColor(0x00, 0x33, 0xA0), QColor(0x55, 0x1A, 0x8B),
        QColor(0xFF, 0xFF, 0xFF), QColor(0x00, 0x00, 0x00), QColor(0x4D, 0x4D, 0x4D),
        QColor(0x59, 0x59, 0x59), QColor(0xFF, 0xFF, 0xFF), QColor(0x59, 0x59, 0x59)};
    switch (appearance) {
    case Appearance::dark: return dark;
    case Appearance::highContrast: return highContrast;
    case Appearance::light: break;
    }
    return light;
}

QPalette buildPalette(Appearance appearance) {
    const PaletteColors& c = colorsOf(appearance);
    QPalette p;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, c.window);
        p.setColor(group, QPalette::WindowText, c.windowText);
        p.setColor(group, QPalette::Base, c.base);
        p.setColor(group, QPalette::AlternateBase, c.alternateBase);
        p.setColor(group, QPalette::Text, c.text);
        p.setColor(group, QPalette::Button, c.button);
        p.setColor(group, QPalette::ButtonText, c.buttonText);
        p.setColor(group, QPalette::BrightText, c.brightText);
        p.setColor(group, QPalette::Light, c.light);
        p.setColor(group, QPalette::Midlight, c.midlight);
        p.setColor(group, QPalette::Mid, c.mid);
        p.setColor(group, QPalette::Dark, c.dark);
        p.setColor(group, QPalette::Shadow, c.shadow);
        p.setColor(group, QPalette::Highlight, c.highlight);
        p.setColor(group, QPalette::HighlightedText, c.highlightedText);
        p.setColor(group, QPalette::Link, c.link);
        p.setColor(group, QPalette::LinkVisited, c.linkVisited);
        p.setColor(group, QPalette::ToolTipBase, c.toolTipBase);
        p.setColor(group, QPalette::ToolTipText, c.toolTipText);
        p.setColor(group, QPalette::PlaceholderText, c.placeholderText);
    }
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, c.disabledButton);
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.disabledHighlight);
    return p;
}

SystemColors buildSystemColors(Appearance appearance) {
    const PaletteColors& c = colorsOf(appearance);
    SystemColors s;
    s.accent = c.highlight;
    s.windowBackground = c.window;
    switch (appearance) {
    case Appearance::light:
        s.label = c.windowText;
        s.secondaryLabel = QColor(0, 0, 0, 128);
        s.tertiaryLabel = QColor(0, 0, 0, 66);
        s.separator = QColor(0, 0, 0, 26);
        s.tertiaryFill = QColor(118, 118, 128, 31);
        s.quaternaryFill = QColor(116, 116, 128, 20);
        s.unemphasizedSelectedContentBackground = QColor(0xDC, 0xDC, 0xDE);
        s.green = QColor(0x1E, 0x8E, 0x3E);
        s.orange = QColor(0xF0, 0x8C, 0x00);
        s.red = QColor(0xD7, 0x26, 0x1E);
        s.gray = QColor(0x8E, 0x8E, 0x93);
        break;
    case Appearance::dark:
        s.label = c.windowText;
        s.secondaryLabel = QColor(255, 255, 255, 140);
        s.tertiaryLabel = QColor(255, 255, 255, 64);
        s.separator = QColor(255, 255, 255, 26);
        s.tertiaryFill = QColor(118, 118, 128, 61);
        s.quaternaryFill = QColor(118, 118, 128, 46);
        s.unemphasizedSelectedContentBackground = QColor(0x46, 0x46, 0x4A);
        s.green = QColor(0x32, 0xD7, 0x4B);
        s.orange = QColor(0xFF, 0x9F, 0x0A);
        s.red = QColor(0xFF, 0x45, 0x3A);
        s.gray = QColor(0x8E, 0x8E, 0x93);
        break;
    case Appearance::highContrast:
        s.label = c.windowText;
        s.secondaryLabel = QColor(0, 0, 0, 214);
        s.tertiaryLabel = QColor(0, 0, 0, 153);
        s.separator = QColor(0, 0, 0, 150);
        s.tertiaryFill = QColor(0, 0, 0, 36);
        s.quaternaryFill = QColor(0, 0, 0, 26);
        s.unemphasizedSelectedContentBackground = QColor(0xC8, 0xC8, 0xC8);
        s.green = QColor(0x00, 0x6B, 0x1F);
        s.orange = QColor(0xA3, 0x4A, 0x00);
        s.red = QColor(0xB0, 0x00, 0x00);
        s.gray = QColor(0x4D, 0x4D, 0x4D);
        break;
    }
    return s;
}

}  // namespace

const std::vector<Appearance>& allAppearances() {
    static const std::vector<Appearance> all{Appearance::light, Appearance::dark, Appearance::highContrast};
    return all;
}

std::string_view rawValue(Appearance appearance) {
    switch (appearance) {
    case Appearance::dark: return "dark";
    case Appearance::highContrast: return "highContrast";
    case Appearance::light: break;
    }
    return "light";
}

std::optional<Appearance> appearanceFromRaw(std::string_view raw) {
    for (Appearance a : allAppearances())
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

QPalette appPalette(Appearance appearance) {
    static const QPalette light = buildPalette(Appearance::light);
    static const QPalette dark = buildPalette(Appearance::dark);
    static const QPalette highContrast = buildPalette(Appearance::highContrast);
    switch (appearance) {
    case Appearance::dark: return dark;
    case Appearance::highContrast: return highContrast;
    case Appearance::light: break;
    }
    return light;
}

Appearance appearanceOf(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    for (Appearance a : allAppearances()) {
        const PaletteColors& c = colorsOf(a);
        if (c.window == window && c.windowText == text) return a;
    }
    return window.lightnessF() < 0.5 ? Appearance::dark : Appearance::light;
}

namespace {

// Fusion with the menu separators in the look's separator colour: Fusion draws them in a
// translucent black, which cannot be seen on a dark menu.
//
// Scroll bars: Fusion fills the groove with a gradient across the bar, one short span per line
// of a tall bar, on every repaint, and a scroll repaints its bar each frame. The groove is kept
// as a pixmap per size, look and state; Fusion draws the slider over it and then the arrow
// buttons (which cover the slider's end next to them), in its own order: the same pixels for a
// fraction of the fills.
class ComponentStyle : public QProxyStyle {
public:
    ComponentStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        // A flat tool button reached by the keyboard wears the accent ring the other controls
        // draw, in place of Fusion's faint box over its symbol.
        if (const auto* tool = control == CC_ToolButton ? qstyleoption_cast<const QStyleOptionToolButton*>(option) : nullptr;
            tool && (tool->state & State_HasFocus) && (tool->state & State_KeyboardFocusChange)) {
            QStyleOptionToolButton plain(*tool);
            plain.state &= ~State_HasFocus;
            QProxyStyle::drawComplexControl(control, &plain, painter, widget);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            strokeInside(*painter, QRectF(tool->rect), 6, systemColors(tool->palette).accent, 2);
            painter->restore();
            return;
        }
        const auto* bar = control == CC_ScrollBar ? qstyleoption_cast<const QStyleOptionSlider*>(option) : nullptr;
        if (bar == nullptr || !drawCachedScrollBar(*bar, painter, widget))
            QProxyStyle::drawComplexControl(control, option, painter, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // Fusion outlines a default button in the accent whether it has the focus or not: reached
        // by the keyboard it wears the accent ring of the other controls, so that the focus shows.
        if (const auto* button = element == PE_PanelButtonCommand ? qstyleoption_cast<const QStyleOptionButton*>(option) : nullptr;
            button && (button->features & QStyleOptionButton::DefaultButton) && (button->state & State_HasFocus) &&
            (button->state & State_KeyboardFocusChange)) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            strokeInside(*painter, QRectF(button->rect), 4, systemColors(button->palette).accent, 2);
            painter->restore();
            return;
        }
        // In the dark look Fusion's outline of a radio button or a check box (its window colour
        // darkened) all but disappears against the window: a ring of the secondary label colour
        // shows where an unchecked one is.
        if ((element != PE_IndicatorRadioButton && element != PE_IndicatorCheckBox) ||
            !isDark(appearanceOf(option->palette)))
            return;
        QColor ring = systemColors(option->palette).secondaryLabel;
        ring.setAlphaF(ring.alphaF() * ((option->state & State_Enabled) ? 0.7 : 0.35));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(ring, 1));
        painter->setBrush(Qt::NoBrush);
        const QRectF box = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
        if (element == PE_IndicatorRadioButton) painter->drawEllipse(box);
        else painter->drawRoundedRect(box, 2, 2);
        painter->restore();
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = element == CE_MenuItem ? qstyleoption_cast<const QStyleOptionMenuItem*>(option) : nullptr;
        if (item == nullptr || item->menuItemType != QStyleOptionMenuItem::Separator || !item->text.isEmpty()) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const int margin = 5;
        const QRect r = item->rect;
        painter->save();
        // Twice as strong as a hairline between views: a menu's rows are close together.
        QColor line = systemColors(item->palette).separator;
        line.setAlpha(std::min(255, line.alpha() * 2));
        painter->fillRect(QRect(r.left() + margin, r.center().y(), std::max(r.width() - 2 * margin, 0), 1), line);
        painter->restore();
    }

private:
    static bool isOpaque(const QImage& image) {
        const QImage argb = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < argb.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
            for (int x = 0; x < argb.width(); ++x)
                if (qAlpha(line[x]) != 255) return false;
        }
        return true;
    }

    bool drawCachedScrollBar(const QStyleOptionSlider& bar, QPainter* painter, const QWidget* widget) const {
        constexpr SubControls layer = SC_ScrollBarGroove | SC_ScrollBarAddPage | SC_ScrollBarSubPage;
        constexpr SubControls above = SC_ScrollBarSlider | SC_ScrollBarAddLine | SC_ScrollBarSubLine |
                                      SC_ScrollBarFirst | SC_ScrollBarLast;
        // A transient bar fades over what lies beneath it; a painter that scales, moves by part
        // of a pixel or blends would draw the cached layer differently from a direct paint.
        const QTransform& device = painter->deviceTransform();
        if (styleHint(SH_ScrollBar_Transient, &bar, widget) || painter->device() == nullptr ||
            device.type() > QTransform::TxTranslate || device.dx() != std::round(device.dx()) ||
            device.dy() != std::round(device.dy()) || painter->opacity() != 1.0 ||
            painter->compositionMode() != QPainter::CompositionMode_SourceOver || bar.rect.isEmpty() ||
            !(bar.subControls & SC_ScrollBarGroove))
            return false;
        const qreal dpr = painter->device()->devicePixelRatioF();
        // What the layer's pixels depend on: the bar's size, direction and state, the look, the
        // active part, and whether the value sits at either end.
        const QString key = QStringLiteral("vardel-scrollbar-%1x%2-%3-%4-%5-%6-%7-%8-%9")
                                .arg(bar.rect.width())
                                .arg(bar.rect.height())
                                .arg(int(bar.orientation))
                                .arg(uint(bar.state), 0, 16)
                                .arg(uint(bar.activeSubControls), 0, 16)
                                .arg(bar.palette.cacheKey())
                                .arg(int(bar.direction))
                                .arg(int(bar.sliderValue == bar.minimum) | (int(bar.sliderValue == bar.maximum) << 1) |
                                     (int(bar.upsideDown) << 2))
                                .arg(qRound(dpr * 100));
        QPixmap groove;
        if (!QPixmapCache::find(key, &groove)) {
            groove = QPixmap((QSizeF(bar.rect.size()) * dpr).toSize());
            groove.setDevicePixelRatio(dpr);
            groove.fill(Qt::transparent);
            QStyleOptionSlider layerOption = bar;
            layerOption.rect = QRect(QPoint(0, 0), bar.rect.size());
            layerOption.subControls = bar.subControls & layer;
            QPainter p(&groove);
            p.setRenderHints(painter->renderHints());
            p.setFont(painter->font());
            QProxyStyle::drawComplexControl(CC_ScrollBar, &layerOption, &p, widget);
            p.end();
            // An opaque groove is kept without its alpha channel, so that it is copied line by
            // line rather than blended.
            QImage image = groove.toImage();
            if (!image.hasAlphaChannel() || isOpaque(image)) {
                groove = QPixmap::fromImage(image.convertToFormat(QImage::Format_RGB32));
                groove.setDevicePixelRatio(dpr);
            }
            QPixmapCache::insert(key, groove);
        }
        painter->drawPixmap(bar.rect.topLeft(), groove);
        if (bar.subControls & above) {
            QStyleOptionSlider aboveOption = bar;
            aboveOption.subControls = bar.subControls & above;
            QProxyStyle::drawComplexControl(CC_ScrollBar, &aboveOption, painter, widget);
        }
        return true;
    }
};

}  // namespace

bool usesComponentStyle() { return dynamic_cast<const ComponentStyle*>(QApplication::style()) != nullptr; }

void applyAppearance(Appearance appearance) {
    if (!usesComponentStyle()) QApplication::setStyle(new ComponentStyle);
    QApplication::setPalette(appPalette(appearance));
}

const SystemColors& systemColors(Appearance appearance) {
    static const SystemColors light = buildSystemColors(Appearance::light);
    static const SystemColors dark = buildSystemColors(Appearance::dark);
    static const SystemColors highContrast = buildSystemColors(Appearance::highContrast);
    switch (appearance) {
    case Appearance::dark: return dark;
    case Appearance::highContrast: return highContrast;
    case Appearance::light: break;
    }
    return light;
}

}  // namespace vardel
