// The frame of the application over its real services, real windows (offscreen) and recorded
// dialogs: the order of start-up, opening folders and projects, windows of projects that are gone,
// the launch restore and quitting.
#include "Vardel/app/settings_opening.h"
#include "Vardel/shell/vardel_shell.h"
#include "Vardel/shell/application_identity.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/steppers.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/library/persistence_manager.h"
#include "Vardel/shell/library_load_error.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/app/file_uri.h"
#include "Vardel/shell/launch_restore.h"
#include "Vardel/app/project_opening.h"
#include "Vardel/shell/shell_window.h"
#include "Vardel/shell/start_view.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/shell/tests/shell_fixture.h"
#include "Vardel/shell/window_manager.h"
#include "Vardel/shell/window_placement.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/shell/window_menu_bar.h"
#include "Vardel/app/settings_models.h"

#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QTabWidget>
#include <QPushButton>
#include <QTest>

#include <sqlite3.h>

#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

class VardelShellTest : public test::ShellFixture {
protected:
    ~VardelShellTest() override { shell.reset(); }

    VardelShell& startShell() {
        ShellPlatform platform;
        platform.dialogs = &dialogs;
        platform.quitPrompts = &dialogs;
        platform.chooseFolder = [this](QWidget*, std::function<void(std::optional<fs::path>)> done) {
            ++choices;
            done(chosenFolder);
        };
        platform.exit = [this](int code) { exitCodes.push_back(code); };
        platform.launchPasses = false;
        platform.openUrl = [this](const QUrl& url, std::function<void(bool)> done) {
            openedUrls.push_back(url);
            if (done) done(browserOpens);
        };
        // The offscreen platform's screen is 800 × 600: the windows get a desktop's area.
        platform.availableArea = [this](const QWidget&) { return area; };
        shell = std::make_unique<VardelShell>(*container, config, platform);
        shell->start();
        return *shell;
    }
    void finishLaunch() { ASSERT_TRUE(test::pumpUntil([&] { return shell->isLaunchWorkDone(); })); }
    fs::path folder(const std::string& name) {
        const fs::path p = root() / "disk" / name;
        fs::create_directories(p);
        return p;
    }
    ShellWindow* picker() { return shell->windows().pickerWindow(); }
    std::vector<ShellWindow*> projectWindows() { return shell->windows().projectWindows(); }

    test::RecordingDialogs dialogs;
    std::optional<fs::path> chosenFolder;
    int choices = 0;
    std::vector<int> exitCodes;
    std::vector<QUrl> openedUrls;
    bool browserOpens = true;
    QRect area{0, 0, 1920, 1080};
    std::unique_ptr<VardelShell> shell;
};

TEST_F(VardelShellTest, StartUpRunsInItsOrderAndShowsTheStartWindow) {
    startShell();
    EXPECT_EQ(shell->journal().steps(),
              (std::vector<std::string>{"library", "appDefaults", "toolbarMigrations", "services", "appearance",
                                        "startWindow"}));
    finishLaunch();
    EXPECT_EQ(shell->journal().steps(),
              (std::vector<std::string>{"library", "appDefaults", "toolbarMigrations", "services", "appearance",
                                        "startWindow", "launchWork", "workNotifications",
                                        "launchRestorationFinished"}));
    EXPECT_TRUE(state().isLaunchRestorationFinished);
    ASSERT_NE(picker(), nullptr);
    EXPECT_TRUE(picker()->isVisible());
    EXPECT_EQ(picker()->windowTitle(), "Vardel");
    EXPECT_EQ(picker()->size(), WindowManager::pickerSize);
    EXPECT_EQ(picker()->identifier(), "projectPicker");
    // The toolbar migrations ran against the settings.
    EXPECT_EQ(settings().boolValue("toolbarConfigMigration.export"), true);
    test::saveScreenshot(*picker(), "start-window-empty");
    EXPECT_TRUE(projectWindows().empty());
}

