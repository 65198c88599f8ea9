/*
 * Shows the preview image with the crop drawn over it, and turns drags and arrow keys into
 * proposed crops. The crop is held in fractions of the image; painting and hit testing both map it
 * through canvasRect(), so the grips react where they are drawn. A press records the grip and the
 * starting crop, moves compute a new crop from them, and the release clears them. The widget
 * doesn't change its own crop in response: it calls onChange, and the new crop must come back
 * through setInputs() to be shown.
 */
#include "Vardel/export/views/export_crop_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace vardel {

using ExportGeometry::Corner;
using ExportGeometry::Side;

// Mouse tracking delivers moves without a pressed button, which the cursor shapes need. There is
// no crop yet, so the widget takes no keyboard focus.
ExportCropView::ExportCropView(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Preview"));
}

// Leaves a running drag alone, so the crop can be fed back on each mouse move while the drag stays
// tied to its starting crop. Focus is accepted only with a crop, as there is nothing to nudge
// otherwise.
void ExportCropView::setInputs(QImage image, ExportPixelSize sourceSize, std::optional<ExportRect> crop,
                               std::optional<double> ratio) {
    image_ = std::move(image);
    sourceSize_ = sourceSize;
    crop_ = crop;
    ratio_ = ratio;
    setFocusPolicy(crop_ ? Qt::StrongFocus : Qt::NoFocus);
    setAccessibleName(crop_ ? QStringLiteral("Crop area") : QStringLiteral("Preview"));
    update();
}

// Centres the canvas in the widget: one 400 wide in a widget 500 wide starts at x = 50.
QRectF ExportCropView::canvasRect() const {
    const ExportPixelSize c = ExportCropMath::canvasSize(sourceSize_, {double(width()), double(height())});
    return {(width() - c.width) / 2, (height() - c.height) / 2, c.width, c.height};
}

