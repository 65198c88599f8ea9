// What the viewer's widgets put on screen, read back from real paints: the picture layers of the
// canvas (with and without the copy scaled to the screen size) and the sliders of the control bar.
#include "Vardel/viewer/views/player_ticker.h"
#include "Vardel/viewer/views/video_control_bar.h"
#include "Vardel/viewer/views/viewer_canvas.h"
#include "Vardel/viewer/viewer_decode.h"

#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/viewer/tests/viewer_test_files.h"

#include <QImage>
#include <QPainter>
#include <QSlider>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vardel {
namespace {

using test::WindowFixture;

// An opaque picture of one colour with a thin dark border, the way the decode hands out opaque
// pictures (RGB32).
QImage solid(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.setPen(Qt::black);
    p.drawRect(image.rect().adjusted(0, 0, -1, -1));
    return image;
}

bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class ViewerPaint : public ::testing::Test {
protected:
    ViewerPaint() {
        canvas.resize(400, 200);
        canvas.show();
        WindowFixture::drain();
    }
    ~ViewerPaint() override {
        viewerDecodePool().waitForDone();
        WindowFixture::drain();
    }
    QImage shot() { return canvas.grab().toImage(); }
    bool copyReady() {
        const auto layers = canvas.layers();
        return !layers.empty() && canvas.screenCopy(layers.back()) != nullptr;
    }

    ViewerCanvas canvas;
};

TEST_F(ViewerPaint, AFittedPictureIsLetterboxedOverTheBackgroundBeforeAndAfterItsScreenCopy) {
    // 800 × 200 into 400 × 200: drawn 400 × 100, centred, with bars above and below.
    ViewerCanvas::Content content;
    content.picture = solid({800, 200}, QColor(200, 40, 30));
    content.contentOpacity = 1.0;
    canvas.setContent(content);
    EXPECT_EQ(canvas.pictureRect(), QRectF(0, 50, 400, 100));
    const QColor window = canvas.palette().color(QPalette::Window);
    const auto check = [&](const QImage& image) {
        EXPECT_TRUE(near(image.pixelColor(200, 10), window));
        EXPECT_TRUE(near(image.pixelColor(200, 190), window));
        EXPECT_TRUE(near(image.pixelColor(200, 100), QColor(200, 40, 30)));
        EXPECT_TRUE(near(image.pixelColor(3, 60), QColor(200, 40, 30)));
    };
    check(shot());
    // The copy at the size on screen arrives from the pool and is drawn instead, to the same effect.
    ASSERT_TRUE(viewer_test::pumpUntil([&] { return copyReady(); }));
    EXPECT_EQ(canvas.screenCopy(canvas.layers().back())->size(), QSize(400, 100));
    check(shot());

    // A picture shown at its decoded size or larger gets no copy.
    content.picture = solid({300, 150}, QColor(20, 160, 40));
    canvas.setContent(content);
    EXPECT_EQ(canvas.screenCopy(canvas.layers().back()), nullptr);
    EXPECT_TRUE(near(shot().pixelColor(200, 100), QColor(20, 160, 40)));
}

TEST_F(ViewerPaint, ACrossfadeMixesTheOverlapAndFadesWhatOnlyOnePictureCovers) {
    // The outgoing picture fills the canvas; the incoming one is narrower (200 × 200, centred).
    ViewerCanvas::Content content;
    content.previous = solid({400, 200}, QColor(0, 0, 255));
    content.previousOpacity = 0.5;
    content.picture = solid({200, 200}, QColor(255, 0, 0));
    content.contentOpacity = 0.5;
    canvas.setContent(content);
    const QColor window = canvas.palette().color(QPalette::Window);
    const QImage image = shot();
    // Overlap: half of each picture, nothing of the background.
    EXPECT_TRUE(near(image.pixelColor(200, 100), QColor(128, 0, 127), 4)) << image.pixelColor(200, 100).name().toStdString();
    // Only the outgoing picture: half of it over the background.
    const QColor side = image.pixelColor(50, 100);
    EXPECT_TRUE(near(side, QColor((window.red() + 1) / 2, (window.green() + 1) / 2, (window.blue() + 255) / 2), 4))
        << side.name().toStdString();
}

TEST(VideoControlBarPaint, SlidersDrawNoFrameAndTheFocusedHandleARing) {
    PlayerTicker ticker;
    VideoControlBar bar(ticker);
    bar.resize(600, 120);
    bar.show();
    WindowFixture::drain();
    // A frame would draw the sliders' edges in a colour of its own; the bar's gradient is the same
    // along a row, so each edge pixel must match the bar just beside the slider.
    const auto edgesMatchTheBar = [&](const QImage& image, const QSlider& slider) {
        const QRect r = slider.geometry();
        int differing = 0;
        for (int x = r.left(); x <= r.right(); ++x)
            for (int y : {r.top(), r.bottom()})
                if (!near(image.pixelColor(x, y), image.pixelColor(r.left() - 2, y), 2)) ++differing;
        return differing;
    };
    const QImage before = bar.grab().toImage();
    EXPECT_EQ(edgesMatchTheBar(before, *bar.scrubber()), 0);
    EXPECT_EQ(edgesMatchTheBar(before, *bar.volumeSlider()), 0);

    // Keyboard focus rings the handle in blue.
    bar.scrubber()->setValue(0);
    bar.scrubber()->setFocus(Qt::TabFocusReason);
    WindowFixture::drain();
    ASSERT_TRUE(bar.scrubber()->hasFocus());
    const QImage focused = bar.grab().toImage();
    const QRect r = bar.scrubber()->geometry();
    int blue = 0;
    for (int x = r.left(); x < r.left() + 20; ++x)
        for (int y = r.top(); y <= r.bottom(); ++y) {
            const QColor c = focused.pixelColor(x, y);
            if (c.blue() > c.red() + 60) ++blue;
        }
    EXPECT_GT(blue, 4);
    EXPECT_EQ(edgesMatchTheBar(focused, *bar.scrubber()), 0);
}

}  // namespace
}  // namespace vardel
