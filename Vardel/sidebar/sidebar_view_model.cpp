#include "Vardel/sidebar/sidebar_view_model.h"

#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/library/saved_view_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/sidebar/name_rules.h"
#include "Vardel/sidebar/saved_view_undo.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/saved_view_session.h"
#include "Vardel/support/queued_continuation.h"

#include <QMimeData>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>

namespace vardel {

namespace {

bool touches(const ChangeSet& changes, std::string_view entity) {
    const auto found = changes.entities.find(std::string(entity));
    return found != changes.entities.end() &&
           (!found->second.inserted.empty() || !found->second.updated.empty() || !found->second.deleted.empty());
}

}  // namespace

SidebarViewModel::SidebarViewModel(ProjectWindowState& window, ServiceContainer& container, QObject* parent)
    : SidebarViewModel(window, container.resolve<FolderListingCache>(services::folderListingCache),
                       container.resolve<FolderOperationTracker>(services::folderOperationTracker),
                       container.resolve<AppSettings>(services::appDefaults), parent) {}

SidebarViewModel::SidebarViewModel(ProjectWindowState& window, FolderListingCache& listings,
                                   FolderOperationTracker& operations, AppSettings& defaults, QObject* parent)
    : QObject(parent),
      window_(window),
      listings_(listings),
      operations_(operations),
      defaults_(defaults),
      counts_(window.services().store, window.activeProjectID()) {
    counts_.setTreeInputs([this] { return FolderCountsTrigger::TreeInputs{diskFolders_, newFolderPath_}; });
    connect(&counts_, &FolderCountsTrigger::counted, this, &SidebarViewModel::receiveCounts);
    seen_ = snapshot();
    seenOperations_ = operations_.operations();
    connect(&window_, &ProjectWindowState::changed, this, &SidebarViewModel::windowChanged);
    connect(&operations_, &FolderOperationTracker::operationsChanged, this, &SidebarViewModel::operationsChanged);
    if (window.services().store)
        connect(&window.services().store->notifier(), &StoreNotifier::didSave, this, [this](const ChangeSet& changes) {
            if (touches(changes, SavedViewEntity::entityName) || touches(changes, CollectionEntity::entityName))
                reloadLibraryRows();
        });
    connect(&window.savedViews(), &SavedViewSession::shownChange, this, &SidebarViewModel::changed);
    reloadLibraryRows();
}

SidebarViewModel::~SidebarViewModel() { *alive_ = false; }

QUndoStack* SidebarViewModel::undoStack() const {
    return undoStack_ ? undoStack_.data() : window_.collections().undoStack();
}

std::shared_ptr<ProjectEntity> SidebarViewModel::project() const {
    try {
        auto object = window_.services().projectService.context().objectWithId(ProjectEntity::entityName,
                                                                                window_.activeProjectID());
        if (!object || object->isDeleted() || object->managedObjectContext() == nullptr) return nullptr;
        return std::static_pointer_cast<ProjectEntity>(object);
    } catch (const std::exception&) {
        return nullptr;
    }
}

void SidebarViewModel::appear() {
    if (appeared_) return;
    appeared_ = true;
    refreshListing(false, false);
    counts_.start(window_.queryModel());
    counts_.refresh();
}

// Library rows.

void SidebarViewModel::reloadLibraryRows() {
    const QUuid projectID = window_.activeProjectID();
    std::vector<SavedViewRow> views;
    try {
        FetchRequest request;
        request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectID));
        request.sortDescriptors = SavedViewService::defaultSortDescriptors();
        for (const auto& view : window_.services().savedViewService.context().fetch<SavedViewEntity>(request))
            views.push_back({view->id(), QString::fromStdString(view->name()), SavedViewQuery::of(*view)});
    } catch (const std::exception&) {
        views.clear();
    }
    std::vector<CollectionRow> collections;
    for (const auto& collection : window_.services().collectionService.collections(projectID))
        collections.push_back({collection->id(), QString::fromStdString(collection->name())});
    savedViews_ = std::move(views);
    collections_ = std::move(collections);
    Q_EMIT rowsChanged();
    Q_EMIT changed();
}

