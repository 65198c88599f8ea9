/*
 * Works out where a copy's pixels come from and where they land. The layout first settles the
 * region, from the given crop or the default one, then a base canvas in source pixels, and last
 * scales that base to the output size. The image's placement is scaled with it, so padding keeps
 * its proportion. The limits are a separate check that the caller makes on the finished canvas.
 */
#include "Vardel/export/export_geometry.h"

#include <algorithm>
#include <cmath>

namespace vardel {

bool ExportLayout::imageCoversCanvas() const {
    return imageRect.x <= 0.5 && imageRect.y <= 0.5 && imageRect.maxX() >= canvas.width - 0.5 &&
           imageRect.maxY() >= canvas.height - 0.5;
}

bool ExportLayout::isIdentity(ExportPixelSize pixelSize) const {
    return region.width == pixelSize.width && region.height == pixelSize.height && canvas == pixelSize &&
           imageCoversCanvas();
}

namespace ExportGeometry {

double roundHalfAway(double v) { return std::round(v); }

namespace {

// Same rule as ExportCropMath::minimumExtent; with a smaller minimum there, a drag could make a
// crop that is enlarged here.
double minimumExtent(double side) {
    if (side >= 1 && 16.0 / side < 1) return 16.0 / side;
    return 1;
}

}  // namespace

ExportRect normalizedCrop(ExportRect c, std::optional<double> ratio, ExportPixelSize px) {
    double w = std::fabs(c.width), h = std::fabs(c.height);
    // A negative width or height means the crop was drawn backwards: x 0.7 with width -0.2 starts
    // at 0.5.
    double x = std::min(c.x, c.x + c.width), y = std::min(c.y, c.y + c.height);
    const double mw = minimumExtent(px.width), mh = minimumExtent(px.height);
    w = std::clamp(w, mw, 1.0);
    h = std::clamp(h, mh, 1.0);
    if (ratio && *ratio > 0 && px.width > 0 && px.height > 0) {
        const double t = *ratio * px.height / px.width;
        // The tolerance leaves a crop that already fits untouched by rounding. Otherwise the width
        // is kept and the height follows.
        if (std::fabs(w / h - t) > 0.0001) {
            h = w / t;
            if (h > 1) {
                h = 1;
                w = t;
            }
        }
    }
    // Position comes after size, as its upper limit depends on the final w and h.
    x = std::max(x, 0.0);
    if (x > 1 - w) x = 1 - w;
    y = std::max(y, 0.0);
    if (y > 1 - h) y = 1 - h;
    return {x, y, w, h};
}

ExportRect defaultCrop(std::optional<double> ratio, ExportPixelSize px) {
    if (!ratio || *ratio <= 0 || px.width <= 0 || px.height <= 0) return {0, 0, 1, 1};
    // A square on 4000 × 3000 gives t 0.75: w 0.75, h 1 and x 0.125, which is 3000 × 3000 pixels.
    const double t = *ratio * px.height / px.width;
    const double w = t > 1 ? 1 : t;
    const double h = t > 1 ? 1 / t : 1;
    return {(1 - w) / 2, (1 - h) / 2, w, h};
}

ExportLayout layout(const ExportRecipe& recipe, const std::optional<ExportRect>& crop, ExportPixelSize px) {
    const double pw = std::max(px.width, 1.0), ph = std::max(px.height, 1.0);
    const ExportPixelSize size{pw, ph};
    const auto r = recipe.aspectRatio();
    ExportLayout out;
    if (recipe.allowsCrop()) {
        const ExportRect start = crop ? *crop : defaultCrop(r, size);
        const ExportRect n = normalizedCrop(start, r, size);
        out.region = {n.x * pw, n.y * ph, n.width * pw, n.height * ph};
    } else {
        out.region = {0, 0, pw, ph};
    }
    ExportRect placement;
    if (recipe.padsToRatio()) {
        // The base grows on one axis only, so no source pixel is lost: 4000 × 3000 padded to a
        // square becomes 4000 × 4000, with the image 500 down. A recipe that pads must have a
        // ratio.
        out.base = pw / ph > *r ? ExportPixelSize{pw, pw / *r} : ExportPixelSize{ph * *r, ph};
        placement = {(out.base.width - pw) / 2, (out.base.height - ph) / 2, pw, ph};
    } else {
        out.base = {out.region.width, out.region.height};
        placement = {0, 0, out.region.width, out.region.height};
    }
    ExportPixelSize output;
    switch (recipe.size.kind) {
    case ExportSize::Kind::longestEdge: {
        const double L = recipe.size.edge > 0 ? double(recipe.size.edge) : 1.0;
        const double s = L / std::max(out.base.width, out.base.height);
        output = {roundHalfAway(out.base.width * s), roundHalfAway(out.base.height * s)};
        break;
    }
    case ExportSize::Kind::exact:
        output = {double(std::max<std::int64_t>(recipe.size.width, 1)), double(std::max<std::int64_t>(recipe.size.height, 1))};
        break;
    case ExportSize::Kind::original: output = {roundHalfAway(out.base.width), roundHalfAway(out.base.height)}; break;
    }
    // Rounding can reach 0: 4000 × 1 at longest edge 100 has a height of 0.025.
    out.canvas = {std::max(output.width, 1.0), std::max(output.height, 1.0)};
    // Each axis has its own factor, because rounding or an exact size can change the canvas's
    // shape.
    const double sx = out.canvas.width / out.base.width, sy = out.canvas.height / out.base.height;
    out.imageRect = {placement.x * sx, placement.y * sy, placement.width * sx, placement.height * sy};
    return out;
}

double maximumSide(ExportFormat format) { return format == ExportFormat::heic ? 16384.0 : 65535.0; }

bool withinLimits(ExportPixelSize canvas, ExportFormat format) {
    if (!std::isfinite(canvas.width) || !std::isfinite(canvas.height)) return false;
    const double side = maximumSide(format);
    // Sides within the limit can still hold too many pixels: 15000 × 15000 is 225 million.
    return canvas.width <= side && canvas.height <= side && canvas.width * canvas.height <= maximumPixels;
}

}  // namespace ExportGeometry
}  // namespace vardel
