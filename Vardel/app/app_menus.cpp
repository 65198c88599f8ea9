#include "Vardel/app/app_menus.h"

#include "Vardel/app/accessibility_labels.h"
#include "Vardel/app/app_shortcuts.h"

namespace vardel {

namespace {

using S = AppShortcuts;

MenuItem item(std::string id, QString title, MenuCommand command, bool enabled,
              std::optional<AppShortcut> shortcut = std::nullopt) {
    MenuItem m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.command = command;
    m.enabled = enabled;
    m.shortcut = shortcut;
    return m;
}

MenuItem submenu(std::string id, QString title, bool enabled, std::vector<MenuItem> children) {
    MenuItem m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.enabled = enabled;
    m.isSubmenu = true;
    m.children = std::move(children);
    return m;
}

MenuItem toggle(std::string id, QString title, MenuCommand command, bool enabled, bool checked,
                std::optional<AppShortcut> shortcut = std::nullopt) {
    MenuItem m = item(std::move(id), std::move(title), command, enabled, shortcut);
    m.checkable = true;
    m.checked = checked;
    return m;
}

std::string uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

QString panelWord(MenuSidePanel panel) {
    switch (panel) {
    case MenuSidePanel::filters: return QStringLiteral("Filters");
    case MenuSidePanel::duplicates: return QStringLiteral("Duplicates");
    case MenuSidePanel::metadata: break;
    }
    return QStringLiteral("Metadata");
}

std::vector<MenuItem> fileMenu(const MenuInputs& in) {
    const std::optional<ProjectMenuState>& p = in.project;
    const bool window = p.has_value();
    const bool library = window && p->isLibrarySectionActive;
    const bool selected = window && p->hasSelection;
    // Adding files and folders is pointless while the project goes.
    const bool libraryKept = library && !p->isProjectBeingRemoved;

    std::vector<MenuItem> items;
    items.push_back(item("file.openFolder", QStringLiteral("Open Folder…"), MenuCommand::openFolder, true, S::openFolder));
    std::vector<MenuItem> recents;
    for (const RecentMenuEntry& entry : in.recentProjects) {
        MenuItem r = item("file.recent." + uuidText(entry.id), entry.name, MenuCommand::openRecent, true);
        r.uuidArgument = entry.id;
        recents.push_back(std::move(r));
    }
    items.push_back(submenu("file.openRecent", QStringLiteral("Open Recent"), !in.recentProjects.empty(), std::move(recents)));
    items.push_back(MenuItem::divider("file.sep.open"));
    items.push_back(item("file.addImages", QStringLiteral("Add Images…"), MenuCommand::addImages, libraryKept));
    items.push_back(item("file.newFolder", QStringLiteral("New Folder"), MenuCommand::newFolder, libraryKept));
    // Export and upscale of the window's selection.
    items.push_back(MenuItem::divider("file.sep.export"));
    items.push_back(item("file.export", QStringLiteral("Export…"), MenuCommand::exportItems,
                         library && p->canExportSelection, S::exportItems));
    if (window && p->upscaleSupported)
        items.push_back(item("file.upscale",
                             p->actionTargetCount < 2 ? QStringLiteral("Upscale…") : QStringLiteral("Upscale Images…"),
                             MenuCommand::upscale, library && p->canUpscaleSelection));
    if (in.pickerProjectActions) {
        items.push_back(MenuItem::divider("file.sep.picker"));
        for (ProjectCardAction action : fileMenuProjectActions) {
            if (!in.pickerProjectActions->contains(action)) continue;
            MenuItem a = item("file.picker." + std::to_string(static_cast<int>(action)), title(action),
                              MenuCommand::pickerAction, true);
            a.intArgument = static_cast<int>(action);
            items.push_back(std::move(a));
        }
    }
    items.push_back(MenuItem::divider("file.sep.scan"));
    items.push_back(item("file.rescan", QStringLiteral("Rescan Folder"), MenuCommand::rescanFolder, library, S::rescanFolder));
    items.push_back(item("file.reread", QStringLiteral("Re-read Metadata from File"), MenuCommand::rereadMetadata,
                         library && selected));
    if (in.isGenerationEnabled) {
        items.push_back(item("file.reuseSettings", QStringLiteral("Reuse Settings"), MenuCommand::reuseSettings,
                             window && p->canUseGenerationSettings));
        items.push_back(item("file.useAsStartingImage", QStringLiteral("Use as Starting Image"),
                             MenuCommand::useAsStartingImage,
                             library && p->isGenerationVisible && p->hasInspectedMediaInProject));
    }
    items.push_back(item("file.revert", QStringLiteral("Revert to File Metadata"), MenuCommand::revertToFileMetadata,
                         library && p->canRevertToFileMetadata));
    items.push_back(MenuItem::divider("file.sep.trash"));
    items.push_back(item("file.moveToTrash", QStringLiteral("Move to Trash"), MenuCommand::moveToTrash,
                         window && p->hasSelectionOrFolder));
    items.push_back(MenuItem::divider("file.sep.window"));
    items.push_back(item("file.closeWindow", QStringLiteral("Close Window"), MenuCommand::closeWindow, true, S::closeWindow));
    items.push_back(item("file.quit", QStringLiteral("Quit"), MenuCommand::quit, true, S::quit));
    return items;
}

std::vector<MenuItem> editMenu(const MenuInputs& in) {
    std::vector<MenuItem> items;
    items.push_back(item("edit.undo", in.undoText.isEmpty() ? QStringLiteral("Undo") : QStringLiteral("Undo ") + in.undoText,
                         MenuCommand::undo, in.canUndo, AppShortcut{Qt::Key_Z, S::ctrl}));
    items.push_back(item("edit.redo", in.redoText.isEmpty() ? QStringLiteral("Redo") : QStringLiteral("Redo ") + in.redoText,
                         MenuCommand::redo, in.canRedo, AppShortcut{Qt::Key_Z, S::ctrlShift}));
    items.push_back(MenuItem::divider("edit.sep.find"));
    items.push_back(submenu("edit.findMenu", QStringLiteral("Find"), true,
                            {item("edit.find", QStringLiteral("Find…"), MenuCommand::find,
                                  in.project.has_value() || in.hasFindProjects, S::find)}));
    items.push_back(MenuItem::divider("edit.sep.settings"));
    items.push_back(item("edit.settings", QStringLiteral("Settings…"), MenuCommand::settings, true, S::settings));
    return items;
}

std::vector<MenuItem> viewMenu(const MenuInputs& in) {
    const std::optional<ProjectMenuState>& p = in.project;
    const bool window = p.has_value();
    const bool library = window && p->isLibrarySectionActive;
    std::vector<MenuItem> items;
    if (in.isGenerationEnabled) {
        const bool libraryOn = window && (!p->isGenerationVisible || p->section == AppSection::library);
        const bool generateOn = window && p->isGenerationVisible && p->section == AppSection::generate;
        items.push_back(toggle("view.library", QStringLiteral("Library"), MenuCommand::showLibrary, window, libraryOn,
                               S::librarySection));
        items.push_back(toggle("view.generate", QStringLiteral("Generate"), MenuCommand::showGenerate, window,
                               generateOn, S::generateSection));
        items.push_back(item("view.showHistory", QStringLiteral("Show History"), MenuCommand::showHistory, window,
                             S::showHistory));
        items.push_back(item("view.showGeneration", QStringLiteral("Show Generation"), MenuCommand::showGeneration,
                             window, S::showGeneration));
        items.push_back(MenuItem::divider("view.sep.sections"));
    }
    items.push_back(item("view.inspector",
                         (window && p->isSidePanelShown ? QStringLiteral("Hide") : QStringLiteral("Show")) +
                             QStringLiteral(" Inspector"),
                         MenuCommand::toggleInspector, window, S::toggleInspector));
    items.push_back(MenuItem::divider("view.sep.panels"));
    const std::pair<MenuSidePanel, AppShortcut> panels[] = {{MenuSidePanel::filters, S::toggleFilters},
                                                            {MenuSidePanel::duplicates, S::toggleDuplicates},
                                                            {MenuSidePanel::metadata, S::toggleMetadata}};
    for (const auto& [panel, shortcut] : panels) {
        const bool shown = window && p->visibleSidePanel == panel;
        MenuItem m = item("view.panel." + panelWord(panel).toLower().toStdString(),
                          (shown ? QStringLiteral("Hide ") : QStringLiteral("Show ")) + panelWord(panel),
                          MenuCommand::togglePanel, window, shortcut);
        m.intArgument = static_cast<int>(panel);
        items.push_back(std::move(m));
    }
    items.push_back(MenuItem::divider("view.sep.layout"));
    const bool layoutFree = library && !p->isMediaOpen;
    items.push_back(item("view.asGrid", QStringLiteral("as Grid"), MenuCommand::viewAsGrid, layoutFree, S::viewAsGrid));
    items.push_back(item("view.asList", QStringLiteral("as List"), MenuCommand::viewAsList, layoutFree, S::viewAsList));
    items.push_back(item("view.compare", compareCommandTitle(window ? p->selectedCount : 0), MenuCommand::compare,
                         window && p->hasMultipleSelection));
    items.push_back(toggle("view.fillThumbnails", QStringLiteral("Fill Thumbnails"), MenuCommand::fillThumbnails,
                           library, in.fillsGridThumbnails));
    std::vector<MenuItem> sorts;
    for (MediaSortField field : allMediaSortFields()) {
        MenuItem s = item("view.sort." + std::string(rawValue(field)), sortFieldTitle(field), MenuCommand::sortBy, library);
        s.intArgument = static_cast<int>(field);
        if (window && p->sortField == field)
            s.iconName = p->sortAscending ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
        sorts.push_back(std::move(s));
    }
    items.push_back(submenu("view.sortBy", QStringLiteral("Sort By"), library, std::move(sorts)));
    items.push_back(MenuItem::divider("view.sep.zoom"));
    items.push_back(item("view.originalSize", QStringLiteral("Toggle Original Size"), MenuCommand::toggleOriginalSize,
                         window && p->hasSingleSelection, S::toggleOriginalSize));
    items.push_back(item("view.zoomIn", QStringLiteral("Zoom In"), MenuCommand::zoomIn,
                         window && (p->hasSingleImageSelection || p->canIncreaseTileSize), S::zoomIn));
    items.push_back(item("view.zoomOut", QStringLiteral("Zoom Out"), MenuCommand::zoomOut,
                         window && (p->hasSingleImageSelection || p->canDecreaseTileSize), S::zoomOut));
    items.push_back(item("view.selectMode", QStringLiteral("Toggle Select Mode"), MenuCommand::toggleSelectMode, library,
                         S::toggleSelectMode));
    items.push_back(item("view.filmstrip",
                         window && p->isFilmstripVisible ? QStringLiteral("Hide Filmstrip") : QStringLiteral("Show Filmstrip"),
                         MenuCommand::toggleFilmstrip, library, S::toggleFilmstrip));
    return items;
}

std::vector<MenuItem> mediaMenu(const MenuInputs& in) {
    const std::optional<ProjectMenuState>& p = in.project;
    const bool window = p.has_value();
    const bool library = window && p->isLibrarySectionActive;
    const bool selected = window && p->hasSelection;
    std::vector<MenuItem> items;
    items.push_back(item("media.quickLook", QStringLiteral("Quick Look"), MenuCommand::quickLook,
                         window && p->hasBulkSelection));
    items.push_back(item("media.copyPrompt", QStringLiteral("Copy Prompt"), MenuCommand::copyPrompt,
                         library && p->hasInspectedPrompt, S::copyPrompt));
    items.push_back(MenuItem::divider("media.sep.rating"));

    std::vector<MenuItem> ratings;
    ratings.push_back(item("media.rating.0", QStringLiteral("None"), MenuCommand::setRating, true));
    ratings.push_back(MenuItem::divider("media.rating.sep"));
    for (int n = 5; n >= 1; --n) {
        MenuItem r = item("media.rating." + std::to_string(n), QString(n, QChar(0x2605)), MenuCommand::setRating, true);
        r.intArgument = n;
        r.accessibleName = n == 1 ? QStringLiteral("1 Star") : QStringLiteral("%1 Stars").arg(n);
        ratings.push_back(std::move(r));
    }
    items.push_back(submenu("media.rating", QStringLiteral("Rating"), library && selected, std::move(ratings)));

    std::vector<MenuItem> labels;
    MenuItem none = item("media.label.none", QStringLiteral("None"), MenuCommand::setColorLabel, true);
    none.intArgument = -1;
    labels.push_back(std::move(none));
    labels.push_back(MenuItem::divider("media.label.sep"));
    for (ColorLabel label : allColorLabels()) {
        MenuItem l = item("media.label." + std::string(rawValue(label)), colorLabelTitle(label),
                          MenuCommand::setColorLabel, true);
        l.intArgument = static_cast<int>(label);
        labels.push_back(std::move(l));
    }
    items.push_back(submenu("media.colorLabel", QStringLiteral("Color Label"), library && selected, std::move(labels)));

    // Collections.
    items.push_back(MenuItem::divider("media.sep.collections"));
    std::vector<MenuItem> add;
    if (window) {
        add.push_back(item("media.addToCollection.new", QStringLiteral("New Collection…"), MenuCommand::newCollection, true));
        if (!p->collections.empty()) add.push_back(MenuItem::divider("media.addToCollection.sep"));
        for (const auto& collection : p->collections) {
            MenuItem c = item("media.addToCollection." + uuidText(collection.id), collection.name,
                              MenuCommand::addToCollection, true);
            c.uuidArgument = collection.id;
            add.push_back(std::move(c));
        }
    }
    items.push_back(submenu("media.addToCollection", QStringLiteral("Add to Collection"), library && selected,
                            std::move(add)));
    const bool hasActive = window && p->activeCollection.has_value();
    MenuItem remove = item("media.removeFromCollection",
                           hasActive ? QStringLiteral("Remove from “") + p->activeCollection->name + QStringLiteral("”")
                                     : QStringLiteral("Remove from Collection"),
                           MenuCommand::removeFromCollection,
                           library && selected && p->canRemoveSelectionFromCollection);
    if (hasActive) remove.uuidArgument = p->activeCollection->id;
    items.push_back(std::move(remove));
    items.push_back(item("media.newCollection", QStringLiteral("New Collection…"), MenuCommand::newCollection, library));
    return items;
}

void collect(const std::vector<MenuItem>& items, std::vector<const MenuItem*>& out) {
    for (const MenuItem& m : items) {
        out.push_back(&m);
        collect(m.children, out);
    }
}

}  // namespace

QString sortFieldTitle(MediaSortField field) {
    switch (field) {
    case MediaSortField::dateModified: return QStringLiteral("Date Modified");
    case MediaSortField::dateAdded: return QStringLiteral("Date Added");
    case MediaSortField::name: return QStringLiteral("Name");
    case MediaSortField::size: return QStringLiteral("Size");
    case MediaSortField::dimensions: return QStringLiteral("Dimensions");
    case MediaSortField::rating: return QStringLiteral("Rating");
    case MediaSortField::colorLabel: return QStringLiteral("Label");
    case MediaSortField::model: return QStringLiteral("Model");
    case MediaSortField::platform: break;
    }
    return QStringLiteral("Platform");
}

QString colorLabelTitle(ColorLabel label) {
    QString raw = QString::fromLatin1(rawValue(label).data(), static_cast<qsizetype>(rawValue(label).size()));
    if (!raw.isEmpty()) raw[0] = raw[0].toUpper();
    return raw;
}

std::vector<Menu> buildMenus(const MenuInputs& in) {
    std::vector<Menu> menus;
    menus.push_back({"file", QStringLiteral("&File"), fileMenu(in)});
    menus.push_back({"edit", QStringLiteral("&Edit"), editMenu(in)});
    menus.push_back({"view", QStringLiteral("&View"), viewMenu(in)});
    const bool library = in.project && in.project->isLibrarySectionActive;
    menus.push_back({"go", QStringLiteral("&Go"),
                     {item("go.back", QStringLiteral("Back"), MenuCommand::back,
                           library && in.project->isBrowsingNarrowed, AppShortcuts::back)}});
    menus.push_back({"media", QStringLiteral("&Media"), mediaMenu(in)});
    menus.push_back({"window", QStringLiteral("&Window"),
                     {item("window.projectPicker", QStringLiteral("Vardel"), MenuCommand::showProjectPicker, true,
                           AppShortcuts::projectPicker)}});
    std::vector<MenuItem> help;
    help.push_back(item("help.help", QStringLiteral("Vardel Help"), MenuCommand::help, true, AppShortcuts::help));
    help.push_back(MenuItem::divider("help.sep.about"));
    // The updater's item is there only where an updater can offer a check.
    if (in.updaterAvailable)
        help.push_back(item("help.checkForUpdates", QStringLiteral("Check for Updates…"), MenuCommand::checkForUpdates,
                            in.canCheckForUpdates));
    help.push_back(item("help.about", QStringLiteral("About Vardel"), MenuCommand::about, true));
    menus.push_back({"help", QStringLiteral("&Help"), std::move(help)});
    return menus;
}

const MenuItem* findMenuItem(const std::vector<Menu>& menus, const std::string& id) {
    for (const MenuItem* m : allMenuItems(menus))
        if (m->id == id) return m;
    return nullptr;
}

std::vector<const MenuItem*> allMenuItems(const std::vector<Menu>& menus) {
    std::vector<const MenuItem*> out;
    for (const Menu& menu : menus) collect(menu.items, out);
    return out;
}

}  // namespace vardel