// The project's row.

QString SidebarViewModel::projectName() const {
    const auto p = project();
    return p ? QString::fromStdString(p->name()) : QString();
}

std::int64_t SidebarViewModel::totalCount() const {
    const auto p = project();
    return p ? window_.mediaCount(*p) : 0;
}

std::optional<std::int64_t> SidebarViewModel::narrowedMatchingCount() const {
    if (!narrowed_) return std::nullopt;
    if (narrowed_->searchText != window_.searchText() || narrowed_->filterState != window_.filterState())
        return std::nullopt;
    return narrowed_->matching;
}

bool SidebarViewModel::isFolderBroken() const {
    const auto* coordinator = window_.refreshCoordinator();
    return coordinator && coordinator->folderStatus() == ProjectRefreshCoordinator::FolderStatus::broken;
}

QString SidebarViewModel::rootCountText() const {
    const auto total = totalCount();
    if (const auto matching = narrowedMatchingCount()) return QStringLiteral("%1/%2").arg(*matching).arg(total);
    return QString::number(total);
}

// Window changes.

SidebarViewModel::WindowSnapshot SidebarViewModel::snapshot() const {
    WindowSnapshot s;
    s.selectedSubfolder = window_.selectedSubfolder();
    s.folderScope = !window_.libraryScope().has_value();
    s.mediaMoveGeneration = window_.mediaMoveGeneration();
    s.renamingRequest = window_.renamingSubfolderPath();
    if (const auto* coordinator = window_.refreshCoordinator()) {
        s.folderStatus = static_cast<int>(coordinator->folderStatus()) + 1;
        s.scanning = coordinator->isScanning();
    }
    s.searchFocusRequest = window_.searchFocusRequest();
    if (const auto p = project()) s.folderPath = p->folderPath();
    return s;
}

void SidebarViewModel::windowChanged() {
    // The window announces a change before it makes it: its new values are read on the next turn.
    Q_EMIT changed();
    if (windowCheckPending_) return;
    windowCheckPending_ = true;
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, this, [this, alive] {
        if (alive.expired()) return;
        windowCheckPending_ = false;
        windowSettled();
    });
}

void SidebarViewModel::windowSettled() {
    const WindowSnapshot now = snapshot();
    const WindowSnapshot before = std::exchange(seen_, now);
    if (now.searchFocusRequest != before.searchFocusRequest) Q_EMIT searchFocusRequested();
    if (!appeared_) return;
    if (now.folderPath != before.folderPath) {
        ++listingGeneration_;
        pendingValidation_ = false;
        refreshListing(true, true);
    }
    if (now.selectedSubfolder != before.selectedSubfolder || (now.folderScope && !before.folderScope)) {
        reveal(now.selectedSubfolder);
        Q_EMIT rowsChanged();
    }
    if (now.mediaMoveGeneration != before.mediaMoveGeneration) {
        counts_.refresh();
        refreshListing(true, true);
    }
    if (now.folderStatus != before.folderStatus &&
        now.folderStatus == static_cast<int>(ProjectRefreshCoordinator::FolderStatus::ok) + 1)
        refreshListing(true, false);
    if (before.scanning && !now.scanning) {
        counts_.refresh();
        refreshListing(true, true);
    }
    if (now.renamingRequest && now.renamingRequest != before.renamingRequest) beginNaming(*now.renamingRequest);
}

void SidebarViewModel::operationsChanged() {
    const auto now = operations_.operations();
    const QUuid projectID = window_.activeProjectID();
    for (const auto& operation : now) {
        if (operation.projectID != projectID) continue;
        if (std::find(seenOperations_.begin(), seenOperations_.end(), operation) != seenOperations_.end()) continue;
        Q_EMIT announced(announcement(operation));
    }
    seenOperations_ = now;
    Q_EMIT changed();
}

