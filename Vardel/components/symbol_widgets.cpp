#include "Vardel/components/symbol_widgets.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/symbol_icons.h"

#include <QPainter>

namespace vardel {

QColor symbolTintColor(SymbolTint tint, const QPalette& palette) {
    const SystemColors& s = systemColors(palette);
    switch (tint) {
    case SymbolTint::label: return s.label;
    case SymbolTint::secondary: return s.secondaryLabel;
    case SymbolTint::tertiary: return s.tertiaryLabel;
    case SymbolTint::accent: return s.accent;
    case SymbolTint::gray: return s.gray;
    case SymbolTint::green: return s.green;
    case SymbolTint::orange: return s.orange;
    case SymbolTint::red: return s.red;
    case SymbolTint::white: return QColor(Qt::white);
    }
    return s.label;
}

SymbolView::SymbolView(std::string symbol, SymbolTint tint, int side, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), tint_(tint), side_(side) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int side = std::min({width(), height(), side_});
    SymbolIcons::paint(p, QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), symbol_,
                       symbolTintColor(tint_, palette()));
}

void HoverButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void HoverButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

SymbolButton::SymbolButton(std::string symbol, QString label, int side, int symbolSide, QWidget* parent)
    : HoverButton(parent), symbol_(std::move(symbol)), side_(side), symbolSide_(symbolSide) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(label);
    setText(label);
}

void SymbolButton::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
}

void SymbolButton::setTint(SymbolTint tint) {
    tint_ = tint;
    update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const SystemColors& s = systemColors(palette());
    if (hoverBacking_ && isEnabled() && (isHovered() || isDown())) {
        QColor backing = s.label;
        backing.setAlphaF(isDown() ? 0.16f : 0.08f);
        p.setPen(Qt::NoPen);
        p.setBrush(backing);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    QColor color = symbolTintColor(tint_, palette());
    if (!isEnabled()) color.setAlphaF(color.alphaF() * 0.4f);
    const int side = std::min({width(), height(), symbolSide_});
    SymbolIcons::paint(p, QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), symbol_, color);
    if (hasFocus()) {
        p.setPen(QPen(s.accent, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
    }
}

HairlineDivider::HairlineDivider(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent), orientation_(orientation) {
    if (orientation_ == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HairlineDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), SharedColors::hairline(palette()));
}

}  // namespace vardel

#include "moc_symbol_widgets.cpp"
