#include "Vardel/components/row_button.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QPainter>

namespace vardel {

RowButton::RowButton(QString title, Style style, int height, QWidget* parent)
    : QAbstractButton(parent), style_(style), height_(height) {
    setText(title);
    setFocusPolicy(Qt::StrongFocus);
    setFont(buttonFont());
    setSizePolicy(style_ == Style::compactDestructive ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QFont RowButton::buttonFont() const {
    return textFont(style_ == Style::compactDestructive ? TextStyle::subheadline : TextStyle::body, QFont::Medium);
}

void RowButton::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    updateGeometry();
    update();
}

int RowButton::symbolRoom() const {
    if (symbol_.empty()) return 0;
    return QFontMetrics(buttonFont()).height() + 6;
}

QSize RowButton::sizeHint() const {
    const QFontMetrics fm(buttonFont());
    // A little room over the advance: the title is never cut at its natural width.
    return QSize(fm.horizontalAdvance(text()) + symbolRoom() + 2 * horizontalPadding() + 4, height_);
}

QSize RowButton::minimumSizeHint() const {
    if (style_ == Style::compactDestructive) return sizeHint();
    return QSize(2 * horizontalPadding(), height_);
}

std::optional<QColor> RowButton::backgroundFill(Style style, bool pressed, const QPalette& palette) {
    const SystemColors& s = systemColors(palette);
    QColor c;
    switch (style) {
    case Style::prominent:
        c = s.accent;
        c.setAlphaF(pressed ? 0.75f : 1.0f);
        return c;
    case Style::secondary:
        if (!pressed) return std::nullopt;
        c = s.label;
        c.setAlphaF(0.08f);
        return c;
    case Style::destructive:
    case Style::compactDestructive:
        c = s.red;
        c.setAlphaF(pressed ? 0.2f : 0.12f);
        return c;
    }
    return std::nullopt;
}

QColor RowButton::foreground(Style style, const QPalette& palette) {
    const SystemColors& s = systemColors(palette);
    switch (style) {
    case Style::prominent: return QColor(Qt::white);
    case Style::secondary: return s.label;
    case Style::destructive:
    case Style::compactDestructive: break;
    }
    return s.red;
}

void RowButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF box(0, (height() - height_) / 2.0, width(), height_);
    const bool pressed = isDown();
    if (style_ == Style::secondary) {
        paintInputSurface(p, box, palette(), backgroundFill(style_, pressed, palette()));
    } else if (const auto fill = backgroundFill(style_, pressed, palette())) {
        p.fillPath(roundedRectPath(box, kInputCornerRadius), *fill);
    }
    if (hasFocus()) {
        QColor ring = systemColors(palette()).accent;
        if (style_ == Style::prominent) ring = palette().color(QPalette::Window);
        strokeInside(p, box.adjusted(2, 2, -2, -2), kInputCornerRadius - 2, ring, 1.5);
    }
    p.setFont(buttonFont());
    p.setPen(foreground(style_, palette()));
    QRectF textBox = box.adjusted(horizontalPadding() - 2, 0, 2 - horizontalPadding(), 0);
    const QFontMetrics fm(p.font());
    if (!symbol_.empty()) {
        // The symbol and the title centred together.
        const int side = fm.height() - 2;
        const QString title = fm.elidedText(text(), Qt::ElideRight, int(textBox.width()) - symbolRoom());
        const qreal total = side + 6 + fm.horizontalAdvance(title);
        const qreal left = textBox.left() + std::max<qreal>(0, (textBox.width() - total) / 2);
        const QRectF symbolBox(left, box.center().y() - side / 2.0, side, side);
        SymbolIcons::icon(symbol_, foreground(style_, palette())).paint(&p, symbolBox.toRect());
        p.drawText(QRectF(left + side + 6, box.top(), textBox.right() - left - side - 6, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, title);
        return;
    }
    p.drawText(textBox, Qt::AlignCenter, fm.elidedText(text(), Qt::ElideRight, int(textBox.width())));
}

}  // namespace vardel

#include "moc_row_button.cpp"
