// The project window's main view in a real main window (offscreen), over a real store and folder,
// with the scans held by the test; screenshots of each state in every look.
#include "Vardel/window/views/tests/views_fixture.h"

#include "Vardel/components/appearance.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/status_toast.h"
#include "Vardel/components/text_inputs.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/support/testing/folder_chain.h"
#include "Vardel/window/views/folder_problem_views.h"
#include "Vardel/components/component_accessibility.h"
#include "Vardel/window/views/project_toolbar.h"
#include <QAccessible>
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/window/views/project_window_view.h"
#include "Vardel/window/views/scan_views.h"
#include "Vardel/window/views/window_announcer.h"
#include "Vardel/watching/folder_watcher_service.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>
#include <QVBoxLayout>

namespace vardel::test {
namespace {

// Keeps the announced texts in order, so that a test can compare the whole sequence and also see
// that nothing was said.
struct RecordingAnnouncer : WindowAnnouncer {
    void announce(const QString& text) override { said.push_back(text); }
    std::vector<QString> said;
};

// A test prepares the project's folder, media and watcher first, then calls makeView, and then
// drives the scans, which wait in `scans` until the test reports progress or finishes them. What
// must hold when the window appears (a missing folder, a watch limit, the parts) has to be set
// before makeView.
class ProjectWindowViewTest : public ViewsFixture {
public:
    ~ProjectWindowViewTest() override {
        // The window goes first, because the view in it holds callbacks into this fixture and
        // references to its undo stack and dialogs. The look belongs to the whole application, so
        // light is put back for the next test.
        mainWindow.reset();
        applyAppearance(Appearance::light);
    }

    // Builds the view inside a shown main window and, unless `appear` is false, waits until its
    // folder has been resolved. A test that looks at the time before that passes false and calls
    // appear itself. The parts are moved into the setup, so a caller hands them over with
    // std::move.
    ProjectWindowView& makeView(bool appear = true, ProjectWindowParts parts = {}) {
        window = makeWindow(project->id());
        ProjectViewModel::Dependencies deps{*refresh, projects(), [this](const QUuid& id) { opened.push_back(id); },
                                            [this](const AlertText& alert) { notices.push_back(alert); }, root() / "home"};
        mainWindow = std::make_unique<QMainWindow>();
        // The setup borrows the undo stack and the dialogs from the fixture, so both must outlive
        // the view. The chooser answers inside the call itself with whatever chosenFolder holds,
        // so a test sets it before the click; left unset, it passes nullopt.
        ProjectWindowViewSetup setup{*window, *container, &undo, deps, std::move(parts), &dialogs,
                                     [this](QWidget*, std::function<void(std::optional<std::filesystem::path>)> done) {
                                         ++chooserOpened;
                                         done(chosenFolder);
                                     },
                                     [this] { ++closed; }};
        // The main window owns the view, as its parent and through setCentralWidget. The raw
        // pointer kept in `view` is therefore good only as long as mainWindow lives.
        auto* v = new ProjectWindowView(std::move(setup), mainWindow.get());
        mainWindow->setCentralWidget(v);
        mainWindow->addToolBar(v->toolbar());
        mainWindow->resize(1280, 760);
        mainWindow->show();
        view = v;
        if (appear) {
            view->appear();
            // The folder is resolved asynchronously, so its status is unknown right after appear.
            // This is an EXPECT because an ASSERT returns without a value and cannot stand in a
            // function that returns a reference.
            EXPECT_TRUE(pumpUntil([&] { return view->model().folderStatus() != ProjectRefreshCoordinator::FolderStatus::unknown; }));
            // Gives what follows from the new status, such as the sheet for a missing folder or
            // the opening scan, time to run through the event loop.
            pumpFor(50);
        }
        return *view;
    }

    // Saves the window once in light and once in dark, with the look's raw value at the end of the
    // file name. It pumps the event loop for at least 500 ms in all, so timers run on and pending
    // work can arrive; checks of a passing state belong before the call.
    void shoot(const QString& name) {
        for (Appearance look : {Appearance::light, Appearance::dark}) {
            applyAppearance(look);
            mainWindow->setPalette(QApplication::palette());
            pumpFor(250);  // animations of 200 ms end
            saveScreenshot(*mainWindow, name + "-" + QString::fromLatin1(rawValue(look).data()));
            // The sheet is a window of its own and does not appear in a picture of the main
            // window, so it gets its palette and its file separately.
            if (auto* sheet = view->folderSheet(); sheet && sheet->isVisible()) {
                sheet->setPalette(QApplication::palette());
                saveScreenshot(*sheet, name + "-sheet-" + QString::fromLatin1(rawValue(look).data()));
            }
        }
        // Leaves the window in light whatever look came last, so the checks after a shot start
        // from the same look as those before it.
        applyAppearance(Appearance::light);
        mainWindow->setPalette(QApplication::palette());
    }