// Assistive tools meet the program's composite controls as one element each from the start: the
// image count's stepper is a spin box with its value, not an unnamed filler.
TEST_F(VardelShellTest, StartUpGivesTheSharedControlsTheirAccessibleForm) {
    startShell();
    QWidget window;
    auto* stepper = new BarStepper(QStringLiteral("Images"), 3, 1, 8, QStringLiteral("Images to generate"), 32, &window);
    window.show();
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(stepper);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::SpinBox);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Images"));
    ASSERT_NE(element->valueInterface(), nullptr);
    EXPECT_EQ(element->valueInterface()->currentValue().toLongLong(), 3);
}

TEST_F(VardelShellTest, AFolderHandedOverOpensItsProjectWindowAndClosesTheStartWindow) {
    startShell();
    finishLaunch();
    const fs::path renders = folder("Renders");
    EXPECT_TRUE(shell->openRequest({fileUriFromPath(renders / "a.png"), fileUriFromPath(renders)}));
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1 && !picker(); }));
    ShellWindow* window = projectWindows().front();
    EXPECT_EQ(window->windowTitle(), "Renders");
    EXPECT_EQ(window->size(), WindowManager::projectDefaultSize);
    EXPECT_EQ(window->minimumSize(), WindowManager::projectMinimumSize);
    EXPECT_EQ(state().openProjectIDs(), QList<QUuid>{*window->projectID()});
    EXPECT_TRUE(state().requestedProjectWindows().isEmpty());
    EXPECT_EQ(state().resolvingExternalOpens(), 0);
    test::saveScreenshot(*window, "project-window-placeholder");

    // The same folder again: the window comes forward, nothing is added.
    EXPECT_TRUE(shell->openRequest({fileUriFromPath(renders)}));
    ASSERT_TRUE(test::pumpUntil([&] { return state().resolvingExternalOpens() == 0; }));
    EXPECT_EQ(projectWindows().size(), 1u);
    EXPECT_TRUE(state().requestedProjectWindows().isEmpty());
    EXPECT_EQ(state().openProjectIDs().size(), 1);

    // Nothing usable: the request says so and nothing changes.
    EXPECT_FALSE(shell->openRequest({fileUriFromPath(root() / "nowhere")}));
    EXPECT_FALSE(shell->openRequest({QStringLiteral("http://example.com/x.png")}));
    EXPECT_EQ(projectWindows().size(), 1u);
}

TEST_F(VardelShellTest, OnASmallScreenEveryWindowOpensWithinItsAreaAndMayShrinkToIt) {
    area = QRect(0, 27, 1024, 673);  // 1024 × 700 below a top panel
    startShell();
    finishLaunch();
    ASSERT_NE(picker(), nullptr);
    EXPECT_EQ(picker()->width(), WindowManager::pickerSize.width()) << "as wide as it is";
    EXPECT_LE(picker()->height() + typicalWindowFrame.top() + typicalWindowFrame.bottom(), area.height())
        << "its first frame is not known yet: the typical one is allowed for";
    EXPECT_TRUE(shell->openRequest({fileUriFromPath(folder("Renders"))}));
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1 && !picker(); }));
    ShellWindow* window = projectWindows().front();
    const QSize size = window->size();
    const QSize minimum = window->minimumSize();
    // The window and its frame (the one the start window had) fit the area: nothing is off screen.
    EXPECT_LE(window->frameGeometry().width(), area.width());
    EXPECT_LE(window->frameGeometry().height(), area.height());
    // It uses the room there is, and may be made no larger than the area, never below its own
    // minimum where the area allows that (600 high).
    EXPECT_GE(size.width(), area.width() - 40);
    EXPECT_GE(size.height(), area.height() - 80);
    EXPECT_LE(minimum.width(), size.width());
    EXPECT_EQ(minimum.height(), WindowManager::projectMinimumSize.height());
    test::saveScreenshot(*window, "project-window-1024x700");

    // The settings window too.
    shell->windows().openSettings();
    ShellWindow* settings = shell->windows().settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_LE(settings->width(), area.width());
    EXPECT_LE(settings->height(), area.height());
}

