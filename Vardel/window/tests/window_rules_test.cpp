#include "Vardel/window/window_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardel {
namespace {

using namespace window_rules;
using T = ToolbarItemID;

TEST(WindowRules, TileSizesSnapToStepsOfFortyWithinTheRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        {160, 160}, {200, 200}, {230, 240}, {250, 240}, {260, 280}, {259.9, 240}, {180, 200}, {140, 160},
        {150, 160}, {100, 160}, {-1e300, 160}, {320, 320}, {339, 320}, {1000, 320}, {1e300, 320},
        {nan, 200}, {inf, 200}, {-inf, 200},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(snappedTileSize(in), out) << in;
}

TEST(WindowRules, ZoomStepsStayWithinTheirBounds) {
    EXPECT_DOUBLE_EQ(zoomedIn(1.0), 1.25);
    EXPECT_DOUBLE_EQ(zoomedIn(7.0), 8.0);
    EXPECT_DOUBLE_EQ(zoomedIn(8.0), 8.0);
    EXPECT_DOUBLE_EQ(zoomedOut(1.25), 1.0);
    EXPECT_DOUBLE_EQ(zoomedOut(0.3), 0.25);
    EXPECT_DOUBLE_EQ(zoomedOut(0.25), 0.25);
    // A zoom outside the bounds comes back inside them with the next step either way.
    EXPECT_DOUBLE_EQ(zoomedOut(100.0), 8.0);
    EXPECT_DOUBLE_EQ(zoomedIn(0.01), 0.25);
}

TEST(WindowRules, DefaultSortDirections) {
    const std::pair<MediaSortField, bool> cases[] = {
        {MediaSortField::dateModified, false}, {MediaSortField::dateAdded, false}, {MediaSortField::size, false},
        {MediaSortField::rating, false},       {MediaSortField::name, true},       {MediaSortField::dimensions, true},
        {MediaSortField::colorLabel, true},    {MediaSortField::model, true},      {MediaSortField::platform, true},
    };
    ASSERT_EQ(std::size(cases), allMediaSortFields().size());
    for (const auto& [field, ascending] : cases) EXPECT_EQ(defaultSortAscending(field), ascending) << rawValue(field);
}

TEST(WindowRules, AFocusedCompareTileNarrowsTheTargetsOnlyInTheCompareView) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    struct Case {
        const char* what;
        std::optional<QUuid> focused;
        bool open;
        QSet<QUuid> selected;
        QSet<QUuid> targets;
    };
    const Case cases[] = {
        {"compare view with a focused tile", a, true, {a, b}, {a}},
        {"focused tile not selected", c, true, {a, b}, {a, b}},
        {"one selected id", a, true, {a}, {a}},
        {"no open media", a, false, {a, b}, {a, b}},
        {"no focused tile", std::nullopt, true, {a, b, c}, {a, b, c}},
        {"nothing selected", a, true, {}, {}},
    };
    for (const auto& k : cases) EXPECT_EQ(actionTargetIDs(k.focused, k.open, k.selected), k.targets) << k.what;
}

TEST(WindowRules, GatesFollowTheOpenMediaTheSelectionAndTheTileSize) {
    struct Case {
        const char* what;
        GateInputs in;
        Gates expected;
    };
    const auto in = [](bool library, bool open, bool image, int selected, BrowsingLayout layout, double tile,
                       bool folder) { return GateInputs{library, open, image, selected, layout, tile, folder}; };
    const auto gates_ = [](bool single, bool singleImage, bool increase, bool decrease, bool multiple, bool bulk,
                           bool trash) { return Gates{single, singleImage, increase, decrease, multiple, bulk, trash}; };
    const Case cases[] = {
        {"nothing selected in the grid", in(true, false, true, 0, BrowsingLayout::grid, 200, false),
         gates_(false, false, true, true, false, false, false)},
        {"grid at the largest tile", in(true, false, true, 1, BrowsingLayout::grid, 320, false),
         gates_(false, false, false, true, false, true, true)},
        {"grid at the smallest tile", in(true, false, true, 2, BrowsingLayout::grid, 160, false),
         gates_(false, false, true, false, true, true, true)},
        {"list layout", in(true, false, true, 2, BrowsingLayout::list, 200, false),
         gates_(false, false, false, false, true, true, true)},
        {"an image open", in(true, true, true, 1, BrowsingLayout::grid, 200, false),
         gates_(true, true, false, false, false, false, true)},
        {"a video open", in(true, true, false, 0, BrowsingLayout::grid, 200, false),
         gates_(true, false, false, false, false, false, true)},
        {"the compare view", in(true, true, true, 3, BrowsingLayout::grid, 200, false),
         gates_(false, false, false, false, false, false, true)},
        {"only a sidebar folder", in(true, false, true, 0, BrowsingLayout::grid, 200, true),
         gates_(false, false, true, true, false, false, true)},
        {"the generate section", in(false, true, true, 3, BrowsingLayout::grid, 200, true), Gates{}},
    };
    for (const auto& c : cases) EXPECT_EQ(gates(c.in), c.expected) << c.what;
}

TEST(WindowRules, UnavailableToolbarItems) {
    struct Case {
        const char* what;
        ToolbarInputs in;
        std::set<ToolbarItemID> expected;
    };
    const std::set<T> noSelection{T::share, T::exportItem, T::rating, T::colorLabel, T::collections};
    const std::set<T> generate{T::back, T::layout, T::rating, T::colorLabel, T::collections, T::share, T::exportItem,
                               T::more};
    const Case cases[] = {
        {"library with a selection", {true, AppSection::library, true, false}, {}},
        {"library without a selection", {true, AppSection::library, false, false}, noSelection},
        {"viewer", {true, AppSection::library, true, true}, {T::layout}},
        {"generate section", {true, AppSection::generate, true, true}, generate},
        {"generation hidden", {false, AppSection::generate, true, false}, {T::section}},
        {"generation hidden, nothing selected", {false, AppSection::library, false, true},
         {T::section, T::share, T::exportItem, T::rating, T::colorLabel, T::collections, T::layout}},
    };
    for (const auto& c : cases) {
        const auto items = unavailableToolbarItems(c.in);
        EXPECT_EQ(items, c.expected) << c.what;
        // The section switch is unavailable exactly when generation is hidden.
        EXPECT_EQ(items.count(T::section) == 1, !c.in.generationVisible) << c.what;
    }
}

TEST(WindowRules, GenerationProgressShowsOnlyWithWorkInTheVisibleLibrarySection) {
    EXPECT_TRUE(isGenerationProgressAvailable(true, true, AppSection::library));
    EXPECT_FALSE(isGenerationProgressAvailable(false, true, AppSection::library));
    EXPECT_FALSE(isGenerationProgressAvailable(true, false, AppSection::library));
    EXPECT_FALSE(isGenerationProgressAvailable(true, true, AppSection::generate));
}

}  // namespace
}  // namespace vardel
