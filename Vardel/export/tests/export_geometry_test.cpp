// Crop clamping and fitting, and the layouts of crop, pad and size cases.
#include "Vardel/export/export_geometry.h"

#include <gtest/gtest.h>

using namespace vardel;

namespace {

// Compares with a tolerance because regions and image rectangles come out of divisions and may not
// be exact.
void expectRect(const ExportRect& a, const ExportRect& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-9) << what;
    EXPECT_NEAR(a.y, b.y, 1e-9) << what;
    EXPECT_NEAR(a.width, b.width, 1e-9) << what;
    EXPECT_NEAR(a.height, b.height, 1e-9) << what;
}

// Sets the three fields that the layouts here depend on; the rest of the recipe keeps its
// defaults.
ExportRecipe recipe(ExportAspect aspect, ExportFill fill, ExportSize size) {
    ExportRecipe r;
    r.aspect = aspect;
    r.fill = fill;
    r.size = size;
    return r;
}

}  // namespace

TEST(ExportGeometryTest, Layouts) {
    // The region is in source pixels and imageRect in canvas pixels. The base is the canvas before
    // the size setting is applied, so it may be fractional.
    struct Case {
        const char* what;
        ExportRecipe recipe;
        ExportPixelSize px;
        ExportRect region;
        ExportPixelSize canvas;
        ExportRect imageRect;
        ExportPixelSize base;
    };
    const auto R = [](auto... a) { return recipe(a...); };
    // Cropping 4000 x 3000 to 16:9 keeps the width: 4000 * 9 / 16 = 2250, centred at (3000 - 2250)
    // / 2 = 375. Padding keeps the height instead: the base is 5333.33 x 3000, scaled to 1920 x
    // 1080, where the image is 1440 wide and starts at (1920 - 1440) / 2 = 240. Edge 1001 gives
    // 667.33, rounded to 667. Exact sizes below 1 are raised to 1, and a source without pixels
    // counts as 1 x 1.
    const Case cases[] = {
        {"1:1 crop", R(ExportAspect::ratio(1, 1), ExportFill::crop, ExportSize::original()), {4000, 3000},
         {500, 0, 3000, 3000}, {3000, 3000}, {0, 0, 3000, 3000}, {3000, 3000}},
        {"1:1 pad", R(ExportAspect::ratio(1, 1), ExportFill::pad, ExportSize::original()), {4000, 3000},
         {0, 0, 4000, 3000}, {4000, 4000}, {0, 500, 4000, 3000}, {4000, 4000}},
        {"16:9 crop 1920", R(ExportAspect::ratio(16, 9), ExportFill::crop, ExportSize::longestEdge(1920)), {4000, 3000},
         {0, 375, 4000, 2250}, {1920, 1080}, {0, 0, 1920, 1080}, {4000, 2250}},
        {"16:9 pad 1920", R(ExportAspect::ratio(16, 9), ExportFill::pad, ExportSize::longestEdge(1920)), {4000, 3000},
         {0, 0, 4000, 3000}, {1920, 1080}, {240, 0, 1440, 1080}, {4000 * 4.0 / 3.0, 3000}},
        {"edge 1000", R(ExportAspect::original(), ExportFill::crop, ExportSize::longestEdge(1000)), {4000, 3000},
         {0, 0, 4000, 3000}, {1000, 750}, {0, 0, 1000, 750}, {4000, 3000}},
        {"edge 1001", R(ExportAspect::original(), ExportFill::crop, ExportSize::longestEdge(1001)), {3000, 2000},
         {0, 0, 3000, 2000}, {1001, 667}, {0, 0, 1001, 667}, {3000, 2000}},
        {"exact 0 x -5", R(ExportAspect::original(), ExportFill::crop, ExportSize::exact(0, -5)), {400, 300},
         {0, 0, 400, 300}, {1, 1}, {0, 0, 1, 1}, {400, 300}},
        {"zero pixel size", R(ExportAspect::original(), ExportFill::crop, ExportSize::original()), {0, 0},
         {0, 0, 1, 1}, {1, 1}, {0, 0, 1, 1}, {1, 1}},
        {"white 1:1 on 300 x 100", R(ExportAspect::ratio(1, 1), ExportFill::pad, ExportSize::original()), {300, 100},
         {0, 0, 300, 100}, {300, 300}, {0, 100, 300, 100}, {300, 300}},
        {"edge 8000 on 2000 x 1000", R(ExportAspect::original(), ExportFill::crop, ExportSize::longestEdge(8000)), {2000, 1000},
         {0, 0, 2000, 1000}, {8000, 4000}, {0, 0, 8000, 4000}, {2000, 1000}},
    };
    for (const auto& c : cases) {
        const ExportLayout L = ExportGeometry::layout(c.recipe, std::nullopt, c.px);
        expectRect(L.region, c.region, c.what);
        // The canvas must match exactly since it is a whole number of pixels; the base is compared
        // loosely because of values such as 5333.33.
        EXPECT_EQ(L.canvas, c.canvas) << c.what;
        expectRect(L.imageRect, c.imageRect, c.what);
        EXPECT_NEAR(L.base.width, c.base.width, 1e-6) << c.what;
        EXPECT_NEAR(L.base.height, c.base.height, 1e-6) << c.what;
    }
}