    // Declared before mainWindow together with the dialogs: members are destroyed in reverse
    // order, so the view that refers to them goes first even without the reset in the destructor.
    QUndoStack undo;
    RecordingDialogs dialogs;
    // The chooser's answer; nullopt until a test sets a folder.
    std::optional<std::filesystem::path> chosenFolder;
    int chooserOpened = 0;
    // Counts the view's requests to close. The callback closes nothing itself, so the view is
    // still there to be examined afterwards.
    int closed = 0;
    std::unique_ptr<QMainWindow> mainWindow;
    ProjectWindowView* view = nullptr;
};

TEST_F(ProjectWindowViewTest, FirstScanShowsTheLargeProgressThenTheResultBanner) {
    makeView();
    // Appearing alone started one scan. It stays open until finish(0, ...) is called, so the
    // progress can be examined at leisure.
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(view->shownContent(), ContentKind::empty);
    EmptyProjectView& empty = *view->emptyView();
    EXPECT_TRUE(empty.showsProgress());
    EXPECT_FALSE(view->toolbar()->scanIndicator()->isActive()) << "a project without media shows the large status only";

    // The count is formatted with the default locale: 1200 reads "1.200" in German, where English
    // would put a comma. The default locale holds for the whole process, so it is set back before
    // the shot.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    scans[0].control->onProgress(1200, 2500);
    ASSERT_TRUE(pumpUntil([&] { return empty.progress()->countLabel()->text() == "1.200 of 2.500 files"; }, 3000));
    EXPECT_EQ(empty.progress()->bar()->maximum(), 2500);
    QLocale::setDefault(QLocale::system());
    shoot("first-scan");

    // The scan added media: the empty state gives way to the browser and the banner reports.
    for (int i = 0; i < 3; ++i) mediaFile(project, "img" + std::to_string(i) + ".png");
    // The files are written to the project before the scan is finished, so the library has
    // something to show when the result arrives. result(3) stands for three new items, which the
    // banner gives as "3 new".
    scans.finish(0, result(3));
    // The window's media count follows the store's saves after its own delay.
    EXPECT_TRUE(pumpUntil([&] {
        // The delay runs on the fixture's clock, which moves only when told to. Each round of the
        // wait moves it on by 500 ms, so the test does not depend on how many rounds the delay
        // takes.
        clock->advance(std::chrono::milliseconds(500));
        return view->shownContent() == ContentKind::library;
    }, 5000));
    ASSERT_TRUE(view->scanBanner());
    EXPECT_EQ(view->scanBanner()->summaryLabel()->text(), "Scan complete — 3 new");
    // The button for details belongs to a result with warnings; this one has none.
    EXPECT_FALSE(view->scanBanner()->detailsButton());
    shoot("finished");
}

// Between the window's appearance and the opening scan's outcome the library is empty because
// nothing has been read yet: the window shows the scan's progress, never "No images or videos
// found in this folder." with its "Rescan Folder".
TEST_F(ProjectWindowViewTest, ANewFolderShowsTheScanUntilTheFirstScanHasDelivered) {
    // The view is made without appearing, so that no event loop runs between appear and the checks
    // below. With makeView's own wait the folder would already be resolved and the state in
    // question gone.
    makeView(false);
    view->appear();
    EmptyProjectView& empty = *view->emptyView();
    EXPECT_EQ(view->shownContent(), ContentKind::empty);
    EXPECT_TRUE(scans.empty()) << "the folder is still being resolved";
    EXPECT_TRUE(view->model().isAwaitingFirstScan());
    EXPECT_TRUE(empty.showsProgress()) << "an unread folder is shown as empty";
    EXPECT_FALSE(empty.progress()->stopButton()->isEnabled()) << "nothing to cancel before the scan starts";
    // Comes after the checks of the waiting state, because the shot pumps the event loop and the
    // folder may finish resolving meanwhile.
    shoot("before-first-scan");

    // The scan may already have begun during the shot or may still be to come; the wait covers
    // both.
    ASSERT_TRUE(pumpUntil([&] { return !scans.empty(); }, 5000));
    EXPECT_TRUE(empty.showsProgress());
    EXPECT_TRUE(empty.progress()->stopButton()->isEnabled());
    // The scan found nothing: now the folder is known to be empty.
    scans.finish(0, result(0));
    EXPECT_FALSE(view->model().isAwaitingFirstScan());
    EXPECT_FALSE(empty.showsProgress());
    EXPECT_EQ(empty.messageLabel()->text(), "No images or videos found in this folder.");

    // A broken folder is not waited for: its sheet shows, and no progress behind it.
    view->disappear();
    std::filesystem::remove_all(folderOf(project));
    view->appear();
    ASSERT_TRUE(pumpUntil([&] { return view->model().isFolderBroken(); }, 5000));
    EXPECT_FALSE(view->model().isAwaitingFirstScan());
    EXPECT_FALSE(empty.showsProgress());
}

TEST_F(ProjectWindowViewTest, StopTurnsBothProgressViewsToStopping) {
    // With one media file in the project the scan is shown by the toolbar's indicator. Without it
    // the large status in the empty view would show and the indicator would stay inactive.
    mediaFile(project, "a.png");
    makeView();
    ScanToolbarIndicator& indicator = *view->toolbar()->scanIndicator();
    ASSERT_TRUE(indicator.isActive());
    // A second progress view over the same model, outside the window. Stop is clicked here and
    // must also change the indicator in the toolbar, which shows that both follow the model and
    // keep no state of their own about stopping.
    ScanProgressStatus status(view->model());
    scans[0].control->onProgress(3, 10);
    ASSERT_TRUE(pumpUntil([&] { return indicator.countLabel()->isVisibleTo(&indicator); }, 3000));
    EXPECT_TRUE(indicator.toolTip().startsWith("Scanning folder… "));
    QTest::mouseClick(status.stopButton(), Qt::LeftButton);
    // A click only asks the scan to stop. The scan itself goes on until finish is called below,
    // and in between both buttons read "Stopping…" and are disabled, so the request cannot be made
    // twice.
    EXPECT_TRUE(scans[0].control->stopRequested());
    EXPECT_EQ(status.stopButton()->text(), "Stopping…");
    EXPECT_FALSE(status.stopButton()->isEnabled());
    EXPECT_EQ(indicator.stopButton()->toolTip(), "Stopping…");
    EXPECT_FALSE(indicator.stopButton()->isEnabled());
    shoot("toolbar-scanning");

    // The last argument marks the result as that of a stopped scan.
    scans.finish(0, result(0, 0, {}, true));
    pumpFor(50);
    EXPECT_FALSE(indicator.isActive());
    // An idle indicator asks for no width, so it leaves no gap in the toolbar; being disabled and
    // without a tool tip, it does not answer the pointer either.
    EXPECT_EQ(indicator.sizeHint().width(), 0);
    EXPECT_FALSE(indicator.isEnabled());
    EXPECT_TRUE(indicator.toolTip().isEmpty());
}

TEST_F(ProjectWindowViewTest, BannerWithWarningsStaysAndShowsItsDetails) {
    mediaFile(project, "a.png");
    makeView();
    // Two kinds of warning: one names a file, the other has an empty name because it concerns the
    // scan as a whole.
    scans.finish(0, result(2, 0, {{"broken.png", "The file could not be read."}, {"", "Some changes could not be saved."}}));
    ScanBannerView* banner = view->scanBanner();
    ASSERT_TRUE(banner);
    ASSERT_TRUE(banner->detailsButton());
    EXPECT_EQ(banner->detailsButton()->text(), "Show Details");
    QTest::mouseClick(banner->detailsButton(), Qt::LeftButton);
    EXPECT_TRUE(banner->isShowingDetails());
    EXPECT_EQ(banner->detailsButton()->text(), "Hide Details");
    EXPECT_TRUE(banner->detailsArea()->isVisibleTo(banner));
    shoot("banner-details");
    // Waits 300 ms beyond the time after which a banner without warnings goes, so a timer started
    // by mistake would have fired by now.
    pumpFor(ProjectWindowView::bannerDismissMilliseconds + 300);
    EXPECT_EQ(view->scanBanner(), banner) << "a result with warnings dismissed itself";
    QTest::mouseClick(banner->detailsButton(), Qt::LeftButton);
    EXPECT_FALSE(banner->isShowingDetails());
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    // The banner's removal is seen after a turn of the event loop.
    pumpFor(10);
    EXPECT_FALSE(view->scanBanner());
}

TEST_F(ProjectWindowViewTest, AFolderTooDeepToWatchIsNamedBesideTheScanBannerUntilPutAway) {
    // With 200 characters and a separator a level takes 201 bytes, so 30 levels come to 6030, well
    // over the 4096 bytes that Linux allows for a path. Each single name stays under the usual
    // limit of 255, so the folders themselves can exist.
    const std::string name(200, 'n');
    test::FolderChain chain(folderOf(project), 30, {}, name);
    mediaFile(project, "a.png");
    // The watcher has to be in place before the view appears, so that the notice comes from the
    // window's own start of watching.
    watchFolders();
    makeView();
    scans.finish(0, result(2, 0, {{"broken.png", "The file could not be read."}}));
    ASSERT_TRUE(pumpUntil([&] { return view->unwatchedBanner() != nullptr; }));
    UnwatchedFoldersBanner* banner = view->unwatchedBanner();
    // Only the start and the end of the message are compared, since the folder's long name stands
    // between them.
    EXPECT_TRUE(banner->messageLabel()->text().startsWith(QStringLiteral("Changes in \u201Cnnnn")));
    EXPECT_TRUE(banner->messageLabel()->text().contains("go unnoticed: its path is longer than the system allows."));
    // One folder that cannot be watched does not count as a failure of the watcher: the rest is
    // watched, so the failure banner stays away.
    EXPECT_FALSE(view->watcherBanner());
    ASSERT_TRUE(view->scanBanner());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_FALSE(banner->geometry().intersects(view->scanBanner()->geometry())) << "the notices stack";
    // heightForWidth gives the height that the wrapped text needs at the label's present width. A
    // smaller label would cut off its last lines.
    EXPECT_GE(banner->messageLabel()->height(), banner->messageLabel()->heightForWidth(banner->messageLabel()->width()))
        << "the wrapped text shows whole";
    shoot("unwatched-folders");
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return view->unwatchedBanner() == nullptr; }));
    EXPECT_TRUE(view->scanBanner()) << "the scan's banner stays";
}