// The tree.

bool SidebarViewModel::isExpanded(const std::string& path) const {
    if (isSearching()) return true;
    return expansion_.isExpanded(path, path.empty() || tree_->hasChildren(path), false);
}

void SidebarViewModel::setExpanded(bool expanded, const std::string& path) {
    std::optional<std::string> shown;
    if (!window_.libraryScope()) shown = window_.selectedSubfolder().value_or(std::string());
    if (auto next = expansion_.setExpanded(expanded, path, shown))
        window_.showSubfolder(next->empty() ? std::nullopt : std::optional<std::string>(*next));
    ++expansionRevision_;
    Q_EMIT changed();
}

void SidebarViewModel::reveal(const std::optional<std::string>& path) {
    expansion_.reveal(path);
    ++expansionRevision_;
}

std::string SidebarViewModel::listingKey() const {
    const auto p = project();
    return FolderListingCache::keyPrefix(window_.activeProjectID()) + (p ? p->folderPath().value_or("") : "");
}

void SidebarViewModel::refreshListing(bool validate, bool invalidate) {
    const std::string key = listingKey();
    if (invalidate) listings_.invalidate(window_.activeProjectID());
    const auto* coordinator = window_.refreshCoordinator();
    // Until the folder's state is known the folders shown stay.
    if (!coordinator || coordinator->folderStatus() == ProjectRefreshCoordinator::FolderStatus::unknown) return;
    if (coordinator->folderStatus() == ProjectRefreshCoordinator::FolderStatus::broken ||
        !coordinator->resolvedFolderURL()) {
        listings_.invalidate(window_.activeProjectID());
        ++listingGeneration_;
        pendingValidation_ = false;
        diskFolders_ = std::make_shared<const FolderList>();
        counts_.refresh();
        return;
    }
    const std::int64_t ticket = ++listingGeneration_;
    pendingValidation_ = pendingValidation_ || validate;
    std::weak_ptr<bool> alive = alive_;
    const auto deliver = [this, alive, ticket](FolderListingCache::Listing folders) {
        if (alive.expired() || listingGeneration_ != ticket) return;
        const bool validateNow = std::exchange(pendingValidation_, false);
        applyListing(std::move(folders), validateNow);
    };
    if (auto cached = listings_.cachedListing(key)) {
        // Delivered on a later turn, as a walk's result would be.
        QTimer::singleShot(0, this, [deliver, cached = std::move(*cached)]() mutable { deliver(std::move(cached)); });
        return;
    }
    listings_.listing(key, *coordinator->resolvedFolderURL(), deliver);
}

void SidebarViewModel::applyListing(std::shared_ptr<const FolderList> folders, bool validate) {
    diskFolders_ = folders ? std::move(folders) : std::make_shared<const FolderList>();
    counts_.refresh();
    if (validate && window_.selectedSubfolder() && !folderStillExists(*window_.selectedSubfolder()))
        window_.setSelectedSubfolder(std::nullopt);
}

bool SidebarViewModel::folderStillExists(const std::string& path) const {
    if (path.empty()) return true;
    if (diskFolders_->contains(path)) return true;
    if (!project()) return false;
    try {
        return BrowsingQueries::folderHasMedia(window_.activeProjectID(), path,
                                               window_.services().projectService.context());
    } catch (const std::exception&) {
        return false;
    }
}

void SidebarViewModel::receiveCounts(const FolderCountsDelivery& delivery) {
    if (delivery.searchText.empty() && delivery.filterState.isEmpty())
        narrowed_.reset();
    else
        narrowed_ = NarrowedCount{delivery.counts.total, delivery.searchText, delivery.filterState};
    lastSearchText_ = delivery.searchText;
    tree_ = delivery.tree ? delivery.tree : std::make_shared<const SubfolderTree>();
    if (delivery.searchText.empty()) {
        if (needsInitialExpansion_ && !diskFolders_->empty()) {
            needsInitialExpansion_ = false;
            expansion_.applyInitial(window_.selectedSubfolder());
        }
    }
    ++expansionRevision_;
    Q_EMIT rowsChanged();
    Q_EMIT changed();
}

