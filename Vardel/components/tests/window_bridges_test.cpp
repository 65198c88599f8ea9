// Context menus, the toolbar and title bridges, the preview window and the share button.
#include "Vardel/components/context_menus.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/share_button.h"
#include "Vardel/components/toolbar_bridges.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/support/testing/qt_printers.h"

#include "media_files.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QMovie>
#include <QScroller>
#include <QScrollerProperties>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// Counts the clicks that reach the widget itself, so a test can tell whether something in front of
// it kept them. Both handlers still call the base class, which leaves the label's behaviour as it
// was.
class ClickRecorder : public QLabel {
public:
    int presses = 0;
    int doubleClicks = 0;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        ++presses;
        QLabel::mousePressEvent(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        ++doubleClicks;
        // Qt's default double-click handler calls mousePressEvent, so a double-click raises
        // presses as well as doubleClicks.
        QLabel::mouseDoubleClickEvent(e);
    }
};

// Sends the event straight to the widget and returns once it is handled, so the caller can check
// the menu on the next line. The position is given twice, in the widget's own coordinates and on
// the screen, as a real context menu event carries both.
void sendContextMenu(QWidget* widget, QPoint at) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
}

TEST(ContextMenuAreaTest, MenusOpenForTheirItemAndEveryOtherEventPassesThrough) {
    ClickRecorder view;
    view.resize(200, 100);
    view.show();
    // Declared before it is set because the callback below uses it to make the menu. The callback
    // captures the variable by reference, so it sees the finished object when the first context
    // menu event arrives.
    ContextMenuArea* area = nullptr;
    QList<QAction*> shownItems;
    area = new ContextMenuArea(&view, [&](const QContextMenuEvent& event) {
        if (event.pos().x() > 150) return ContextMenuArea::Request{};  // nothing there: no menu
        // Each request makes new actions with the view as their parent. They are also kept in
        // shownItems, so the test can compare the menu with exactly the list it was built from.
        auto* open = new QAction("Open", &view);
        auto* separator = new QAction(&view);
        separator->setSeparator(true);
        auto* trash = new QAction("Move to Trash", &view);
        shownItems = {open, separator, trash};
        // The position picks the id: x = 20 gives "left" and x = 100 gives "right", while x = 180
        // has already been turned away above.
        return ContextMenuArea::Request{area->makeMenu(shownItems), event.pos().x() < 75 ? "left" : "right"};
    });
    // Both spies start before the first event, so the counts checked further down cover the whole
    // test.
    QSignalSpy active(area, &ContextMenuArea::activeIdChanged);
    QSignalSpy triggered(area, &ContextMenuArea::triggered);

    QTest::mouseClick(&view, Qt::LeftButton);
    QTest::mouseDClick(&view, Qt::LeftButton);
    // A lower bound: the single click gives one press and the double-click at least one more, and
    // the exact number depends on how the double-click is delivered.
    EXPECT_GE(view.presses, 2);
    EXPECT_EQ(view.doubleClicks, 1);
    QTest::mouseClick(&view, Qt::LeftButton, Qt::ControlModifier);  // Ctrl+click selects, no menu
    EXPECT_EQ(area->openMenu(), nullptr);

    sendContextMenu(&view, QPoint(20, 50));
    ASSERT_NE(area->openMenu(), nullptr);
    EXPECT_EQ(area->activeId(), QVariant("left"));
    const QList<QAction*> inMenu = area->openMenu()->actions();
    EXPECT_EQ(inMenu, shownItems);
    // Triggering the action directly does not close the menu as a click on it would, so the id is
    // cleared by the close() below and not by this line.
    inMenu[2]->trigger();
    // This has to be an ASSERT, because the next line reads the first recorded signal and would be
    // out of range without one.
    ASSERT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered[0][0].value<QAction*>()->text(), "Move to Trash");
    area->openMenu()->close();
    EXPECT_EQ(area->activeId(), std::nullopt);

    // Another item: set on opening, cleared on closing, then set again.
    sendContextMenu(&view, QPoint(100, 50));
    EXPECT_EQ(area->activeId(), QVariant("right"));
    area->openMenu()->close();
    // Four changes so far: "left" set and cleared, then "right" set and cleared.
    EXPECT_EQ(active.count(), 4);
    sendContextMenu(&view, QPoint(180, 50));
    EXPECT_EQ(area->openMenu(), nullptr);
    EXPECT_EQ(area->activeId(), std::nullopt);
}

