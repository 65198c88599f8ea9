#pragma once

// The painted parts of media and folder tiles that the grid and the filmstrip share: the chips of
// a tile's bottom edge (its kind, its rating and colour label), the "New" and upscale badges, and
// the count badge of a drag image. They paint; there is no widget per tile.

#include "Vardel/support/color_label.h"

#include <QColor>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

class QPainter;
class QPalette;

namespace vardel {

// The stars of a rating (1 to 5) and the colour label's dot, side by side.
QSizeF ratingBadgesSize(int rating, const std::optional<ColorLabel>& label);
void paintRatingBadges(QPainter& painter, const QRectF& rect, int rating, const std::optional<ColorLabel>& label);

// "New" on an accent capsule, with its top-left corner at origin; returns its rectangle.
QRectF paintNewBadge(QPainter& painter, QPointF origin, const QPalette& palette);
QSizeF newBadgeSize();
// The factor on a dark glass capsule, with its top-right corner at topRight.
QRectF paintUpscaleBadge(QPainter& painter, QPointF topRight, double factor, bool reduceTransparency);
QSizeF upscaleBadgeSize(double factor);

// An opaque rounded rectangle (circular corners) filled as three rectangles and four small
// antialiased discs: the same pixels as an antialiased rounded fill, without rasterising the
// whole outline, which for a tile-sized shape costs more than the rest of the tile.
void fillOpaqueRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color);
// A count in a dark circle of 28 points at the top-right corner of rect, inset 8.
void paintCountBadge(QPainter& painter, const QRectF& rect, int count);

// A dragged tile's image: a square of at most 120 points whatever the tile's size, held below and
// to the right of the pointer, so that the row or tile under the pointer, and its drop highlight,
// stay in sight.
int dragImageSide(double tileSize);
QPoint dragImageHotSpot();

}  // namespace vardel
