#include "Vardel/shell/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace vardel {

QRect placedWithin(const QRect& frame, const QRect& available) {
    if (available.isEmpty() || frame.isEmpty() || available.contains(frame)) return frame;
    QRect placed(frame.topLeft(), frame.size().boundedTo(available.size()));
    placed.moveLeft(std::clamp(placed.left(), available.left(), available.right() + 1 - placed.width()));
    placed.moveTop(std::clamp(placed.top(), available.top(), available.bottom() + 1 - placed.height()));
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
    // The frame adds the decorations around the client area; the client area shrinks by as much
    // as the frame must.
    const QSize margins = frame.size() - window.size();
    if (placed.size() != frame.size()) window.resize(placed.size() - margins);
    window.move(placed.topLeft());
    return true;
}

}  // namespace vardel
