// The start window's menu bar in the program's frame with the real picker as its content
// (offscreen, real library and project service): the File menu offers the selected card's
// commands and they act on that card, "Find…" moves into the project search, "Open Folder…" is
// the picker's own, and the welcome page offers neither search nor project commands.
#include "Vardel/picker/tests/picker_fixture.h"

#include "Vardel/components/appearance.h"
#include "Vardel/picker/views/home_view.h"
#include "Vardel/picker/views/picker_content.h"
#include "Vardel/picker/views/picker_dialogs.h"
#include "Vardel/picker/views/project_picker_window_view.h"
#include "Vardel/picker/views/recent_projects_view.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/shell/shell_window.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/shell/vardel_shell.h"
#include "Vardel/shell/window_manager.h"
#include "Vardel/shell/window_menu_bar.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;

struct SilentPickerDialogs : PickerDialogs {
    void showAlert(QWidget*, const PickerAlert& alert, std::function<void(int)>) override { alerts.push_back(alert); }
    std::vector<PickerAlert> alerts;
};

// Item ids of the picker's commands in the File menu.
std::string pickerItem(ProjectCardAction action) { return "file.picker." + std::to_string(static_cast<int>(action)); }

class PickerMenuTest : public ShellFixture {
protected:
    void TearDown() override {
        applyAppearance(Appearance::light);
        shell.reset();
        EXPECT_TRUE(pumpUntil([] { return FolderProber::livingThreads() == 0; }, 10000));
    }

    void start() {
        ShellPlatform platform;
        platform.dialogs = &dialogs;
        platform.quitPrompts = &dialogs;
        platform.exit = [](int) {};
        platform.launchPasses = false;
        platform.chooseFolder = [this](QWidget*, std::function<void(std::optional<fs::path>)> done) {
            ++choices;
            done(chosenFolder);
        };
        platform.startWindowContent = projectPickerContent(pickerDialogs);
        shell = std::make_unique<VardelShell>(*container, config, platform);
        shell->start();
        ASSERT_TRUE(pumpUntil([&] { return shell->isLaunchWorkDone(); }));
        window = shell->windows().pickerWindow();
        ASSERT_NE(window, nullptr);
        picker = qobject_cast<ProjectPickerWindowView*>(window->centralWidget());
        ASSERT_NE(picker, nullptr);
        bar = window->findChild<WindowMenuBar*>();
        ASSERT_NE(bar, nullptr);
        window->resize(1100, 720);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ASSERT_TRUE(pumpUntil([&] { return recent().contentState() != RecentProjectsContentState::loading; }));
        ASSERT_TRUE(pumpUntil([&] { return recent().runningProbeRuns() == 0; }));
        drain();
    }
    RecentProjectsViewModel& recent() { return picker->recentProjects(); }
    static void drain() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // The picker commands the File menu shows, in its order.
    std::vector<ProjectCardAction> offered() {
        bar->refresh();
        std::vector<ProjectCardAction> out;
        for (ProjectCardAction action : allProjectCardActions)
            if (bar->action(pickerItem(action))) out.push_back(action);
        return out;
    }

    RecordingDialogs dialogs;
    std::shared_ptr<SilentPickerDialogs> pickerDialogs = std::make_shared<SilentPickerDialogs>();
    std::optional<fs::path> chosenFolder;
    int choices = 0;
    std::unique_ptr<VardelShell> shell;
    ShellWindow* window = nullptr;
    ProjectPickerWindowView* picker = nullptr;
    WindowMenuBar* bar = nullptr;
};

using A = ProjectCardAction;