// Selection.

SidebarSelection SidebarViewModel::currentSelection() const {
    if (!window_.libraryScope()) return {SidebarSelection::Folder{window_.selectedSubfolder().value_or(std::string())}};
    if (const auto& open = window_.savedViews().openID()) return {SidebarSelection::SavedView{*open}};
    return {SidebarSelection::Library{*window_.libraryScope()}};
}

void SidebarViewModel::choose(const SidebarSelection& selection) {
    // Never applied inside the view's own selection change.
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, this, [this, alive, selection] {
        if (!alive.expired()) applyChoice(selection);
    });
}

void SidebarViewModel::applyChoice(const SidebarSelection& selection) {
    if (const auto* library = std::get_if<SidebarSelection::Library>(&selection.value)) {
        window_.selectScope(library->scope);
    } else if (const auto* view = std::get_if<SidebarSelection::SavedView>(&selection.value)) {
        window_.openSavedView(view->id);
    } else if (const auto* folder = std::get_if<SidebarSelection::Folder>(&selection.value)) {
        window_.showSubfolder(folder->path.empty() ? std::nullopt : std::optional<std::string>(folder->path));
    }
}

// Folder operations.

bool SidebarViewModel::isBusy(const std::string& path) const {
    return operations_.isBusy(path, window_.activeProjectID());
}

std::optional<FolderOperationTracker::Operation> SidebarViewModel::operationCovering(const std::string& path) const {
    if (path.empty()) return std::nullopt;
    return operations_.operation(path, window_.activeProjectID());
}

QString SidebarViewModel::verb(FolderOperationTracker::Kind kind) {
    switch (kind) {
        case FolderOperationTracker::Kind::renaming: return QStringLiteral("Renaming…");
        case FolderOperationTracker::Kind::moving: return QStringLiteral("Moving…");
        case FolderOperationTracker::Kind::trashing: return QStringLiteral("Moving to Trash…");
    }
    return {};
}

QString SidebarViewModel::announcement(const FolderOperationTracker::Operation& operation) {
    const std::string first = operation.paths.empty() ? std::string() : operation.paths.front();
    return verb(operation.kind) + QLatin1Char(' ') + QString::fromStdString(lastPathComponent(first));
}

bool SidebarViewModel::beginRename(const std::string& path) {
    if (path.empty() || isBusy(path)) return false;
    if (renamingPath_ && *renamingPath_ != path) commitRename();
    renamingPath_ = path;
    editingName_ = QString::fromStdString(lastPathComponent(path));
    Q_EMIT renamingChanged();
    return true;
}

void SidebarViewModel::beginNaming(const std::string& path) {
    if (renamingPath_) commitRename();
    window_.setRenamingSubfolderPath(std::nullopt);
    seen_.renamingRequest.reset();
    newFolderPath_ = path;
    // The new folder is in the tree at once, wherever it lies, first among its siblings.
    if (!diskFolders_->contains(path)) {
        auto folders = *diskFolders_;
        folders.addPath(path);
        diskFolders_ = std::make_shared<const FolderList>(std::move(folders));
    }
    reveal(path);
    const std::string parent = parentPath(path);
    if (parent.empty())
        expansion_.reveal(path);
    else
        expansion_.expand(parent);
    ++expansionRevision_;
    counts_.refresh();
    renamingPath_ = path;
    editingName_ = QString::fromStdString(lastPathComponent(path));
    Q_EMIT renamingChanged();
}

