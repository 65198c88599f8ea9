// The menus of a window as values, in each kind of window (none of the project's, the start
// window, a project window in its library and in its generate section), and the menu bar built
// from them: shortcuts of disabled items never fire, and an item acts only when it still may.
#include "Vardel/app/app_menus.h"
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/shell/window_menu_bar.h"

#include "Vardel/support/testing/screenshots.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vardel {
namespace {

ProjectMenuState busyWindow(AppSection section) {
    ProjectMenuState p;
    p.section = section;
    p.isLibrarySectionActive = section == AppSection::library;
    p.isGenerationVisible = true;
    p.hasSelection = p.hasSelectionOrFolder = p.hasBulkSelection = p.hasSingleSelection = true;
    p.hasMultipleSelection = p.hasSingleImageSelection = true;
    p.selectedCount = 3;
    p.actionTargetCount = 3;
    p.canUseGenerationSettings = p.hasInspectedMediaInProject = p.canRevertToFileMetadata = true;
    p.isBrowsingNarrowed = p.hasInspectedPrompt = p.canIncreaseTileSize = p.canDecreaseTileSize = true;
    p.isSidePanelShown = true;
    p.visibleSidePanel = MenuSidePanel::filters;
    p.canExportSelection = p.upscaleSupported = p.canUpscaleSelection = true;
    p.collections = {{QUuid::createUuid(), "Best"}, {QUuid::createUuid(), "Faves"}};
    p.activeCollection = p.collections[1];
    p.canRemoveSelectionFromCollection = true;
    return p;
}

MenuInputs inputsFor(const std::string& kind) {
    MenuInputs in;
    in.recentProjects = {{QUuid::createUuid(), "Portraits"}};
    if (kind == "picker") {
        in.hasFindProjects = in.hasOpenFolder = true;
        in.pickerProjectActions = QSet<ProjectCardAction>{ProjectCardAction::relink, ProjectCardAction::pin,
                                                          ProjectCardAction::rename, ProjectCardAction::remove,
                                                          ProjectCardAction::open};
    }
    if (kind == "library") in.project = busyWindow(AppSection::library);
    if (kind == "generate") in.project = busyWindow(AppSection::generate);
    return in;
}

// "-" absent, "d" disabled, "e" enabled, "c" enabled and checked, "x" disabled and checked.
char stateOf(const std::vector<Menu>& menus, const std::string& id) {
    const MenuItem* m = findMenuItem(menus, id);
    if (!m) return '-';
    if (m->checked) return m->enabled ? 'c' : 'x';
    return m->enabled ? 'e' : 'd';
}

TEST(AppMenusTest, EveryItemInEveryKindOfWindow) {
    const std::vector<std::string> kinds{"none", "picker", "library", "generate"};
    // id, then the state in each kind of window.
    const std::vector<std::pair<std::string, std::string>> table{
        {"file.openFolder", "eeee"},     {"file.openRecent", "eeee"},       {"file.addImages", "dded"},
        {"file.newFolder", "dded"},      {"file.export", "dded"},           {"file.upscale", "--ed"},
        {"file.picker.6", "-e--"},       {"file.picker.4", "-e--"},         {"file.picker.1", "-e--"},         {"file.picker.5", "----"},
        {"file.picker.0", "----"},       {"file.picker.7", "----"},         {"file.rescan", "dded"},
        {"file.reread", "dded"},         {"file.reuseSettings", "ddee"},    {"file.useAsStartingImage", "dded"},
        {"file.revert", "dded"},         {"file.moveToTrash", "ddee"},      {"file.closeWindow", "eeee"},
        {"file.quit", "eeee"},           {"edit.undo", "dddd"},             {"edit.redo", "dddd"},
        {"edit.find", "deee"},           {"edit.settings", "eeee"},         {"view.library", "ddce"},
        {"view.generate", "ddec"},       {"view.showHistory", "ddee"},      {"view.showGeneration", "ddee"},
        {"view.inspector", "ddee"},      {"view.panel.filters", "ddee"},    {"view.panel.duplicates", "ddee"},
        {"view.panel.metadata", "ddee"}, {"view.asGrid", "dded"},           {"view.asList", "dded"},
        {"view.compare", "ddee"},        {"view.fillThumbnails", "xxcx"},   {"view.sortBy", "dded"},
        {"view.sort.name", "dded"},      {"view.originalSize", "ddee"},     {"view.zoomIn", "ddee"},
        {"view.zoomOut", "ddee"},        {"view.selectMode", "dded"},       {"view.filmstrip", "dded"},
        {"go.back", "dded"},             {"media.quickLook", "ddee"},       {"media.copyPrompt", "dded"},
        {"media.rating", "dded"},        {"media.colorLabel", "dded"},      {"media.addToCollection", "dded"},
        {"media.removeFromCollection", "dded"}, {"media.newCollection", "dded"},
        {"window.projectPicker", "eeee"}, {"help.help", "eeee"},            {"help.about", "eeee"},
        {"help.checkForUpdates", "----"},
    };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const auto menus = buildMenus(inputsFor(kinds[k]));
        for (const auto& [id, states] : table) {
            EXPECT_EQ(stateOf(menus, id), states[k]) << id << " in " << kinds[k];
        }
    }
}

