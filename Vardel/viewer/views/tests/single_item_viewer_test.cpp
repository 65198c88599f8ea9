/*
 * Drives the whole viewer widget with mouse, key, wheel, gesture and accessibility events, and
 * checks the window state, labels and geometry that result. A typical test writes a file into the
 * fixture's folder, makes a record for it, builds the viewer, opens the record and pumps the event
 * loop until the model has an outcome. Zoom, scaling mode and step requests live in the window, so
 * many checks read the window and not the widget. Labels and failure views follow the model
 * through a refresh, which tests call directly before reading them. The last test needs no viewer
 * and runs a ticker against real players.
 */
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/components/appearance.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/overlay_action_bar.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/app/app_confirmation.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/animated_image_player.h"
#include "Vardel/viewer/views/full_size_media_view.h"
#include "Vardel/viewer/views/full_size_media_view_model.h"
#include "Vardel/viewer/views/player_ticker.h"
#include "Vardel/viewer/views/single_item_viewer.h"
#include "Vardel/browser/media_context_menu.h"
#include "Vardel/viewer/views/video_player_view.h"
#include "Vardel/viewer/views/viewer_canvas.h"
#include "Vardel/viewer/views/viewer_step_button.h"
#include "Vardel/viewer/views/viewer_zoom_bar.h"

#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/components/tests/media_files.h"
#include "Vardel/viewer/views/tests/viewer_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QAudioDevice>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QUndoStack>
#include <QToolButton>
#include <QMediaDevices>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <set>

#include <gtest/gtest.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using namespace viewer_test;
using component_test::ScopedAppearance;
using component_test::saveScreenshot;

class SingleItemViewerTest : public ViewerFixture {
protected:
    // Must run before model(), shows() or shoot(), which all go through the viewer it creates. A
    // second call replaces the first viewer, so references taken from the earlier one end there.
    SingleItemViewer& makeViewer(QSize size = {720, 480}) {
        auto services = ViewerServices::from(*window);
        // The lambda holds the fixture's this pointer and asks for the folder at each call, so the
        // viewer must not outlive the fixture.
        services.projectFolder = [this] { return std::optional(folder()); };
        viewer = std::make_unique<SingleItemViewer>(*window, services);
        viewer->resize(size);
        viewer->mediaView().model().setScreen(1.0, 1440);
        viewer->show();
        drain();
        // The offscreen pointer rests inside the new window: start with it outside the viewer.
        viewer->setPointerOver(false);
        viewer->setFocus();
        return *viewer;
    }
    FullSizeMediaViewModel& model() { return viewer->mediaView().model(); }
    // Waits for the new selection as well as an outcome: right after open() the model can still
    // hold the previous record, whose picture would otherwise satisfy the check. A picture, a
    // failure or a player all count, so a test that cares which one it got must check that itself.
    // The result is false when the wait runs out.
    bool shows(const std::shared_ptr<MediaEntity>& media) {
        return pumpUntil([&] {
            return model().selectedMedia() == media &&
                   (model().hasDisplayedImage() || model().openFailure() || model().player());
        });
    }
    // Both looks of the viewer, after the pending refresh and the crossfade.
    void shoot(const QString& name) {
        // The look is set first, then the view refreshed, then the picture taken, so that the shot
        // is drawn in that look. Only a null image fails here; the pixels are not compared.
        for (Appearance look : {Appearance::light, Appearance::dark}) {
            ScopedAppearance scoped(look);
            viewer->mediaView().refresh();
            QTest::qWait(260);
            const QImage shot = saveScreenshot(*viewer, name, look);
            EXPECT_FALSE(shot.isNull());
        }
    }
    // The viewer was built on the window that the base fixture holds, so it is destroyed here,
    // before the base class is torn down.
    ~SingleItemViewerTest() override { viewer.reset(); }

    // Null until makeViewer() has run.
    std::unique_ptr<SingleItemViewer> viewer;
};

