// The menu bar of a real project window: the program's frame over a real store and folder of
// images (scanned for real), the window's own content, offscreen. Items follow the window's
// selection, section and panels, and act through the window's state: ratings, labels and
// collections land in the store, sorting, layout, panels and sections change what the window
// shows, files chosen with "Add Images…" are copied into the folder, "New Folder" makes one,
// "Rescan Folder" scans, and keys fire only while their item may act.
#include "Vardel/window/tests/window_fixture.h"

#include "Vardel/components/appearance.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/library/collection_service.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/app/project_opening.h"
#include "Vardel/shell/shell_window.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/shell/vardel_shell.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/shell/window_manager.h"
#include "Vardel/shell/window_menu_bar.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/views/project_window_content.h"
#include "Vardel/window/views/project_window_view.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QUndoStack>

#include <set>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;

std::string upper(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

void writePng(const fs::path& file, const QColor& colour) {
    fs::create_directories(file.parent_path());
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

class ProjectWindowMenuTest : public WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("Renders");
        writePng(folderOf(project) / "a.png", Qt::red);
        writePng(folderOf(project) / "b.png", Qt::green);
        writePng(folderOf(project) / "c.png", Qt::blue);

        ShellPlatform platform;
        platform.dialogs = &dialogs;
        platform.quitPrompts = &dialogs;
        platform.exit = [](int) {};
        platform.launchPasses = false;
        platform.projectWindowContent = projectWindowContent();
        shell = std::make_unique<VardelShell>(*container, config, platform);
        shell->start();
        ASSERT_TRUE(pumpUntil([&] { return shell->isLaunchWorkDone(); }));
        openProject(project->id(), projects(),
                    &container->resolve<ProjectRefreshService>(services::projectRefreshService),
                    container->resolve<AppState>(services::appState));
        ASSERT_TRUE(pumpUntil([&] { return shell->windows().projectWindows().size() == 1; }));
        window = shell->windows().projectWindows().front();
        window->resize(1280, 760);
        auto* context = WindowCommandContext::of(window);
        ASSERT_NE(context, nullptr);
        state = qobject_cast<ProjectWindowState*>(context->projectWindowState());
        ASSERT_NE(state, nullptr);
        undo = context->projectUndoStack();
        bar = window->findChild<WindowMenuBar*>();
        ASSERT_NE(bar, nullptr);
        content = qobject_cast<ProjectWindowView*>(window->centralWidget());
        ASSERT_NE(content, nullptr);
        // The opening scan finds the three images.
        ASSERT_TRUE(pumpUntil([&] { return media().size() == 3; }, 20000));
        ASSERT_TRUE(pumpUntil([&] {
            auto* c = state->refreshCoordinator();
            return c && !c->isScanning();
        }));
        drain();
    }
    void TearDown() override {
        applyAppearance(Appearance::light);
        shell.reset();
        drain();
    }

    std::vector<std::shared_ptr<MediaEntity>> media() {
        return view().fetch<MediaEntity>(FetchRequest{std::string(MediaEntity::entityName), std::nullopt, {}, 0, 0});
    }
    QSet<QUuid> ids(int count) {
        QSet<QUuid> out;
        for (const auto& m : media())
            if (out.size() < count) out.insert(m->id());
        return out;
    }
    void select(const QSet<QUuid>& selected) {
        state->selection().setSelectedMediaIDs(selected);
        drain();  // the menus follow on the next turn of the event loop
    }
    QAction* action(const std::string& id) {
        QAction* a = bar->action(id);
        EXPECT_NE(a, nullptr) << id;
        return a;
    }
    bool enabled(const std::string& id) { return action(id) && action(id)->isEnabled(); }
    QString text(const std::string& id) { return action(id) ? action(id)->text() : QString(); }
    // A missing item fails in action() rather than being read through a null pointer.
    bool checked(const std::string& id) { return action(id) && action(id)->isChecked(); }
    bool marked(const std::string& id) { return action(id) && !action(id)->icon().isNull(); }

    RecordingDialogs dialogs;
    std::shared_ptr<ProjectEntity> project;
    std::unique_ptr<VardelShell> shell;
    ShellWindow* window = nullptr;
    ProjectWindowState* state = nullptr;
    QUndoStack* undo = nullptr;
    WindowMenuBar* bar = nullptr;
    ProjectWindowView* content = nullptr;
};