TEST(AppMenusTest, TitlesFollowTheWindow) {
    const auto none = buildMenus(inputsFor("none"));
    EXPECT_EQ(findMenuItem(none, "view.inspector")->title, "Show Inspector");
    EXPECT_EQ(findMenuItem(none, "view.panel.filters")->title, "Show Filters");
    EXPECT_EQ(findMenuItem(none, "view.compare")->title, compareCommandTitle(0));
    EXPECT_EQ(findMenuItem(none, "media.removeFromCollection")->title, "Remove from Collection");
    EXPECT_TRUE(findMenuItem(none, "media.addToCollection")->children.empty());

    auto in = inputsFor("library");
    const auto library = buildMenus(in);
    EXPECT_EQ(findMenuItem(library, "view.inspector")->title, "Hide Inspector");
    EXPECT_EQ(findMenuItem(library, "view.panel.filters")->title, "Hide Filters");
    EXPECT_EQ(findMenuItem(library, "view.panel.metadata")->title, "Show Metadata");
    EXPECT_EQ(findMenuItem(library, "view.compare")->title, "Compare 3 Items");
    EXPECT_EQ(findMenuItem(library, "file.upscale")->title, "Upscale Images…");
    EXPECT_EQ(findMenuItem(library, "media.removeFromCollection")->title, "Remove from “Faves”");
    EXPECT_EQ(findMenuItem(library, "view.sort.dateModified")->iconName, "chevron.down");
    EXPECT_TRUE(findMenuItem(library, "view.sort.name")->iconName.isEmpty());

    std::vector<QString> ratings;
    for (const MenuItem& m : findMenuItem(library, "media.rating")->children)
        ratings.push_back(m.separator ? "-" : m.title);
    EXPECT_EQ(ratings, (std::vector<QString>{"None", "-", "★★★★★", "★★★★", "★★★", "★★", "★"}));
    EXPECT_EQ(findMenuItem(library, "media.rating.1")->accessibleName, "1 Star");
    EXPECT_EQ(findMenuItem(library, "media.rating.3")->accessibleName, "3 Stars");
    std::vector<QString> labels;
    for (const MenuItem& m : findMenuItem(library, "media.colorLabel")->children)
        if (!m.separator) labels.push_back(m.title);
    EXPECT_EQ(labels, (std::vector<QString>{"None", "Red", "Yellow", "Green", "Blue", "Purple"}));
    std::vector<QString> collections;
    for (const MenuItem& m : findMenuItem(library, "media.addToCollection")->children)
        collections.push_back(m.separator ? "-" : m.title);
    EXPECT_EQ(collections, (std::vector<QString>{"New Collection…", "-", "Best", "Faves"}));
    std::vector<QString> sorts;
    for (const MenuItem& m : findMenuItem(library, "view.sortBy")->children) sorts.push_back(m.title);
    EXPECT_EQ(sorts, (std::vector<QString>{"Date Modified", "Date Added", "Name", "Size", "Dimensions", "Rating",
                                           "Label", "Model", "Platform"}));

    in.project->actionTargetCount = 1;
    in.project->sortField = MediaSortField::name;
    in.project->sortAscending = true;
    in.project->collections.clear();
    const auto one = buildMenus(in);
    EXPECT_EQ(findMenuItem(one, "file.upscale")->title, "Upscale…");
    EXPECT_EQ(findMenuItem(one, "view.sort.name")->iconName, "chevron.up");
    EXPECT_EQ(findMenuItem(one, "media.addToCollection")->children.size(), 1u);

    // Without upscaling on this computer there is no upscale item at all.
    in.project->upscaleSupported = false;
    EXPECT_EQ(findMenuItem(buildMenus(in), "file.upscale"), nullptr);
}