TEST_F(SingleItemViewerTest, StillFitsAndZoomsWithTheBar) {
    writeJpeg(folder() / "photo.jpg", 1200, 800);
    auto photo = record("photo.jpg", "image", 1200, 800);
    auto& v = makeViewer();
    open(photo);
    ASSERT_TRUE(shows(photo));
    QTest::qWait(250);
    ViewerCanvas& canvas = v.mediaView().canvas();
    // Fitted and centred: 720 × 480 holds the 3:2 picture exactly.
    EXPECT_EQ(canvas.pictureRect(), QRectF(0, 0, 720, 480));
    // The label reads "Fit" at zoom 1.0 and turns into a percentage once zoomed, as checked
    // further down.
    EXPECT_EQ(v.mediaView().zoomLabel(), QStringLiteral("Fit"));
    EXPECT_FALSE(v.mediaView().zoomBar().isShown());
    v.setPointerOver(true);
    EXPECT_TRUE(v.mediaView().zoomBar().isShown());
    shoot("viewer-still");

    // The buttons name the keys the View menu binds, in the desktop's notation.
    EXPECT_EQ(v.mediaView().zoomBar().zoomInButton()->toolTip(), QStringLiteral("Zoom In (Ctrl+=)"));
    EXPECT_EQ(v.mediaView().zoomBar().zoomOutButton()->toolTip(), QStringLiteral("Zoom Out (Ctrl+-)"));
    // Zoom in twice with the bar's button: 1.5625 × 720 / 1200 = 94 %.
    QTest::mouseClick(v.mediaView().zoomBar().zoomInButton(), Qt::LeftButton);
    // Each click multiplies the zoom by 1.25, so two give 1.25 × 1.25 = 1.5625.
    QTest::mouseClick(v.mediaView().zoomBar().zoomInButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(window->viewerZoom(), 1.5625);
    v.mediaView().refresh();
    EXPECT_EQ(v.mediaView().zoomBar().label(), QStringLiteral("94%"));
    EXPECT_TRUE(canvas.isScrollable());
    // The fitted size times the zoom: 720 × 1.5625 = 1125 and 480 × 1.5625 = 750.
    EXPECT_EQ(canvas.pictureRect().size(), QSizeF(1125, 750));
    canvas.scrollBy({-1000, -1000});
    // The offset counts from the centred position, so its limit is half of what overhangs: (1125 −
    // 720) / 2 = 202.5 and (750 − 480) / 2 = 135. The requested −1000 is cut to that.
    EXPECT_EQ(canvas.scrollOffset(), QPointF(-202.5, -135));  // held at the picture's edge
    // The zoom decodes more pixels after the pause.
    ASSERT_TRUE(pumpUntil([&] { return model().displayedImage().width() == 1200; }));
    v.setPointerOver(false);
    EXPECT_TRUE(v.mediaView().zoomBar().isShown());  // zoomed: it stays
    shoot("viewer-zoomed");

    // Ctrl+wheel zooms out a step; the fit button returns to fit.
    QWheelEvent wheel(QPointF(100, 100), canvas.mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    // An angle delta of −120 is one notch of an ordinary wheel, and one notch is one zoom step:
    // 1.5625 / 1.25 = 1.25.
    QApplication::sendEvent(&canvas, &wheel);
    EXPECT_DOUBLE_EQ(window->viewerZoom(), 1.25);
    QTest::mouseClick(v.mediaView().zoomBar().fitButton(), Qt::LeftButton);
    EXPECT_EQ(window->viewerZoom(), 1.0);
    // The context menu switches to original size and back.
    std::unique_ptr<QMenu> menu(v.mediaView().zoomBar().buildMenu(nullptr));
    // The menu was built without a parent, so the unique_ptr is what deletes it. Its order matters
    // to the lines below: fit comes first and is checked, original size second.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_TRUE(menu->actions()[0]->isChecked());
    menu->actions()[1]->trigger();
    EXPECT_EQ(window->mediaScalingMode(), MediaScalingMode::originalSize);
    // The width alone proves nothing here, since the zoomed decode above already produced 1200
    // pixels. Bucket 0, the request for the whole picture, shows that the mode change reached the
    // model.
    ASSERT_TRUE(pumpUntil([&] { return model().requestedBucket() == 0 && model().displayedImage().width() == 1200; }));
    v.mediaView().refresh();
    EXPECT_EQ(v.mediaView().zoomBar().label(), QStringLiteral("100%"));
    QTest::mouseClick(v.mediaView().zoomBar().fitButton(), Qt::LeftButton);
    // In original size the fit button has to change the scaling mode too, not just the zoom as it
    // did above.
    EXPECT_EQ(window->mediaScalingMode(), MediaScalingMode::fit);

    // A click on the picture hands the keyboard back to the browser.
    const int focusRequests = window->browserFocusRequest();
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(300, 200));
    // The request is a counter, so the test compares it with the value read before the click and
    // not with a fixed number.
    EXPECT_EQ(window->browserFocusRequest(), focusRequests + 1);
}

// Starts at zoom 6.0 so that a doubling pinch would give 12 and has to run into the upper limit of
// 8.
TEST_F(SingleItemViewerTest, PinchZoomsStillsOnlyAndFoldsIntoTheZoomAtTheEnd) {
    auto still = picture("still.png", 800, 600);
    auto& v = makeViewer();
    open(still);
    ASSERT_TRUE(shows(still));
    window->setViewerZoom(6.0);
    ViewerCanvas& canvas = v.mediaView().canvas();
    const auto gesture = [&](Qt::NativeGestureType type, double value) {
        // The events go straight to the canvas, because a native gesture needs a touch device that
        // a test run cannot count on.
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(50, 50),
                                  QPointF(50, 50), canvas.mapToGlobal(QPointF(50, 50)), value, QPointF());
        QApplication::sendEvent(&canvas, &event);
    };
    gesture(Qt::BeginNativeGesture, 0);
    gesture(Qt::ZoomNativeGesture, 1.0);  // doubles
    EXPECT_EQ(v.mediaView().pinchScale(), 2.0);
    // The pinch scale itself stays at the raw 2.0; the limit applies to the product, so 6 × 2 = 12
    // becomes 8.
    EXPECT_EQ(v.mediaView().effectiveZoom(), 8.0);
    gesture(Qt::EndNativeGesture, 0);
    // Ending the gesture writes the limited product into the window's zoom and puts the pinch
    // scale back to 1. Without that reset the pinch would count twice, once in the zoom and once
    // in the scale.
    EXPECT_EQ(window->viewerZoom(), 8.0);
    EXPECT_EQ(v.mediaView().pinchScale(), 1.0);
}

