#include "Vardel/components/hint_icon.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/popover.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/text_styles.h"

#include <QLabel>
#include <QPainter>

namespace vardel {

HintIcon::HintIcon(QString text, Kind kind, QWidget* parent) : QAbstractButton(parent), text_(std::move(text)), kind_(kind) {
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(text_);
    setAccessibleName(accessibleLabel(kind_));
    setAccessibleDescription(text_);
    connect(this, &QAbstractButton::clicked, this, &HintIcon::toggle);
}

Popover* HintIcon::popover() const { return popover_.data(); }

void HintIcon::setHintText(const QString& text) {
    text_ = text;
    setToolTip(text_);
    setAccessibleDescription(text_);
    if (popover_) {
        if (auto* label = qobject_cast<QLabel*>(popover_->content())) label->setText(text_);
    }
}

const char* HintIcon::symbol(Kind kind) {
    switch (kind) {
    case Kind::warning: return "exclamationmark.triangle.fill";
    case Kind::error: return "xmark.octagon.fill";
    case Kind::info: break;
    }
    return "info.circle";
}

QColor HintIcon::color(Kind kind, const QPalette& palette) {
    const SystemColors& s = systemColors(palette);
    switch (kind) {
    case Kind::warning: return s.orange;
    case Kind::error: return s.red;
    case Kind::info: break;
    }
    return s.tertiaryLabel;
}

QString HintIcon::accessibleLabel(Kind kind) {
    switch (kind) {
    case Kind::warning: return tr("Warning");
    case Kind::error: return tr("Error");
    case Kind::info: break;
    }
    return tr("Info");
}

QSize HintIcon::sizeHint() const {
    const int side = QFontMetrics(textFont(TextStyle::caption)).height() + 2;
    return QSize(side, side);
}

void HintIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int side = std::min(width(), height()) - 2;
    const QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    SymbolIcons::paint(p, box, symbol(kind_), color(kind_, palette()));
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(systemColors(palette()).accent, 1.5));
        p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

void HintIcon::toggle() { setShown(!shown_); }

void HintIcon::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (shown_) {
        if (!popover_) {
            popover_ = new Popover(this);
            auto* label = new QLabel(text_);
            label->setWordWrap(true);
            label->setFont(textFont(TextStyle::callout));
            label->setFixedWidth(kPopoverWidth);
            label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            popover_->setContent(label);
            connect(popover_, &Popover::closed, this, [this] { setShown(false); });
        }
        popover_->present();
    } else if (popover_ && popover_->isVisible()) {
        popover_->close();
    }
    Q_EMIT shownChanged(shown_);
}

}  // namespace vardel

#include "moc_hint_icon.cpp"
