#pragma once

// The menus of every window as values: which items a window's menu bar has, their titles,
// shortcuts and enabled and checked states, computed from what the window publishes (a project
// window's state, the picker's actions) and the application's settings. Nothing here is a widget;
// the menu bar of a window is built from these values and asks for them again before it shows a
// menu and before an item acts, so an item whose condition no longer holds does nothing.
//
// Hidden items are absent, not disabled.

#include "Vardel/app/base/app_shortcut.h"
#include "Vardel/support/color_label.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/app/app_section.h"
#include "Vardel/app/project_card_action.h"

#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <string>
#include <vector>

namespace vardel {

enum class MenuSidePanel { filters, duplicates, metadata };

// What the menus need to know of the key project window, read when the menus are computed.
struct ProjectMenuState {
    bool isLibrarySectionActive = true;
    bool isGenerationVisible = true;
    AppSection section = AppSection::library;
    bool hasSelection = false;
    bool hasSelectionOrFolder = false;
    bool hasBulkSelection = false;
    bool hasSingleSelection = false;
    bool hasMultipleSelection = false;
    bool hasSingleImageSelection = false;
    int selectedCount = 0;
    int actionTargetCount = 0;
    // A media is open in the viewer.
    bool isMediaOpen = false;
    bool isProjectBeingRemoved = false;
    bool canUseGenerationSettings = false;
    // The inspected media exists and belongs to the window's project.
    bool hasInspectedMediaInProject = false;
    bool canRevertToFileMetadata = false;
    bool isBrowsingNarrowed = false;
    bool hasInspectedPrompt = false;
    bool canIncreaseTileSize = false;
    bool canDecreaseTileSize = false;
    bool isSidePanelShown = false;
    std::optional<MenuSidePanel> visibleSidePanel;
    MediaSortField sortField = MediaSortField::dateModified;
    bool sortAscending = false;
    bool isFilmstripVisible = true;
    bool isListSelectMode = false;
    bool canExportSelection = false;
    // Upscaling runs on this computer; without it the File menu has no upscale item.
    bool upscaleSupported = false;
    bool canUpscaleSelection = false;
    struct Collection {
        QUuid id;
        QString name;
    };
    std::vector<Collection> collections;
    std::optional<Collection> activeCollection;
    bool canRemoveSelectionFromCollection = false;
};

struct RecentMenuEntry {
    QUuid id;
    QString name;
};

// Everything the menus of one window are computed from.
struct MenuInputs {
    // Set while a project window is the window in question.
    std::optional<ProjectMenuState> project;
    // "generation.visible" and "grid.fillsThumbnails" (both default true).
    bool isGenerationEnabled = true;
    bool fillsGridThumbnails = true;
    // The picker's published values.
    bool hasFindProjects = false;
    bool hasOpenFolder = false;
    std::optional<QSet<ProjectCardAction>> pickerProjectActions;
    std::vector<RecentMenuEntry> recentProjects;
    // The window's undo stack.
    bool canUndo = false;
    bool canRedo = false;
    QString undoText;
    QString redoText;
    // The updater offers a check, and one may be started now.
    bool updaterAvailable = false;
    bool canCheckForUpdates = false;
};

// What an item does; the argument says which rating, label, field, collection or project.
enum class MenuCommand {
    none,
    about, checkForUpdates, help, settings, quit, closeWindow, showProjectPicker,
    openFolder, openRecent, addImages, newFolder, exportItems, upscale, pickerAction, rescanFolder,
    rereadMetadata, reuseSettings, useAsStartingImage, revertToFileMetadata, moveToTrash,
    undo, redo, find,
    showLibrary, showGenerate, showHistory, showGeneration, toggleInspector, togglePanel, viewAsGrid, viewAsList,
    compare, fillThumbnails, sortBy, toggleOriginalSize, zoomIn, zoomOut, toggleSelectMode, toggleFilmstrip,
    back, quickLook, copyPrompt, setRating, setColorLabel, newCollection, addToCollection, removeFromCollection,
};

struct MenuItem {
    // Unique within the window's menus: "file.openFolder", "media.rating.5", "file.recent.<UUID>".
    std::string id;
    QString title;
    QString accessibleName;  // empty: the title
    QString iconName;        // a symbol name of the icon table, or empty
    std::optional<AppShortcut> shortcut;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool separator = false;
    MenuCommand command = MenuCommand::none;
    int intArgument = 0;
    QUuid uuidArgument;
    std::vector<MenuItem> children;  // a sub-menu when not empty or when isSubmenu
    bool isSubmenu = false;

    static MenuItem divider(std::string id) {
        MenuItem item;
        item.id = std::move(id);
        item.separator = true;
        return item;
    }
};

struct Menu {
    std::string id;  // "file", "edit", "view", "go", "media", "window", "help"
    QString title;   // with its mnemonic: "&File"
    std::vector<MenuItem> items;
};

std::vector<Menu> buildMenus(const MenuInputs& inputs);

// The item with the id anywhere in the menus, or null.
const MenuItem* findMenuItem(const std::vector<Menu>& menus, const std::string& id);
// Every item, sub-menu items included, in menu order.
std::vector<const MenuItem*> allMenuItems(const std::vector<Menu>& menus);

QString sortFieldTitle(MediaSortField field);
// "Red", "Yellow", …
QString colorLabelTitle(ColorLabel label);

}  // namespace vardel
