#pragma once

// Keeping windows on the screen: a window the desktop (or the program's own defaults) places
// partly outside the screen's available area (below the bottom edge, behind a panel) is moved
// inside it; one larger than the area starts at its top left corner.

#include <QRect>

class QWidget;

namespace vardel {

// The frame moved so that it lies wholly in the available area, or, along a side longer than the
// area, starts at the area's edge; the size never changes. A frame that lies in the area already
// comes back unchanged, and so does any frame when the area is empty.
QRect placedWithin(const QRect& frame, const QRect& available);

// Moves a shown top-level window into the available area of its screen (the screen under its
// centre, else the primary screen). True when it moved.
bool keepOnScreen(QWidget& window);

}  // namespace vardel