// The watcher adds watches through the real call until `allowed` are added, then meets the
// system's watch limit (ENOSPC): the machine's own limit is not a test's to lower.
InotifyWatchSet::AddWatch watchesUpTo(const std::shared_ptr<int>& allowed) {
    auto added = std::make_shared<int>(0);
    return [allowed, added](int fd, const char* path, std::uint32_t mask) {
        if (*added >= *allowed) {
            // Fails as inotify_add_watch does, with -1 and the reason in errno, which is what
            // tells this limit from other errors.
            errno = ENOSPC;
            return -1;
        }
        const int wd = InotifyWatchSet::systemAddWatch()(fd, path, mask);
        // A call that fails for another reason uses up nothing. The count never goes down, so it
        // limits successful calls, not the watches alive at one time; adding the same folder twice
        // counts twice.
        if (wd >= 0) ++*added;
        return wd;
    };
}

TEST_F(ProjectWindowViewTest, AtTheWatchLimitTheLimitIsNamedBesideTheScanBanner) {
    // Six folders in all: the project's own, A, A/A1, B, B/B1 and C. The four watches allowed
    // below go to the project's folder, A, B and C, the ones nearest the top, which leaves A1 and
    // B1 and so the "2 folders" of the message.
    for (const char* folder : {"A/A1", "B/B1", "C"}) std::filesystem::create_directories(folderOf(project) / folder);
    mediaFile(project, "a.png");
    watchFolders();
    // Set after watchFolders, which provides the watcher, and before makeView, so that the
    // window's first watches already meet the limit.
    watcher->setAddWatch(watchesUpTo(std::make_shared<int>(4)));
    makeView();
    scans.finish(0, result(2));
    ASSERT_TRUE(pumpUntil([&] { return view->unwatchedBanner() != nullptr; }));
    UnwatchedFoldersBanner* banner = view->unwatchedBanner();
    EXPECT_EQ(banner->messageLabel()->text(),
              QStringLiteral("Changes in 2 folders go unnoticed: the system's limit on watched folders "
                             "(fs.inotify.max_user_watches) is reached; the folders nearest the top are watched. Use "
                             "Rescan Folder (%1) to update.")
                  .arg(AppShortcuts::rescanFolder.displayText()));
    EXPECT_FALSE(view->watcherBanner()) << "what fits is watched";
    ASSERT_TRUE(view->scanBanner());
    EXPECT_FALSE(banner->geometry().intersects(view->scanBanner()->geometry())) << "the notices stack";
    EXPECT_GE(banner->messageLabel()->height(), banner->messageLabel()->heightForWidth(banner->messageLabel()->width()))
        << "the wrapped text shows whole";
    shoot("watch-limit");
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return view->unwatchedBanner() == nullptr; }));
}

TEST_F(ProjectWindowViewTest, WithNoWatchLeftTheFailureBannerNamesTheLimitAndRetries) {
    mediaFile(project, "a.png");
    watchFolders();
    // With none allowed, even the project's own folder goes unwatched. That is a failure to start,
    // shown by the banner with Retry, and not the notice about single folders. The pointer is kept
    // here so that the limit can be raised below.
    auto allowed = std::make_shared<int>(0);
    watcher->setAddWatch(watchesUpTo(allowed));
    makeView();
    scans.finish(0, result(1));
    ASSERT_TRUE(pumpUntil([&] { return view->watcherBanner() != nullptr; }));
    WatcherFailureBanner* banner = view->watcherBanner();
    EXPECT_TRUE(banner->messageLabel()->text().startsWith(
        QStringLiteral("Could not start file monitoring: the system's limit on watched folders "
                       "(fs.inotify.max_user_watches) is reached. Changes won't be detected automatically")))
        << banner->messageLabel()->text().toStdString();
    EXPECT_GE(banner->messageLabel()->height(), banner->messageLabel()->heightForWidth(banner->messageLabel()->width()))
        << "the wrapped text shows whole";
    shoot("watch-limit-failure");

    // Room made (another program let its watches go): Retry watches.
    *allowed = 100;
    QTest::mouseClick(banner->retryButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return view->watcherBanner() == nullptr; }));
    EXPECT_FALSE(view->unwatchedBanner());
}