TEST_F(VardelShellTest, ALaunchWithFoldersShowsTheirWindowsOrElseTheStartWindow) {
    ShellPlatform platform;
    platform.dialogs = &dialogs;
    platform.quitPrompts = &dialogs;
    platform.exit = [this](int code) { exitCodes.push_back(code); };
    platform.launchPasses = false;
    shell = std::make_unique<VardelShell>(*container, config, platform);
    shell->start(true);
    EXPECT_EQ(picker(), nullptr);
    EXPECT_TRUE(shell->openRequest({fileUriFromPath(folder("Renders"))}));
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1; }));
    EXPECT_EQ(picker(), nullptr);  // the start window never showed
    // Closing that window brings the start window, which stays although the launch never showed it.
    projectWindows().front()->close();
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().empty(); }));
    ASSERT_NE(picker(), nullptr);
    QTest::qWait(300);
    ASSERT_NE(picker(), nullptr);
    EXPECT_TRUE(picker()->isVisible());
    shell.reset();

    // A folder that cannot become a project: after the alert the start window comes.
    container = std::make_unique<ServiceContainer>();
    config = ContainerConfig::forTests(root() / "second");
    registerStandardServices(*container, config);
    shell = std::make_unique<VardelShell>(*container, config, platform);
    shell->start(true);
    EXPECT_TRUE(shell->openRequest({fileUriFromPath(folder(".Trashes/Renders"))}));
    ASSERT_TRUE(test::pumpUntil([&] { return picker() != nullptr; }));
    EXPECT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_TRUE(projectWindows().empty());
}

TEST_F(VardelShellTest, OpenFolderFromTheStartWindowOpensTheChosenFolder) {
    startShell();
    finishLaunch();
    auto* view = qobject_cast<StartView*>(picker()->centralWidget());
    ASSERT_NE(view, nullptr);
    view->openFolderButton()->click();  // the chooser was cancelled
    EXPECT_EQ(choices, 1);
    EXPECT_TRUE(projectWindows().empty());
    chosenFolder = folder("Shots");
    // Ctrl+O in the start window asks for a folder too.
    QTest::keyClick(picker(), AppShortcuts::openFolder.key, AppShortcuts::openFolder.modifiers);
    EXPECT_EQ(choices, 2);
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1 && !picker(); }));
    EXPECT_EQ(projectWindows().front()->windowTitle(), "Shots");
}

TEST_F(VardelShellTest, AWindowOfAProjectThatIsGoneClosesItselfAndTheStartWindowComes) {
    startShell();
    finishLaunch();
    shell->windows().dismissPicker();
    ASSERT_TRUE(test::pumpUntil([&] { return !picker(); }));
    const QUuid gone = QUuid::createUuid();
    state().addRequestedProjectWindow(gone);
    shell->windows().openProjectWindow(gone);
    ASSERT_EQ(projectWindows().size(), 1u);
    EXPECT_TRUE(state().selfClosingWindowNumbers.contains(projectWindows().front()->number()));
    EXPECT_TRUE(state().requestedProjectWindows().isEmpty());
    EXPECT_NE(picker(), nullptr);  // shown before the window goes
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().empty(); }));
    EXPECT_TRUE(state().openProjectIDs().isEmpty());
    EXPECT_TRUE(state().selfClosingWindowNumbers.isEmpty());
    EXPECT_FALSE(settings().contains(AppState::lastOpenProjectIDKey));
}

