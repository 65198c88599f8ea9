#include "Vardel/components/popover.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace vardel {

Popover::Popover(QWidget* anchor) : QWidget(anchor, Qt::Popup | Qt::FramelessWindowHint), anchor_(anchor) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding + kArrowHeight, kPadding, kPadding);
}

void Popover::setContent(QWidget* content) {
    if (content_) content_->deleteLater();
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void Popover::present() {
    if (!anchor_) return;
    adjustSize();
    const QPoint anchorBottom = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
    QPoint topLeft(anchorBottom.x() - width() / 2, anchorBottom.y() + 2);
    if (QScreen* screen = anchor_->screen()) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(std::clamp(topLeft.x(), area.left() + 4, std::max(area.left() + 4, area.right() - width() - 4)));
    }
    arrowX_ = std::clamp(anchorBottom.x() - topLeft.x(), 14, std::max(14, width() - 14));
    move(topLeft);
    show();
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Appearance a = appearanceOf(palette());
    const QRectF body = QRectF(rect()).adjusted(0.5, kArrowHeight + 0.5, -0.5, -0.5);
    QPainterPath shape = roundedRectPath(body, 10);
    QPainterPath arrow;
    arrow.moveTo(arrowX_ - kArrowHeight - 1, body.top() + 1);
    arrow.lineTo(arrowX_, 0.5);
    arrow.lineTo(arrowX_ + kArrowHeight + 1, body.top() + 1);
    arrow.closeSubpath();
    shape = shape.united(arrow);
    p.fillPath(shape, palette().color(QPalette::Window));
    p.setPen(QPen(a == Appearance::highContrast ? QColor(Qt::black) : SharedColors::hairline(a).darker(a == Appearance::dark ? 70 : 160), 1));
    p.drawPath(shape);
}

void Popover::mousePressEvent(QMouseEvent* event) {
    if (!rect().contains(event->position().toPoint()) && anchor_) {
        // A press on the anchor closes the popover; it must not reach the anchor and open it again.
        const QPoint onAnchor = anchor_->mapFromGlobal(event->globalPosition().toPoint());
        setAttribute(Qt::WA_NoMouseReplay, anchor_->rect().contains(onAnchor));
    }
    QWidget::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    Q_EMIT closed();
}

}  // namespace vardel

#include "moc_popover.cpp"