void SidebarViewModel::commitRename() {
    if (!renamingPath_) return;
    const std::string path = *std::exchange(renamingPath_, std::nullopt);
    const bool firstNaming = newFolderPath_ == path;
    if (firstNaming) newFolderPath_.reset();
    Q_EMIT renamingChanged();
    const auto name = acceptedFolderName(editingName_.toStdString(), lastPathComponent(path));
    if (name) {
        renameFolder(path, *name);
        return;
    }
    if (firstNaming) counts_.refresh();
}

void SidebarViewModel::renameFolder(const std::string& path, const std::string& name) {
    std::weak_ptr<bool> alive = alive_;
    thenQueued(window_.renameFolder(path, name, project()), this, [this, alive, path](const std::optional<std::string>& renamed) {
        if (alive.expired() || !renamed) return;
        expansion_.applyMove(path, *renamed);
        ++expansionRevision_;
        Q_EMIT changed();
    });
}

void SidebarViewModel::createFolder(const std::optional<std::string>& parent) {
    if (parent && isBusy(*parent)) return;
    if (renamingPath_) commitRename();
    window_.createFolder(parent && !parent->empty() ? parent : std::nullopt, project());
}

void SidebarViewModel::trashFolder(const std::string& path) {
    if (path.empty() || isBusy(path)) return;
    window_.setActiveConfirmation(AppConfirmation{AppConfirmation::TrashFolder{window_.activeProjectID(), path}});
}

void SidebarViewModel::revealFolder(const std::optional<std::string>& path) {
    window_.revealInFileManager(path.value_or(std::string()), project());
}

void SidebarViewModel::generateInFolder(const std::optional<std::string>& path) {
    window_.showSubfolder(path && !path->empty() ? path : std::nullopt);
    window_.showGeneratePanel(GeneratePanelTab::form);
}

QFuture<void> SidebarViewModel::addImages(const std::vector<std::filesystem::path>& files,
                                          const std::optional<std::string>& folder) {
    if (files.empty() || (folder && isBusy(*folder))) return QtFuture::makeReadyFuture();
    return window_.importFiles(files, folder && !folder->empty() ? folder : std::nullopt, project());
}

QFuture<std::optional<std::string>> SidebarViewModel::moveFolder(const std::string& path,
                                                                 const std::optional<std::string>& destination) {
    std::weak_ptr<bool> alive = alive_;
    return thenQueued(window_.relocateFolder(path, destination, project()), this, [this, alive, path, destination](const std::optional<std::string>& moved) {
            if (alive.expired() || !moved) return moved;
            expansion_.applyMove(path, *moved);
            if (destination) expansion_.expand(*destination);
            ++expansionRevision_;
            Q_EMIT changed();
            return moved;
        });
}

// Drops.

bool SidebarViewModel::canDrop(const QMimeData& data, const std::optional<std::string>& destination) const {
    if (destination && isBusy(*destination)) return false;
    if (data.hasFormat(FolderDragProvider::mimeType)) {
        const auto drag = FolderDragProvider::currentDrag();
        if (!drag || drag->projectID != window_.activeProjectID()) return true;  // taken, does nothing
        // Neither onto itself, into its own subfolders, nor onto a busy relative.
        if (isBusy(drag->path)) return false;
        if (destination && (*destination == drag->path || destination->starts_with(drag->path + "/"))) return false;
        return true;
    }
    return data.hasUrls() || data.hasFormat(MediaDragProvider::tokenMimeType);
}

bool SidebarViewModel::drop(const QMimeData& data, const std::optional<std::string>& destination,
                            QFuture<void>* done) {
    if (done) *done = QtFuture::makeReadyFuture();
    const std::optional<std::string> target = destination && !destination->empty() ? destination : std::nullopt;
    if (target && isBusy(*target)) return false;
    if (data.hasFormat(FolderDragProvider::mimeType)) {
        // Only this project's current folder drag moves anything; the token is used up either way.
        const auto path = ProjectWindowState::draggedFolderPath(data, window_.activeProjectID());
        if (!path || isBusy(*path)) return true;
        if (!target && path->find('/') == std::string::npos) return true;
        auto moved = moveFolder(*path, target);
        if (done) *done = moved.then([](const std::optional<std::string>&) {});
        return true;
    }
    // Media of this project are moved, anything else is copied in.
    return window_.handleDrop(data, target, project(), true, undoStack(), done);
}

