#pragma once

// Keeping windows on the screen: a window the desktop (or the program's own defaults) places
// partly outside the screen's available area (below the bottom edge, behind a panel) is moved
// inside it, and shrunk to it when it is larger.

#include <QRect>

class QWidget;

namespace vardel {

// The frame moved, and where larger than the available area shrunk, so that it lies wholly in the
// area; a frame that lies in it already comes back unchanged, and so does any frame when the area
// is empty.
QRect placedWithin(const QRect& frame, const QRect& available);

// Moves a shown top-level window into the available area of its screen (the screen under its
// centre, else the primary screen). True when it moved or changed size.
bool keepOnScreen(QWidget& window);

}  // namespace vardel