TEST(ContextMenuAreaTest, AnEmptyListGivesAnEmptyMenu) {
    QWidget view;
    // The callback is empty because no context menu event is sent here; makeMenu is called
    // directly, and the test deletes the menu it gets.
    ContextMenuArea area(&view, {});
    QMenu* menu = area.makeMenu({});
    EXPECT_TRUE(menu->actions().isEmpty());
    delete menu;
}

// A window with one toolbar. The window must stay the first member, since the toolbar's
// initializer calls it and members are set up in the order they are declared.
struct ToolbarFixture {
    QMainWindow window;
    QToolBar* toolbar = window.addToolBar("Main");
    QAction* add(const QString& name) {
        QAction* a = toolbar->addAction(name);
        // The same string serves as text and as object name, so a test identifies an item by one
        // name.
        a->setObjectName(name);
        return a;
    }
};

TEST(ToolbarItemVisibilityTest, ManagedItemsFollowTheHiddenSetAndStaySo) {
    ToolbarFixture f;
    QAction* share = f.add("share");
    QAction* trash = f.add("trash");
    QAction* back = f.add("back");
    QAction* separator = f.toolbar->addSeparator();
    // A name outside the program's own ids. It follows the second argument of update() instead of
    // the hidden set: visible with false, hidden with true, and visible again with false.
    QAction* anonymous = f.add("com.example.plugin");
    f.window.show();
    ToolbarItemVisibility visibility(&f.window);
    visibility.update({ToolbarItemID::share, ToolbarItemID::trash}, false);
    // update() takes effect on a later turn of the event loop, so each check after it needs the
    // events processed first.
    QCoreApplication::processEvents();
    EXPECT_FALSE(share->isVisible());
    EXPECT_TRUE(trash->isVisible());  // not managed: untouched
    EXPECT_TRUE(back->isVisible());
    EXPECT_TRUE(anonymous->isVisible());
    // Something shows a hidden item again: it is hidden again at once.
    share->setVisible(true);
    EXPECT_FALSE(share->isVisible());
    // Leaving share out of the new set brings it back; each update replaces the earlier set
    // instead of adding to it.
    visibility.update({}, true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(share->isVisible());
    EXPECT_FALSE(anonymous->isVisible());
    EXPECT_TRUE(separator->isVisible());  // the toolbar's own items are never touched
    visibility.update({}, false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(anonymous->isVisible());
    // An item added later is handled on the next turn.
    visibility.update({ToolbarItemID::exportItem}, false);
    QAction* exportItem = f.add("export");
    QCoreApplication::processEvents();
    EXPECT_FALSE(exportItem->isVisible());
}

TEST(ToolbarItemVisibilityTest, AWindowWithoutAToolbarIsLeftAlone) {
    QMainWindow window;
    ToolbarItemVisibility visibility(&window);
    visibility.update({ToolbarItemID::share}, true);
    QCoreApplication::processEvents();
    EXPECT_EQ(visibility.watchedToolbars(), 0);
}

// Two labels carry the title area's object name, one in the toolbar and one in the window's
// content. Only the toolbar's may be adjusted, and the adjustment must survive a reset of its
// scroller.
TEST(TitleDragPriorityTest, TheTitleAreasPressDelayIsSwitchedOffAndKeptOff) {
    QMainWindow window;
    QToolBar* toolbar = window.addToolBar("Title");
    auto* title = new QLabel("Renders");
    title->setObjectName(kTitleContainerName);
    toolbar->addWidget(title);
    auto* central = new QWidget;
    auto* decoy = new QLabel("content", central);
    decoy->setObjectName(kTitleContainerName);  // the window's content is never searched
    window.setCentralWidget(central);
    // Grabbing the gesture gives each label a scroller with Qt's default settings, which hold a
    // press back for a moment. That is why the first check finds the title not adjusted.
    QScroller::grabGesture(title, QScroller::LeftMouseButtonGesture);
    QScroller::grabGesture(decoy, QScroller::LeftMouseButtonGesture);
    EXPECT_FALSE(TitleDragPriority::isAdjusted(title));
    TitleDragPriority priority(&window);
    // The constructor has already found and adjusted the title; no event is needed first.
    EXPECT_EQ(priority.configured(), title);
    EXPECT_TRUE(TitleDragPriority::isAdjusted(title));
    EXPECT_FALSE(TitleDragPriority::isAdjusted(decoy));
    // The scroller's settings are made anew (it delays again) until the window's next layout.
    QScroller::scroller(title)->setScrollerProperties(QScrollerProperties());
    EXPECT_FALSE(TitleDragPriority::isAdjusted(title));
    QEvent layout(QEvent::LayoutRequest);
    // sendEvent delivers at once, so the check can follow without running the event loop.
    QCoreApplication::sendEvent(&window, &layout);
    EXPECT_TRUE(TitleDragPriority::isAdjusted(title));
    // ... or until the window's title changes.
    QScroller::scroller(title)->setScrollerProperties(QScrollerProperties());
    window.setWindowTitle("Renders — 12 items");
    EXPECT_TRUE(TitleDragPriority::isAdjusted(title));
}

// Gives each test a new folder with three small pictures. The preview panel is shared by the whole
// process, so a test has to leave it closed for the next one.
class QuickLookTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (const char* name : {"a.png", "b.png", "c.png"}) {
            QImage image(64, 48, QImage::Format_RGB32);
            // The first letter picks the hue, so the pictures differ: 'a' is 97, and 97 * 40 % 360
            // = 280, 'b' gives 320 and 'c' gives 0.
            image.fill(QColor::fromHsv(static_cast<int>(name[0]) * 40 % 360, 200, 200));
            ASSERT_TRUE(image.save(dir.filePath(name)));
        }
    }
    void TearDown() override {
        // Checked first, so that a test which never opened the preview does not ask for the panel
        // here.
        if (QuickLookCoordinator::panelExists()) QuickLookCoordinator::panel().close();
    }
    fs::path file(const char* name) const { return fs::path(dir.filePath(name).toStdString()); }
    // The preview serves the active window, so tests call this before toggle(). Activation may
    // arrive late from the window system, hence the wait of up to five seconds.
    static void activate(QWidget& window) {
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 5000));
    }

    QTemporaryDir dir;
};