TEST_F(SingleItemViewerTest, StepButtonsAndArrowKeysAskTheWindowToStep) {
    auto a = picture("a.png");
    auto b = picture("b.png");
    auto& v = makeViewer();
    // An order of one record leaves nowhere to go, although b exists as well.
    window->selection().setDisplayOrder({a->id()});
    open(a);
    ASSERT_TRUE(shows(a));
    EXPECT_EQ(v.nextButton().shownOpacity(), 0.0);
    v.setPointerOver(true);
    // Three states are told apart by opacity: 0 without the pointer, 0.4 when there is no
    // neighbour, 1.0 when stepping is possible.
    EXPECT_EQ(v.nextButton().shownOpacity(), 0.4);  // one item: nowhere to step
    const int serial = window->viewerStepRequest().serial;
    QTest::mouseClick(&v.nextButton(), Qt::LeftButton);
    // An unchanged serial shows that the click on the dimmed button made no request at all.
    EXPECT_EQ(window->viewerStepRequest().serial, serial);

    showInOrder();
    drain();
    EXPECT_EQ(v.nextButton().shownOpacity(), 1.0);
    for (int i = 0; i < 3; ++i) QTest::mouseClick(&v.nextButton(), Qt::LeftButton, {}, QPoint(18, 18));
    // Each click raises the serial by one, so three steps in the same direction stay three
    // distinct requests even though the direction flag is the same in each.
    EXPECT_EQ(window->viewerStepRequest(), (ViewerStepRequest{serial + 3, true}));
    v.setFocus();
    QTest::keyClick(&v, Qt::Key_Left);
    // The arrow keys share the buttons' serial, so the count goes on from 3 to 4, now with the
    // backward direction.
    EXPECT_EQ(window->viewerStepRequest(), (ViewerStepRequest{serial + 4, false}));
    QTest::keyClick(&v, Qt::Key_Right);
    EXPECT_EQ(window->viewerStepRequest(), (ViewerStepRequest{serial + 5, true}));
    shoot("viewer-step-buttons");
    v.setPointerOver(false);
    EXPECT_EQ(v.previousButton().shownOpacity(), 0.0);
}