TEST_F(ProjectWindowViewTest, BannerWithoutWarningsGoesByItselfUnlessReplaced) {
    // The first flag stands for reduced motion. The preferences hold for the process and are in
    // place before the view is made, so that the banner is built without a fade; passing nullptr
    // at the end takes them away again.
    setAccessibilityPreferences(std::make_shared<FixedAccessibilityPreferences>(true, false));
    mediaFile(project, "a.png");
    makeView();
    scans.finish(0, result(1));
    ASSERT_TRUE(view->scanBanner());
    EXPECT_FALSE(view->scanBanner()->graphicsEffect()) << "reduced motion still fades";
    // The limit leaves two seconds beyond the banner's own time, so a slow machine does not fail
    // the test.
    ASSERT_TRUE(pumpUntil([&] { return view->scanBanner() == nullptr; }, ProjectWindowView::bannerDismissMilliseconds + 2000));
    setAccessibilityPreferences(nullptr);
}

TEST_F(ProjectWindowViewTest, FolderNotFoundSheetOnlyClosesOrRelinks) {
    // Removed before the view exists, so the first look at the folder already finds it missing:
    // the sheet comes at once and the opening scan is not started.
    std::filesystem::remove_all(folderOf(project));
    makeView();
    EXPECT_TRUE(scans.empty()) << "a broken folder was scanned";
    FolderNotFoundSheet* sheet = view->folderSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->isVisible());
    // Modal to this window alone; an application-wide modality would block the windows of other
    // projects too.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    shoot("folder-not-found");

    // Return opens the chooser; a folder of another project shows the alert and keeps the sheet.
    auto other = makeProject("Other");
    // A folder that exists but already belongs to another project. The relink is refused for that
    // reason and not because the folder is missing.
    chosenFolder = folderOf(other);
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(chooserOpened, 1);
    pumpFor(20);
    ASSERT_FALSE(dialogs.presented.empty());
    EXPECT_EQ(dialogs.presented.back().title, "Relink Failed");
    EXPECT_EQ(view->folderSheet(), sheet);
    EXPECT_TRUE(sheet->isVisible());

    // Closing the window some other way does not dismiss it.
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());
    // Escape closes the project, and the sheet goes first.
    QTest::keyClick(sheet, Qt::Key_Escape);
    // The view only reports the wish to close, once. By then the sheet is gone, so the pointer
    // `sheet` must not be used from here on.
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(view->isClosing());
    EXPECT_FALSE(view->folderSheet());
}

TEST_F(ProjectWindowViewTest, RelinkFromTheSheetBringsTheWindowBack) {
    mediaFile(project, "a.png");
    const auto original = folderOf(project);
    // Moved to another folder (a rename in place is followed by the project's bookmark).
    std::filesystem::create_directories(root() / "elsewhere");
    const auto moved = root() / "elsewhere" / "Shots";
    std::filesystem::rename(original, moved);
    makeView();
    ASSERT_TRUE(view->folderSheet());
    // Set before the click, because the chooser calls back with it immediately.
    chosenFolder = moved;
    QTest::mouseClick(view->folderSheet()->relinkButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return view->folderSheet() == nullptr; }, 5000));
    EXPECT_FALSE(view->model().isFolderBroken());
    // Finding the folder again is not enough: the relink must also start the scan that was left
    // out while the folder was missing.
    ASSERT_TRUE(pumpUntil([&] { return !scans.empty(); }, 5000)) << "the relinked folder was not scanned";
}

TEST_F(ProjectWindowViewTest, RelinkRequestIsServedOnce) {
    std::filesystem::remove_all(folderOf(project));
    makeView();
    // No folder is chosen, so the project stays broken and the request could still be served a
    // second time. The view must take the flag back when it opens the chooser; otherwise the
    // announceChange below would open it again.
    window->setRelinkRequested(true);
    pumpFor(50);
    EXPECT_EQ(chooserOpened, 1);
    EXPECT_FALSE(window->relinkRequested());
    window->announceChange();
    pumpFor(50);
    EXPECT_EQ(chooserOpened, 1);
}

TEST_F(ProjectWindowViewTest, EmptyProjectMessagesAndRescan) {
    makeView();
    // A stopped scan without results gives its own message, since it says nothing about what the
    // folder holds. After the complete scan below the view may say that nothing was found.
    scans.finish(0, result(0, 0, {}, true));
    EXPECT_FALSE(view->emptyView()->showsProgress());
    EXPECT_EQ(view->emptyView()->messageLabel()->text(), "The scan was stopped before any images or videos were added.");
    QTest::mouseClick(view->emptyView()->rescanButton(), Qt::LeftButton);
    // A rescan is added to the list as a scan of its own, so it is finished under index 1 while
    // the first keeps index 0.
    ASSERT_EQ(scans.size(), 2u);
    scans.finish(1, result(0));
    EXPECT_EQ(view->emptyView()->messageLabel()->text(), "No images or videos found in this folder.");
    // Clears the last result so that the picture shows the empty state without it.
    view->model().clearScanResult();
    shoot("empty");
}

