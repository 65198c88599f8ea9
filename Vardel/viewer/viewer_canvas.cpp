#include "Vardel/viewer/viewer_canvas.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/viewer/viewer_layout.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

constexpr int kCrossfadeMs = 200;

QSizeF pointSize(const QImage& image) { return QSizeF(image.size()) / image.devicePixelRatio(); }

QRectF centred(QSizeF size, QRectF area) {
    return QRectF(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(),
                  size.height());
}

}  // namespace

ViewerCanvas::ViewerCanvas(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
    fadeAnimation_ = new QVariantAnimation(this);
    fadeAnimation_->setDuration(kCrossfadeMs);
    fadeAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    fadeAnimation_->setStartValue(0.0);
    fadeAnimation_->setEndValue(1.0);
    connect(fadeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        fade_ = v.toDouble();
        update();
    });
}

void ViewerCanvas::setContent(Content content) {
    content_ = std::move(content);
    clampOffset();
    update();
}

void ViewerCanvas::startCrossfade(bool animated) {
    fadeAnimation_->stop();
    if (!animated) {
        fade_ = 1.0;
        update();
        return;
    }
    fade_ = 0;
    fadeAnimation_->start();
}

void ViewerCanvas::recentre() {
    offset_ = {};
    update();
}

QSizeF ViewerCanvas::contentSize() const {
    if (content_.picture.isNull()) return {};
    return viewer_layout::displayedSize(pointSize(content_.picture), size(), content_.mode, content_.zoom);
}

bool ViewerCanvas::isScrollable() const {
    const QSizeF s = contentSize();
    return s.width() > width() + 0.5 || s.height() > height() + 0.5;
}

void ViewerCanvas::clampOffset() {
    const QSizeF s = contentSize();
    const double maxX = std::max(0.0, (s.width() - width()) / 2);
    const double maxY = std::max(0.0, (s.height() - height()) / 2);
    offset_.setX(std::clamp(offset_.x(), -maxX, maxX));
    offset_.setY(std::clamp(offset_.y(), -maxY, maxY));
}

void ViewerCanvas::scrollBy(QPointF delta) {
    offset_ += delta;
    clampOffset();
    update();
}

QRectF ViewerCanvas::pictureRect() const {
    if (content_.picture.isNull()) return {};
    const QRectF area(rect());
    if (viewer_layout::usesFitLayout(content_.mode, content_.zoom))
        return centred(contentSize(), area);
    return centred(contentSize(), area).translated(offset_);
}

void ViewerCanvas::resizeEvent(QResizeEvent*) { clampOffset(); }

void ViewerCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area(rect());
    const double frontOpacity = content_.contentOpacity * fade_;
    const double backOpacity = fadeAnimation_->state() == QAbstractAnimation::Running
                                   ? std::max(content_.previousOpacity, 1.0 - fade_)
                                   : content_.previousOpacity;
    if (!content_.previous.isNull() && backOpacity > 0) {
        p.setOpacity(backOpacity);
        const QSizeF s = viewer_layout::displayedSize(pointSize(content_.previous), area.size(), MediaScalingMode::fit, 1.0);
        p.drawImage(centred(s, area), content_.previous);
    }
    if (!content_.picture.isNull() && frontOpacity > 0) {
        p.setOpacity(frontOpacity);
        p.drawImage(pictureRect(), content_.picture);
    }
    p.setOpacity(1.0);
    if (content_.showsEmptyState) {
        const SystemColors& colors = systemColors(palette());
        const int symbol = 48;
        QFont text = font();
        const QFontMetrics metrics(text);
        const double total = symbol + 12 + metrics.height();
        const double top = area.center().y() - total / 2;
        SymbolIcons::paint(p, QRectF(area.center().x() - symbol / 2.0, top, symbol, symbol), "photo",
                           colors.tertiaryLabel);
        p.setPen(colors.secondaryLabel);
        p.drawText(QRectF(0, top + symbol + 12, width(), metrics.height()), Qt::AlignCenter,
                   QStringLiteral("Select an image to preview"));
    }
}

void ViewerCanvas::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        const int dy = event->angleDelta().y();
        if (dy != 0) Q_EMIT zoomStepRequested(dy > 0);
        event->accept();
        return;
    }
    if (!isScrollable()) {
        event->ignore();
        return;
    }
    const QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) / 8.0 * 2.0
                                                       : QPointF(event->pixelDelta());
    scrollBy(delta);
    event->accept();
}

bool ViewerCanvas::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture: pinch_ = 1.0; break;
        case Qt::ZoomNativeGesture:
            // Each event carries the change since the last one.
            pinch_ *= 1.0 + gesture->value();
            Q_EMIT pinchChanged(pinch_);
            break;
        case Qt::EndNativeGesture:
            Q_EMIT pinchEnded();
            pinch_ = 1.0;
            break;
        default: break;
        }
        return true;
    }
    return QWidget::event(event);
}

void ViewerCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragStart_ = event->position().toPoint();
    dragOffset_ = offset_;
    dragged_ = false;
}

void ViewerCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!dragStart_) return;
    const QPoint delta = event->position().toPoint() - *dragStart_;
    if (delta.manhattanLength() > 3) dragged_ = true;
    if (dragged_ && isScrollable()) {
        offset_ = dragOffset_ + QPointF(delta);
        clampOffset();
        setCursor(Qt::ClosedHandCursor);
        update();
    }
}

void ViewerCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragStart_) return;
    dragStart_.reset();
    unsetCursor();
    if (!dragged_) Q_EMIT clicked();
}

}  // namespace vardel