TEST_F(SingleItemViewerTest, TheOpenRecordHasTheMediaMenuAndItsCommandsAsActions) {
    auto photo = picture("photo.png", 900, 600);
    photo->setPrompt(std::string("a lighthouse at dusk"));
    // The prompt is stored before the record is opened; the clipboard check at the end expects
    // this exact text.
    view().save();
    auto& v = makeViewer();
    FullSizeMediaView& media = v.mediaView();
    // Nothing open: no menu and no commands.
    EXPECT_EQ(media.contextMenu(), nullptr);
    EXPECT_TRUE(media.menuCommands().empty());

    open(photo);
    ASSERT_TRUE(shows(photo));
    // A secondary click on the picture reaches the view through the canvas.
    const QPoint middle = media.canvas().rect().center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, middle, media.canvas().mapToGlobal(middle));
    QApplication::sendEvent(&media.canvas(), &click);
    // sendEvent has returned while the menu is still open, so the menu does not block in its own
    // event loop. That is what lets the test read the items and close it.
    QMenu* menu = media.menus().openMenu();
    ASSERT_TRUE(menu);
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) titles.push_back(action->text());
    EXPECT_TRUE(titles.contains(QStringLiteral("Copy Prompt"))) << titles.join(", ").toStdString();
    EXPECT_TRUE(titles.contains(QStringLiteral("Show in File Manager"))) << titles.join(", ").toStdString();
    EXPECT_TRUE(titles.contains(QStringLiteral("Move to Trash"))) << titles.join(", ").toStdString();
    menu->close();
    drain();

    // The same commands are the view's accessibility actions, and run as the menu's items do.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&media);
    // Qt's accessibility cache owns this interface, so it is not deleted here.
    ASSERT_TRUE(element);
    QAccessibleActionInterface* actions = element->actionInterface();
    ASSERT_TRUE(actions);
    QStringList commandTitles;
    for (const auto& command : media.menuCommands()) commandTitles.push_back(command.title);
    // Checks one direction only: each menu command must be an action, while the view may offer
    // further actions of its own.
    for (const QString& title : commandTitles) EXPECT_TRUE(actions->actionNames().contains(title)) << title.toStdString();
    EXPECT_TRUE(actions->actionNames().contains(QStringLiteral("Move to Trash")));
    // Emptied first, so that text left over from earlier cannot make the copy check pass.
    QGuiApplication::clipboard()->clear();
    actions->doAction(QStringLiteral("Copy Prompt"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a lighthouse at dusk"));
    actions->doAction(QStringLiteral("Move to Trash"));
    // Move to Trash only raises a confirmation in the window; it carries the record's id, and
    // nothing is trashed by the action itself.
    ASSERT_TRUE(window->activeConfirmation().has_value());
    const auto* trash = window->activeConfirmation()->as<AppConfirmation::TrashImage>();
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->id, photo->id());
}

TEST_F(SingleItemViewerTest, TheViewIsNamedByTheOpenRecordsMediaLabelAndImagePreviewWithNothingOpen) {
    auto a = picture("a.png", 900, 600);
    auto b = picture("b.png", 600, 900);
    auto& v = makeViewer();
    FullSizeMediaView& media = v.mediaView();
    // The same interface is queried through the whole test, so the name has to be worked out
    // afresh for each query and not fixed when the interface is made.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&media);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Image preview"));

    open(a);
    ASSERT_TRUE(shows(a));
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("a.png, unrated, no label, no tags"));
    EXPECT_EQ(media.canvas().accessibleName(), element->text(QAccessible::Name)) << "the picture reads as the view";
    shoot("viewer-named-by-record");

    // A rating given to the open record is read at once, as its tile reads it.
    QUndoStack undo;
    window->setRating(3, &undo);
    ASSERT_TRUE(pumpUntil([&] { return a->rating() == 3; }));
    // Compared first with the shared label function, which keeps the viewer in step with it, and
    // then with a literal, which pins the wording itself.
    ASSERT_TRUE(pumpUntil([&] { return element->text(QAccessible::Name) == mediaAccessibilityLabel(*a); }))
        << element->text(QAccessible::Name).toStdString();
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("a.png, rated 3 of 5, no label, no tags"));

    open(b);
    ASSERT_TRUE(shows(b));
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("b.png, unrated, no label, no tags"));

    window->closeOpenMedia();
    // The name falls back only after both the open media and the selection are gone, so the test
    // clears the two together.
    window->selection().clearSelection();
    ASSERT_TRUE(pumpUntil([&] { return element->text(QAccessible::Name) == QStringLiteral("Image preview"); }))
        << element->text(QAccessible::Name).toStdString();
    EXPECT_EQ(media.canvas().accessibleName(), QStringLiteral("Image preview"));
}

