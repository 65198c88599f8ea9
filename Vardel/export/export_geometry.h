#pragma once

// The arithmetic that turns a recipe, an optional crop and an image's upright pixel size into the
// layout of its copy: the region taken from the source, the canvas of the copy and the rectangle the
// region is drawn into. Crops are normalised rectangles in unit coordinates of the upright image,
// origin top-left, y downwards; pixel rectangles also measure y from the top. Pure; any thread.

#include "Vardel/export/export_recipe.h"

#include <optional>

namespace vardel {

struct ExportRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    friend bool operator==(const ExportRect&, const ExportRect&) = default;
};

struct ExportPixelSize {
    double width = 0, height = 0;
    friend bool operator==(const ExportPixelSize&, const ExportPixelSize&) = default;
};

struct ExportLayout {
    ExportRect region;          // source pixels
    ExportPixelSize canvas;     // whole output pixels, at least 1 each
    ExportRect imageRect;       // output pixels
    ExportPixelSize base;       // canvas in source pixels before the output size applies
    friend bool operator==(const ExportLayout&, const ExportLayout&) = default;

    // The region is the whole image, the canvas is the pixel size and the image covers the canvas to
    // within half a pixel.
    bool isIdentity(ExportPixelSize pixelSize) const;
    // The image rectangle covers the canvas to within half a pixel on every side.
    bool imageCoversCanvas() const;
};

namespace ExportGeometry {

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };
enum class Side { top, bottom, left, right };

// Halves away from zero.
double roundHalfAway(double v);

// The crop standardised, at least 16 source pixels on each axis (the whole axis when it has 16 or
// fewer), fitted to ratio when one above 0 is given, and moved inside the unit square.
ExportRect normalizedCrop(ExportRect crop, std::optional<double> ratio, ExportPixelSize pixelSize);

// The centred rectangle of ratio on an image of pixelSize, or the unit rectangle without a ratio.
ExportRect defaultCrop(std::optional<double> ratio, ExportPixelSize pixelSize);

ExportLayout layout(const ExportRecipe& recipe, const std::optional<ExportRect>& crop, ExportPixelSize pixelSize);

// The largest copy the writer makes: no side above the encoder's limit (65535 pixels; 16384 for
// HEIC) and no more than maximumPixels in all, so that a mistyped size cannot allocate gigabytes.
inline constexpr double maximumPixels = 150'000'000.0;
double maximumSide(ExportFormat format);
// Whether a canvas is within those limits for the recipe's format (original counts as the widest).
bool withinLimits(ExportPixelSize canvas, ExportFormat format);

}  // namespace ExportGeometry
}  // namespace vardel
