#pragma once

// The arithmetic of the viewer's layout and floating controls: the zoom a pinch in progress gives,
// the size a picture is laid out at, the text of the zoom bar, and when the step buttons and the
// zoom bar show.

#include "Vardel/support/toolbar_item_id.h"

#include <QSizeF>
#include <QString>

namespace vardel::viewer_layout {

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 8.0;
inline constexpr double kZoomStep = 1.25;

// The lasting zoom times a pinch in progress, held to 0.25 … 8.
double effectiveZoom(double viewerZoom, double pinchScale);
double zoomedIn(double zoom);
double zoomedOut(double zoom);

// The picture's size (in points) fitted into the area in fit mode (enlarged too), as stored in
// original-size mode, then zoomed.
QSizeF displayedSize(QSizeF picture, QSizeF area, MediaScalingMode mode, double zoom);
// Whether the picture is laid out centred and fitted (fit mode, unzoomed) rather than scrollable.
bool usesFitLayout(MediaScalingMode mode, double zoom);

// "Fit" in fit mode unzoomed; else the percentage of the stored pixel width on screen (the
// picture's own width without one; the zoom itself without either), rounded half away from zero.
QString zoomLabel(QSizeF picture, int storedPixelWidth, QSizeF viewport, MediaScalingMode mode, double zoom);

// 1 or 0.4 (cannot step) while the pointer is over the viewer or the button has focus, else 0.
double stepButtonOpacity(bool pointerOver, bool focused, bool canStep);
// The zoom bar shows unless at plain fit with the pointer away and no control focused.
bool zoomBarShown(bool pointerOver, bool focused, double zoom, MediaScalingMode mode);

}  // namespace vardel::viewer_layout