// Zoom is kept in the window and not with the record, so without a reset the 2.0 set on a would
// carry over to b.
TEST_F(SingleItemViewerTest, OpeningAnotherRecordStartsUnzoomed) {
    auto a = picture("a.png");
    auto b = picture("b.png");
    auto& v = makeViewer();
    open(a);
    ASSERT_TRUE(shows(a));
    window->setViewerZoom(2.0);
    open(b);
    ASSERT_TRUE(shows(b));
    v.mediaView().refresh();
    EXPECT_EQ(window->viewerZoom(), 1.0);
}

TEST_F(SingleItemViewerTest, AnimatedWebPPlaysItsFrames) {
    writeAnimation(folder() / "moving.webp", 120, {{230, 40, 40}, {40, 200, 40}, {40, 40, 230}}, 40);
    auto moving = record("moving.webp", "image", 120, 120);
    auto& v = makeViewer({480, 360});
    open(moving);
    ASSERT_TRUE(shows(moving));
    AnimatedImagePlayer& animation = v.mediaView().animation();
    // The file has three frames, so a fourth one shown means that playback went past the end and
    // began again.
    ASSERT_TRUE(pumpUntil([&] { return animation.framesShown() >= 4; }));
    EXPECT_EQ(animation.playingURL(), folder() / "moving.webp");
    // The frames differ: red, green, blue.
    std::set<QRgb> colours;
    // Samples one pixel over several frame changes; the set drops repeats. Two distinct colours
    // are enough, since on a busy machine several samples can land on the same frame and a demand
    // for all three would fail at random.
    for (int i = 0; i < 6; ++i) {
        colours.insert(animation.currentFrame().pixel(100, 60));
        QTest::qWait(45);
    }
    EXPECT_GE(colours.size(), 2u);
    shoot("viewer-animated");
    // Another record stops it: a new generation, no more frames from the old file.
    auto still = picture("still.png");
    open(still);
    ASSERT_TRUE(shows(still));
    v.mediaView().refresh();
    EXPECT_FALSE(animation.playingURL());
    const int shown = animation.framesShown();
    QTest::qWait(120);
    // A count that stands still during the wait shows that no late frame of the old file arrives
    // after the switch.
    EXPECT_EQ(animation.framesShown(), shown);
}

TEST_F(SingleItemViewerTest, FailureViewsTellWhatHappenedAndOfferRescan) {
    writeTruncatedPng(folder() / "damaged-render-0042.png", 300, 200);
    auto damaged = record("damaged-render-0042.png");
    auto gone = picture("moved-away.png");
    // The record is made while the file exists and the file removed afterwards, which gives a
    // valid record with nothing behind it.
    fs::remove(folder() / "moved-away.png");
    auto& v = makeViewer();
    // Nothing has been opened yet, so this is the empty state, which is distinct from the failure
    // view.
    EXPECT_TRUE(v.mediaView().canvas().content().showsEmptyState);
    shoot("viewer-empty");

    open(damaged);
    ASSERT_TRUE(shows(damaged));
    v.mediaView().refresh();
    EXPECT_TRUE(v.mediaView().failureView().isVisible());
    // Only the start of the message is fixed; the text may go on after it.
    EXPECT_TRUE(v.mediaView().failureMessage().text().startsWith(QStringLiteral("The file could not be read.")));
    shoot("viewer-undecodable");

    open(gone);
    ASSERT_TRUE(shows(gone));
    v.mediaView().refresh();
    EXPECT_TRUE(v.mediaView().failureMessage().text().startsWith(QStringLiteral("The file is missing.")));
    shoot("viewer-missing");
    // The file is back: Rescan opens it.
    writePng(folder() / "moved-away.png", 300, 200);
    QTest::mouseClick(&v.mediaView().rescanButton(), Qt::LeftButton);
    // The record is not opened again: the button alone has to make the model try the same
    // selection once more.
    ASSERT_TRUE(pumpUntil([&] { return model().hasDisplayedImage(); }));
    v.mediaView().refresh();
    EXPECT_FALSE(v.mediaView().failureView().isVisible());
}