// Every entry point of Quick Look (Space in the grid and the table, the context menu, the menu bar,
// the toolbar) calls the coordinator's toggle, which previews the files of the active window's
// selection through that window's bridge.
TEST_F(ProjectWindowViewTest, QuickLookPreviewsTheSelectedFilesOfTheWindow) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    makeView();
    scans.finish(0, result(0));
    ASSERT_NE(view->quickLookBridge(), nullptr);
    // The coordinator finds a window's bridge by its main window; the toggle below relies on this
    // to preview the right window's files.
    EXPECT_EQ(QuickLookCoordinator::bridgeFor(mainWindow.get()), view->quickLookBridge());
    // The order is given by hand, so it does not depend on when the browser has listed the files.
    window->selection().setDisplayOrder({a->id(), b->id()});
    window->selection().select(a->id());  // a click: selected, not opened
    QApplication::setActiveWindow(mainWindow.get());
    // The toggle works for the active window, and activation arrives through the event loop.
    // Without this wait the toggle could run while no window is active.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == mainWindow.get(); }, 5000));

    QuickLookCoordinator::toggle();
    // The preview is held by the coordinator and not by the window, so this reference remains
    // usable after mainWindow is reset at the end.
    PreviewWindow& panel = QuickLookCoordinator::panel();
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.source(), view->quickLookBridge());
    EXPECT_EQ(panel.currentFile(), folderOf(project) / "a.png");
    // The window's selection changes: the open preview follows at once.
    window->selection().setSelectedMediaIDs({a->id(), b->id()});
    pumpFor(20);
    EXPECT_EQ(view->quickLookBridge()->count(), 2);
    // Back to a single item, and not the one previewed first: the panel must move on to b.png and
    // not stay with a.png.
    window->selection().select(b->id());
    pumpFor(20);
    EXPECT_EQ(panel.currentFile(), folderOf(project) / "b.png");
    // The toggle closes it; Space in the preview does the same.
    QuickLookCoordinator::toggle();
    EXPECT_FALSE(panel.isVisible());
    QuickLookCoordinator::toggle();
    ASSERT_TRUE(panel.isVisible());
    QTest::keyClick(&panel, Qt::Key_Space);
    EXPECT_FALSE(panel.isVisible());

    // Closing the window closes a preview of its files.
    QApplication::setActiveWindow(mainWindow.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == mainWindow.get(); }, 5000));
    QuickLookCoordinator::toggle();
    ASSERT_TRUE(panel.isVisible());
    mainWindow.reset();
    // The view died with its main window, so the pointer is cleared before anything can use it.
    view = nullptr;
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(ProjectWindowViewTest, TheGenerateSectionPartFillsThePageAndTheInspectorOfThatSection) {
    ProjectWindowParts parts;
    int formsMade = 0;
    // The form's factory is passed to the section's factory through the context. The counter shows
    // that the form is made once, by the section, and not a second time by the window.
    parts.generateForm = [&](ProjectWindowPartContext& c) -> QWidget* {
        ++formsMade;
        return new QLabel(QStringLiteral("form"), c.parent);
    };
    QWidget* madeForm = nullptr;
    QString subtitle;
    std::function<void()> subtitleChanged;
    // Starts as an address that is no widget and is never dereferenced. If it began as null, the
    // comparison with view->sidebar() would pass for a null sidebar even when the factory had not
    // been called.
    QWidget* sidebarSeen = reinterpret_cast<QWidget*>(1);
    parts.generateSection = [&](ProjectWindowPartContext& c) {
        sidebarSeen = c.sidebar;
        // The part makes the form through the window's form factory.
        if (c.generateForm && *c.generateForm) madeForm = (*c.generateForm)(c);
        GenerateSectionParts made;
        made.canvas = new QLabel(QStringLiteral("canvas"), c.parent);
        made.history = new QLabel(QStringLiteral("history"), c.parent);
        made.inspector = new QLabel(QStringLiteral("inspector"), c.parent);
        made.subtitle = [&] { return subtitle; };
        // Keeps the view's own callback, so the test can play the section: it changes the string
        // first and then reports the change, upon which the view reads the subtitle again.
        made.watchSubtitle = [&](std::function<void()> changed) { subtitleChanged = std::move(changed); };
        return made;
    };
    makeView(true, std::move(parts));
    scans.finish(0, result(0));
    EXPECT_EQ(formsMade, 1);
    ASSERT_TRUE(madeForm);
    EXPECT_EQ(sidebarSeen, view->sidebar());
    // The section's canvas is itself the page, without a wrapper around it; the checks of the
    // content stack below rely on that.
    auto* canvas = qobject_cast<QLabel*>(view->generatePage());
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->text(), "canvas");
    // No sidebar took the history list: it is not shown over the content.
    for (auto* label : view->findChildren<QLabel*>()) {
        if (label->text() == "history") {
            EXPECT_FALSE(label->isVisible());
        }
    }
    window->showSection(AppSection::generate);
    // The panel can only be toggled, so its state is asked first; a blind toggle would hide a
    // panel already shown.
    if (!window->isSidePanelShown()) window->toggleSidePanel();
    pumpFor(50);
    EXPECT_EQ(view->shownContent(), ContentKind::generate);
    EXPECT_EQ(view->contentStack()->currentWidget(), canvas);
    EXPECT_TRUE(view->generateInspector()->isVisible());
    EXPECT_FALSE(view->inspector()->isVisible());
    // The section's subtitle joins the title when it says something, and follows its changes.
    const QString plain = mainWindow->windowTitle();
    ASSERT_TRUE(subtitleChanged);
    subtitle = QStringLiteral("Generating");
    subtitleChanged();
    pumpFor(20);
    EXPECT_EQ(mainWindow->windowTitle(), plain + QStringLiteral(" — Generating"));
    subtitle.clear();
    subtitleChanged();
    pumpFor(20);
    EXPECT_EQ(mainWindow->windowTitle(), plain);
    // The section's inspector obeys the same side panel switch as the library's. The panel is
    // shown again below, where the library's inspector must take the place and this one stay
    // hidden.
    window->toggleSidePanel();
    pumpFor(50);
    EXPECT_FALSE(view->generateInspector()->isVisible());
    window->showSection(AppSection::library);
    if (!window->isSidePanelShown()) window->toggleSidePanel();
    pumpFor(50);
    EXPECT_FALSE(view->generateInspector()->isVisible());
    EXPECT_TRUE(view->inspector()->isVisible());
}

TEST_F(ProjectWindowViewTest, InTheGenerateSectionTheScanBannerLeavesTheCanvasBottomToTheRunningJob) {
    ProjectWindowParts parts;
    // A QPointer turns null if the view deletes the canvas, so the check further down fails
    // cleanly and no dead widget is measured. Subtitle and watchSubtitle stay unset here; a
    // section may do without them.
    QPointer<QWidget> canvas;
    parts.generateSection = [&](ProjectWindowPartContext& c) {
        GenerateSectionParts made;
        made.canvas = canvas = new QLabel(QStringLiteral("canvas"), c.parent);
        made.history = new QLabel(QStringLiteral("history"), c.parent);
        made.inspector = new QLabel(QStringLiteral("inspector"), c.parent);
        return made;
    };
    mediaFile(project, "made.png");
    makeView(true, std::move(parts));
    window->showSection(AppSection::generate);
    pumpFor(50);
    ASSERT_EQ(view->shownContent(), ContentKind::generate);
    // A saved image is indexed while the section shows: its banner appears at the canvas's top.
    scans.finish(0, result(1));
    ASSERT_TRUE(pumpUntil([&] { return view->scanBanner() && view->scanBanner()->isVisible(); }, 3000));
    pumpFor(50);
    // The banner sits in an area, and the area in the content column. The area's geometry is in
    // the column's coordinates and the banner's in the area's, which is why the comparison below
    // translates the banner by the area's top left corner.
    QWidget* area = view->scanBanner()->parentWidget();
    QWidget* column = area->parentWidget();
    EXPECT_EQ(area->geometry().top(), ProjectWindowView::bannerTopMargin);
    EXPECT_LT(area->geometry().bottom(), column->height() / 2);
    // It covers nothing of the canvas (a result shown there): the canvas stands below it.
    ASSERT_TRUE(canvas);
    const QRect canvasArea(canvas->mapTo(column, QPoint()), canvas->size());
    EXPECT_GT(canvasArea.top(), area->geometry().top());
    EXPECT_FALSE(canvasArea.intersects(view->scanBanner()->geometry().translated(area->geometry().topLeft())))
        << "the banner lies over the canvas";
    // QRect::bottom() is the last row inside the rectangle: in a column 700 high it is 699. The
    // canvas gives up room at the top and still reaches the column's lower edge.
    EXPECT_EQ(canvasArea.bottom(), column->height() - 1);
    shoot("scan-banner-generate");

    // In the library it keeps its place at the bottom.
    window->showSection(AppSection::library);
    ASSERT_TRUE(pumpUntil([&] { return view->shownContent() == ContentKind::library; }, 3000));
    pumpFor(50);
    ASSERT_TRUE(view->scanBanner());
    EXPECT_EQ(area->geometry().bottom(), column->height() - 1);
    // In the library it lies over the content, which keeps the whole column.
    EXPECT_EQ(column->layout()->contentsMargins().top(), 0);

    // Back in Generate, once it is gone the canvas has the whole column again.
    window->showSection(AppSection::generate);
    ASSERT_TRUE(pumpUntil([&] { return view->shownContent() == ContentKind::generate; }, 3000));
    // The banner's time may have run partly during the shot and the change of section; the limit
    // allows for its full length and three seconds more.
    ASSERT_TRUE(pumpUntil([&] { return !view->scanBanner(); }, 3000 + ProjectWindowView::bannerDismissMilliseconds));
    pumpFor(50);
    EXPECT_EQ(canvas->mapTo(column, QPoint()).y(), 0);
    EXPECT_EQ(canvas->height(), column->height());
}

