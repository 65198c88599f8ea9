// Windows kept within the screen's available area.
#include "Vardel/shell/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Checks window geometry first as plain arithmetic on rectangles, then on a real window. The two
// table tests pass frames, sizes and areas by value to placedWithin and fittedWithin, so they need
// no particular screen and can describe a panel or a second monitor. The last test reads the
// primary screen's available area, puts a window partly outside it and lets keepOnScreen correct
// that. A failing table row is identified by the text in its last field.
TEST(WindowPlacementTest, AFramePartlyOffTheAreaIsMovedIntoIt) {
    const QRect screen(0, 0, 1600, 1000);
    const QRect belowPanel(0, 32, 1600, 968);  // a top panel takes 32 pixels
    struct Case {
        QRect frame, available, expected;
        const char* what;
    };
    // Only the position may change, not the size. A frame from y 365 with height 650 would end at
    // 1015, so it moves up to 1000 - 650 = 350. On the second screen the limits include its
    // offset: x becomes 1600 + 1280 - 900 = 1980. Where a frame is larger than the area, the left
    // or top edge wins, which keeps its corner reachable.
    const Case cases[] = {
        {{350, 175, 900, 650}, screen, {350, 175, 900, 650}, "inside: unchanged"},
        {{350, 365, 900, 650}, screen, {350, 350, 900, 650}, "below the bottom edge: moved up"},
        {{1200, 100, 900, 650}, screen, {700, 100, 900, 650}, "past the right edge: moved left"},
        {{-300, -40, 900, 650}, screen, {0, 0, 900, 650}, "above and left: moved in"},
        {{0, 0, 1400, 860}, belowPanel, {0, 32, 1400, 860}, "under the panel: moved below it"},
        {{100, 100, 2000, 1200}, screen, {0, 0, 2000, 1200}, "larger than the screen: at its corner"},
        {{100, 500, 2000, 400}, screen, {0, 500, 2000, 400}, "wider only: moved to the left edge"},
        {{100, 100, 900, 650}, QRect(), {100, 100, 900, 650}, "no area known: unchanged"},
        {{2000, 1200, 900, 650}, QRect(1600, 0, 1280, 1024), {1980, 374, 900, 650}, "a second screen"},
    };
    for (const auto& c : cases) EXPECT_EQ(placedWithin(c.frame, c.available), c.expected) << c.what;
}

TEST(WindowPlacementTest, AWindowAndItsMinimumFitTheAreaLessTheFrame) {
    const QSize project(1400, 860);
    const QSize projectMinimum(1280, 600);
    const QMargins frame(6, 32, 6, 6);
    struct Case {
        QSize wanted, minimum;
        QRect available;
        QMargins frame;
        WindowFit expected;
        const char* what;
    };
    // Sizes here exclude the frame, so its margins come off the area first: 1024 - 6 - 6 = 1012
    // wide and 700 - 32 - 6 = 662 high. The minimum has to shrink as well, from 1280 to 1012, or
    // it would force the window wider than the area again; its height of 600 already fits and
    // stays.
    const Case cases[] = {
        {project, projectMinimum, {0, 0, 1920, 1080}, frame, {project, projectMinimum}, "a large screen: as asked"},
        {project, projectMinimum, {0, 0, 1024, 700}, frame, {{1012, 662}, {1012, 600}}, "1024 × 700: both fit"},
        {project, projectMinimum, {0, 27, 1024, 673}, frame, {{1012, 635}, {1012, 600}}, "below a panel"},
        {project, projectMinimum, {0, 0, 800, 500}, {}, {{800, 500}, {800, 500}}, "no frame, a tiny screen"},
        {{900, 650}, {0, 0}, {0, 0, 1024, 700}, frame, {{900, 650}, {0, 0}}, "the start window fits already"},
        {project, projectMinimum, {1920, 0, 1280, 1024}, frame, {{1268, 860}, {1268, 600}}, "a second screen"},
        {project, projectMinimum, QRect(), frame, {project, projectMinimum}, "no area known: unchanged"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fittedWithin(c.wanted, c.minimum, c.available, c.frame), c.expected) << c.what;
}

TEST(WindowPlacementTest, AShownWindowOffItsScreenIsBroughtBack) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect available = screen->availableGeometry();
    QWidget window;
    window.resize(available.width() / 2, available.height() / 2);
    // Half the area's height, starting three quarters of the way down, ends at five quarters, so
    // the window hangs below the area whatever the screen's size.
    window.move(available.left() + available.width() / 2, available.top() + available.height() * 3 / 4);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(available.contains(window.frameGeometry()));
    EXPECT_TRUE(keepOnScreen(window));
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << window.frameGeometry().x() << "," << window.frameGeometry().y();
    // The result tells whether the window was moved, so a second call right after the first has to
    // return false.
    EXPECT_FALSE(keepOnScreen(window)) << "a window inside stays";
}

}  // namespace
}  // namespace vardel
