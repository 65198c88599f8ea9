#include "Vardel/browser/media_grid_layout.h"

#include <algorithm>
#include <cmath>

namespace vardel {

MediaGridLayout MediaGridLayout::make(double width, double scrollerWidth, double tileSize) {
    MediaGridLayout layout;
    if (!std::isfinite(width)) width = 0;
    if (!std::isfinite(scrollerWidth) || scrollerWidth < 0) scrollerWidth = 0;
    if (!std::isfinite(tileSize) || tileSize < 1) tileSize = 1;
    layout.availableWidth = std::max(width - 2 * sidePadding - scrollerWidth, 1.0);
    const double quotient = std::trunc((layout.availableWidth + spacing) / (tileSize + spacing));
    layout.columnCount = quotient < 2 ? 1 : static_cast<int>(quotient);
    layout.columnWidth = std::max(std::min(layout.availableWidth, tileSize), 1.0);
    return layout;
}

double MediaGridLayout::leadingInset() const {
    // The columns and their spacing, centred in the available width.
    const double used = columnCount * columnWidth + (columnCount - 1) * spacing;
    return sidePadding + std::max((availableWidth - used) / 2, 0.0);
}

double MediaGridLayout::columnLeft(int column) const { return leadingInset() + column * (columnWidth + spacing); }

}  // namespace vardel