TEST(AppMenusTest, PickerActionsComeInTheFileMenusOrder) {
    auto in = inputsFor("picker");
    in.pickerProjectActions = QSet<ProjectCardAction>(
        {ProjectCardAction::relink, ProjectCardAction::copyPath, ProjectCardAction::showInFinder,
         ProjectCardAction::unpin, ProjectCardAction::rename});
    std::vector<QString> titles;
    bool inBlock = false;
    const auto menus = buildMenus(in);  // the loop reads the items of these menus, kept alive here
    for (const MenuItem& m : menus.front().items) {
        if (m.id == "file.sep.picker") inBlock = true;
        else if (m.separator) inBlock = false;
        else if (inBlock) titles.push_back(m.title);
    }
    EXPECT_EQ(titles, (std::vector<QString>{title(ProjectCardAction::rename), title(ProjectCardAction::unpin),
                                            title(ProjectCardAction::showInFinder), title(ProjectCardAction::copyPath),
                                            title(ProjectCardAction::relink)}));
    // An empty set still has its separator.
    in.pickerProjectActions = QSet<ProjectCardAction>{};
    EXPECT_NE(findMenuItem(buildMenus(in), "file.sep.picker"), nullptr);
}

TEST(AppMenusTest, HiddenGenerationAndEmptyRecents) {
    auto in = inputsFor("library");
    in.isGenerationEnabled = false;
    in.recentProjects.clear();
    const auto menus = buildMenus(in);
    for (const char* id : {"view.library", "view.generate", "view.showHistory", "view.showGeneration",
                           "view.sep.sections", "file.reuseSettings", "file.useAsStartingImage"})
        EXPECT_EQ(findMenuItem(menus, id), nullptr) << id;
    EXPECT_EQ(menus[2].items.front().id, "view.inspector");
    EXPECT_FALSE(findMenuItem(menus, "file.openRecent")->enabled);
    // Generation hidden: the library is the window's only section.
    in.isGenerationEnabled = true;
    in.project->isGenerationVisible = false;
    in.project->section = AppSection::generate;
    EXPECT_EQ(stateOf(buildMenus(in), "view.library"), 'c');
    EXPECT_EQ(stateOf(buildMenus(in), "view.generate"), 'e');
}

TEST(AppMenusTest, NoTwoItemsOfAWindowShareAKeyAndTheTablesKeysAreThere) {
    for (const std::string kind : {"none", "picker", "library", "generate"}) {
        std::map<QKeySequence, std::string> seen;
        const auto menus = buildMenus(inputsFor(kind));
        for (const MenuItem* m : allMenuItems(menus)) {
            if (!m->shortcut) continue;
            const auto [it, fresh] = seen.emplace(m->shortcut->sequence(), m->id);
            EXPECT_TRUE(fresh) << m->id << " and " << it->second << " share " << m->shortcut->displayText().toStdString();
        }
    }
    const auto menus = buildMenus(inputsFor("library"));
    const std::vector<std::pair<std::string, AppShortcut>> keys{
        {"file.openFolder", AppShortcuts::openFolder}, {"file.rescan", AppShortcuts::rescanFolder},
        {"edit.find", AppShortcuts::find},             {"go.back", AppShortcuts::back},
        {"media.copyPrompt", AppShortcuts::copyPrompt}, {"file.export", AppShortcuts::exportItems},
        {"help.help", AppShortcuts::help},             {"view.library", AppShortcuts::librarySection},
        {"file.quit", AppShortcuts::quit},             {"edit.settings", AppShortcuts::settings}};
    for (const auto& [id, key] : keys) EXPECT_EQ(findMenuItem(menus, id)->shortcut, key) << id;
    EXPECT_FALSE(findMenuItem(menus, "file.moveToTrash")->shortcut.has_value());
    EXPECT_FALSE(findMenuItem(menus, "file.upscale")->shortcut.has_value());
}

