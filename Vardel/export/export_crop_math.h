#pragma once

// The arithmetic of the crop view, without widgets: the canvas the image is drawn at, and the new
// crop of each drag (edge, corner, move) and of the arrow keys. Crops are normalised rectangles of
// the upright source; drags are computed from the crop at the drag's start, never from one already
// changed by it. A crop drawn here is at least 16 source pixels on each axis and never flips.

#include "Vardel/export/export_geometry.h"

#include <optional>

namespace vardel::ExportCropMath {

struct Point {
    double x = 0, y = 0;
};

// The canvas (in points) of a source of sourceSize fitted into an offered size; 0 × 0 when either is
// empty.
ExportPixelSize canvasSize(ExportPixelSize sourceSize, ExportPixelSize offered);
// The minimum crop extent per axis, in unit coordinates.
double minimumExtent(double sourceSide);

// q is the pointer in unit coordinates of the canvas.
ExportRect edgeDrag(ExportGeometry::Side side, const ExportRect& start, Point q, ExportPixelSize sourceSize);
ExportRect cornerDrag(ExportGeometry::Corner corner, const ExportRect& start, Point q, ExportPixelSize sourceSize,
                      std::optional<double> ratio);
// translation in canvas points, canvas its size.
ExportRect moveDrag(const ExportRect& start, Point translation, ExportPixelSize canvas);
// One arrow key: dx, dy of -1, 0 or +1; 10 source pixels with Shift, else 1.
ExportRect nudge(const ExportRect& crop, int dx, int dy, bool shift, ExportPixelSize sourceSize);

}  // namespace vardel::ExportCropMath