void SidebarViewModel::setDropTargetPath(const std::optional<std::string>& path) {
    if (dropTargetPath_ == path) return;
    dropTargetPath_ = path;
    Q_EMIT changed();
}

void SidebarViewModel::setDropTargetCollection(const std::optional<QUuid>& id) {
    if (dropTargetCollection_ == id) return;
    dropTargetCollection_ = id;
    Q_EMIT changed();
}

void SidebarViewModel::leaveDropTargetCollection(const QUuid& id) {
    if (dropTargetCollection_ == id) setDropTargetCollection(std::nullopt);
}

// Collections and saved views.

bool SidebarViewModel::dropOnCollection(const QUuid& id, const QMimeData& data) {
    leaveDropTargetCollection(id);
    return window_.collections().handleMediaDrop(id, data);
}

void SidebarViewModel::renameCollection(const QUuid& id) { window_.collections().startRename(id); }

void SidebarViewModel::deleteCollection(const QUuid& id) { window_.collections().deleteCollection(id); }

bool SidebarViewModel::canUpdateSavedView(const QUuid& id) const {
    const auto view = window_.savedViews().find(id);
    if (!view) return false;
    return savedViewQuery(window_.currentQuery()) != SavedViewQuery::of(*view);
}

void SidebarViewModel::updateSavedView(const QUuid& id) {
    auto& session = window_.savedViews();
    const auto view = session.find(id);
    if (!view) return;
    const SavedViewQuery before = SavedViewQuery::of(*view);
    const auto name = session.saveCurrentQuery(id);
    if (!name) return;
    if (auto* stack = undoStack()) stack->push(new SavedViewUpdateStep(session, window_.services().savedViewService, id, before, SavedViewQuery::of(*view)));
    StatusToast toast;
    toast.message = QStringLiteral("Updated “%1”").arg(QString::fromStdString(*name));
    window_.setStatusToast(toast);
}

void SidebarViewModel::renameSavedView(const QUuid& id) { window_.savedViews().beginRenamePrompt(id); }

void SidebarViewModel::deleteSavedView(const QUuid& id) {
    auto& session = window_.savedViews();
    const auto view = session.find(id);
    if (!view) return;
    auto snapshot = SavedViewSnapshot::of(*view);
    session.deleteView(id);
    if (session.find(id)) return;  // the delete did not save
    if (auto* stack = undoStack()) stack->push(new SavedViewDeleteStep(session, window_.services().savedViewService, std::move(snapshot)));
}

// The search field and the section switch.

bool SidebarViewModel::isGenerationOn() const { return defaults_.boolValue(generationVisibleKey, true); }

bool SidebarViewModel::isGenerateShown() const {
    return isGenerationOn() && window_.isGenerationVisible() && window_.section() == AppSection::generate;
}

QString SidebarViewModel::searchPrompt() const {
    return isGenerateShown() ? QStringLiteral("Search history") : QStringLiteral("Search library");
}

AppSection SidebarViewModel::shownSection() const {
    return window_.isGenerationVisible() ? window_.section() : AppSection::library;
}

void SidebarViewModel::showSection(AppSection section) { window_.showSection(section); }

bool SidebarViewModel::isLocationExpanded() const { return defaults_.boolValue(locationExpandedKey, true); }

void SidebarViewModel::setLocationExpanded(bool expanded) {
    if (expanded == isLocationExpanded()) return;
    defaults_.setBool(locationExpandedKey, expanded);
    Q_EMIT changed();
}

}  // namespace vardel

#include "moc_sidebar_view_model.cpp"
