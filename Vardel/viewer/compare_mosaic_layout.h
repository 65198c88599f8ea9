#pragma once

// Where the compare mosaic puts its tiles: the column count that gives the pictures the largest
// total area for the median aspect ratio of the selection (ties keep fewer columns), boxes of one
// size with 4 points between them, rows that are not full centred, the block centred vertically,
// and each tile fitted into its box at its own aspect ratio.

#include <QRectF>
#include <QSizeF>

#include <vector>

namespace vardel {

struct CompareMosaicLayout {
    static constexpr double kSpacing = 4.0;

    int columns = 1;
    int rows = 0;
    QSizeF box;       // every tile's box
    double topInset = 0;
    std::vector<QRectF> boxes;  // per tile, in order
    std::vector<QRectF> tiles;  // the tile fitted into its box at its own aspect

    // aspects: each record's width ÷ height (0 or less for unknown dimensions).
    static CompareMosaicLayout compute(QSizeF area, const std::vector<double>& aspects);
    // The median of the known aspects; 1 when none is known.
    static double medianAspect(const std::vector<double>& aspects);
};

}  // namespace vardel
