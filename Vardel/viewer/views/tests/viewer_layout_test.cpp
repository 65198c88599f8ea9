/*
 * Checks the arithmetic behind the viewer with plain values and no widget: zoom steps and labels,
 * when the floating controls show, playback helpers, the compare mosaic and tile size buckets.
 * Expected results are written out as literals, so a changed constant such as a step or a gap
 * fails here. The larger tables stream their input into the failure message to tell which row
 * broke.
 */
#include "Vardel/viewer/compare_mosaic_layout.h"
#include "Vardel/viewer/views/compare_tile_model.h"
#include "Vardel/viewer/views/video_control_bar.h"
#include "Vardel/viewer/viewer_layout.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

using namespace viewer_layout;

// One step multiplies or divides by 1.25, so nine steps from 1 give 1.25^9 = 7.45. A tenth would
// give 9.31 and is held at 8, just as 0.3 / 1.25 = 0.24 is held at 0.25.
TEST(ViewerLayout, ZoomStepsStopAtTheLimits) {
    double zoom = 1.0;
    for (int i = 0; i < 9; ++i) zoom = zoomedIn(zoom);
    EXPECT_DOUBLE_EQ(zoom, 7.450580596923828);
    EXPECT_EQ(zoomedIn(zoom), 8.0);
    EXPECT_EQ(zoomedOut(8.0), 6.4);
    EXPECT_EQ(zoomedOut(0.3), 0.25);
    EXPECT_EQ(zoomedOut(0.25), 0.25);
    // The two factors are multiplied before the limits apply: 6 × 2 = 12 becomes 8, and 0.3 × 0.5
    // = 0.15 becomes 0.25.
    EXPECT_EQ(effectiveZoom(6, 2), 8.0);
    EXPECT_EQ(effectiveZoom(0.3, 0.5), 0.25);
    EXPECT_EQ(effectiveZoom(1.5, 1), 1.5);
}