TEST_F(QuickLookTest, ThePreviewFollowsTheActiveWindowAndClosesWithIt) {
    // Held by pointer so that the second window can be destroyed in the middle of the test.
    auto first = std::make_unique<QWidget>();
    auto second = std::make_unique<QWidget>();
    std::vector<fs::path> firstSelection{file("a.png"), file("b.png")};
    std::vector<fs::path> secondSelection{file("c.png")};
    // The window is passed as the bridge's parent, and nothing here deletes the bridge. The
    // callback reads the vector by reference, so assigning a new list changes what the bridge
    // reports the next time it is asked.
    new QuickLookBridge(first.get(), [&] { return firstSelection; });
    auto* secondBridge = new QuickLookBridge(second.get(), [&] { return secondSelection; });
    first->show();
    second->show();
    activate(*first);
    QuickLookCoordinator::toggle();
    PreviewWindow& panel = QuickLookCoordinator::panel();
    ASSERT_TRUE(panel.isVisible());
    // The picture is loaded in the background, so the panel is visible before it shows the image.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.shown() == PreviewWindow::Shown::image; }, 20000));
    EXPECT_EQ(panel.currentFile(), file("a.png"));
    QTest::keyClick(&panel, Qt::Key_Right);
    EXPECT_EQ(panel.currentFile(), file("b.png"));
    QTest::keyClick(&panel, Qt::Key_Right);  // the last one: stays
    EXPECT_EQ(panel.currentFile(), file("b.png"));
    QTest::keyClick(&panel, Qt::Key_Left);
    EXPECT_EQ(panel.currentFile(), file("a.png"));

    // The window's selection changes: the visible preview reloads.
    firstSelection = {file("b.png")};
    // Changing the vector tells nobody; update() is what makes the bridge ask for the files again.
    QuickLookCoordinator::bridgeFor(first.get())->update();
    EXPECT_EQ(panel.currentFile(), file("b.png"));

    // The other window becomes the one the user works in: the preview follows it.
    activate(*second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.source() == secondBridge; }, 5000));
    EXPECT_EQ(panel.currentFile(), file("c.png"));
    // An update of the window it no longer follows leaves it alone.
    firstSelection = {file("a.png")};
    QuickLookCoordinator::bridgeFor(first.get())->update();
    EXPECT_EQ(panel.currentFile(), file("c.png"));

    // Closing that window closes the preview.
    second.reset();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(panel.source(), nullptr);
    EXPECT_EQ(QuickLookCoordinator::bridgeFor(nullptr), nullptr);
}