// A look changed while the window is open reaches the shared fields of its parts: their text stays
// in the value colour of the new look on a clear base, and the column hairlines follow. (A style
// sheet anywhere above them had kept the old look's palette in every field of the window.)
TEST_F(ProjectWindowViewTest, ALiveChangeOfLookReachesTheFieldsOfItsParts) {
    // The fields are made inside the part's factory and owned by its column. The pointers let the
    // test reach them and turn null if the view drops them.
    QPointer<FormattedTextField> seed;
    QPointer<TextField> model;
    ProjectWindowParts parts;
    parts.inspector = [&](ProjectWindowPartContext& c) -> QWidget* {
        auto* column = new QWidget(c.parent);
        auto* layout = new QVBoxLayout(column);
        seed = new FormattedTextField("Seed", qlonglong(1686899633), std::make_shared<IntegerFormatter>(QLocale::c()), column);
        model = new TextField("Model", "sdxl-turbo", column);
        layout->addWidget(seed);
        layout->addWidget(model);
        layout->addStretch(1);
        return column;
    };
    makeView(true, std::move(parts));
    scans.finish(0, result(0));
    if (!window->isSidePanelShown()) window->toggleSidePanel();
    pumpFor(50);
    ASSERT_TRUE(seed && model);
    EXPECT_TRUE(view->splitter()->styleSheet().isEmpty());
    // Starting from light, this changes the look three times, so dark is reached twice, the second
    // time after a change back. A field that takes up only its first change would be found out.
    for (Appearance look : {Appearance::dark, Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(std::string(rawValue(look)));
        applyAppearance(look);
        pumpFor(30);
        for (QLineEdit* edit : {seed->lineEdit(), model->lineEdit()}) {
            EXPECT_EQ(edit->palette().color(QPalette::Text), SharedColors::valueText(look));
            EXPECT_EQ(edit->palette().color(QPalette::Base).alpha(), 0);
            // As painted: the field's empty end shows the surface behind it, as its padding does.
            QWidget* surface = edit->parentWidget();
            const QImage shown = surface->grab().toImage();
            const int y = edit->geometry().center().y();
            // Compares a point 4 pixels inside the field's right end with one 3 pixels outside its
            // left edge, at the same height. The texts are short, so no glyph lies at the right
            // end, and with a clear base both points show the same surface.
            EXPECT_EQ(shown.pixelColor(edit->geometry().right() - 4, y).rgb(), shown.pixelColor(edit->geometry().left() - 3, y).rgb());
        }
        // The hairline between the columns, as painted.
        QSplitterHandle* handle = view->splitter()->handle(2);
        ASSERT_TRUE(handle);
        const QImage painted = handle->grab().toImage();
        ASSERT_FALSE(painted.isNull());
        // The translucent hairline over the window's background.
        const QColor line = SharedColors::hairline(look), back = appPalette(look).color(QPalette::Window);
        const QColor shown = painted.pixelColor(0, painted.height() / 2);
        // Blends one channel of the hairline over the background. A line of value 1.0 with alpha
        // 0.1 over 0.2 gives (0.1 + 0.2 * 0.9) * 255, or 71. The tolerance of 3 below allows for
        // rounding in the painting.
        const auto over = [&](float a, float b) { return int(std::lround((a * line.alphaF() + b * (1 - line.alphaF())) * 255)); };
        EXPECT_NEAR(shown.red(), over(line.redF(), back.redF()), 3);
        EXPECT_NEAR(shown.green(), over(line.greenF(), back.greenF()), 3);
        EXPECT_NEAR(shown.blue(), over(line.blueF(), back.blueF()), 3);
    }
    shoot("live-look-fields");
    applyAppearance(Appearance::light);
}

TEST_F(ProjectWindowViewTest, SplitterColumnsKeepTheirLimitsAndTheViewerFollowsTheSelection) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    makeView();
    window->selection().setDisplayOrder({a->id(), b->id()});
    scans.finish(0, result(0));
    if (!window->isSidePanelShown()) window->toggleSidePanel();
    pumpFor(50);
    ASSERT_TRUE(view->inspector()->isVisible());
    QSplitter& splitter = *view->splitter();
    // The user drags each handle far out and far in.
    const auto drag = [&](int handle, int dx) {
        QWidget* h = splitter.handle(handle);
        const QPoint from = h->rect().center();
        QTest::mousePress(h, Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(dx, 0)), h->mapToGlobal(QPointF(from + QPoint(dx, 0))),
                         Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(h, &move);
        QTest::mouseRelease(h, Qt::LeftButton, {}, from + QPoint(dx, 0));
    };
    // The first round widens both outer columns, the left handle going 600 to the right and the
    // right one 600 to the left. The second round turns both around and pushes the columns to
    // their smallest. A column that collapsed would have width 0 and fail the minimum.
    for (int dx : {600, -600}) {
        drag(1, dx);
        drag(2, -dx);
        pumpFor(20);
        const auto sizes = splitter.sizes();
        EXPECT_GE(sizes[0], ProjectWindowView::sidebarMinimumWidth);
        EXPECT_LE(sizes[0], ProjectWindowView::sidebarMaximumWidth);
        EXPECT_GE(sizes[2], ProjectWindowView::inspectorMinimumWidth);
        EXPECT_LE(sizes[2], ProjectWindowView::inspectorMaximumWidth);
    }
    window->toggleSidePanel();
    pumpFor(20);
    EXPECT_FALSE(view->inspector()->isVisible());

    window->selectMedia({a->id()});
    window->openFirstSelected();
    pumpFor(20);
    EXPECT_EQ(view->shownContent(), ContentKind::viewer);
    // The stack holds the viewer's parent as its page, not the viewer itself.
    EXPECT_EQ(view->contentStack()->currentWidget(), view->viewer()->parentWidget());
    EXPECT_EQ(view->filmstrip()->isVisibleTo(view), window->isFilmstripVisible());
    window->toggleFilmstrip();
    pumpFor(20);
    EXPECT_EQ(view->filmstrip()->isVisibleTo(view), window->isFilmstripVisible());
    // Puts the filmstrip back as it was before the picture is taken.
    window->toggleFilmstrip();
    shoot("viewer");
    window->closeOpenMedia();
    pumpFor(20);
    EXPECT_EQ(view->shownContent(), ContentKind::library);
    (void)b;
}

