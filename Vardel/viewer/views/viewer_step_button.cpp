/*
 * Draws a round chevron button and passes its clicks to the window as step requests. Pointer,
 * focus and window signals lead to refresh(), which reads the state anew and derives the enabled
 * flag and the opacity from it. The fading is done by a graphics effect and not by hiding, so an
 * enabled button can take the keyboard focus even when faded.
 */
#include "Vardel/viewer/views/viewer_step_button.h"

#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/viewer/viewer_layout.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>

namespace vardel {

ViewerStepButton::ViewerStepButton(ProjectWindowState& window, bool forward, QWidget* parent)
    : QAbstractButton(parent), window_(window), forward_(forward), effect_(new QGraphicsOpacityEffect(this)) {
    setFixedSize(kSize, kSize);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTip(forward ? QStringLiteral("Next (→)") : QStringLiteral("Previous (←)"));
    setAccessibleName(forward ? QStringLiteral("Next") : QStringLiteral("Previous"));
    setGraphicsEffect(effect_);
    connect(this, &QAbstractButton::clicked, this, &ViewerStepButton::step);
    // Announced before the change is made: look once it is in.
    connect(&window_, &ProjectWindowState::changed, this, &ViewerStepButton::refresh, Qt::QueuedConnection);
    connect(&window_.selection(), &SelectionModel::shownChange, this, &ViewerStepButton::refresh);
    refresh();
}

void ViewerStepButton::setPointerOver(bool over) {
    pointerOver_ = over;
    refresh();
}

void ViewerStepButton::step() {
    // A focused button stays enabled with nowhere to step, so the window is asked again here.
    if (window_.canStepInViewer()) window_.requestViewerStep(forward_);
}

void ViewerStepButton::refresh() {
    const bool canStep = window_.canStepInViewer();
    // Qt moves the focus away from a widget that is disabled. Staying enabled while focused avoids
    // that; focusOutEvent() comes back here and disables the button once the focus has left.
    setEnabled(canStep || hasFocus());
    opacity_ = viewer_layout::stepButtonOpacity(pointerOver_, hasFocus(), canStep);
    effect_->setOpacity(opacity_);
    update();
}

void ViewerStepButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    refresh();
}

void ViewerStepButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    refresh();
}

bool ViewerStepButton::hitButton(const QPoint& pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    // The corners outside the circle take no clicks: at size 36 the centre is (18, 18), so (18, 0)
    // gives 324, just within 18 squared, while (0, 0) gives 648 and misses.
    return d.x() * d.x() + d.y() * d.y() <= (kSize / 2.0) * (kSize / 2.0);
}

void ViewerStepButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
    paintOverlayControl(p, circle, circle.width() / 2, palette(), accessibilityPreferences().reduceTransparency());
    const QColor ink = palette().color(QPalette::WindowText);
    SymbolIcons::paint(p, circle.adjusted(10, 10, -10, -10), forward_ ? "chevron.right" : "chevron.left", ink);
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.setBrush(Qt::NoBrush);
        // The pen is 2 wide on a radius of 16, so the ring covers 15 to 17 and ends at the
        // circle's edge.
        p.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
}

}  // namespace vardel

#include "moc_viewer_step_button.cpp"