TEST_F(QuickLookTest, ToggleClosesAVisiblePreviewAndIgnoresWindowsWithoutABridge) {
    QWidget settings;
    settings.show();
    activate(settings);
    QuickLookCoordinator::toggle();
    // The panel may exist, hidden, from an earlier test in the same process, so only a visible one
    // counts as a failure.
    EXPECT_FALSE(QuickLookCoordinator::panelExists() && QuickLookCoordinator::panel().isVisible());

    QWidget project;
    std::vector<fs::path> none;
    new QuickLookBridge(&project, [&] { return none; });
    project.show();
    activate(project);
    QuickLookCoordinator::toggle();
    PreviewWindow& panel = QuickLookCoordinator::panel();
    EXPECT_TRUE(panel.isVisible());  // an empty list still opens it, showing nothing
    EXPECT_EQ(panel.shown(), PreviewWindow::Shown::nothing);
    EXPECT_EQ(panel.currentFile(), std::nullopt);
    QuickLookCoordinator::toggle();
    EXPECT_FALSE(panel.isVisible());
    QuickLookBridge* bridge = QuickLookCoordinator::bridgeFor(&project);
    ASSERT_NE(bridge, nullptr);
    // With an empty list both the index before the start and index 0 are out of range and give no
    // item.
    EXPECT_EQ(bridge->item(-1), std::nullopt);
    EXPECT_EQ(bridge->item(0), std::nullopt);
}

TEST_F(QuickLookTest, SpaceAndEscapeCloseAndUnreadableFilesSaySo) {
    QWidget project;
    // The name says picture and the content does not, so the file gets as far as being read and
    // fails there.
    component_test::writeText(file("broken.png"), "not a picture");
    std::vector<fs::path> files{file("broken.png"), file("a.png")};
    new QuickLookBridge(&project, [&] { return files; });
    project.show();
    activate(project);
    QuickLookCoordinator::toggle();
    PreviewWindow& panel = QuickLookCoordinator::panel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.shown() == PreviewWindow::Shown::unreadable; }, 20000));
    QTest::keyClick(&panel, Qt::Key_Space);
    EXPECT_FALSE(panel.isVisible());
    QuickLookCoordinator::toggle();
    ASSERT_TRUE(panel.isVisible());
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_FALSE(panel.isVisible());
}

