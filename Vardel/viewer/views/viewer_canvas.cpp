/*
 * Draws the current picture, the outgoing one during a crossfade and the empty state, and turns
 * mouse, wheel and pinch input into scrolling or signals. layers() derives what to draw from the
 * content, the fade and the offset, back to front, and painting and the screen copies both build
 * on it. A screen copy is a picture scaled down on a worker pool to its exact size in device
 * pixels; until one is ready, the full image is scaled while painting. Copies are matched by image
 * cache key and size, so a change of either leads to a new request.
 */
#include "Vardel/viewer/views/viewer_canvas.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/viewer/viewer_decode.h"
#include "Vardel/viewer/viewer_layout.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QRegion>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

constexpr int kCrossfadeMs = 200;

// Size in points: an image of 2000 x 1000 pixels at ratio 2 measures 1000 x 500.
QSizeF pointSize(const QImage& image) { return QSizeF(image.size()) / image.devicePixelRatio(); }

// The whole points inside a rectangle.
QRect innerRect(const QRectF& r) {
    // Edges round inwards, so a span from 10.3 to 99.7 gives 11 to 99. A rectangle with no whole
    // point inside gives an empty one.
    const int left = static_cast<int>(std::ceil(r.left()));
    const int top = static_cast<int>(std::ceil(r.top()));
    const int right = static_cast<int>(std::floor(r.right()));
    const int bottom = static_cast<int>(std::floor(r.bottom()));
    if (right <= left || bottom <= top) return {};
    return QRect(left, top, right - left, bottom - top);
}

QRectF centred(QSizeF size, QRectF area) {
    return QRectF(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(),
                  size.height());
}

}  // namespace

ViewerCanvas::ViewerCanvas(QWidget* parent) : QWidget(parent) {
    // It paints its own background, and only where no opaque picture covers it; nothing behind it
    // is painted first.
    setAttribute(Qt::WA_OpaquePaintEvent);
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

// The layers are compared before and after, because a repaint is needed only if the visible result
// differs. The offset is clamped first, since the new picture's rectangle depends on it.
void ViewerCanvas::setContent(Content content) {
    const std::vector<Layer> before = layers();
    const bool emptyBefore = content_.showsEmptyState;
    content_ = std::move(content);
    clampOffset();
    // A step first moves the shown picture to the back at full opacity, where it looks the same:
    // only a change that shows is painted.
    if (layers() != before || content_.showsEmptyState != emptyBefore) update();
    // Copies of pictures no longer shown go; the copy of a new picture is started now, so that it
    // is ready when the picture fades in.
    const std::vector<Layer> wanted = layers(true);
    dropScreenCopiesBut(wanted);
    requestScreenCopies(wanted);
}

void ViewerCanvas::startCrossfade(bool animated) {
    // Stopping comes first in both cases: a running animation would overwrite fade_ with its next
    // step, and layers() treats a running one as a crossfade.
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
    if (offset_.isNull()) return;
    offset_ = {};
    update();
}

// Displayed size in points, empty without a picture. It can exceed the widget, which is what makes
// the canvas scrollable.
QSizeF ViewerCanvas::contentSize() const {
    if (content_.picture.isNull()) return {};
    return viewer_layout::displayedSize(pointSize(content_.picture), size(), content_.mode, content_.zoom);
}

// The half point absorbs rounding, so a picture fitted to the widget does not count as scrollable.
bool ViewerCanvas::isScrollable() const {
    const QSizeF s = contentSize();
    return s.width() > width() + 0.5 || s.height() > height() + 0.5;
}

// The offset is measured from the centred position, so each axis may move by half the excess: a
// picture 1500 wide in a canvas of 1000 allows -250 to 250. An axis that fits is held at 0.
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
    // A fit layout ignores the offset and stays centred.
    if (viewer_layout::usesFitLayout(content_.mode, content_.zoom))
        return centred(contentSize(), area);
    return centred(contentSize(), area).translated(offset_);
}

// A larger canvas leaves less to scroll, so an offset valid before may now lie outside the range.
void ViewerCanvas::resizeEvent(QResizeEvent*) { clampOffset(); }

