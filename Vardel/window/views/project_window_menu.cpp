#include "Vardel/window/views/project_window_menu.h"

#include "Vardel/components/quick_look.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/metadata_field.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_state.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QUndoStack>
#include <QWidget>

namespace vardel {

namespace {

std::optional<MenuSidePanel> menuPanel(const std::optional<SidePanel>& panel) {
    if (!panel) return std::nullopt;
    switch (*panel) {
    case SidePanel::filters: return MenuSidePanel::filters;
    case SidePanel::duplicates: return MenuSidePanel::duplicates;
    case SidePanel::metadata: break;
    }
    return MenuSidePanel::metadata;
}

SidePanel sidePanel(int menuPanelValue) {
    switch (static_cast<MenuSidePanel>(menuPanelValue)) {
    case MenuSidePanel::filters: return SidePanel::filters;
    case MenuSidePanel::duplicates: return SidePanel::duplicates;
    case MenuSidePanel::metadata: break;
    }
    return SidePanel::metadata;
}

// What the menus see of a window that is gone: nothing to act on.
ProjectMenuState inertState() {
    ProjectMenuState p;
    p.isLibrarySectionActive = false;
    p.isGenerationVisible = false;
    return p;
}

ProjectMenuState::Collection menuCollection(const CollectionEntity& collection) {
    return {collection.id(), QString::fromStdString(collection.name())};
}

}  // namespace

ProjectWindowMenu::ProjectWindowMenu(Setup setup, QObject* parent)
    : QObject(parent), state_(setup.state), undoStack_(setup.undoStack), window_(setup.window),
      chooseFiles_(std::move(setup.chooseFiles)), rescan_(std::move(setup.rescan)) {
    if (!chooseFiles_)
        chooseFiles_ = [](QWidget* parent, const std::filesystem::path& startIn,
                          std::function<void(std::vector<std::filesystem::path>)> done) {
            chooseFiles(parent, QStringLiteral("Add Images"), startIn, std::move(done));
        };
}

bool ProjectWindowMenu::isLibrary() const { return state_.isLibrarySectionActive(); }

bool ProjectWindowMenu::canAddToProject() const {
    return isLibrary() && !state_.services().projectService.removingProjectIDs().contains(state_.activeProjectID());
}

ProjectMenuState ProjectWindowMenu::menuState() const {
    ProjectWindowState& s = state_;
    const window_rules::Gates gates = s.gates();
    const SelectionModel& selection = s.selection();
    ProjectMenuState p;
    p.isLibrarySectionActive = s.isLibrarySectionActive();
    p.isGenerationVisible = s.isGenerationVisible();
    p.section = s.section();
    p.hasSelection = s.hasSelection();
    p.hasSelectionOrFolder = gates.hasSelectionOrFolder;
    p.hasBulkSelection = gates.hasBulkSelection;
    p.hasSingleSelection = gates.hasSingleSelection;
    p.hasMultipleSelection = gates.hasMultipleSelection;
    p.hasSingleImageSelection = gates.hasSingleImageSelection;
    p.canIncreaseTileSize = gates.canIncreaseTileSize;
    p.canDecreaseTileSize = gates.canDecreaseTileSize;
    p.selectedCount = static_cast<int>(selection.selectedMediaIDs().size());
    p.actionTargetCount = static_cast<int>(s.actionTargetIDs().size());
    p.isMediaOpen = selection.selectedMedia() != nullptr;
    p.isProjectBeingRemoved = s.services().projectService.removingProjectIDs().contains(s.activeProjectID());
    p.canUseGenerationSettings = s.canUseGenerationSettings();
    const auto inspected = s.inspectedMedia();
    p.hasInspectedMediaInProject = inspected && s.isInActiveProject(*inspected);
    p.canRevertToFileMetadata = s.canRevertToFileMetadata();
    p.isBrowsingNarrowed = s.isBrowsingNarrowed();
    p.hasInspectedPrompt = s.inspectedPrompt().has_value();
    p.isSidePanelShown = s.isSidePanelShown();
    p.visibleSidePanel = menuPanel(s.visibleSidePanel());
    p.sortField = s.sortField();
    p.sortAscending = s.sortAscending();
    p.isFilmstripVisible = s.isFilmstripVisible();
    p.isListSelectMode = s.isListSelectMode();
    p.canExportSelection = s.exporter() && s.exporter()->canExportSelection();
    p.upscaleSupported = s.upscaler() && s.upscaler()->isSupported();
    p.canUpscaleSelection = p.upscaleSupported && s.upscaler()->canUpscaleSelection();
    CollectionsModel& collections = s.collections();
    for (const auto& collection : collections.collectionsOfActiveProject())
        if (collection) p.collections.push_back(menuCollection(*collection));
    if (const auto active = collections.activeCollection()) p.activeCollection = menuCollection(*active);
    p.canRemoveSelectionFromCollection = collections.canRemoveSelectionFromCollection();
    return p;
}

void ProjectWindowMenu::perform(const MenuItem& item) {
    ProjectWindowState& s = state_;
    switch (item.command) {
    case MenuCommand::addImages: return addImages();
    case MenuCommand::exportItems:
        if (s.exporter()) s.exporter()->exportSelection(std::nullopt);
        return;
    case MenuCommand::upscale:
        if (s.upscaler()) s.upscaler()->upscaleSelection(std::nullopt);
        return;
    case MenuCommand::newFolder: return newFolder();
    case MenuCommand::rescanFolder:
        if (isLibrary()) rescan();
        return;
    case MenuCommand::rereadMetadata:
        if (isLibrary() && s.hasSelection()) s.rereadMetadataFromFile(s.actionTargetMedia(s.actionTargetIDs()));
        return;
    case MenuCommand::reuseSettings:
        if (s.canUseGenerationSettings()) s.useGenerationSettings(s.inspectedMedia());
        return;
    case MenuCommand::useAsStartingImage:
        if (isLibrary() && s.isGenerationVisible()) s.startGeneration(s.inspectedMedia());
        return;
    case MenuCommand::revertToFileMetadata:
        if (isLibrary() && s.canRevertToFileMetadata())
            s.confirmRevertToFileMetadata(s.actionTargetMedia(s.actionTargetIDs()), metadata_field::allFields());
        return;
    case MenuCommand::moveToTrash: return s.moveToTrash();
    case MenuCommand::find: return s.setSearchFocusRequest(s.searchFocusRequest() + 1);
    case MenuCommand::showLibrary:
        // Only switching a section on does something: the window always shows one.
        if (!item.checked) s.showSection(AppSection::library);
        return;
    case MenuCommand::showGenerate:
        if (!item.checked) s.showSection(AppSection::generate);
        return;
    case MenuCommand::showHistory: return s.showSection(AppSection::generate);
    case MenuCommand::showGeneration: return s.showGeneratePanel(GeneratePanelTab::form);
    case MenuCommand::toggleInspector: return s.toggleSidePanel();
    case MenuCommand::togglePanel: return s.toggleSidePanel(sidePanel(item.intArgument));
    case MenuCommand::viewAsGrid: return s.setBrowsingLayout(BrowsingLayout::grid);
    case MenuCommand::viewAsList: return s.setBrowsingLayout(BrowsingLayout::list);
    case MenuCommand::compare: return s.compareSelection();
    case MenuCommand::sortBy: return s.sortBy(static_cast<MediaSortField>(item.intArgument));
    case MenuCommand::toggleOriginalSize: return s.toggleOriginalSize();
    case MenuCommand::zoomIn: return s.zoomIn();
    case MenuCommand::zoomOut: return s.zoomOut();
    case MenuCommand::toggleSelectMode: return s.toggleListSelectMode();
    case MenuCommand::toggleFilmstrip: return s.toggleFilmstrip();
    case MenuCommand::back: return s.navigateBack();
    case MenuCommand::quickLook:
        if (!s.selection().selectedMediaIDs().isEmpty()) QuickLookCoordinator::toggle();
        return;
    case MenuCommand::copyPrompt:
        if (isLibrary() && s.inspectedPrompt()) s.copyPrompt();
        return;
    case MenuCommand::setRating: return s.setRating(static_cast<std::int16_t>(item.intArgument), undoStack_.data());
    case MenuCommand::setColorLabel: {
        std::optional<std::string> label;
        if (item.intArgument >= 0) label = std::string(rawValue(static_cast<ColorLabel>(item.intArgument)));
        return s.setColorLabel(label, undoStack_.data());
    }
    case MenuCommand::newCollection: return s.collections().beginCreatePrompt();
    case MenuCommand::addToCollection: s.collections().addSelection(std::nullopt, item.uuidArgument); return;
    case MenuCommand::removeFromCollection: {
        CollectionsModel& collections = s.collections();
        const auto active = collections.activeCollection();
        if (!active || active->id() != item.uuidArgument) return;
        collections.removeMedia(collections.orderedSelectionIDs(), active->id());
        return;
    }
    default: return;
    }
}

void ProjectWindowMenu::addImages() {
    if (!canAddToProject()) return;
    auto project = fetchProject(state_.services().projectService, state_.activeProjectID());
    if (!project) return;
    QPointer<ProjectWindowMenu> self(this);
    const std::optional<std::string> folder = state_.effectiveSubfolder();
    chooseFiles_(window_.data(), addFilesStartFolder(project->folderPath(), folder),
                 [self, folder, project](std::vector<std::filesystem::path> files) {
        // The window or its project may have gone while the chooser was open.
        if (!self || files.empty() || !self->canAddToProject()) return;
        self->state_.importFiles(files, folder, project);
    });
}

void ProjectWindowMenu::newFolder() {
    if (!canAddToProject()) return;
    auto project = fetchProject(state_.services().projectService, state_.activeProjectID());
    if (!project) return;
    state_.createFolder(state_.effectiveSubfolder(), project);
}

void ProjectWindowMenu::rescan() {
    if (rescan_) return rescan_();
    if (auto coordinator = state_.services().projectRefreshService.coordinator(state_.activeProjectID()))
        coordinator->refresh(RefreshReason::manual, ScanScope::full());
}

void ProjectWindowMenu::publish(WindowCommandContext& context) {
    QPointer<ProjectWindowMenu> self(this);
    context.setProjectMenu(WindowCommandContext::ProjectMenu{
        [self] { return self ? self->menuState() : inertState(); },
        [self](const MenuItem& item) {
            if (self) self->perform(item);
        }});
    // The menus look again at every change the window's views see, and at every undo step.
    connect(&state_, &ProjectWindowState::changed, &context, &WindowCommandContext::changed);
    connect(&state_.collections(), &CollectionsModel::changed, &context, &WindowCommandContext::changed);
    if (QUndoStack* stack = undoStack_.data()) {
        connect(stack, &QUndoStack::indexChanged, &context, &WindowCommandContext::changed);
        connect(stack, &QUndoStack::canUndoChanged, &context, &WindowCommandContext::changed);
        connect(stack, &QUndoStack::canRedoChanged, &context, &WindowCommandContext::changed);
    }
    // Gone with the window, the menus no longer offer its commands.
    QPointer<WindowCommandContext> target(&context);
    connect(this, &QObject::destroyed, &context, [target] {
        if (target) target->setProjectMenu(std::nullopt);
    });
}

}  // namespace vardel

#include "moc_project_window_menu.cpp"