class WindowMenuBarTest : public ::testing::Test {
protected:
    WindowMenuBarTest() {
        window.resize(700, 300);
        bar = new WindowMenuBar(
            window, [this] { return inputs; }, [this](const MenuItem& item) { performed.push_back(item.id); });
        window.show();
        window.activateWindow();
    }
    MenuInputs inputs = inputsFor("none");
    std::vector<std::string> performed;
    QMainWindow window;
    WindowMenuBar* bar = nullptr;
};

TEST_F(WindowMenuBarTest, ADisabledItemsShortcutNeverFiresAndItsStateFollowsTheWindow) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QAction* rescan = bar->action("file.rescan");
    ASSERT_NE(rescan, nullptr);
    EXPECT_FALSE(rescan->isEnabled());
    EXPECT_EQ(rescan->shortcut(), AppShortcuts::rescanFolder.sequence());
    QTest::keyClick(&window, AppShortcuts::rescanFolder.key, AppShortcuts::rescanFolder.modifiers);
    EXPECT_TRUE(performed.empty());

    inputs = inputsFor("library");
    bar->scheduleRefresh();
    QCoreApplication::processEvents();
    // The File menu has other items now (the upscale item): it was made again.
    rescan = bar->action("file.rescan");
    ASSERT_NE(rescan, nullptr);
    EXPECT_TRUE(rescan->isEnabled());
    QTest::keyClick(&window, AppShortcuts::rescanFolder.key, AppShortcuts::rescanFolder.modifiers);
    EXPECT_EQ(performed, std::vector<std::string>{"file.rescan"});

    // Nothing in the window's QActions shares a key.
    std::set<QKeySequence> keys;
    for (QAction* a : window.findChildren<QAction*>()) {
        if (a->shortcut().isEmpty()) continue;
        EXPECT_TRUE(keys.insert(a->shortcut()).second) << a->text().toStdString();
    }
    test::saveScreenshot(window, "menu-bar");
}

TEST_F(WindowMenuBarTest, AnItemLooksAgainWhenItActs) {
    inputs = inputsFor("library");
    bar->refresh();
    QAction* trash = bar->action("file.moveToTrash");
    ASSERT_TRUE(trash->isEnabled());
    // The selection went since the menu was last computed: the stale item does nothing.
    inputs.project->hasSelectionOrFolder = false;
    trash->trigger();
    EXPECT_TRUE(performed.empty());
    // An item inside a disabled sub-menu does nothing either.
    inputs.project->hasSelection = false;
    EXPECT_FALSE(bar->trigger("media.rating.5"));
    inputs.project->hasSelection = true;
    EXPECT_TRUE(bar->trigger("media.rating.5"));
    EXPECT_FALSE(bar->trigger("no.such.item"));
    EXPECT_EQ(performed, std::vector<std::string>{"media.rating.5"});
}

TEST_F(WindowMenuBarTest, MenusAreMadeAgainWhenTheirItemsChangeAndRecomputedBeforeTheyShow) {
    QMenu* file = bar->menuBar()->findChild<QMenu*>("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(bar->action("file.picker.6"), nullptr);
    inputs = inputsFor("picker");
    Q_EMIT file->aboutToShow();
    ASSERT_NE(bar->action("file.picker.6"), nullptr);
    EXPECT_EQ(bar->action("file.picker.6")->text(), title(ProjectCardAction::rename));
    bar->action("file.picker.6")->trigger();
    EXPECT_EQ(performed, std::vector<std::string>{"file.picker.6"});
    QMenu* recent = bar->action("file.openRecent")->menu();
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->actions().size(), 1);
    EXPECT_EQ(recent->actions().front()->text(), "Portraits");
}

}  // namespace
}  // namespace vardel
