// The grid's columns for widths, scrollers and tile sizes.
#include "Vardel/browser/media_grid_layout.h"

#include "Vardel/window/window_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardel {
namespace {

struct ColumnCase {
    const char* name;
    double width, scroller, tile;
    double available;
    int columns;
    double columnWidth;
};

class GridColumnsTest : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(GridColumnsTest, CountAndWidth) {
    const auto& c = GetParam();
    const MediaGridLayout layout = MediaGridLayout::make(c.width, c.scroller, c.tile);
    EXPECT_DOUBLE_EQ(layout.availableWidth, c.available);
    EXPECT_EQ(layout.columnCount, c.columns);
    EXPECT_DOUBLE_EQ(layout.columnWidth, c.columnWidth);
    // The columns fit in the grid's width and lie inside its paddings.
    const double right = layout.columnLeft(layout.columnCount - 1) + layout.columnWidth;
    const double width = std::isfinite(c.width) ? c.width : 0;  // a width that is no number counts as none
    EXPECT_LE(right, std::max(width, 2 * MediaGridLayout::sidePadding + 1) + 1e-9);
    EXPECT_GE(layout.leadingInset(), MediaGridLayout::sidePadding);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, GridColumnsTest,
    ::testing::Values(ColumnCase{"FourOfTwoHundred", 1000, 0, 200, 952, 4, 200},
                      ColumnCase{"LegacyScrollerStillFour", 1000, 15, 200, 937, 4, 200},
                      ColumnCase{"NarrowerThanATileShrinksIt", 300, 0, 320, 252, 1, 252},
                      ColumnCase{"FortyPointsIsOneColumnOfOne", 40, 0, 200, 1, 1, 1},
                      ColumnCase{"ExactlyTwoColumns", 48 + 200 + 12 + 200, 0, 200, 412, 2, 200},
                      ColumnCase{"JustShortOfTwo", 48 + 200 + 12 + 199, 0, 200, 411, 1, 200},
                      ColumnCase{"NotANumberWidth", std::nan(""), 0, 200, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GridTileSizeTest, SizesSnapToTheStepsBetweenTheLimits) {
    const struct {
        double given, snapped;
    } cases[] = {{215, 200}, {220, 240}, {100, 160}, {1000, 320}, {std::nan(""), 200},
                 {std::numeric_limits<double>::infinity(), 200}, {160, 160}, {300, 320}, {259.9, 240}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(window_rules::snappedTileSize(c.given), c.snapped) << c.given;
}

}  // namespace
}  // namespace vardel
