#pragma once

// Painting helpers shared by the components and by the views of other areas: rounded shapes with
// strokes inside their edge, cached soft shadows, the glass and overlay-control surfaces, the
// input surface, the tile card and the selection looks. They paint; they are never widgets, so a
// grid paints thousands of tiles with them without a widget per tile.

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>

#include <optional>
#include <vector>

class QPainter;
class QPalette;

namespace vardel {

// Corner radii: tiles, cards, selection rings, glass captions and toasts; inputs and row buttons.
inline constexpr qreal kTileCornerRadius = 12;
inline constexpr qreal kInputCornerRadius = 8;

QPainterPath roundedRectPath(const QRectF& rect, qreal radius);

// A colour composited over an opaque one: the faint fills of placeholders are laid on the window
// colour, so a card shadow never shows through them.
QColor opaqueOver(const QColor& top, const QColor& base);
// A capsule: a rounded rectangle whose radius is half its shorter side.
QPainterPath capsulePath(const QRectF& rect);

// Strokes a rounded rectangle along the inside of its edge: the outline is inset by half the line
// width, so the stroke stays within rect.
void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width);

// Rounded shapes drawn once per size and colour and kept as pixmaps: soft shadows, strokes inside
// an edge and fills. Drawing a shape that was made before allocates nothing, which keeps the paint
// of a grid's tiles free of allocations once its sizes are known.
class ShapeCache {
public:
    // The shadow of a rounded rectangle: blur is the blur radius, offset moves it.
    void drawShadow(QPainter& painter, const QRectF& shape, qreal cornerRadius, qreal blur, QPointF offset,
                    const QColor& color);
    // strokeInside() and a rounded fill, from the cache.
    void drawInsideStroke(QPainter& painter, const QRectF& shape, qreal cornerRadius, const QColor& color, qreal width);
    void drawFill(QPainter& painter, const QRectF& shape, qreal cornerRadius, const QColor& color);

    std::size_t size() const { return entries_.size(); }
    static ShapeCache& shared();

private:
    enum class Kind { shadow, stroke, fill };
    struct Entry {
        Kind kind;
        QSizeF size;
        qreal cornerRadius;
        qreal parameter;  // blur or line width
        QPointF offset;
        QRgb color;
        qreal devicePixelRatio;
        QPixmap pixmap;
        QPointF origin;  // where the pixmap goes relative to the shape's top-left corner
    };
    const Entry& entry(Kind kind, QSizeF size, qreal cornerRadius, qreal parameter, QPointF offset, const QColor& color,
                       qreal devicePixelRatio);
    void draw(QPainter& painter, const QRectF& shape, Kind kind, qreal cornerRadius, qreal parameter, QPointF offset,
              const QColor& color);

    std::vector<Entry> entries_;
    static constexpr std::size_t kLimit = 96;
};

// The translucent backing of badges and small floating content: the ultra-thin material of the
// look, or the opaque dark grey with reduceTransparency.
void paintGlassBackground(QPainter& painter, const QPainterPath& shape, const QPalette& palette,
                          bool reduceTransparency);

// The surface of buttons floating over media: the regular material (the window background with
// reduceTransparency), a hairline inside the edge and a soft shadow (black 12 %, blur 3, 1 down).
void paintOverlayControl(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QPalette& palette,
                         bool reduceTransparency);

// The dark backing of captions and badges over thumbnails: a 12-point rounded rectangle of dark
// ultra-thin material (the opaque dark grey with reduceTransparency) with an optional tint over
// it. Callers clip their content to glassOverlayPath(rect).
void paintGlassOverlay(QPainter& painter, const QRectF& rect, const std::optional<QColor>& tint,
                       bool reduceTransparency);
QPainterPath glassOverlayPath(const QRectF& rect);

// The surface that inputs sit on: the input fill with an optional tint over it, a 1-point hairline
// inside an 8-point rounded edge.
void paintInputSurface(QPainter& painter, const QRectF& rect, const QPalette& palette,
                       const std::optional<QColor>& tint = std::nullopt);

// The tile card's frame around a thumbnail: the shadow beneath (black 15 %; blur 6 and 3 down when
// raised, blur 3 and 1 down otherwise) and, in the dark and high-contrast looks, a 1-point hairline
// inside the rounded edge over it. The picture itself is clipped by the caller to
// roundedRectPath(rect, kTileCornerRadius).
void paintCardShadow(QPainter& painter, const QRectF& rect, bool raised, ShapeCache& shapes = ShapeCache::shared());
void paintCardBorder(QPainter& painter, const QRectF& rect, const QPalette& palette,
                     ShapeCache& shapes = ShapeCache::shared());
bool cardHasBorder(const QPalette& palette);

// The selection look of a grid tile: the accent at 18 % behind a selected tile, and a 3-point
// accent ring inside its edge while it is selected or its context menu is open.
void paintTileSelectionBacking(QPainter& painter, const QRectF& rect, bool selected, const QPalette& palette,
                               ShapeCache& shapes = ShapeCache::shared());
void paintTileSelectionRing(QPainter& painter, const QRectF& rect, bool selected, bool contextMenuActive,
                            const QPalette& palette, ShapeCache& shapes = ShapeCache::shared());

// The outline of a selected row thumbnail: 2 points of accent inside an 8-point rounded edge;
// nothing when not selected.
void paintSelectionOutline(QPainter& painter, const QRectF& rect, bool selected, const QPalette& palette);

// A circular progress indicator of 24 points centred in rect: a faint track and, in the accent
// colour, an arc from the top clockwise for a fraction (0…1), or without one a quarter arc turned
// by angle degrees (the caller turns it while the work is indeterminate).
void paintProgressRing(QPainter& painter, const QRectF& rect, const QPalette& palette,
                       std::optional<double> fraction, int angle);

}  // namespace vardel