TEST_F(PickerMenuTest, TheFileMenuOffersTheSelectedCardsCommandsAndTheyActOnIt) {
    const QUuid alpha = makeProject("Alpha");
    const QUuid bravo = makeProject("Bravo");
    settings().setString("picker.sort", "name");
    start();
    // No card selected: no project commands, but the search is there.
    EXPECT_TRUE(offered().empty());
    EXPECT_TRUE(bar->action("edit.find")->isEnabled());

    recent().select(bravo);
    drain();
    EXPECT_EQ(offered(), (std::vector<A>{A::showInFinder, A::copyPath, A::pin, A::rename}));
    ASSERT_TRUE(bar->trigger(pickerItem(A::pin)));
    ASSERT_TRUE(pumpUntil([&] { return fetchProject(projects(), bravo)->isPinned(); }));
    EXPECT_FALSE(fetchProject(projects(), alpha)->isPinned());
    drain();
    EXPECT_EQ(offered(), (std::vector<A>{A::showInFinder, A::copyPath, A::unpin, A::rename}));

    // Another card selected: the commands are that card's.
    recent().select(alpha);
    drain();
    ASSERT_TRUE(bar->trigger(pickerItem(A::copyPath)));
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString((root() / "folders" / "Alpha").string()));

    // While the rename sheet is open the picker offers no project commands.
    ASSERT_TRUE(bar->trigger(pickerItem(A::rename)));
    drain();
    ASSERT_TRUE(recent().renameTarget().has_value());
    EXPECT_EQ(recent().renameTarget()->id, alpha);
    EXPECT_TRUE(offered().empty());
    EXPECT_FALSE(bar->trigger(pickerItem(A::unpin)));
    recent().cancelRename();
    drain();
    EXPECT_EQ(offered(), (std::vector<A>{A::showInFinder, A::copyPath, A::pin, A::rename}));

    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        auto* file = bar->menuBar()->findChild<QMenu*>("file");
        ASSERT_NE(file, nullptr);
        file->setPalette(QApplication::palette());
        file->popup(window->mapToGlobal(QPoint(0, 0)));
        ASSERT_TRUE(pumpUntil([&] { return file->isVisible(); }));
        saveScreenshot(*file, QStringLiteral("picker-file-menu-%1").arg(QString::fromLatin1(rawValue(look).data())));
        file->hide();
    }
}

TEST_F(PickerMenuTest, FindMovesIntoTheSearchAndOpenFolderIsThePickersOwn) {
    makeProject("Alpha");
    start();
    HomeView* home = picker->home();
    home->recentProjects()->listView()->setFocus();
    ASSERT_NE(QApplication::focusWidget(), home->searchField());
    ASSERT_TRUE(bar->trigger("edit.find"));
    EXPECT_EQ(QApplication::focusWidget(), home->searchField());
    // The key does the same.
    home->recentProjects()->listView()->setFocus();
    QTest::keyClick(window, AppShortcuts::find.key, AppShortcuts::find.modifiers);
    EXPECT_EQ(QApplication::focusWidget(), home->searchField());

    // "Open Folder…" asks for a folder and the picker opens it as a project.
    chosenFolder = root() / "folders" / "Chosen";
    fs::create_directories(*chosenFolder);
    ASSERT_TRUE(bar->trigger("file.openFolder"));
    EXPECT_EQ(choices, 1);
    ASSERT_TRUE(pumpUntil([&] { return shell->windows().projectWindows().size() == 1; }));
    EXPECT_EQ(shell->windows().projectWindows().front()->windowTitle(), "Chosen");
}

TEST_F(PickerMenuTest, TheWelcomePageOffersNoSearchAndNoProjectCommands) {
    start();
    ASSERT_EQ(recent().contentState(), RecentProjectsContentState::empty);
    bar->refresh();
    EXPECT_FALSE(bar->action("edit.find")->isEnabled());
    EXPECT_FALSE(bar->trigger("edit.find"));
    EXPECT_TRUE(offered().empty());
    // The first project brings the search.
    makeProject("First");
    ASSERT_TRUE(pumpUntil([&] { return recent().contentState() == RecentProjectsContentState::projects; }));
    drain();
    bar->refresh();
    EXPECT_TRUE(bar->action("edit.find")->isEnabled());
}

}  // namespace
}  // namespace vardel::test