TEST_F(SingleItemViewerTest, VideoPlaysWithItsControlBar) {
    if (!component_test::makeClip(folder() / "clip.mp4", 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    auto clip = record("clip.mp4", "video", 96, 64);
    clip->setFrameRate(10);
    auto& v = makeViewer();
    open(clip);
    ASSERT_TRUE(pumpUntil([&] { return model().player() != nullptr; }));
    // The frame duration comes from the record's frame rate: 1 / 10 = 0.1 seconds.
    EXPECT_DOUBLE_EQ(window->currentFrameDuration(), 0.1);
    VideoPlayerView& player = v.mediaView().playerView();
    ASSERT_TRUE(pumpUntil([&] { return player.surface().framesShown() > 0; }));
    QEvent leave(QEvent::Leave);
    // Leave and enter are sent by hand so that the controls start from a known state, wherever the
    // real pointer is.
    QApplication::sendEvent(&player, &leave);
    EXPECT_FALSE(player.controlsShown());
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), player.mapToGlobal(QPointF(10, 10)));
    QApplication::sendEvent(&player, &enter);
    EXPECT_TRUE(player.controlsShown());
    EXPECT_TRUE(player.ticker().publishesTime());
    // The clip is asked to last 1.0 second; the looser bound allows for rounding in the encoded
    // file. The scrubber check further down needs this length to be known.
    ASSERT_TRUE(pumpUntil([&] { return player.ticker().duration() > 0.9; }));

    // Play/pause by a click on the picture, with the feedback symbol.
    QTest::mouseClick(&player, Qt::LeftButton, {}, QPoint(300, 100));
    EXPECT_FALSE(player.player()->isPlaying());
    // The flashed symbol names what has just happened, while the button's name below tells what a
    // click would do next. After a pause these are "pause" and "Play".
    EXPECT_EQ(player.tapIconName(), QStringLiteral("pause.fill"));
    // Ticked by hand, so that the control bar takes over the new state now and not at the next
    // timer tick.
    player.ticker().tick();
    EXPECT_EQ(player.controlBar().playButton()->accessibleName(), QStringLiteral("Play"));
    // The window paused it itself (Space in the filmstrip): the view only flashes the new state.
    player.player()->play();
    player.player()->pause();
    window->setPlayPauseGeneration(window->playPauseGeneration() + 1);
    ASSERT_TRUE(pumpUntil([&] { return player.tapIconName() == QStringLiteral("pause.fill"); }));
    // If the view answered the raised generation by toggling, the player that was just paused
    // would be running again.
    EXPECT_FALSE(player.player()->isPlaying());
    // The scrubber seeks by the item's length.
    player.controlBar().scrubber()->setValue(VideoControlBar::kScrubberSteps / 2);
    // Half of the scrubber's steps is half the length, about 0.5 seconds for this clip. The
    // tolerance allows for a seek that does not land exactly.
    ASSERT_TRUE(pumpUntil([&] { return std::abs(player.player()->position() - player.ticker().duration() / 2) < 0.15; }));
    // Speed while paused changes only the rate used by the next play.
    player.setSpeed(PlaybackSpeed::twice);
    EXPECT_EQ(player.player()->playbackRate(), 2.0);
    EXPECT_FALSE(player.player()->isPlaying());
    // Mute keeps the stored volume; a stored 0 plays silent.
    player.setVolume(0.6);
    player.toggleMute();
    EXPECT_EQ(player.player()->volume(), 0.0);
    // Two volumes are kept apart: the player's, which muting sets to 0, and the view's stored one,
    // which unmuting puts back.
    EXPECT_EQ(player.volume(), 0.6);
    player.toggleMute();
    EXPECT_DOUBLE_EQ(player.player()->volume(), 0.6);
    player.setVolume(0.0);
    player.volumeEditingChanged(false);
    EXPECT_EQ(player.player()->volume(), 0.0);
    // A volume of 0 is not the same as muted, so the button still offers "Mute" and not its
    // opposite.
    EXPECT_EQ(player.controlBar().muteButton()->accessibleName(), QStringLiteral("Mute"));
    player.setVolume(0.8);
    player.volumeEditingChanged(false);
    shoot("viewer-video-controls");
}

