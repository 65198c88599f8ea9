#include "Vardel/shell/window_placement.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace vardel {

QRect placedWithin(const QRect& frame, const QRect& available) {
    if (available.isEmpty() || frame.isEmpty() || available.contains(frame)) return frame;
    // A side longer than the area starts at the area's edge (its title bar and top left corner stay
    // reachable); the size stays, since the window may not be made smaller than its minimum.
    QRect placed = frame;
    placed.moveLeft(std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width())));
    placed.moveTop(std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height())));
    return placed;
}

WindowFit fittedWithin(const QSize& wanted, const QSize& minimum, const QRect& available, const QMargins& frame) {
    if (available.isEmpty()) return {wanted, minimum};
    const QSize room = available.marginsRemoved(frame).size().expandedTo(QSize(1, 1));
    return {wanted.boundedTo(room), minimum.boundedTo(room)};
}

namespace {

QMargins frameOf(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// The frame the desktop gives windows: that of a window shown with one, else the typical frame.
QMargins desktopFrame(const QWidget& window) {
    if (window.isVisible() && !frameOf(window).isNull()) return frameOf(window);
    for (QWidget* other : QApplication::topLevelWidgets())
        if (other != &window && other->isVisible() && other->isWindow() && !frameOf(*other).isNull())
            return frameOf(*other);
    return typicalWindowFrame;
}

}  // namespace

QRect availableAreaOf(const QWidget& window) {
    QScreen* screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void fitToArea(QWidget& window, const QSize& wanted, const QSize& minimum, const QRect& available) {
    const WindowFit fit = fittedWithin(wanted, minimum, available, desktopFrame(window));
    window.setMinimumSize(fit.minimum);
    window.resize(fit.size);
}

bool keepOnScreen(QWidget& window) {
    if (!window.isWindow()) return false;
    const QRect frame = window.frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return false;
    const QRect placed = placedWithin(frame, screen->availableGeometry());
    if (placed == frame) return false;
    window.move(placed.topLeft());
    return true;
}

}  // namespace vardel