TEST_F(ProjectWindowViewTest, ToastRestartsItsTimeForEachToastAndUndoesOnlyItsOwnStep) {
    mediaFile(project, "a.png");
    makeView();
    // A step that does nothing but count its undos. QUndoStack::push calls redo at once, so redo
    // is left empty; the stack owns the steps.
    struct Step : QUndoCommand {
        explicit Step(int& undone) : QUndoCommand(QStringLiteral("Move")), undone_(undone) {}
        void undo() override { ++undone_; }
        void redo() override {}
        int& undone_;
    };
    int undone = 0;
    // The step is pushed before its toast is set. The other way round the push would count as a
    // later step and take the toast away.
    undo.push(new Step(undone));
    window->setStatusToast(StatusToast::moved(2, "Renders"));
    pumpFor(10);
    ASSERT_TRUE(view->toastView());
    shoot("toast");
    const QUuid first = view->toastView()->toast().id;
    // Stops well short of the toast's full time, even with the 500 ms pumped by the shot. When the
    // toast is gone after the next push, the step is the cause and not the timer.
    pumpFor(ProjectWindowView::toastMilliseconds - 1500);
    undo.push(new Step(undone));  // a newer step: the toast's undo no longer applies
    pumpFor(10);
    EXPECT_FALSE(window->statusToast()) << "a later step kept the toast";

    window->setStatusToast(StatusToast::moved(1, "Renders"));
    pumpFor(10);
    ASSERT_TRUE(view->toastView());
    EXPECT_NE(view->toastView()->toast().id, first);
    pumpFor(1500);
    undo.push(new Step(undone));  // the third toast's own step
    window->setStatusToast(StatusToast::moved(3, "Renders"));
    // The second toast was set 1500 ms before the third, so by now toastMilliseconds + 500 have
    // passed since it: its timer would have fired. The third is 1000 ms short of its own time and
    // must still show.
    pumpFor(ProjectWindowView::toastMilliseconds - 1000);
    EXPECT_TRUE(window->statusToast()) << "the second toast kept the first one's timer";
    QTest::mouseClick(view->toastView()->undoButton(), Qt::LeftButton);
    // Three steps are on the stack and only the newest has been undone.
    EXPECT_EQ(undone, 1);
    pumpFor(10);
    EXPECT_FALSE(window->statusToast());
}

TEST_F(ProjectWindowViewTest, AnnouncesResultCountsOnlyWhileActiveAndNarrowed) {
    mediaFile(project, "a.png");
    makeView();
    auto announcer = std::make_shared<RecordingAnnouncer>();
    view->setAnnouncer(announcer);
    bool active = true;
    // Reads the variable anew at each call, so the test can switch the window between active and
    // inactive without real focus.
    view->isWindowActive = [&active] { return active; };
    // The items shown, the total, the search text and whether a filter applies. With either a
    // search or a filter the list counts as narrowed, as the last summary shows with an empty text
    // and the filter on.
    SearchResultSummary summary{3, 120, "cat", false};
    view->resultSummaryChanged(summary);
    ASSERT_EQ(announcer->said.size(), 1u);
    EXPECT_EQ(announcer->said[0], "Showing 3 of 120 items");
    view->resultSummaryChanged(summary);  // the same count again
    EXPECT_EQ(announcer->said.size(), 1u);
    active = false;
    // A new count for a new search, yet nothing is said because the window is inactive.
    view->resultSummaryChanged({4, 120, "cats", false});
    EXPECT_EQ(announcer->said.size(), 1u);
    active = true;
    view->resultSummaryChanged({120, 120, "", false});
    EXPECT_EQ(announcer->said.size(), 1u) << "announced without a search or filter";
    view->resultSummaryChanged({1, 120, "", true});
    EXPECT_EQ(announcer->said.back(), "Showing 1 of 120 items");
}

// While a new search or filter is counted the counts held are an earlier query's: the title shows
// none until its own count comes, and no such count is announced.
TEST_F(ProjectWindowViewTest, TitleShowsOnlyCountsOfTheQueryShown) {
    mediaFile(project, "a.png");
    makeView();
    auto announcer = std::make_shared<RecordingAnnouncer>();
    view->setAnnouncer(announcer);
    view->isWindowActive = [] { return true; };
    QString title;
    QObject::connect(view, &ProjectWindowView::titleChanged, [&](const QString& t) { title = t; });
    // Each row is reported in turn, and the last flag says that the counting is still going on.
    // The rows pass from no search to "cat", to "cats", to a filter and back, so the counts of one
    // query are offered under the next one each time before the right ones come.
    const struct {
        SearchResultSummary summary;
        const char* shownCount;  // empty: no count in the title
    } steps[] = {
        {{120, 120, "", false, false}, ""},
        {{120, 120, "cat", false, true}, ""},  // the whole library's count under a new search
        {{3, 120, "cat", false, false}, "3 of 120 items"},
        {{3, 120, "cats", false, true}, ""},
        {{2, 120, "cats", false, false}, "2 of 120 items"},
        {{2, 120, "", true, true}, ""},
        {{1, 120, "", true, false}, "1 of 120 items"},
        {{1, 120, "", false, true}, ""},
        {{120, 120, "", false, false}, ""},
    };
    for (const auto& step : steps) {
        view->resultSummaryChanged(step.summary);
        const QString expected = QString::fromUtf8(step.shownCount);
        // The rest of the title remains when no count is shown, so an empty title is not expected;
        // only the part " of 120" must be missing.
        if (expected.isEmpty())
            EXPECT_FALSE(title.contains(QStringLiteral(" of 120"))) << title.toStdString();
        else
            EXPECT_TRUE(title.endsWith(QStringLiteral(" — ") + expected)) << title.toStdString();
    }
    // One announcement for each narrowed row whose counting is done: the third, the fifth and the
    // seventh. The last row is done too but not narrowed.
    EXPECT_EQ(announcer->said, (std::vector<QString>{"Showing 3 of 120 items", "Showing 2 of 120 items",
                                                     "Showing 1 of 120 items"}));
}