TEST(ViewerLayout, ZoomLabelReadsTheScaleOnScreen) {
    struct Case {
        QSizeF picture;
        int storedWidth;
        QSizeF viewport;
        MediaScalingMode mode;
        double zoom;
        const char* label;
    };
    const auto fit = MediaScalingMode::fit;
    const auto original = MediaScalingMode::originalSize;
    // The percentage is the width on screen over the stored width, not the zoom. In the fifth row
    // 1500 × 1000 fits 800 × 600 at 800 wide, zoom 1.25 makes that 1000, and 1000 / 3000 reads
    // 33%. Fit mode at zoom 1 reads "Fit" whatever the scale.
    const Case cases[] = {
        {{1000, 1000}, 1000, {500, 500}, fit, 1.0, "Fit"},
        {{40, 40}, 4000, {1500, 900}, fit, 1.0, "Fit"},
        {{1000, 1000}, 1000, {500, 500}, fit, 2.0, "100%"},
        {{3000, 2000}, 3000, {800, 600}, original, 1.0, "100%"},
        {{1500, 1000}, 3000, {800, 600}, fit, 1.25, "33%"},
        {{800, 600}, 0, {800, 600}, original, 1.0, "100%"},   // no stored width: the picture's own
        {{0, 0}, 0, {800, 600}, original, 1.5, "150%"},       // neither: the zoom itself
        {{1000, 1000}, 2000, {500, 500}, fit, 0.25, "6%"},    // 6.25 rounds to 6
        {{1000, 1000}, 800, {500, 500}, fit, 0.5, "31%"},     // 31.25
        {{200, 100}, 200, {500, 500}, original, 1.0025, "100%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zoomLabel(c.picture, c.storedWidth, c.viewport, c.mode, c.zoom), QString::fromUtf8(c.label))
            << c.picture.width() << " " << c.zoom;
    EXPECT_EQ(displayedSize({1000, 1000}, {500, 400}, MediaScalingMode::fit, 1.0), QSizeF(400, 400));
    EXPECT_EQ(displayedSize({100, 50}, {500, 400}, MediaScalingMode::fit, 1.0), QSizeF(500, 250));  // enlarged
    // A picture without height cannot be fitted, so its own size is multiplied by the zoom.
    EXPECT_EQ(displayedSize({100, 0}, {500, 400}, MediaScalingMode::fit, 2.0), QSizeF(200, 0));
}

TEST(ViewerLayout, FloatingControlsShowWithThePointerFocusOrZoom) {
    EXPECT_EQ(stepButtonOpacity(false, false, true), 0.0);
    // A false third argument dims a shown button to 0.4 instead of hiding it.
    EXPECT_EQ(stepButtonOpacity(true, false, false), 0.4);
    EXPECT_EQ(stepButtonOpacity(true, false, true), 1.0);
    EXPECT_EQ(stepButtonOpacity(false, true, true), 1.0);
    // At zoom 1 in fit mode the bar needs one of the two flags; another zoom or the original size
    // shows it without them.
    EXPECT_FALSE(zoomBarShown(false, false, 1.0, MediaScalingMode::fit));
    EXPECT_TRUE(zoomBarShown(false, false, 1.25, MediaScalingMode::fit));
    EXPECT_TRUE(zoomBarShown(false, false, 1.0, MediaScalingMode::originalSize));
    EXPECT_TRUE(zoomBarShown(false, true, 1.0, MediaScalingMode::fit));
    EXPECT_TRUE(zoomBarShown(true, false, 1.0, MediaScalingMode::fit));
}

TEST(VideoControls, SpeedsSpeakerAndScrubber) {
    EXPECT_EQ(PlaybackSpeeds::fromRate(1.5), PlaybackSpeed::oneAndHalf);
    // A rate between two offered speeds gives no speed rather than the nearest one.
    EXPECT_FALSE(PlaybackSpeeds::fromRate(1.25));
    EXPECT_EQ(PlaybackSpeeds::label(PlaybackSpeed::twice), QStringLiteral("2×"));
    EXPECT_EQ(PlaybackSpeeds::all().size(), 5u);
    EXPECT_STREQ(speakerSymbolName(false, 0.49), "speaker.wave.1.fill");
    EXPECT_STREQ(speakerSymbolName(false, 0.5), "speaker.wave.2.fill");
    EXPECT_STREQ(speakerSymbolName(false, 0.0), "speaker.slash.fill");
    EXPECT_STREQ(speakerSymbolName(true, 0.8), "speaker.slash.fill");
    EXPECT_EQ(scrubberFraction(3, 0), 0.0);
    // A time slightly past the end is held at the full fraction, and a zero duration gives 0
    // instead of a division.
    EXPECT_EQ(scrubberFraction(10.2, 10), 1.0);
    EXPECT_EQ(scrubberSeekTime(0.5, 10), 5.0);
    EXPECT_EQ(scrubberSeekTime(0.5, 0), 0.0);
}

TEST(CompareMosaicLayoutTest, ChoosesTheColumnsOfTheLargestPictureArea) {
    struct Case {
        QSizeF area;
        std::vector<double> aspects;
        int columns;
        double tileWidth;
        double topInset;
    };
    const double wide = 16.0 / 9.0;
    // Tiles lie 4 apart. Three squares across 1000 are (1000 - 8) / 3 = 330.67 wide, which leaves
    // (500 - 330.67) / 2 = 84.67 above them. An empty area still gets one column and a box 1 wide.
    const Case cases[] = {
        {{1000, 500}, {1, 1}, 2, 498, 1},
        {{1000, 500}, {1, 1, 1}, 3, 330.6667, 84.6667},
        {{1000, 1000}, {1, 1, 1, 1, 1, 1}, 2, 330.6667, 0},  // ties with 3 keep 2 columns
        {{1600, 900}, {wide, wide, wide, wide, wide}, 3, 530.6667, 149.5},
        {{500, 1000}, {1, 1}, 1, 498, 0},
        {{0, 0}, {1, 1}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        const auto layout = CompareMosaicLayout::compute(c.area, c.aspects);
        EXPECT_EQ(layout.columns, c.columns) << c.area.width() << "x" << c.area.height() << " n=" << c.aspects.size();
        EXPECT_NEAR(layout.box.width(), c.tileWidth, 0.01);
        // The inset of the empty area is not compared, so the last 0 in its row has no effect.
        if (c.area.width() > 0) {
            EXPECT_NEAR(layout.topInset, c.topInset, 0.01);
        }
    }
    // Six squares: two columns and three rows, each row centred by 167.33.
    const auto six = CompareMosaicLayout::compute({1000, 1000}, std::vector<double>(6, 1.0));
    EXPECT_EQ(six.rows, 3);
    EXPECT_NEAR(six.boxes[0].left(), 167.33, 0.01);
    // Five wide records: the second row's two tiles are centred.
    const auto five = CompareMosaicLayout::compute({1600, 900}, std::vector<double>(5, wide));
    // Two tiles and their gap take 1065.33 of 1600, so the row starts at 267.33 and its first
    // centre lies 265.33 further on.
    EXPECT_NEAR(five.boxes[3].center().x(), 532.67, 0.01);
    EXPECT_NEAR(five.boxes[4].center().x(), 1067.33, 0.01);
    // A record of unknown size is square inside its wide box and left out of the median.
    const auto mixed = CompareMosaicLayout::compute({1600, 900}, {wide, 0, wide});
    EXPECT_NEAR(mixed.tiles[1].width(), mixed.tiles[1].height(), 0.01);
    EXPECT_NEAR(mixed.box.width() / mixed.box.height(), wide, 0.01);
    // Aspects of zero or less are dropped, and with none left the median is 1. An even count
    // averages the middle two after sorting: 2 and 3 give 2.5, where the unsorted middle would
    // give 3.
    EXPECT_EQ(CompareMosaicLayout::medianAspect({0, -1}), 1.0);
    EXPECT_EQ(CompareMosaicLayout::medianAspect({1, 2, 4, 3}), 2.5);
}

// Sizes round up to the next multiple of 256, with 256 as the least even for 0 pixels.
TEST(CompareTileModelTest, BucketsAreStepsOf256) {
    const std::pair<int, int> cases[] = {{0, 256}, {1, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 768}};
    for (const auto& [pixels, bucket] : cases) EXPECT_EQ(CompareTileModel::bucketFor(pixels), bucket) << pixels;
}

}  // namespace
}  // namespace vardel