TEST_F(ProjectWindowMenuTest, EnablingFollowsTheSelectionAndRatingsAndLabelsLandInTheStore) {
    // Nothing selected: the item commands are off.
    for (const char* id : {"media.rating", "media.colorLabel", "media.addToCollection", "file.moveToTrash",
                           "file.reread", "view.compare", "edit.undo"})
        EXPECT_FALSE(enabled(id)) << id;
    EXPECT_TRUE(enabled("file.rescan"));
    EXPECT_TRUE(enabled("view.sortBy"));

    const QSet<QUuid> two = ids(2);
    select(two);
    for (const char* id : {"media.rating", "media.colorLabel", "media.addToCollection", "file.moveToTrash",
                           "file.reread", "view.compare"})
        EXPECT_TRUE(enabled(id)) << id;
    EXPECT_EQ(text("view.compare"), "Compare 2 Items");

    ASSERT_TRUE(bar->trigger("media.rating.4"));
    ASSERT_TRUE(pumpUntil([&] {
        return std::all_of(two.begin(), two.end(), [&](const QUuid& id) { return stored(id)->rating() == 4; });
    }));
    ASSERT_TRUE(bar->trigger("media.label.green"));
    ASSERT_TRUE(pumpUntil([&] {
        return std::all_of(two.begin(), two.end(),
                           [&](const QUuid& id) { return stored(id)->colorLabel() == std::optional<std::string>("green"); });
    }));
    // Both steps are on the window's undo stack; the menu names the last one and undoes it.
    drain();
    ASSERT_TRUE(enabled("edit.undo"));
    EXPECT_EQ(text("edit.undo"), "Undo Set Color Label");
    ASSERT_TRUE(bar->trigger("edit.undo"));
    ASSERT_TRUE(pumpUntil([&] { return !stored(*two.begin())->colorLabel().has_value(); }));
    EXPECT_EQ(stored(*two.begin())->rating(), 4);
    ASSERT_TRUE(bar->trigger("media.label.none"));

    // Collections of the project are offered; adding puts the selection into the collection, and
    // shown, the collection names the remove item.
    const auto best = collectionService().create("Best", project->id(), {});
    ASSERT_NE(best, nullptr);
    drain();
    ASSERT_TRUE(bar->trigger("media.addToCollection." + upper(best->id())));
    EXPECT_EQ(collectionService().collectionsContainingAll(two, project->id()), QSet<QUuid>{best->id()});
    EXPECT_EQ(text("media.removeFromCollection"), "Remove from Collection");
    EXPECT_FALSE(enabled("media.removeFromCollection"));
    state->selectScope(LibraryScope::collection(best->id()));
    select(two);
    EXPECT_EQ(text("media.removeFromCollection"), QStringLiteral("Remove from “Best”"));
    ASSERT_TRUE(bar->trigger("media.removeFromCollection"));
    EXPECT_TRUE(collectionService().collectionsContainingAll(two, project->id()).isEmpty());

    // Without a selection the rating items do nothing, whatever a stale menu offered.
    select({});
    EXPECT_FALSE(bar->trigger("media.rating.2"));
    EXPECT_EQ(stored(*two.begin())->rating(), 4);
}