TEST_F(VardelShellTest, RemovingAProjectClosesItsWindowOnceItIsGone) {
    const QUuid p = makeProject("P"), q = makeProject("Q");
    startShell();
    finishLaunch();
    openProject(p, projects(), nullptr, state());
    openProject(q, projects(), nullptr, state());
    ASSERT_EQ(projectWindows().size(), 2u);
    shell->windows().dismissPicker();
    ASSERT_TRUE(test::pumpUntil([&] { return !picker(); }));
    EXPECT_EQ(test::await(state().removeProject(p, projects(), settings())), AppState::RemovalResult::removed);
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1; }));
    EXPECT_EQ(projectWindows().front()->projectID(), q);
    // The last project window goes: the start window comes first.
    EXPECT_EQ(test::await(state().removeProject(q, projects(), settings())), AppState::RemovalResult::removed);
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().empty(); }));
    EXPECT_NE(picker(), nullptr);
    EXPECT_TRUE(exitCodes.empty());
}

TEST_F(VardelShellTest, TheLastOpenProjectReopensAtLaunchAndGarbageIsIgnored) {
    const QUuid p = makeProject("Reopened");
    settings().setString(AppState::lastOpenProjectIDKey, uuidText(p));
    startShell();
    finishLaunch();
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1 && !picker(); }));
    EXPECT_EQ(projectWindows().front()->projectID(), p);
    shell.reset();

    for (const QString& garbage : {QStringLiteral("garbage"), uuidText(QUuid::createUuid())}) {
        container = std::make_unique<ServiceContainer>();
        config = ContainerConfig::forTests(root() / ("again-" + garbage.left(4).toStdString()));
        registerStandardServices(*container, config);
        settings().setString(AppState::lastOpenProjectIDKey, garbage);
        startShell();
        finishLaunch();
        test::pumpFor(100);
        EXPECT_TRUE(projectWindows().empty());
        EXPECT_NE(picker(), nullptr);
        shell.reset();
    }
}

TEST_F(VardelShellTest, QuittingByKeyOrByClosingTheLastWindowGoesThroughTheQuit) {
    const QUuid p = makeProject("P");
    startShell();
    finishLaunch();
    openProject(p, projects(), nullptr, state());
    ASSERT_EQ(projectWindows().size(), 1u);
    ASSERT_NE(picker(), nullptr);
    // Closing one of two windows only closes it.
    picker()->close();
    ASSERT_TRUE(test::pumpUntil([&] { return !picker(); }));
    EXPECT_TRUE(exitCodes.empty());
    // Closing the last project window brings the start window back instead of quitting.
    projectWindows().front()->close();
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().empty(); }));
    ASSERT_NE(picker(), nullptr);
    EXPECT_TRUE(picker()->isVisible());
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(dialogs.quitQuestions.empty());

    // Closing the start window when it is the last is quitting; with a generation queued on ComfyUI the
    // user is asked first.
    openProject(p, projects(), nullptr, state());
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1u; }));
    auto& generation = container->resolve<GenerationService>(services::generationService);
    GenerationJob job;
    job.id = QUuid::createUuid();
    job.backend = GenerationBackendID::comfyUI;
    job.projectID = p;
    generation.addJob(job);
    projectWindows().front()->close();
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().empty(); }));
    EXPECT_TRUE(dialogs.quitQuestions.empty());
    picker()->close();
    ASSERT_EQ(dialogs.quitQuestions.size(), 1u);
    EXPECT_TRUE(dialogs.quitQuestions[0].startsWith("1 ComfyUI generation will not be cancelled. "));
    dialogs.pendingQuit(false);
    ASSERT_NE(picker(), nullptr);  // cancelled: the window stays
    EXPECT_TRUE(picker()->isVisible());
    EXPECT_FALSE(state().isTerminating());

    generation.markEnded(job.id, GenerationJobStatus::completed());
    openProject(p, projects(), nullptr, state());
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1u; }));
    projectWindows().front()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(projectWindows().front()));
    QTest::keyClick(projectWindows().front(), AppShortcuts::quit.key, AppShortcuts::quit.modifiers);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().empty(); }));
    // Quitting keeps the last open project for the next launch.
    EXPECT_EQ(settings().stringValue(AppState::lastOpenProjectIDKey), uuidText(p));
}