TEST_F(SingleItemViewerTest, VideoAdvancesAndLoops) {
    if (QMediaDevices::audioOutputs().isEmpty())
        GTEST_SKIP() << "no audio output: the playing position and the loop are not timed here";
    if (!component_test::makeClip(folder() / "clip.mp4", 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    auto clip = record("clip.mp4", "video", 96, 64);
    makeViewer();
    open(clip);
    ASSERT_TRUE(pumpUntil([&] { return model().player() != nullptr; }));
    MediaPlayer* player = model().player();
    const double from = player->position();
    ASSERT_TRUE(pumpUntil([&] { return player->position() > from + 0.1; }));
    player->seek(0.5);
    // The clip goes on playing after the seek, so the position is already moving when it is read
    // and needs a wide tolerance.
    ASSERT_TRUE(pumpUntil([&] { return std::abs(player->position() - 0.5) < 0.2; }));
    // Half a second of the clip is left after the seek; the longer limit leaves room for a slow
    // machine.
    ASSERT_TRUE(pumpUntil([&] { return player->loops() >= 1; }, 5000));
}

TEST_F(SingleItemViewerTest, AudioShowsTheWaveformBackdropWithItsName) {
    if (!component_test::makeTone(folder() / "a rather long name of a generated soundtrack take 7.wav", 1.0))
        GTEST_SKIP() << "ffmpeg could not make a tone";
    auto tone = record("a rather long name of a generated soundtrack take 7.wav", "audio");
    auto& v = makeViewer({520, 360});
    open(tone);
    ASSERT_TRUE(pumpUntil([&] { return model().player() != nullptr; }));
    // Audio has no frames to take a duration from, and the value is a whole second here, against
    // 0.1 for the clip with ten frames per second.
    EXPECT_EQ(window->currentFrameDuration(), 1.0);
    v.mediaView().refresh();
    VideoPlayerView& player = v.mediaView().playerView();
    // makeViewer() put the pointer outside the viewer, so hovering cannot be what shows the
    // controls.
    EXPECT_TRUE(player.controlsShown());  // always for audio
    EXPECT_FALSE(player.surface().isVisible());
    shoot("viewer-audio");
    // Hiding the viewer stops playback.
    v.hide();
    // The model lets go of the player and does not merely pause it, so a player pointer taken
    // earlier must not be relied on after the viewer is hidden.
    EXPECT_FALSE(model().player());
}

TEST(PlayerTickerTest, ANewItemNeverKeepsThePreviousLength) {
    // Declared before the players, so it is destroyed after them and the clip is no longer in use
    // when the folder is removed.
    QTemporaryDir dir;
    const fs::path clip = fs::path(dir.path().toStdString()) / "clip.mp4";
    if (!component_test::makeClip(clip, 1.0)) GTEST_SKIP() << "ffmpeg could not make a clip";
    PlayerTicker ticker;
    // An unattached ticker reports playing and a length of 0. The paused player below therefore
    // has to change that state on attach for the next check to hold.
    EXPECT_TRUE(ticker.isPlaying());
    EXPECT_EQ(ticker.duration(), 0.0);
    QtMediaPlayer first(clip);
    first.pause();
    ticker.attach(&first);
    EXPECT_FALSE(ticker.isPlaying());  // at once, without a tick
    ASSERT_TRUE(pumpUntil([&] {
        ticker.tick();
        return ticker.duration() > 0.9;
    }));
    // A second player whose item has not loaded yet: the length starts from nothing.
    QtMediaPlayer second(clip);
    ticker.attach(&second);
    // Loading runs in the background, so the second player may or may not know its length by now.
    // Both outcomes are accepted: its own valid length, or 0.
    EXPECT_EQ(ticker.duration(), PlayerTicker::isValidDuration(second.duration()) ? second.duration() : 0.0);
    ticker.setPublishesTime(false);
    const double before = ticker.currentTime();
    ticker.tick();
    // With publishing off a tick leaves the time at its last value.
    EXPECT_EQ(ticker.currentTime(), before);
    // Being finite is not enough: there is an upper bound too, and 1e9 seconds lies beyond it.
    EXPECT_FALSE(PlayerTicker::isValidDuration(1e9));
    EXPECT_FALSE(PlayerTicker::isValidDuration(std::nan("")));
    EXPECT_TRUE(PlayerTicker::isValidDuration(3.5));
}

}  // namespace
}  // namespace vardel
