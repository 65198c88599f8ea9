// The crop view's arithmetic: canvas fit, edge and corner drags with their minimum and no flip, the
// ratio lock, move drags against the border and the arrow-key nudges.
#include "Vardel/export/export_crop_math.h"

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::ExportCropMath;
using ExportGeometry::Corner;
using ExportGeometry::Side;

namespace {

// The tolerance absorbs binary rounding: 0.7 - 0.016 and the same edge reached by another sum need
// not be equal to the last bit.
void expectRect(const ExportRect& a, const ExportRect& b, const std::string& what) {
    EXPECT_NEAR(a.x, b.x, 1e-9) << what;
    EXPECT_NEAR(a.y, b.y, 1e-9) << what;
    EXPECT_NEAR(a.width, b.width, 1e-9) << what;
    EXPECT_NEAR(a.height, b.height, 1e-9) << what;
}

}  // namespace

TEST(ExportCropMathTest, Canvas) {
    // The width is the tighter limit here, giving 520 by about 346.67 with no rounding to whole
    // pixels. In the next case the height limits: 400 / 2000 is 0.2, so the width is 200.
    EXPECT_EQ(canvasSize({3000, 2000}, {520, 400}), (ExportPixelSize{520, 520.0 * 2000 / 3000}));
    EXPECT_EQ(canvasSize({1000, 2000}, {520, 400}), (ExportPixelSize{200, 400}));
    // A zero side in the image or in the room available gives an empty canvas instead of a
    // division by zero.
    EXPECT_EQ(canvasSize({0, 2000}, {520, 400}), (ExportPixelSize{0, 0}));
    EXPECT_EQ(canvasSize({1000, 2000}, {0, 400}), (ExportPixelSize{0, 0}));
}

TEST(ExportCropMathTest, Drags) {
    const ExportPixelSize src{1000, 1000};
    // The crop spans 0.2 to 0.7 both ways. On 1000 pixels the 16 px minimum is 0.016 in these unit
    // coordinates.
    const ExportRect start{0.2, 0.2, 0.5, 0.5};
    struct Case {
        std::string what;
        ExportRect result;
        ExportRect expected;
    };
    // An edge drag moves one side and leaves the opposite one in place. On the 12 px source the
    // minimum would be 16 / 12, more than the whole, so the width stays 1. A move is given in
    // canvas points: 1000 on a 500 wide canvas is two full widths, held at 1 - 0.5 = 0.5.
    const Case cases[] = {
        {"left edge past the right edge stops 16 px before it", edgeDrag(Side::left, start, {0.95, 0.5}, src),
         {0.7 - 0.016, 0.2, 0.016, 0.5}},
        {"left edge past the image border stops at 0", edgeDrag(Side::left, start, {-0.3, 0.5}, src), {0, 0.2, 0.7, 0.5}},
        {"top edge", edgeDrag(Side::top, start, {0.5, 0.1}, src), {0.2, 0.1, 0.5, 0.6}},
        {"bottom edge past the top", edgeDrag(Side::bottom, start, {0.5, 0.0}, src), {0.2, 0.2, 0.5, 0.016}},
        {"right edge past the border", edgeDrag(Side::right, start, {1.4, 0.5}, src), {0.2, 0.2, 0.8, 0.5}},
        {"12 px wide source: the width cannot shrink", edgeDrag(Side::right, {0, 0, 1, 0.5}, {0.3, 0.5}, {12, 1000}),
         {0, 0, 1, 0.5}},
        {"top-left beyond bottom-right does not flip", cornerDrag(Corner::topLeft, start, {0.9, 0.9}, src, std::nullopt),
         {0.7 - 0.016, 0.7 - 0.016, 0.016, 0.016}},
        {"bottom-right free", cornerDrag(Corner::bottomRight, start, {0.9, 0.8}, src, std::nullopt), {0.2, 0.2, 0.7, 0.6}},
        {"move past the right", moveDrag(start, {1000, 0}, {500, 500}), {0.5, 0.2, 0.5, 0.5}},
        {"move past the left and top", moveDrag(start, {-1000, -1000}, {500, 500}), {0, 0, 0.5, 0.5}},
    };
    for (const auto& c : cases) expectRect(c.result, c.expected, c.what);
}

TEST(ExportCropMathTest, TheRatioLockKeepsTheRatioInPixels) {
    // 2000 × 1000 with ratio 1: t = 0.5, the unit width is half the unit height.
    const ExportPixelSize src{2000, 1000};
    // This start is already square in pixels: 0.2 of 2000 and 0.4 of 1000 are both 400.
    const ExportRect start{0.1, 0.1, 0.2, 0.4};
    // The pointer asks for 0.4 by 0.5, which is 800 by 500 px; the larger side wins, so the height
    // becomes 800 px, or 0.8.
    const ExportRect r = cornerDrag(Corner::bottomRight, start, {0.5, 0.6}, src, 1.0);
    expectRect(r, {0.1, 0.1, 0.4, 0.8}, "the height follows the wider side");
    // Limited by the bottom border: the height stops at 0.9, the width follows it.
    const ExportRect limited = cornerDrag(Corner::bottomRight, start, {0.9, 1.5}, src, 1.0);
    // A width of 0.8 would need a height of 1.6, but below y = 0.1 there is room for 0.9. That is
    // 900 px, and 900 / 2000 gives 0.45.
    expectRect(limited, {0.1, 0.1, 0.45, 0.9}, "height at the border");
    EXPECT_NEAR(limited.width * 2000 / (limited.height * 1000), 1.0, 1e-9);
    // A ratio of 0 or less leaves corner drags free.
    expectRect(cornerDrag(Corner::bottomRight, start, {0.5, 0.6}, src, 0.0), {0.1, 0.1, 0.4, 0.5}, "ratio 0");
}

TEST(ExportCropMathTest, ArrowKeys) {
    const ExportPixelSize src{3000, 2000};
    const ExportRect crop{0.1, 0.1, 0.5, 0.5};
    // With Shift a step is 10 source pixels, otherwise 1, divided by the side it runs along: 3000
    // across, 2000 down.
    expectRect(nudge(crop, 1, 0, true, src), {0.1 + 10.0 / 3000, 0.1, 0.5, 0.5}, "Shift + right");
    expectRect(nudge(crop, 0, -1, false, src), {0.1, 0.1 - 1.0 / 2000, 0.5, 0.5}, "up");
    // The crop already ends at 0.5 + 0.5 = 1, so the step is lost and the width is not squeezed.
    expectRect(nudge({0.5, 0.1, 0.5, 0.5}, 1, 0, true, src), {0.5, 0.1, 0.5, 0.5}, "against the right border");
    expectRect(nudge({0, 0.1, 0.5, 0.5}, -1, 0, false, src), {0, 0.1, 0.5, 0.5}, "at x = 0");
}