// The menu bar of each window: the items act on that window, and a project window's items that
// need its state stay disabled until the window offers it.
TEST_F(VardelShellTest, EveryWindowHasItsMenusAndTheyActOnThatWindow) {
    const QUuid p = makeProject("P");
    startShell();
    finishLaunch();
    WindowMenuBar* pickerBar = picker()->findChild<WindowMenuBar*>();
    ASSERT_NE(pickerBar, nullptr);
    pickerBar->refresh();
    // Open Folder… in the start window runs the start window's own folder choice.
    EXPECT_TRUE(pickerBar->trigger("file.openFolder"));
    EXPECT_EQ(choices, 1);
    const std::size_t alertsBefore = dialogs.alerts.size();
    EXPECT_TRUE(pickerBar->trigger("help.help"));
    ASSERT_EQ(openedUrls.size(), 1u);
    EXPECT_EQ(openedUrls[0].scheme(), "https");
    EXPECT_EQ(openedUrls[0].path(), "/support");
    EXPECT_EQ(dialogs.alerts.size(), alertsBefore) << "the browser opened the page";
    // No browser takes the page: an alert gives its address to copy.
    browserOpens = false;
    EXPECT_TRUE(pickerBar->trigger("help.help"));
    ASSERT_EQ(openedUrls.size(), 2u);
    ASSERT_EQ(dialogs.alerts.size(), alertsBefore + 1);
    EXPECT_EQ(dialogs.alerts.back().title, "Help Could Not Be Opened");
    EXPECT_TRUE(dialogs.alerts.back().message.endsWith(openedUrls[1].toString()))
        << dialogs.alerts.back().message.toStdString();
    EXPECT_EQ(pickerBar->action("help.checkForUpdates"), nullptr);
    EXPECT_TRUE(pickerBar->trigger("help.about"));
    auto* about = picker()->findChild<QMessageBox*>("aboutVardel");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->text().contains("Terms of Use"));
    // The version of the build stands under the name, above the links.
    const QString aboutText = about->text();
    EXPECT_TRUE(aboutText.contains("<br>Version " + applicationVersion() + "</p>")) << aboutText.toStdString();
    EXPECT_LT(aboutText.indexOf("Version "), aboutText.indexOf("Terms of Use"));
    EXPECT_FALSE(about->iconPixmap().isNull()) << "the About box shows no icon";
    about->close();
    test::pumpFor(10);
    // The recent projects are the File menu's.
    ASSERT_NE(pickerBar->action("file.recent." + p.toString(QUuid::WithoutBraces).toUpper().toStdString()), nullptr);
    EXPECT_TRUE(pickerBar->trigger("file.recent." + p.toString(QUuid::WithoutBraces).toUpper().toStdString()));
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1; }));

    ShellWindow* window = projectWindows().front();
    WindowMenuBar* bar = window->findChild<WindowMenuBar*>();
    ASSERT_NE(bar, nullptr);
    bar->refresh();
    EXPECT_FALSE(bar->action("file.rescan")->isEnabled());
    EXPECT_FALSE(bar->trigger("file.rescan"));
    // A window that offers its state gets its commands.
    std::vector<std::string> performed;
    auto* context = WindowCommandContext::of(window);
    ASSERT_NE(context, nullptr);
    context->setProjectMenu(WindowCommandContext::ProjectMenu{
        [] { return ProjectMenuState{}; }, [&](const MenuItem& item) { performed.push_back(item.id); }});
    test::pumpFor(10);
    EXPECT_TRUE(bar->action("file.rescan")->isEnabled());
    EXPECT_TRUE(bar->trigger("file.rescan"));
    EXPECT_EQ(performed, std::vector<std::string>{"file.rescan"});
    // Fill Thumbnails is the application's setting.
    EXPECT_TRUE(bar->trigger("view.fillThumbnails"));
    EXPECT_EQ(settings().boolValue("grid.fillsThumbnails"), false);

    // No two actions of a window share a key.
    for (ShellWindow* w : shell->windows().allWindows()) {
        std::set<QKeySequence> keys;
        for (QAction* a : w->findChildren<QAction*>()) {
            if (a->shortcut().isEmpty()) continue;
            EXPECT_TRUE(keys.insert(a->shortcut()).second) << a->text().toStdString();
        }
    }
    test::saveScreenshot(*window, "project-window-menus");

    // Settings… opens the settings window on its stored pane.
    settings().setString(selectedTabKey, "comfyUI");
    EXPECT_TRUE(bar->trigger("edit.settings"));
    ShellWindow* settingsWindow = shell->windows().settingsWindow();
    ASSERT_NE(settingsWindow, nullptr);
    auto* tabs = settingsWindow->findChild<QTabWidget*>("settingsTabs");
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->currentIndex(), 3);
    ASSERT_NE(settingsWindow->findChild<WindowMenuBar*>(), nullptr);

    // Opening Settings at a tab, as the generation panel's buttons do, works whether the window is
    // open (it turns to the tab) or not (it opens at the tab).
    ASSERT_TRUE(container->isRegistered(services::settingsOpening));
    auto& opening = container->resolve<SettingsOpening>(services::settingsOpening);
    tabs->setCurrentIndex(int(PreferencesTab::general));
    opening.openSettings(PreferencesTab::comfyUI);
    EXPECT_EQ(shell->windows().settingsWindow(), settingsWindow);
    EXPECT_EQ(tabs->currentIndex(), int(PreferencesTab::comfyUI));
    settingsWindow->close();
    ASSERT_TRUE(test::pumpUntil([&] { return shell->windows().settingsWindow() == nullptr || !shell->windows().settingsWindow()->isVisible(); }));
    settings().setString(selectedTabKey, "appearance");
    opening.openSettings(PreferencesTab::comfyUI);
    ShellWindow* reopened = shell->windows().settingsWindow();
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->isVisible());
    auto* reopenedTabs = reopened->findChild<QTabWidget*>("settingsTabs");
    ASSERT_NE(reopenedTabs, nullptr);
    EXPECT_EQ(reopenedTabs->currentIndex(), int(PreferencesTab::comfyUI));
}

