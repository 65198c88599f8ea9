#pragma once

// Keeping windows on the screen: a window the desktop (or the program's own defaults) places
// partly outside the screen's available area (below the bottom edge, behind a panel) is moved
// inside it; one larger than the area starts at its top left corner.

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace vardel {

// The frame moved so that it lies wholly in the available area, or, along a side longer than the
// area, starts at the area's edge; the size never changes. A frame that lies in the area already
// comes back unchanged, and so does any frame when the area is empty.
QRect placedWithin(const QRect& frame, const QRect& available);

// A window's size and minimum on a screen: each the smaller of the window's own and what the
// available area leaves once the desktop's frame around the window is taken off. An empty area
// leaves both as they are.
struct WindowFit {
    QSize size;
    QSize minimum;
    friend bool operator==(const WindowFit&, const WindowFit&) = default;
};
WindowFit fittedWithin(const QSize& wanted, const QSize& minimum, const QRect& available, const QMargins& frame);

// The frame a desktop adds around a window before the window has one of its own: a title bar and
// thin borders.
inline constexpr QMargins typicalWindowFrame{6, 32, 6, 6};

// The available area of the window's screen (its own, else the primary screen); empty without one.
QRect availableAreaOf(const QWidget& window);

// Sizes a top-level window for the available area by fittedWithin: opened at `wanted`, never
// smaller than `minimum` unless the area is. The frame is the window's own once it has been
// shown, else that of another window shown, else the typical one.
void fitToArea(QWidget& window, const QSize& wanted, const QSize& minimum, const QRect& available);

// Moves a shown top-level window into the available area of its screen (the screen under its
// centre, else the primary screen). True when it moved.
bool keepOnScreen(QWidget& window);

}  // namespace vardel
