/*
 * Stretches the media view over the whole widget, keeps two step buttons above it, and routes
 * pointer and key input. Hover changes go through setPointerOver(), which tells both buttons and
 * the view together. Keys not used here go on to QWidget.
 */
#include "Vardel/viewer/views/single_item_viewer.h"

#include "Vardel/components/video_playback.h"
#include "Vardel/viewer/views/full_size_media_view.h"
#include "Vardel/viewer/views/full_size_media_view_model.h"
#include "Vardel/viewer/views/video_player_view.h"
#include "Vardel/viewer/viewer_services.h"
#include "Vardel/viewer/views/viewer_step_button.h"
#include "Vardel/window/project_window_state.h"

#include <QKeyEvent>

namespace vardel {

namespace {
constexpr int kButtonInset = 12;
}

SingleItemViewer::SingleItemViewer(ProjectWindowState& window, ServiceContainer& container, QWidget* parent)
    : SingleItemViewer(window, ViewerServices::from(container, window), parent) {}

SingleItemViewer::SingleItemViewer(ProjectWindowState& window, ViewerServices services, QWidget* parent)
    : QWidget(parent), window_(window) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    view_ = new FullSizeMediaView(window, std::move(services), this);
    previous_ = new ViewerStepButton(window, false, this);
    next_ = new ViewerStepButton(window, true, this);
    // Comes last because it dereferences all three children created above.
    setPointerOver(false);
}

void SingleItemViewer::setPointerOver(bool over) {
    pointerOver_ = over;
    previous_->setPointerOver(over);
    next_->setPointerOver(over);
    view_->setControlsShown(over);
}

void SingleItemViewer::resizeEvent(QResizeEvent*) {
    view_->setGeometry(rect());
    const int y = (height() - ViewerStepButton::kSize) / 2;
    previous_->move(kButtonInset, y);
    // At width 800 the button's square ends at x = 788, mirroring the left inset of 12.
    next_->move(width() - kButtonInset - ViewerStepButton::kSize, y);
    // The view covers the full rectangle, so the buttons must be stacked above it to be seen and
    // clicked.
    previous_->raise();
    next_->raise();
}

void SingleItemViewer::enterEvent(QEnterEvent*) { setPointerOver(true); }

void SingleItemViewer::leaveEvent(QEvent*) {
    // Moving onto a button or control inside the viewer does not count as leaving.
    if (rect().contains(mapFromGlobal(QCursor::pos()))) return;
    setPointerOver(false);
}

void SingleItemViewer::keyPressEvent(QKeyEvent* event) {
    // Keypad keys carry their own modifier, which is let through; Shift, Ctrl or Alt with a key
    // sends it to the base class.
    if (event->modifiers() & ~Qt::KeypadModifier) return QWidget::keyPressEvent(event);
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        // The arrow is accepted even when no step is possible, so it doesn't travel on to a parent
        // widget.
        if (window_.canStepInViewer()) window_.requestViewerStep(event->key() == Qt::Key_Right);
        event->accept();
        return;
    case Qt::Key_Space:
        // Without a player, as for a still image, Space stays unhandled here and reaches the base
        // class.
        if (view_->model().player()) {
            view_->playerView().togglePlayPause();
            event->accept();
            return;
        }
        break;
    default: break;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace vardel

#include "moc_single_item_viewer.cpp"