// A library file of many records whose index page the test overwrites, as a failing disk would.
std::int64_t writeLibraryAndDamageAnIndex(const fs::path& path, int records) {
    {
        auto store = LibraryStore::openFile(path);
        auto& view = store->viewContext();
        for (int i = 0; i < records; ++i) {
            auto m = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "image-" + std::to_string(i) + ".png";
            md.mediaType = "image";
            m->apply(md);
        }
        view.save();
    }
    // The second opening gathers the planner's statistics; later ones read no media page.
    LibraryStore::openFile(path)->openConnection()->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'media_facets' AND pagetype = 'leaf' LIMIT 1 OFFSET 1",
                       -1, &s, nullptr);
    const std::int64_t page = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * 4096);
    file.write(std::string(4096, '\x6b').data(), 4096);
    return page;
}

// A query that meets a damaged page of the loaded library: the windows show the load-error view
// at once (Quit only: nothing is reset while the library is in use), windows opened later too,
// and the next launch rebuilds the library, keeping the damaged file aside.
TEST_F(VardelShellTest, ADamagedPageMetInUseShowsTheLoadErrorViewAndTheNextLaunchRepairs) {
    config.inMemoryStore = false;
    container = std::make_unique<ServiceContainer>();
    registerStandardServices(*container, config);
    const int records = 2000;
    writeLibraryAndDamageAnIndex(config.storeFile(), records);
    const QUuid project = makeProject("Renders");

    startShell();
    finishLaunch();
    ASSERT_NE(picker(), nullptr);
    EXPECT_EQ(picker()->findChild<LibraryLoadErrorView*>(), nullptr);
    container->resolve<AppState>(services::appState);
    shell->windows().openProjectWindow(project);
    ASSERT_TRUE(test::pumpUntil([&] { return projectWindows().size() == 1; }));

    auto& manager = container->resolve<PersistenceManager>(services::persistenceManager);
    ASSERT_NE(manager.container(), nullptr);
    EXPECT_THROW(manager.container()->newBackgroundContext()->connection().scalarInt(
                     "SELECT count(rating) FROM media INDEXED BY media_facets WHERE project IS NULL"),
                 SqliteError);
    std::vector<ShellWindow*> windows = projectWindows();
    if (picker()) windows.push_back(picker());
    ASSERT_TRUE(test::pumpUntil([&] {
        return std::all_of(windows.begin(), windows.end(),
                           [](ShellWindow* w) { return qobject_cast<LibraryLoadErrorView*>(w->centralWidget()); });
    }));
    ASSERT_TRUE(manager.damageInUse());
    EXPECT_TRUE(fs::exists(LibraryStore::repairMarkerPath(config.storeFile())));
    auto* view = qobject_cast<LibraryLoadErrorView*>(projectWindows().front()->centralWidget());
    EXPECT_EQ(view->resetButton(), nullptr);
    ASSERT_NE(view->quitButton(), nullptr);
    const auto texts = view->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](QLabel* l) {
        return l->text().startsWith("The database is damaged. Quit and reopen the app");
    }));
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        QCoreApplication::processEvents();
        test::saveScreenshot(*projectWindows().front(),
                             QStringLiteral("library-damaged-in-use-%1").arg(look == Appearance::light ? "light" : "dark"));
    }
    applyAppearance(Appearance::light);
    // A window opened from now on shows the same.
    shell->windows().openSettings();
    shell->windows().openPicker();
    ASSERT_TRUE(test::pumpUntil([&] { return picker() != nullptr; }));
    EXPECT_NE(qobject_cast<LibraryLoadErrorView*>(picker()->centralWidget()), nullptr);
    // A second damaged page tells no one again: the view stays the one it was.
    EXPECT_THROW(manager.container()->newBackgroundContext()->connection().scalarInt(
                     "SELECT count(rating) FROM media INDEXED BY media_facets WHERE project IS NULL"),
                 SqliteError);
    QCoreApplication::processEvents();
    EXPECT_EQ(projectWindows().front()->centralWidget(), view);

    // Quit, then the next launch.
    view->quitButton()->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !exitCodes.empty(); }));
    shell.reset();
    QThreadPool::globalInstance()->waitForDone();
    container.reset();
    PersistenceManager next(false, config.storeFile());
    ASSERT_FALSE(next.loadError()) << next.loadError()->what();
    ASSERT_TRUE(next.container()->setAsideDamagedFile());
    EXPECT_TRUE(fs::exists(*next.container()->setAsideDamagedFile()));
    EXPECT_FALSE(fs::exists(LibraryStore::repairMarkerPath(config.storeFile())));
    EXPECT_EQ(next.container()->newBackgroundContext()->connection().scalarInt(
                  "SELECT count(rating) FROM media INDEXED BY media_facets WHERE project IS NULL"),
              records);
    EXPECT_TRUE(next.container()->checkIntegrity());
}

