#include "Vardel/shell/window_placement.h"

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