TEST_F(ProjectWindowMenuTest, SortLayoutPanelsAndSectionsChangeTheWindow) {
    struct Step {
        const char* item;
        std::function<bool()> holds;
    };
    const std::vector<Step> steps{
        {"view.sort.name", [&] { return state->sortField() == MediaSortField::name && state->sortAscending(); }},
        // The same field again turns the order round.
        {"view.sort.name", [&] { return state->sortField() == MediaSortField::name && !state->sortAscending(); }},
        {"view.sort.rating", [&] { return state->sortField() == MediaSortField::rating && !state->sortAscending(); }},
        {"view.asList", [&] { return state->browsingLayout() == BrowsingLayout::list; }},
        {"view.asGrid", [&] { return state->browsingLayout() == BrowsingLayout::grid; }},
        {"view.panel.filters", [&] { return state->visibleSidePanel() == SidePanel::filters && content->inspector()->isVisible(); }},
        {"view.panel.duplicates", [&] { return state->visibleSidePanel() == SidePanel::duplicates; }},
        {"view.panel.duplicates", [&] { return !state->isSidePanelShown() && !content->inspector()->isVisible(); }},
        {"view.inspector", [&] { return state->isSidePanelShown(); }},
        {"edit.find", [&] { return state->searchFocusRequest() == 1; }},
        {"view.zoomIn", [&] { return state->gridTileSize() == 240; }},
        {"view.zoomOut", [&] { return state->gridTileSize() == 200; }},
        {"view.generate", [&] { return state->section() == AppSection::generate; }},
        {"view.library", [&] { return state->section() == AppSection::library; }},
    };
    window->show();
    for (const Step& step : steps) {
        ASSERT_TRUE(bar->trigger(step.item)) << step.item;
        EXPECT_TRUE(pumpUntil(step.holds, 3000)) << step.item;
    }
    // The titles and marks say what the window shows now.
    drain();
    EXPECT_EQ(text("view.inspector"), "Hide Inspector");
    EXPECT_EQ(text("view.panel.filters"), "Show Filters");
    EXPECT_TRUE(marked("view.sort.rating"));
    EXPECT_FALSE(marked("view.sort.name"));
    EXPECT_TRUE(checked("view.library"));

    // Switching the shown section's toggle off leaves the window in it.
    ASSERT_TRUE(bar->trigger("view.library"));
    drain();
    EXPECT_EQ(state->section(), AppSection::library);
    EXPECT_TRUE(checked("view.library"));

    // The generate section takes the library's commands away.
    select(ids(1));
    EXPECT_TRUE(enabled("media.rating"));
    ASSERT_TRUE(bar->trigger("view.generate"));
    drain();
    for (const char* id : {"media.rating", "media.colorLabel", "file.rescan", "file.addImages", "view.sortBy", "view.asList"})
        EXPECT_FALSE(enabled(id)) << id;
    EXPECT_TRUE(checked("view.generate"));
}

TEST_F(ProjectWindowMenuTest, StepsMadeElsewhereAndTheGenerationSettingReachTheMenus) {
    // A rating from the toolbar's menu is the Edit menu's to undo, without the menu bar acting.
    const QSet<QUuid> one = ids(1);
    select(one);
    state->setRating(3, undo);
    ASSERT_TRUE(pumpUntil([&] { return stored(*one.begin())->rating() == 3; }));
    drain();
    ASSERT_TRUE(enabled("edit.undo"));
    EXPECT_EQ(text("edit.undo"), "Undo Set Rating");
    ASSERT_TRUE(bar->trigger("edit.undo"));
    ASSERT_TRUE(pumpUntil([&] { return stored(*one.begin())->rating() == 0; }));
    drain();
    EXPECT_TRUE(enabled("edit.redo"));

    // Generation hidden: no section items and no generation commands; the window is all library.
    ASSERT_TRUE(bar->trigger("view.generate"));
    drain();
    EXPECT_FALSE(enabled("media.rating"));
    settings().setBool("generation.visible", false);
    drain();
    for (const char* id : {"view.library", "view.generate", "view.showHistory", "view.showGeneration",
                           "file.reuseSettings", "file.useAsStartingImage"})
        EXPECT_EQ(bar->action(id), nullptr) << id;
    EXPECT_TRUE(enabled("media.rating"));
    EXPECT_TRUE(enabled("file.rescan"));
}

TEST_F(ProjectWindowMenuTest, KeysFireOnlyWhileTheirItemMayActAndNoTwoActionsShareOne) {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    drain();
    const AppShortcut filters = AppShortcuts::toggleFilters;
    QTest::keyClick(window, filters.key, filters.modifiers);
    ASSERT_TRUE(pumpUntil([&] { return state->visibleSidePanel() == SidePanel::filters; }, 3000));
    // The generate section turns "as List" off, and its key with it.
    const AppShortcut grid = AppShortcuts::viewAsList;
    ASSERT_TRUE(bar->trigger("view.generate"));
    drain();
    QTest::keyClick(window, grid.key, grid.modifiers);
    drain();
    EXPECT_EQ(state->browsingLayout(), BrowsingLayout::grid);
    ASSERT_TRUE(bar->trigger("view.library"));
    drain();
    QTest::keyClick(window, grid.key, grid.modifiers);
    ASSERT_TRUE(pumpUntil([&] { return state->browsingLayout() == BrowsingLayout::list; }, 3000));

    // The menu bar, the toolbar and the window's parts together give each key to one action.
    std::map<QKeySequence, QString> keys;
    for (QAction* a : window->findChildren<QAction*>()) {
        for (const QKeySequence& key : a->shortcuts()) {
            if (key.isEmpty() || a->shortcutContext() == Qt::WidgetShortcut) continue;
            const auto [it, inserted] = keys.emplace(key, a->text());
            EXPECT_TRUE(inserted) << key.toString().toStdString() << ": " << a->text().toStdString() << " and "
                                  << it->second.toStdString();
        }
    }
}