TEST_F(ProjectWindowViewTest, ToolbarMenusAndShots) {
    auto a = mediaFile(project, "a.png");
    makeView();
    window->selection().setDisplayOrder({a->id()});
    scans.finish(0, result(0));
    ProjectToolbar& toolbar = *view->toolbar();
    // Share has nothing to act on without a selection, so its item is hidden until an item is
    // selected.
    EXPECT_FALSE(toolbar.action(ToolbarItemID::share)->isVisible());
    window->selectMedia({a->id()});
    pumpFor(20);
    EXPECT_TRUE(toolbar.action(ToolbarItemID::share)->isVisible());
    EXPECT_EQ(toolbar.action(ToolbarItemID::back)->toolTip(), "Back (Alt+Left)");
    QMenu rating;
    // The menu is filled directly, without opening it on screen, where it would wait for input.
    toolbar.fillRatingMenu(rating);
    QStringList titles;
    for (QAction* a : rating.actions())
        if (!a->isSeparator()) titles << a->text();
    EXPECT_EQ(titles.size(), 6);
    // The index runs over all actions, separators included, unlike the list of titles above.
    rating.actions().at(2)->trigger();  // five stars
    pumpFor(100);
    EXPECT_EQ(window->selectionRating(), std::optional<std::int16_t>(5));
    QMenu more;
    toolbar.fillMoreMenu(more);
    EXPECT_FALSE(more.actions().isEmpty());
    shoot("toolbar-selection");
}

TEST_F(ProjectWindowViewTest, TheCollectionsButtonReadsInACollectionOnceItsOneItemJoinsOne) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    // Created before the window, so the collection is already there when the menu is filled.
    auto favourites = collectionService().create("Favourites", project->id(), {});
    makeView();
    window->selection().setDisplayOrder({a->id(), b->id()});
    scans.finish(0, result(0));
    window->selectMedia({a->id()});
    pumpFor(20);
    ProjectToolbar& toolbar = *view->toolbar();
    QWidget* button = toolbar.widgetForAction(toolbar.action(ToolbarItemID::collections));
    ASSERT_TRUE(button);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->text(QAccessible::Name), "Add to Collection");
    EXPECT_NE(element->text(QAccessible::Description), "In a collection");
    // The value is kept as a property on the button and is an empty string, not a missing one,
    // while the item is in no collection.
    EXPECT_EQ(button->property(kAccessibleValueProperty).toString(), "");
    // Kept to compare with the icon after joining, so the change of symbol is checked without
    // naming either picture.
    const QImage outline = toolbar.action(ToolbarItemID::collections)->icon().pixmap(16).toImage();

    // Added through the button's own menu, as the user does.
    QMenu menu;
    toolbar.fillCollectionsMenu(menu);
    QAction* join = nullptr;
    for (QAction* action : menu.actions())
        if (action->text() == "Favourites") join = action;
    ASSERT_TRUE(join);
    EXPECT_FALSE(join->isChecked());
    join->trigger();
    // The state is the button's value and, for the desktop's bridge, which reads no text value of a
    // button, its description.
    ASSERT_TRUE(pumpUntil([&] { return element->text(QAccessible::Description) == "In a collection"; }))
        << element->text(QAccessible::Description).toStdString();
    EXPECT_EQ(button->property(kAccessibleValueProperty).toString(), "In a collection");
    // The name stays the same in both states; only value and description change, so the button is
    // still found under the name it had.
    EXPECT_EQ(element->text(QAccessible::Name), "Add to Collection");
    EXPECT_NE(toolbar.action(ToolbarItemID::collections)->icon().pixmap(16).toImage(), outline) << "the filled symbol";
    shoot("toolbar-in-a-collection");

    // Two items, even both in the collection, read as none.
    collectionService().addMedia({b->id()}, favourites);
    window->selectMedia({a->id(), b->id()});
    ASSERT_TRUE(pumpUntil([&] { return element->text(QAccessible::Description) != "In a collection"; }));
    EXPECT_EQ(button->property(kAccessibleValueProperty).toString(), "");
}

TEST_F(ProjectWindowViewTest, TheTaskItemSitsAtTheEndOfTheToolbarAndShowsOnlyWithWork) {
    // Records the parent that the factory is given: the item has to be made inside the toolbar,
    // not in the view.
    QWidget* madeIn = nullptr;
    ProjectWindowParts parts;
    parts.taskItem = [&](ProjectWindowPartContext& c) -> QWidget* {
        madeIn = c.parent;
        return new QLabel(QStringLiteral("1 of 2"), c.parent);
    };
    makeView(true, std::move(parts));
    ProjectToolbar& toolbar = *view->toolbar();
    ASSERT_EQ(madeIn, &toolbar) << "made inside the toolbar, after it";
    QAction* task = toolbar.taskItemAction();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->objectName(), "generationProgress");
    // The item is last among the toolbar's actions, even while it is hidden.
    EXPECT_EQ(toolbar.actions().back(), task);
    pumpFor(20);
    EXPECT_FALSE(task->isVisible()) << "no work: no item";

    window->setHasTaskWork(true);
    pumpFor(20);
    EXPECT_TRUE(task->isVisible());
    // Rebuilding arranges the toolbar's items again. The task item must come through as the same
    // action and keep its visibility, or the widget made by the part would be lost.
    toolbar.rebuild();
    pumpFor(20);
    EXPECT_EQ(toolbar.taskItemAction(), task) << "a new arrangement keeps the item";
    EXPECT_TRUE(task->isVisible());
    window->showSection(AppSection::generate);
    pumpFor(20);
    EXPECT_FALSE(task->isVisible()) << "the Generate section shows its own progress";
    // The Generate section is still the one shown, so the item comes back on account of this
    // setting alone. The change is announced through the window, and the toolbar then decides
    // anew.
    settings().setBool("generation.visible", false);
    window->announceChange();
    pumpFor(20);
    EXPECT_TRUE(task->isVisible()) << "with generation hidden the item follows upscales anywhere";
    // Without work the item goes, whatever the setting and the section say.
    window->setHasTaskWork(false);
    pumpFor(20);
    EXPECT_FALSE(task->isVisible());
}

}  // namespace
}  // namespace vardel::test