void ExportCropView::paintEvent(QPaintEvent*) {
    const QRectF canvas = canvasRect();
    if (canvas.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(canvas, image_);
    if (!crop_) return;
    // Maps fractions to widget pixels. On a canvas at x = 50 and 400 wide, a crop with x 0.1 and
    // width 0.3 starts at 90 and is 120 wide.
    const QRectF R(canvas.x() + crop_->x * canvas.width(), canvas.y() + crop_->y * canvas.height(),
                   crop_->width * canvas.width(), crop_->height * canvas.height());
    QPainterPath dim;
    // With the odd-even rule the area inside both rectangles stays unfilled, so the dimming covers
    // only what the crop leaves out.
    dim.setFillRule(Qt::OddEvenFill);
    dim.addRect(canvas);
    dim.addRect(R);
    p.fillPath(dim, QColor(0, 0, 0, 140));
    p.setPen(QPen(QColor(255, 255, 255, 89), 1));
    for (int i = 1; i <= 2; ++i) {
        p.drawLine(QPointF(R.left() + R.width() * i / 3, R.top()), QPointF(R.left() + R.width() * i / 3, R.bottom()));
        p.drawLine(QPointF(R.left(), R.top() + R.height() * i / 3), QPointF(R.right(), R.top() + R.height() * i / 3));
    }
    p.setPen(QPen(QColor(255, 255, 255, 230), 1));
    // Half a pixel inwards keeps the one-pixel line within the crop's edge.
    p.drawRect(R.adjusted(0.5, 0.5, -0.5, -0.5));
    QPen handle(Qt::white, 3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    if (edgesShown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The bars are at most 18 long and shrink with the crop: a side of 30 gets a bar of 10.
        const double lw = std::min(R.width() / 3, 18.0), lh = std::min(R.height() / 3, 18.0);
        p.drawRect(QRectF(R.center().x() - lw / 2, R.top(), lw, 3));
        p.drawRect(QRectF(R.center().x() - lw / 2, R.bottom() - 3, lw, 3));
        p.drawRect(QRectF(R.left(), R.center().y() - lh / 2, 3, lh));
        p.drawRect(QRectF(R.right() - 3, R.center().y() - lh / 2, 3, lh));
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(handle);
    // An arm takes at most half the shorter side, so the arms of two corners can't run past each
    // other on a small crop.
    const double A = std::min({18.0, R.width() / 2, R.height() / 2});
    for (const Corner c : {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight}) {
        const bool right = c == Corner::topRight || c == Corner::bottomRight;
        const bool bottom = c == Corner::bottomLeft || c == Corner::bottomRight;
        const double dx = right ? -1 : 1, dy = bottom ? -1 : 1;
        // dx and dy point into the crop, and 1.5 is half the pen's width. With the left edge at 90
        // the line is centred on 91.5 and covers 90 to 93, inside the crop.
        const QPointF V((right ? R.right() : R.left()) + 1.5 * dx, (bottom ? R.bottom() : R.top()) + 1.5 * dy);
        QPainterPath l;
        l.moveTo(V.x() + A * dx, V.y());
        l.lineTo(V);
        l.lineTo(V.x(), V.y() + A * dy);
        p.drawPath(l);
    }
}

// Tests corners first, then edges, then the inside. The areas overlap, so this order is what keeps
// the corners and edges reachable instead of starting a move.
ExportCropView::Hit ExportCropView::hitTest(QPointF pt) const {
    if (!crop_) return {};
    const QRectF canvas = canvasRect();
    const QRectF R(canvas.x() + crop_->x * canvas.width(), canvas.y() + crop_->y * canvas.height(),
                   crop_->width * canvas.width(), crop_->height * canvas.height());
    // On a small crop the corner squares overlap and the first match wins, so the bottom right
    // corner has priority.
    for (const Corner c : {Corner::bottomRight, Corner::bottomLeft, Corner::topRight, Corner::topLeft}) {
        const bool right = c == Corner::topRight || c == Corner::bottomRight;
        const bool bottom = c == Corner::bottomLeft || c == Corner::bottomRight;
        const QPointF P(right ? R.right() : R.left(), bottom ? R.bottom() : R.top());
        // The square reaches 14 pixels to each side of the corner, so a press slightly outside the
        // crop still takes hold of it.
        if (QRectF(P.x() - 14, P.y() - 14, 28, 28).contains(pt)) return {Grip::corner, {}, c};
    }
    if (edgesShown()) {
        const QPointF top(R.center().x(), R.top() + 1.5), bottom(R.center().x(), R.bottom() - 1.5);
        const QPointF left(R.left() + 1.5, R.center().y()), right(R.right() - 1.5, R.center().y());
        if (QRectF(top.x() - 21, top.y() - 14, 42, 28).contains(pt)) return {Grip::edge, Side::top, {}};
        if (QRectF(bottom.x() - 21, bottom.y() - 14, 42, 28).contains(pt)) return {Grip::edge, Side::bottom, {}};
        if (QRectF(left.x() - 14, left.y() - 21, 28, 42).contains(pt)) return {Grip::edge, Side::left, {}};
        if (QRectF(right.x() - 14, right.y() - 21, 28, 42).contains(pt)) return {Grip::edge, Side::right, {}};
    }
    if (R.contains(pt)) return {Grip::move, {}, {}};
    return {};
}

void ExportCropView::mousePressEvent(QMouseEvent* event) {
    dragHit_ = hitTest(event->position());
    // Without a grip no drag starts and the base class handles the press. Past this line crop_ has
    // a value, because hitTest() finds nothing without one.
    if (dragHit_.grip == Grip::none) return QWidget::mousePressEvent(event);
    dragStart_ = crop_;
    pressAt_ = event->position();
    if (dragHit_.grip == Grip::move) setCursor(Qt::ClosedHandCursor);
}

void ExportCropView::mouseMoveEvent(QMouseEvent* event) {
    const QRectF canvas = canvasRect();
    // With no drag running, a move only picks the cursor. The empty canvas is caught here too, as
    // the divisions below need a width and height above zero.
    if (!dragStart_ || canvas.isEmpty()) {
        const Hit h = hitTest(event->position());
        switch (h.grip) {
        case Grip::move: setCursor(Qt::OpenHandCursor); break;
        case Grip::edge: setCursor(h.side == Side::top || h.side == Side::bottom ? Qt::SizeVerCursor : Qt::SizeHorCursor); break;
        case Grip::corner:
            setCursor(h.corner == Corner::topLeft || h.corner == Corner::bottomRight ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
            break;
        case Grip::none: unsetCursor(); break;
        }
        return;
    }
    // The pointer as a fraction of the canvas. It isn't limited here and goes below 0 or above 1
    // when the pointer leaves the image.
    const ExportCropMath::Point q{(event->position().x() - canvas.x()) / canvas.width(),
                                  (event->position().y() - canvas.y()) / canvas.height()};
    // Each move starts from the crop at the press, not from the last result, so rounding doesn't
    // add up over a drag.
    ExportRect next = *dragStart_;
    switch (dragHit_.grip) {
    case Grip::move:
        // Moving uses the distance from the press in pixels, so the crop doesn't jump to the
        // pointer; the edge and corner cases use the pointer's position itself.
        next = ExportCropMath::moveDrag(*dragStart_, {event->position().x() - pressAt_.x(), event->position().y() - pressAt_.y()},
                                        {canvas.width(), canvas.height()});
        break;
    case Grip::edge: next = ExportCropMath::edgeDrag(dragHit_.side, *dragStart_, q, sourceSize_); break;
    case Grip::corner: next = ExportCropMath::cornerDrag(dragHit_.corner, *dragStart_, q, sourceSize_, ratio_); break;
    case Grip::none: return;
    }
    if (onChange) onChange(next);
}

void ExportCropView::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragStart_) return QWidget::mouseReleaseEvent(event);
    dragStart_.reset();
    dragHit_ = {};
    // Replaces the closed hand. The next move picks the shape that fits the place under the
    // pointer.
    setCursor(Qt::OpenHandCursor);
    // Takes the focus so that the arrow keys can fine-tune the crop straight after a drag.
    setFocus(Qt::MouseFocusReason);
}

void ExportCropView::keyPressEvent(QKeyEvent* event) {
    int dx = 0, dy = 0;
    switch (event->key()) {
    case Qt::Key_Left: dx = -1; break;
    case Qt::Key_Right: dx = 1; break;
    case Qt::Key_Up: dy = -1; break;
    case Qt::Key_Down: dy = 1; break;
    default: return QWidget::keyPressEvent(event);
    }
    // Arrows with Control held, or without a crop, go to the base class, which leaves them for the
    // parent widget.
    if (!crop_ || (event->modifiers() & Qt::ControlModifier)) return QWidget::keyPressEvent(event);
    if (onChange) onChange(ExportCropMath::nudge(*crop_, dx, dy, event->modifiers() & Qt::ShiftModifier, sourceSize_));
    event->accept();
}

}  // namespace vardel

#include "moc_export_crop_view.cpp"