TEST_F(ProjectWindowMenuTest, FileItemsWorkOnTheProjectFolder) {
    const fs::path folder = folderOf(project);
    // "Rescan Folder" starts a scan of the folder.
    auto started = std::make_shared<int>(0);
    state->refreshCoordinator()->onScanStarted([started] { ++*started; });
    ASSERT_TRUE(bar->trigger("file.rescan"));
    ASSERT_TRUE(pumpUntil([&] { return *started == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return !state->refreshCoordinator()->isScanning(); }));

    // "Add Images…" asks for files over the window and copies the chosen ones into the folder.
    const fs::path outside = root() / "outside" / "d.png";
    writePng(outside, Qt::yellow);
    ASSERT_TRUE(bar->trigger("file.addImages"));
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (chooser = window->findChild<QFileDialog*>()) != nullptr; }));
    EXPECT_EQ(chooser->windowTitle(), "Add Images");
    chooser->setDirectory(QString::fromStdString(outside.parent_path().string()));
    chooser->selectFile(QString::fromStdString(outside.string()));
    static_cast<QDialog*>(chooser)->accept();  // the dialog's own accept: the chosen files go out
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(folder / "d.png"); }));
    EXPECT_TRUE(fs::exists(outside));
    ASSERT_TRUE(pumpUntil([&] { return media().size() == 4; }, 20000));

    // "New Folder" makes one in the folder shown and starts renaming it.
    ASSERT_TRUE(bar->trigger("file.newFolder"));
    ASSERT_TRUE(pumpUntil([&] { return fs::is_directory(folder / "untitled folder"); }));
    EXPECT_TRUE(pumpUntil([&] { return state->renamingSubfolderPath() == std::optional<std::string>("untitled folder"); }));

    // "Move to Trash" asks first; nothing goes until the user confirms.
    select(ids(1));
    ASSERT_TRUE(bar->trigger("file.moveToTrash"));
    ASSERT_TRUE(pumpUntil([&] { return !dialogs.presented.empty(); }));
    const DialogText& asked = dialogs.presented.back();
    EXPECT_TRUE(asked.title.contains("Trash")) << asked.title.toStdString();
    const auto cancel = std::find_if(asked.buttons.begin(), asked.buttons.end(),
                                     [](const DialogButton& b) { return b.role == DialogButton::Role::cancel; });
    ASSERT_NE(cancel, asked.buttons.end());
    ASSERT_EQ(dialogs.pendingPresented.size(), 1u);
    dialogs.pendingPresented.back()(static_cast<std::size_t>(cancel - asked.buttons.begin()));
    drain();
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"a.png", "b.png", "c.png", "d.png", "untitled folder"}));
}

TEST_F(ProjectWindowMenuTest, MenusShots) {
    window->show();
    select(ids(2));
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        for (const char* name : {"file", "view", "media"}) {
            auto* menu = bar->menuBar()->findChild<QMenu*>(name);
            ASSERT_NE(menu, nullptr) << name;
            menu->setPalette(QApplication::palette());
            menu->popup(window->mapToGlobal(QPoint(0, 0)));
            ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));
            pumpFor(50);
            saveScreenshot(*menu, QStringLiteral("project-window-menu-%1-%2").arg(name, QString::fromLatin1(rawValue(look).data())));
            menu->hide();
        }
        window->setPalette(QApplication::palette());
        pumpFor(50);
        saveScreenshot(*window, QStringLiteral("project-window-with-menus-%1").arg(QString::fromLatin1(rawValue(look).data())));
    }
}

}  // namespace
}  // namespace vardel::test
