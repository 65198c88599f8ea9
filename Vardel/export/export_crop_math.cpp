/*
 * Turns pointer and arrow-key input into crop rectangles in unit coordinates. Resizing holds the
 * opposite edge or corner still and limits the one that moves; moving and nudging keep the size
 * and limit the position. Nothing is stored between calls, so the caller passes the starting crop
 * each time.
 */
#include "Vardel/export/export_crop_math.h"

#include <algorithm>

namespace vardel::ExportCropMath {

using ExportGeometry::Corner;
using ExportGeometry::Side;

ExportPixelSize canvasSize(ExportPixelSize src, ExportPixelSize offered) {
    if (src.width <= 0 || src.height <= 0 || offered.width <= 0 || offered.height <= 0) return {0, 0};
    // The smaller scale lets both sides fit: 4000 × 3000 offered 800 × 800 gets 0.2, so 800 × 600.
    const double s = std::min(offered.width / src.width, offered.height / src.height);
    return {src.width * s, src.height * s};
}

double minimumExtent(double side) { return side >= 1 && 16.0 / side < 1 ? 16.0 / side : 1.0; }

ExportRect edgeDrag(Side side, const ExportRect& s, Point q, ExportPixelSize src) {
    const double mw = minimumExtent(src.width), mh = minimumExtent(src.height);
    switch (side) {
    case Side::top: {
        // The bottom edge stays put: with y 0.2, height 0.5 and a source 1000 pixels high, a
        // pointer at 0.9 stops at 0.7 - 0.016 = 0.684.
        const double top = std::min(std::max(q.y, 0.0), s.y + s.height - mh);
        return {s.x, top, s.width, s.y + s.height - top};
    }
    case Side::bottom: {
        const double bottom = std::max(std::min(q.y, 1.0), s.y + mh);
        return {s.x, s.y, s.width, bottom - s.y};
    }
    case Side::left: {
        const double left = std::min(std::max(q.x, 0.0), s.x + s.width - mw);
        return {left, s.y, s.x + s.width - left, s.height};
    }
    case Side::right: {
        const double right = std::max(std::min(q.x, 1.0), s.x + mw);
        return {s.x, s.y, right - s.x, s.height};
    }
    }
    return s;
}

ExportRect cornerDrag(Corner c, const ExportRect& s, Point q, ExportPixelSize src, std::optional<double> ratio) {
    const bool right = c == Corner::topRight || c == Corner::bottomRight;
    const bool bottom = c == Corner::bottomLeft || c == Corner::bottomRight;
    const double ax = right ? s.x : s.x + s.width;
    const double ay = bottom ? s.y : s.y + s.height;
    const double rx = right ? 1 - ax : ax, ry = bottom ? 1 - ay : ay;
    const double wx = right ? q.x - ax : ax - q.x, wy = bottom ? q.y - ay : ay - q.y;
    double w = std::min(rx, std::max(wx, minimumExtent(src.width)));
    double h = std::min(ry, std::max(wy, minimumExtent(src.height)));
    if (ratio && *ratio > 0 && src.width > 0 && src.height > 0) {
        // The ratio is in pixels, t in unit coordinates: 16:9 on 4000 × 3000 gives 4/3.
        const double t = *ratio * src.height / src.width;
        w = std::max(w, h * t);
        w = std::min(rx, w);
        h = w / t;
        // Too little room for the height, so it leads instead: w 0.6, t 4/3 and ry 0.3 give h
        // 0.45, cut to 0.3 with w 0.4.
        if (h > ry) {
            h = ry;
            w = t * ry;
        }
    }
    return {right ? ax : ax - w, bottom ? ay : ay - h, w, h};
}

ExportRect moveDrag(const ExportRect& s, Point t, ExportPixelSize canvas) {
    if (canvas.width <= 0 || canvas.height <= 0) return s;
    double x = s.x + t.x / canvas.width, y = s.y + t.y / canvas.height;
    if (x <= 0) x = 0;
    if (y <= 0) y = 0;
    return {std::min(x, 1 - s.width), std::min(y, 1 - s.height), s.width, s.height};
}

ExportRect nudge(const ExportRect& c, int dx, int dy, bool shift, ExportPixelSize src) {
    if (src.width <= 0 || src.height <= 0) return c;
    const double step = shift ? 10 : 1;
    double x = c.x + dx * step / src.width, y = c.y + dy * step / src.height;
    if (x <= 0) x = 0;
    // The size is kept and only the position limited: y 0.6 with height 0.5 becomes 0.5.
    if (y <= 0) y = 0;
    return {std::min(x, 1 - c.width), std::min(y, 1 - c.height), c.width, c.height};
}

}  // namespace vardel::ExportCropMath