// A library whose media table is damaged cannot be rebuilt; the reset keeps the old file aside and
// leaves its projects to the next launch, which makes them again over their folders (the folder
// that is gone is left out), so that their files are indexed anew.
TEST_F(VardelShellTest, AResetOfADamagedLibraryMakesItsProjectsAgainAtTheNextLaunch) {
    config.inMemoryStore = false;
    const fs::path renders = folder("Renders");
    const fs::path sketches = folder("Sketches");
    {
        auto store = LibraryStore::openFile(config.storeFile());
        auto& view = store->viewContext();
        for (const auto& [name, path] : std::vector<std::pair<std::string, fs::path>>{
                 {"Renders", renders}, {"Sketches", sketches}, {"Gone", root() / "disk" / "Gone"}}) {
            auto project = view.insert<ProjectEntity>();
            project->setName(name);
            project->setFolderPath(path.string());
            project->setFolderBookmark("bookmark");
        }
        for (int i = 0; i < 2000; ++i) {
            auto m = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "image-" + std::to_string(i) + ".png";
            md.prompt = "a prompt long enough to fill the pages of the media table " + std::to_string(i);
            m->apply(md);
        }
        view.save();
        view.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(config.storeFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'media' AND pagetype = 'leaf' LIMIT 1 OFFSET 3",
                           -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        const std::int64_t page = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        std::fstream file(config.storeFile(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((page - 1) * 4096);
        file.write(std::string(4096, '\x6b').data(), 4096);
    }
    // The last run met the damage: its mark asks this opening to repair the file.
    std::ofstream(LibraryStore::repairMarkerPath(config.storeFile())) << "database disk image is malformed";
    {
        PersistenceManager damaged(false, config.storeFile());
        ASSERT_TRUE(damaged.loadError());
        EXPECT_EQ(damaged.loadError()->code(), StoreError::corruptFileCode);
        damaged.destroyStoreForRecovery();
        ASSERT_TRUE(damaged.movedAsideStoreURL());
        EXPECT_TRUE(fs::exists(*damaged.movedAsideStoreURL()));
        EXPECT_TRUE(fs::exists(PersistenceManager::projectsToRestorePath(config.storeFile())));
    }

    container = std::make_unique<ServiceContainer>();
    registerStandardServices(*container, config);
    startShell();
    finishLaunch();
    std::vector<std::pair<std::string, std::string>> made;
    for (const auto& project : projects().pickerProjects())
        made.emplace_back(project->name(), project->folderPath().value_or(""));
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::pair<std::string, std::string>>{{"Renders", renders.string()},
                                                                     {"Sketches", sketches.string()}}));
    EXPECT_FALSE(fs::exists(PersistenceManager::projectsToRestorePath(config.storeFile())));
}

// The shell installs the decoder of the shared preview's stills that Qt cannot read: the one of the
// thumbnail files (libheif, else libvips), which reads any picture file.
TEST_F(VardelShellTest, QuickLookDecodesStillsThroughTheThumbnailDecoder) {
    QuickLookCoordinator::setStillDecoder({});
    startShell();
    const auto& decode = QuickLookCoordinator::stillDecoder();
    ASSERT_TRUE(decode);
    QTemporaryDir dir;
    const fs::path picture = fs::path(dir.path().toStdString()) / "still.png";
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));
    const std::optional<QImage> decoded = decode(picture);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(30, 20));
    EXPECT_GT(qGreen(decoded->pixel(15, 10)), 150);
    EXPECT_FALSE(decode(fs::path(dir.path().toStdString()) / "missing.heic"));
}

