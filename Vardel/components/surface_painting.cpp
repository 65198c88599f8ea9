/*
 * Draws rounded fills, strokes and soft shadows with QPainter, either straight onto the target or
 * through pixmaps that ShapeCache keeps. The cached route runs from a public draw method through
 * draw() to entry(), which looks for a pixmap made with the same parameters and makes one on a
 * miss. Shadows are made by blurring an alpha mask and then colouring it; strokes and fills share
 * their geometry with the direct route through strokeInside() and roundedRectPath(). The surface
 * functions layer these pieces from back to front, so the order of their calls decides what shows.
 */
#include "Vardel/components/surface_painting.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/shared_colors.h"

#include <QImage>
#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

// One pass of a box blur of the alpha channel along rows (horizontal) or columns.
void boxBlurAlpha(QImage& image, int radius, bool horizontal) {
    // The blur works on alpha alone and writes black pixels, so the colour has to be applied after
    // the last pass.
    if (radius <= 0) return;
    const int w = image.width(), h = image.height();
    const int lines = horizontal ? h : w, length = horizontal ? w : h;
    // The results overwrite the line in place, so the sums read from this copy; otherwise later
    // pixels would average values that are already blurred.
    std::vector<int> source(static_cast<std::size_t>(length));
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        const auto at = [&](int i) -> QRgb* {
            return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(line)) + i
                              : reinterpret_cast<QRgb*>(image.scanLine(i)) + line;
        };
        for (int i = 0; i < length; ++i) source[static_cast<std::size_t>(i)] = qAlpha(*at(i));
        int sum = 0;
        // Positions beyond the ends count as transparent, yet the division below still uses the
        // full window, which lets the shape fade out towards the image edge.
        for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? source[static_cast<std::size_t>(i)] : 0;
        for (int i = 0; i < length; ++i) {
            // Adding half the window rounds to nearest. With radius 1 and alphas 0, 255, 0, the
            // window is 3 and each pixel gets (255 + 1) / 3 = 85.
            const int a = (sum + window / 2) / window;
            *at(i) = qRgba(0, 0, 0, a);
            // Moves the window one pixel on by dropping its oldest value and adding the next, so
            // the cost per pixel does not grow with the radius.
            const int out = i - radius, in = i + radius + 1;
            if (out >= 0) sum -= source[static_cast<std::size_t>(out)];
            if (in < length) sum += source[static_cast<std::size_t>(in)];
        }
    }
}