TEST(ExportGeometryTest, CropsAreClampedAndFitted) {
    struct Case {
        const char* what;
        ExportRect crop;
        std::optional<double> ratio;
        ExportPixelSize px;
        ExportRect expected;
    };
    // The minimum is 16 px per side: 16 / 800 = 0.02 in the first case, where x also drops to 0.5
    // so that the width 0.5 fits. For 1:1 on 2000 x 1000, a width of 0.25 is 500 px and needs a
    // height of 0.5. A width of 0.8 would need 1.6, so the height stops at 1 and the width becomes
    // 0.5. The last case is 500 by 500.04 px, near enough to be left alone.
    const Case cases[] = {
        {"raised to 16 px and pulled inside", {0.9, 0.2, 0.5, 0.001}, std::nullopt, {1000, 800}, {0.5, 0.2, 0.5, 0.02}},
        {"narrow on 1000 px", {0.1, 0.1, 0.004, 0.5}, std::nullopt, {1000, 1000}, {0.1, 0.1, 0.016, 0.5}},
        {"narrow on 12 px", {0.1, 0.1, 0.004, 0.5}, std::nullopt, {12, 1000}, {0, 0.1, 1, 0.5}},
        {"negative size standardised", {0.6, 0.6, -0.4, -0.4}, std::nullopt, {1000, 1000}, {0.2, 0.2, 0.4, 0.4}},
        {"fitted to 1:1 on 2000 x 1000", {0, 0, 0.25, 0.25}, 1.0, {2000, 1000}, {0, 0, 0.25, 0.5}},
        {"height over 1 gives way to width", {0, 0, 0.8, 0.5}, 1.0, {2000, 1000}, {0, 0, 0.5, 1}},
        {"already within tolerance", {0.1, 0.1, 0.25, 0.50004}, 1.0, {2000, 1000}, {0.1, 0.1, 0.25, 0.50004}},
    };
    for (const auto& c : cases) expectRect(ExportGeometry::normalizedCrop(c.crop, c.ratio, c.px), c.expected, c.what);
}

TEST(ExportGeometryTest, AFreeCropIsClampedButNotFitted) {
    const auto r = recipe(ExportAspect::freeForm(), ExportFill::crop, ExportSize::original());
    // From x = 0.5 a width of 0.75 does not fit, so x moves back to 0.25 and the size is kept: 250
    // and 750 on 1000 px.
    const ExportLayout L = ExportGeometry::layout(r, ExportRect{0.5, 0.5, 0.75, 0.25}, {1000, 800});
    expectRect(L.region, {250, 400, 750, 200}, "free crop");
    EXPECT_EQ(L.canvas, (ExportPixelSize{750, 200}));
    const ExportLayout whole = ExportGeometry::layout(r, std::nullopt, {1000, 800});
    expectRect(whole.region, {0, 0, 1000, 800}, "no crop");
    // Without a crop the free form takes the whole image at its own size, which counts as no
    // change at all.
    EXPECT_TRUE(whole.isIdentity({1000, 800}));
}

TEST(ExportGeometryTest, SizeLimitsRefuseAbsurdCanvases) {
    const auto r = recipe(ExportAspect::original(), ExportFill::crop, ExportSize::longestEdge(100000));
    // The layout is computed however large it gets, here 100000 * 3000 / 4000 = 75000 high.
    // Refusing it is left to withinLimits, so a caller has to ask.
    const ExportLayout L = ExportGeometry::layout(r, std::nullopt, {4000, 3000});
    EXPECT_EQ(L.canvas, (ExportPixelSize{100000, 75000}));
    EXPECT_FALSE(ExportGeometry::withinLimits(L.canvas, ExportFormat::jpeg));
    // One pixel over 65535 is refused for PNG too, while 65535 itself passes for JPEG.
    EXPECT_FALSE(ExportGeometry::withinLimits({65536, 10}, ExportFormat::png));
    EXPECT_TRUE(ExportGeometry::withinLimits({65535, 10}, ExportFormat::jpeg));
    // HEIC has a lower side limit: the 20000 refused here is well under the 65535 that JPEG
    // accepts.
    EXPECT_FALSE(ExportGeometry::withinLimits({20000, 10}, ExportFormat::heic));
    // Both sides are far below the side limit, so it is the area that is refused. The 32
    // megapixels of the next line pass.
    EXPECT_FALSE(ExportGeometry::withinLimits({13000, 13000}, ExportFormat::png)) << "169 megapixels";
    EXPECT_TRUE(ExportGeometry::withinLimits({8000, 4000}, ExportFormat::png));
}