// A still Qt has no reader for goes through the decoder the program installs (libvips' in the
// program; a stand-in here, since the kit links no decoder of its own), and is unreadable without one.
TEST_F(QuickLookTest, StillsQtCannotReadGoThroughTheInstalledDecoder) {
    component_test::writeText(file("still.heic"), "not a picture Qt reads");
    std::vector<fs::path> asked;
    // The decoder is installed for the whole process and refers to the local vector asked, so it
    // has to be removed before this test ends.
    QuickLookCoordinator::setStillDecoder([&asked](const fs::path& path) -> std::optional<QImage> {
        asked.push_back(path);
        QImage image(24, 16, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::red);
        return image;
    });
    QWidget project;
    std::vector<fs::path> files{file("still.heic")};
    new QuickLookBridge(&project, [&] { return files; });
    project.show();
    activate(project);
    QuickLookCoordinator::toggle();
    PreviewWindow& panel = QuickLookCoordinator::panel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.shown() == PreviewWindow::Shown::image; }, 20000));
    EXPECT_EQ(asked, std::vector<fs::path>{file("still.heic")});
    // Closes the preview so that the toggle after the decoder's removal opens it anew and loads
    // the file again.
    QuickLookCoordinator::toggle();

    // An empty function removes the decoder. The count at the end stays at one, which shows that
    // the second opening did not reach the old one.
    QuickLookCoordinator::setStillDecoder({});
    QuickLookCoordinator::toggle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.shown() == PreviewWindow::Shown::unreadable; }, 20000));
    QuickLookCoordinator::toggle();
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(QuickLookTest, AnimationsVideosAndAudioPlayInThePreview) {
    // Five frames a second for 0.6 seconds make about three frames, enough for the file to count
    // as an animation.
    ASSERT_TRUE(component_test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=0.6",
                                           component_test::q(file("moving.gif"))}));
    ASSERT_TRUE(component_test::makeClip(file("clip.mp4"), 0.6));
    ASSERT_TRUE(component_test::makeTone(file("tone.wav"), 0.4));
    QWidget project;
    std::vector<fs::path> files{file("moving.gif"), file("clip.mp4"), file("tone.wav")};
    new QuickLookBridge(&project, [&] { return files; });
    project.show();
    activate(project);
    QuickLookCoordinator::toggle();
    PreviewWindow& panel = QuickLookCoordinator::panel();
    ASSERT_TRUE(panel.isVisible());
    // The kind of the file is known as soon as the panel opens. Only the frames and the player
    // further down take time and are waited for.
    EXPECT_EQ(panel.shown(), PreviewWindow::Shown::animation);
    ASSERT_NE(panel.movie(), nullptr);
    EXPECT_GT(panel.movie()->frameCount(), 1);
    QTest::keyClick(&panel, Qt::Key_Right);
    EXPECT_EQ(panel.shown(), PreviewWindow::Shown::video);
    // Moving on to the next file releases the movie of the animation.
    EXPECT_EQ(panel.movie(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.videoSurface()->framesShown() > 0; }, 60000));
    QTest::keyClick(&panel, Qt::Key_Right);
    EXPECT_EQ(panel.shown(), PreviewWindow::Shown::audio);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.playback()->player() != nullptr; }, 60000));
    EXPECT_FALSE(panel.playback()->cantOpen());
    EXPECT_EQ(panel.titleLabel()->text(), "tone.wav (3 of 3)");
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_EQ(panel.playback()->player(), nullptr);  // closing stops the player
}

// The callback counts its calls: none for showing the button and one for each press, so the menu
// reflects the files as they are at that moment.
TEST(ShareButtonTest, TheFilesAreAskedAtThePressAndNoneOpensNothing) {
    std::vector<fs::path> files;
    int asked = 0;
    ShareButton button([&] {
        ++asked;
        return files;
    });
    button.show();
    EXPECT_EQ(asked, 0);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(button.openMenu(), nullptr);
    // The space in the first name shows that paths are copied as they are, without quotes or
    // escapes.
    files = {"/tmp/one file.png", "/tmp/two.png"};
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(asked, 2);
    ASSERT_NE(button.openMenu(), nullptr);
    const QList<QAction*> items = button.openMenu()->actions();
    ASSERT_GE(items.size(), 4);
    EXPECT_EQ(items[0]->text(), "Copy 2 File Paths");
    EXPECT_EQ(items[1]->text(), "Show in File Manager");
    // The last entry opens a submenu; the entries between it and the first two are left unchecked.
    EXPECT_NE(items.back()->menu(), nullptr);
    items[0]->trigger();
    const QMimeData* held = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(held->text(), "/tmp/one file.png\n/tmp/two.png");
    // The clipboard holds the files twice, as lines of text and as a list of URLs, so a paste can
    // take either form.
    ASSERT_EQ(held->urls().size(), 2);
    EXPECT_EQ(held->urls()[0].toLocalFile(), "/tmp/one file.png");
    button.openMenu()->close();
    EXPECT_EQ(button.toolTip(), "Share");
    // With no paths there is nothing to copy, and the function says so by returning false.
    EXPECT_FALSE(copyFilePaths({}));
}

}  // namespace
}  // namespace vardel