// The shared preview's players take their volume from the application's settings, as the
// viewer's do: the stored volume, silence when muted.
TEST_F(VardelShellTest, QuickLookPlaysAtTheVolumeOfTheSettings) {
    startShell();
    struct Case {
        QVariant volume;
        QVariant muted;
        double expected;
    };
    const Case cases[] = {
        {0.25, false, 0.25},
        {0.0, false, 0.0},
        {0.8, true, 0.0},
        {QVariant(), QVariant(), 1.0},
    };
    for (const Case& c : cases) {
        if (c.volume.isValid()) settings().setValue("video.volume", c.volume);
        else settings().remove("video.volume");
        if (c.muted.isValid()) settings().setValue("video.isMuted", c.muted);
        else settings().remove("video.isMuted");
        ASSERT_NE(QuickLookCoordinator::settings(), nullptr);
        EXPECT_DOUBLE_EQ(playerVolume(*QuickLookCoordinator::settings()), c.expected) << c.volume.toString().toStdString();
    }
    // The shell gone, the preview reads no settings that are gone with it.
    settings().setValue("video.volume", 0.5);
    shell.reset();
    EXPECT_DOUBLE_EQ(playerVolume(*QuickLookCoordinator::settings()), 1.0);
}

}  // namespace
}  // namespace vardel