QPixmap blurredShape(QSizeF size, qreal cornerRadius, qreal blur, const QColor& color, qreal dpr, QPointF* margin) {
    // Room on each side for the blur to spread, in logical units. A blur of 3 gives 6, so a 100 x
    // 50 shape at ratio 1 needs an image of 112 x 62.
    const int pad = static_cast<int>(std::ceil(blur * 2));
    const QSize pixels(static_cast<int>(std::ceil((size.width() + 2 * pad) * dpr)),
                       static_cast<int>(std::ceil((size.height() + 2 * pad) * dpr)));
    QImage image(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The block ends this painter before the blur touches the image's pixels directly.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(pad, pad, size.width(), size.height()), cornerRadius, cornerRadius);
    }
    // Three box passes each way come close to a Gaussian whose spread is the blur radius.
    const int box = std::max(1, static_cast<int>(std::lround(blur * dpr / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurAlpha(image, box, true);
        boxBlurAlpha(image, box, false);
    }
    {
        QPainter p(&image);
        // SourceIn keeps the blurred coverage and swaps black for the colour, scaled by that
        // coverage. A colour of alpha 38 thus gives 38 where the mask is full and less along the
        // soft edge.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // With the ratio set, the pixmap is drawn at its logical size, which matches the margin handed
    // back in logical units.
    pixmap.setDevicePixelRatio(dpr);
    *margin = QPointF(pad, pad);
    return pixmap;
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace

QPainterPath roundedRectPath(const QRectF& rect, qreal radius) {
    QPainterPath path;
    // Limits the radius to half of either side, so corners cannot overlap: a 20 x 10 rectangle
    // with radius 12 gets 5.
    const qreal r = std::min({radius, rect.width() / 2, rect.height() / 2});
    path.addRoundedRect(rect, r, r);
    return path;
}

// Mixes by the alpha of top and returns an opaque colour. The alpha of base is not read, so base
// must be opaque for the result to match real compositing.
QColor opaqueOver(const QColor& top, const QColor& base) {
    if (top.alpha() == 255) return top;
    const float a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + base.redF() * (1 - a), top.greenF() * a + base.greenF() * (1 - a),
                            top.blueF() * a + base.blueF() * (1 - a));
}

QPainterPath capsulePath(const QRectF& rect) { return roundedRectPath(rect, std::min(rect.width(), rect.height()) / 2); }

void strokeInside(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color, qreal width) {
    // A line as wide as the rectangle would leave no inset outline to follow, so nothing is drawn.
    if (rect.width() <= width || rect.height() <= width) return;
    const QRectF inset = rect.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    // The radius shrinks with the inset so that the stroke's outer edge keeps the requested
    // corner: radius 12 with width 3 is drawn at 10.5, and the outer half of the line brings it
    // back to 12.
    const qreal r = std::max<qreal>(0, std::min({radius - width / 2, inset.width() / 2, inset.height() / 2}));
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(inset, r, r);
    painter.restore();
}

// Returns the entry that matches all parameters, making it first if needed. The reference points
// into entries_ and may dangle once a later call adds or evicts an entry, so use it at once and do
// not keep it.
const ShapeCache::Entry& ShapeCache::entry(Kind kind, QSizeF size, qreal cornerRadius, qreal parameter, QPointF offset,
                                           const QColor& color, qreal devicePixelRatio) {
    // The key holds the colour at 8 bits per channel, so colours that differ by less share an
    // entry.
    const QRgb rgba = color.rgba();
    for (const Entry& e : entries_)
        if (e.kind == kind && e.size == size && e.cornerRadius == cornerRadius && e.parameter == parameter &&
            e.offset == offset && e.color == rgba && e.devicePixelRatio == devicePixelRatio)
            return e;
    // Evicts the entry made first, not the one used least recently: a hit does not move an entry.
    if (entries_.size() >= kLimit) entries_.erase(entries_.begin());
    Entry made{kind, size, cornerRadius, parameter, offset, rgba, devicePixelRatio, QPixmap(), QPointF()};
    if (kind == Kind::shadow) {
        QPointF margin;
        made.pixmap = blurredShape(size, cornerRadius, parameter, color, devicePixelRatio, &margin);
        // The pixmap starts at the padding, not at the shape. With blur 3 and offset (0, 1), the
        // origin is (-6, -5).
        made.origin = offset - margin;
    } else {
        const QSize pixels(static_cast<int>(std::ceil(size.width() * devicePixelRatio)),
                           static_cast<int>(std::ceil(size.height() * devicePixelRatio)));
        made.pixmap = QPixmap(pixels.expandedTo(QSize(1, 1)));
        made.pixmap.setDevicePixelRatio(devicePixelRatio);
        // A new pixmap has undefined contents, and the corners outside the shape must stay
        // transparent.
        made.pixmap.fill(Qt::transparent);
        QPainter p(&made.pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(QPointF(0, 0), size);
        if (kind == Kind::stroke) strokeInside(p, box, cornerRadius, color, parameter);
        else p.fillPath(roundedRectPath(box, cornerRadius), color);
    }
    entries_.push_back(std::move(made));
    return entries_.back();
}

void ShapeCache::draw(QPainter& painter, const QRectF& shape, Kind kind, qreal cornerRadius, qreal parameter,
                      QPointF offset, const QColor& color) {
    if (shape.isEmpty()) return;
    // The ratio is part of the key, so a target with another pixel density gets its own sharp
    // pixmap.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const Entry& e = entry(kind, shape.size(), cornerRadius, parameter, offset, color, dpr);
    painter.drawPixmap(shape.topLeft() + e.origin, e.pixmap);
}

void ShapeCache::drawShadow(QPainter& painter, const QRectF& shape, qreal cornerRadius, qreal blur, QPointF offset,
                            const QColor& color) {
    draw(painter, shape, Kind::shadow, cornerRadius, blur, offset, color);
}

void ShapeCache::drawInsideStroke(QPainter& painter, const QRectF& shape, qreal cornerRadius, const QColor& color,
                                  qreal width) {
    // Strokes and fills do not use the offset, but it is still compared in the lookup, so a
    // constant value keeps equal shapes on one entry.
    draw(painter, shape, Kind::stroke, cornerRadius, width, QPointF(), color);
}

void ShapeCache::drawFill(QPainter& painter, const QRectF& shape, qreal cornerRadius, const QColor& color) {
    draw(painter, shape, Kind::fill, cornerRadius, 0, QPointF(), color);
}

ShapeCache& ShapeCache::shared() {
    static ShapeCache cache;
    return cache;
}

void paintGlassBackground(QPainter& painter, const QPainterPath& shape, const QPalette& palette,
                          bool reduceTransparency) {
    QColor fill = SharedColors::opaqueFallbackFill();
    if (!reduceTransparency)
        fill = isDark(appearanceOf(palette)) ? QColor(38, 38, 40, 178) : QColor(252, 252, 253, 178);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, fill);
    painter.restore();
}

void paintOverlayControl(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QPalette& palette,
                         bool reduceTransparency) {
    if (rect.isEmpty()) return;
    const Appearance a = appearanceOf(palette);
    // Limited once here so that shadow, fill and hairline follow the same corner; a 28 x 28 button
    // asking for 20 gets 14 in all three.
    const qreal radius = std::min({cornerRadius, rect.width() / 2, rect.height() / 2});
    // The shadow is solid under the control as well, so it goes first and the fill covers its
    // middle.
    ShapeCache::shared().drawShadow(painter, rect, radius, 3, QPointF(0, 1), QColor(0, 0, 0, 31));
    QColor fill = systemColors(a).windowBackground;
    if (!reduceTransparency) fill = isDark(a) ? QColor(50, 50, 53, 225) : QColor(250, 250, 252, 225);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRectPath(rect, radius), fill);
    painter.restore();
    strokeInside(painter, rect, radius, SharedColors::hairline(a), 1);
}

QPainterPath glassOverlayPath(const QRectF& rect) { return roundedRectPath(rect, kTileCornerRadius); }

void paintGlassOverlay(QPainter& painter, const QRectF& rect, const std::optional<QColor>& tint,
                       bool reduceTransparency) {
    const QPainterPath shape = glassOverlayPath(rect);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, reduceTransparency ? SharedColors::opaqueFallbackFill() : QColor(24, 24, 26, 168));
    if (tint) painter.fillPath(shape, *tint);
    painter.restore();
}

void paintInputSurface(QPainter& painter, const QRectF& rect, const QPalette& palette,
                       const std::optional<QColor>& tint) {
    if (rect.isEmpty()) return;
    const Appearance a = appearanceOf(palette);
    const QPainterPath shape = roundedRectPath(rect, kInputCornerRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape, SharedColors::inputFill(a));
    // The tint lies over the fill but under the hairline, which keeps the edge its own colour.
    if (tint) painter.fillPath(shape, *tint);
    painter.restore();
    strokeInside(painter, rect, kInputCornerRadius, SharedColors::hairline(a), 1);
}

void paintCardShadow(QPainter& painter, const QRectF& rect, bool raised, ShapeCache& shapes) {
    // The shadow is also painted beneath the card itself, so call this before drawing the picture.
    shapes.drawShadow(painter, rect, kTileCornerRadius, raised ? 6 : 3, QPointF(0, raised ? 3 : 1), QColor(0, 0, 0, 38));
}

bool cardHasBorder(const QPalette& palette) { return appearanceOf(palette) != Appearance::light; }

void paintCardBorder(QPainter& painter, const QRectF& rect, const QPalette& palette, ShapeCache& shapes) {
    if (!cardHasBorder(palette)) return;
    shapes.drawInsideStroke(painter, rect, kTileCornerRadius, SharedColors::hairline(palette), 1);
}

void paintTileSelectionBacking(QPainter& painter, const QRectF& rect, bool selected, const QPalette& palette,
                               ShapeCache& shapes) {
    if (!selected) return;
    shapes.drawFill(painter, rect, kTileCornerRadius, withAlpha(systemColors(palette).accent, 0.18));
}

void paintTileSelectionRing(QPainter& painter, const QRectF& rect, bool selected, bool contextMenuActive,
                            const QPalette& palette, ShapeCache& shapes) {
    if (!selected && !contextMenuActive) return;
    shapes.drawInsideStroke(painter, rect, kTileCornerRadius, systemColors(palette).accent, 3);
}

void paintSelectionOutline(QPainter& painter, const QRectF& rect, bool selected, const QPalette& palette) {
    if (!selected) return;
    strokeInside(painter, rect, kInputCornerRadius, systemColors(palette).accent, 2);
}

void paintProgressRing(QPainter& painter, const QRectF& rect, const QPalette& palette,
                       std::optional<double> fraction, int angle) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring(rect.center().x() - 12, rect.center().y() - 12, 24, 24);
    QColor track = palette.color(QPalette::WindowText);
    track.setAlphaF(0.2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(track, 3));
    painter.drawEllipse(ring);
    painter.setPen(QPen(palette.color(QPalette::Highlight), 3, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. The start
    // at 90 is the top and a negative span runs clockwise: a fraction of 0.25 spans -1440, a
    // quarter turn. Clamping keeps values outside 0 to 1 from overrunning the ring.
    if (fraction) painter.drawArc(ring, 90 * 16, -static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 360 * 16));
    else painter.drawArc(ring, (90 - angle) * 16, -90 * 16);
    painter.restore();
}

}  // namespace vardel
