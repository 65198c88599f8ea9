#pragma once

// The grid's column arithmetic: from the view's width, the width an always-visible scroller takes
// and the window's tile size, how many equal-width columns the grid has and how wide each is. The
// grid keeps 24 points on either side and 12 between columns and rows; a view narrower than one
// tile shrinks its single column, and tiles never grow beyond the tile size.

namespace vardel {

struct MediaGridLayout {
    static constexpr double sidePadding = 24;
    static constexpr double spacing = 12;

    double availableWidth = 1;  // the width the columns share, at least 1
    int columnCount = 1;
    double columnWidth = 1;

    // The layout of a grid this wide (scrollerWidth: 0 for overlay scrollers).
    static MediaGridLayout make(double width, double scrollerWidth, double tileSize);

    // The left edge of a column, from the grid's left edge: equal columns, the spare width centred.
    double columnLeft(int column) const;
    // The left edge of the first column.
    double leadingInset() const;
};

}  // namespace vardel