// Returns at most two layers, the outgoing picture first so that it is painted below.
// withHiddenPicture adds the current picture even at opacity 0, for preparing its copy; such a
// layer is not meant for painting.
std::vector<ViewerCanvas::Layer> ViewerCanvas::layers(bool withHiddenPicture) const {
    std::vector<Layer> out;
    const QRectF area(rect());
    const double frontOpacity = content_.contentOpacity * fade_;
    // During the fade the outgoing picture stays at least at 1 - fade_, even if its own opacity is
    // already 0: at fade_ 0.25 it is drawn at 0.75. Once the animation ends, previousOpacity alone
    // decides.
    const double backOpacity = fadeAnimation_->state() == QAbstractAnimation::Running
                                   ? std::max(content_.previousOpacity, 1.0 - fade_)
                                   : content_.previousOpacity;
    if (!content_.previous.isNull() && backOpacity > 0) {
        // The outgoing picture is always laid out to fit, whatever the zoom and offset of the
        // current one.
        const QSizeF s = viewer_layout::displayedSize(pointSize(content_.previous), area.size(), MediaScalingMode::fit, 1.0);
        out.push_back(Layer{content_.previous, centred(s, area), backOpacity, true});
    }
    if (!content_.picture.isNull() && (frontOpacity > 0 || withHiddenPicture))
        out.push_back(Layer{content_.picture, pictureRect(), frontOpacity, !content_.animated});
    return out;
}

// An empty size means that no copy is used and the image is drawn directly. A still picture of
// 4000 x 3000 pixels shown at 800 x 600 points on a ratio 2 screen gives 1600 x 1200. Animated
// layers are excluded.
QSize ViewerCanvas::screenCopySize(const Layer& layer) const {
    if (!layer.still) return {};
    const double dpr = devicePixelRatioF();
    const QSize size(qRound(layer.rect.width() * dpr), qRound(layer.rect.height() * dpr));
    // Only a picture shown whole and smaller than it was decoded: a zoomed one is mostly off screen.
    if (size.isEmpty() || size.width() >= layer.image.width() || size.height() >= layer.image.height()) return {};
    // The half point of slack lets a fitted picture pass despite rounding in its rectangle.
    if (!QRectF(rect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(layer.rect)) return {};
    return size;
}

// The pointer refers into screenCopies_ and holds only until that list changes.
const QImage* ViewerCanvas::screenCopy(const Layer& layer) const {
    const QSize size = screenCopySize(layer);
    if (size.isEmpty()) return nullptr;
    for (const ScreenCopy& copy : screenCopies_)
        if (copy.source == layer.image.cacheKey() && copy.image.size() == size) return &copy.image;
    return nullptr;
}

// Compares the source picture only, not the size, so a copy of another size stays while its
// picture is still in use.
void ViewerCanvas::dropScreenCopiesBut(const std::vector<Layer>& kept) {
    const auto unused = [&](const ScreenCopy& copy) {
        return std::none_of(kept.begin(), kept.end(), [&](const Layer& l) { return l.image.cacheKey() == copy.source; });
    };
    screenCopies_.erase(std::remove_if(screenCopies_.begin(), screenCopies_.end(), unused), screenCopies_.end());
}

// Safe to call on every paint: layers that need no copy, have one or are waiting for one are
// skipped. Calling it from paintEvent() also picks up sizes that changed through resizing or a new
// pixel ratio.
void ViewerCanvas::requestScreenCopies(const std::vector<Layer>& drawn) {
    const double dpr = devicePixelRatioF();
    for (const Layer& layer : drawn) {
        const QSize size = screenCopySize(layer);
        if (size.isEmpty() || screenCopy(layer)) continue;
        const std::pair<qint64, QSize> wanted{layer.image.cacheKey(), size};
        if (std::find(pendingCopies_.begin(), pendingCopies_.end(), wanted) != pendingCopies_.end()) continue;
        pendingCopies_.push_back(wanted);
        // The worker captures the image, size and ratio by value and does not touch the widget;
        // the result is handled in the continuation, which has this canvas as its context.
        thenQueued(runHandedOver(&viewerDecodePool(), [image = layer.image, size, dpr] {
            QImage copy(size, image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
            copy.fill(Qt::transparent);
            {
                // The inner block ends the painter before the copy is changed further and
                // returned.
                QPainter painter(&copy);
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(QRect(QPoint(), size), image);
            }
            // Set only after painting. At ratio 2 a painter would otherwise double the coordinates
            // and draw past the edge of the copy.
            copy.setDevicePixelRatio(dpr);
            return copy;
        }), this, [this, wanted](QImage copy) {
            // Removed whether or not the copy is kept, so that the same picture and size can be
            // requested again later.
            pendingCopies_.erase(std::remove(pendingCopies_.begin(), pendingCopies_.end(), wanted), pendingCopies_.end());
            // Keeps the copies of what is drawn now (the outgoing picture of a crossfade too).
            const std::vector<Layer> now = layers(true);
            dropScreenCopiesBut(now);
            // The canvas may have changed while the worker ran. A copy whose picture or size is no
            // longer wanted is discarded.
            const bool shown = std::any_of(now.begin(), now.end(), [&](const Layer& l) {
                return l.image.cacheKey() == wanted.first && screenCopySize(l) == wanted.second;
            });
            if (!shown) return;
            screenCopies_.push_back(ScreenCopy{wanted.first, std::move(copy)});
            update();
        });
    }
}

// Splits the widget into the overlap of two opaque pictures and the rest, and clips to one part at
// a time so that no area is blended twice. The whole widget has to be covered here, since Qt does
// not clear it first.
void ViewerCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area(rect());
    const std::vector<Layer> drawn = layers();
    const double dpr = devicePixelRatioF();
    const auto draw = [&](const Layer& layer, double opacity) {
        p.setOpacity(opacity);
        if (const QImage* copy = screenCopy(layer)) {
            // On whole device pixels, so the copy is drawn pixel for pixel.
            p.drawImage(QPointF(std::round(layer.rect.left() * dpr) / dpr, std::round(layer.rect.top() * dpr) / dpr),
                        *copy);
        } else {
            p.drawImage(layer.rect, layer.image);
        }
    };
    // Where two opaque pictures overlap in a crossfade, the outgoing one is drawn whole and the
    // incoming one over it at its opacity: a true crossfade, and no background to fill there.
    QRect overlap;
    // Blending both pictures over the background would let it show through: at fade 0.4, the old
    // at 0.6 and the new at 0.4 leave 0.6 x 0.4 = 24% background. An alpha channel rules this path
    // out, as the background must show there.
    if (drawn.size() == 2 && !drawn[0].image.hasAlphaChannel() && !drawn[1].image.hasAlphaChannel())
        overlap = innerRect(drawn[0].rect) & innerRect(drawn[1].rect);
    if (!overlap.isEmpty()) {
        p.setClipRect(overlap);
        draw(drawn[0], 1.0);
        draw(drawn[1], drawn[1].opacity);
    }
    // Elsewhere each picture over the background at its opacity; the background is filled only
    // where no opaque picture at full opacity covers it.
    const QColor window = palette().color(QPalette::Window);
    for (const QRect& part : QRegion(rect()) - overlap) {
        p.setClipRect(part);
        // innerRect() leaves out edge points a picture covers only in part, so those get the
        // background before the picture is drawn over them.
        QRegion background(part);
        for (const Layer& layer : drawn)
            if (layer.opacity >= 1.0 && !layer.image.hasAlphaChannel()) background -= innerRect(layer.rect);
        p.setOpacity(1.0);
        for (const QRect& r : background) p.fillRect(r, window);
        for (const Layer& layer : drawn)
            if (layer.rect.intersects(part)) draw(layer, layer.opacity);
    }
    p.setClipping(false);
    requestScreenCopies(drawn);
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

// With Control held, the wheel asks for a zoom step by its direction alone. Otherwise it scrolls,
// or is ignored when the picture fits, so that a parent widget can take it.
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
    // Exact pixel deltas are preferred. Without them the angle, in eighths of a degree, becomes 2
    // points per degree: a notch of 120 scrolls 30.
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

// Remembers where the press and the offset began. Until it moves far enough, the press still
// counts as a click.
void ViewerCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragStart_ = event->position().toPoint();
    dragOffset_ = offset_;
    dragged_ = false;
}

void ViewerCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!dragStart_) return;
    const QPoint delta = event->position().toPoint() - *dragStart_;
    // Once more than 3 points away, it stays a drag even if the pointer returns, and also when the
    // picture cannot scroll; neither ends in a click.
    if (delta.manhattanLength() > 3) dragged_ = true;
    if (dragged_ && isScrollable()) {
        // Computed from the offset at the press, not from the last move, so clamping at an edge
        // does not build up an error over the drag.
        offset_ = dragOffset_ + QPointF(delta);
        clampOffset();
        setCursor(Qt::ClosedHandCursor);
        update();
    }
}

// A release without a recorded left press is ignored. The drag state is cleared before clicked()
// goes out, so receivers find the canvas at rest.
void ViewerCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragStart_) return;
    dragStart_.reset();
    unsetCursor();
    if (!dragged_) Q_EMIT clicked();
}

}  // namespace vardel

#include "moc_viewer_canvas.cpp"
