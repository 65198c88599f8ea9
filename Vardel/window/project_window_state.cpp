#include "Vardel/window/project_window_state.h"

#include "Vardel/window/live_media_record.h"

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/generation/job_run_model.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/collection_service.h"
#include "Vardel/browsing/media_counts.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/saved_view_service.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/library_access.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/new_media_badges.h"
#include "Vardel/window/selection_caches.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_write_queue.h"

#include <utility>

namespace vardel {

namespace {

constexpr std::string_view telemetryServiceName = "telemetryService";

}  // namespace

std::string_view rawValue(TelemetryFeature feature) {
    switch (feature) {
    case TelemetryFeature::compare: return "compare";
    case TelemetryFeature::duplicateScan: return "duplicateScan";
    case TelemetryFeature::promptLibrary: return "promptLibrary";
    case TelemetryFeature::batchAction: return "batchAction";
    case TelemetryFeature::metadataEdit: return "metadataEdit";
    case TelemetryFeature::search: return "search";
    case TelemetryFeature::filter: return "filter";
    case TelemetryFeature::copyPrompt: return "copyPrompt";
    case TelemetryFeature::rate: return "rate";
    case TelemetryFeature::tag: return "tag";
    case TelemetryFeature::colorLabel: break;
    }
    return "colorLabel";
}

ProjectWindowState::Services ProjectWindowState::Services::from(ServiceContainer& c) {
    namespace names = services;
    ServiceContainer* container = &c;
    return Services{
        c.resolve<MediaService>(names::mediaService),
        c.resolve<TagService>(names::tagService),
        c.resolve<ProjectService>(names::projectService),
        c.resolve<FolderScanService>(names::folderScanService),
        c.resolve<ProjectRefreshService>(names::projectRefreshService),
        c.resolve<BookmarkLookupQueue>(names::openingBookmarkLookups),
        c.resolve<SavedViewService>(names::savedViewService),
        c.resolve<CollectionService>(names::collectionService),
        c.resolve<AppSettings>(names::appDefaults),
        c.resolve<LibraryAccess>(names::library).store,
        c.resolve<FolderOperationTracker>(names::folderOperationTracker),
        [container]() -> TelemetryRecording* {
            if (!container->isRegistered(telemetryServiceName)) return nullptr;
            return &container->resolve<TelemetryRecording>(telemetryServiceName);
        },
    };
}

ProjectWindowState::ProjectWindowState(ServiceContainer& container, const QUuid& projectID, Options options,
                                       QObject* parent)
    : ProjectWindowState(Services::from(container), projectID, std::move(options), parent) {}

ProjectWindowState::ProjectWindowState(Services services, const QUuid& projectID, Options options, QObject* parent)
    : QObject(parent), services_(std::move(services)), options_(std::move(options)), activeProjectID_(projectID) {
    construct();
}

ProjectWindowState::~ProjectWindowState() {
    *alive_ = false;
    queryModel_->detach();
    savedViews_->setHost(nullptr);
}

void ProjectWindowState::construct() {
    AppSettings& defaults = services_.defaults;
    MediaService& media = services_.mediaService;

    // The sub-models, each in its own default state; the application-wide choices from the settings.
    selection_ = std::make_unique<SelectionModel>(options_.clock);
    jobRun_ = std::make_unique<JobRunModel>(&media.context(), activeProjectID_);
    collections_ = std::make_unique<CollectionsModel>(services_.collectionService);
    writeQueue_ = WindowWriteQueue::make(media, options_.clock, options_.writeTimeLimit);
    queryModel_ = std::make_unique<BrowsingQueryModel>(options_.clock);
    browsingLayout_ = storedBrowsingLayoutIsList(defaults) ? BrowsingLayout::list : BrowsingLayout::grid;
    gridTileSize_ = window_settings::storedGridTileSize(defaults);
    isFilmstripVisible_ = window_settings::storedFilmstripVisibility(defaults);

    selectionMemory_ = SelectionMemory{activeProjectID_, &defaults};
    selectionCaches_ = std::make_unique<SelectionCaches>(media, *selection_);
    newBadges_ = std::make_unique<NewMediaBadges>(media, activeProjectID_, *selection_);
    savedViews_ = std::make_unique<SavedViewSession>(services_.savedViewService, activeProjectID_);

    // The project's own choices, assigned without their observers.
    const WindowPreferences prefs = preferences();
    sortField_ = prefs.sortField();
    sortAscending_ = prefs.sortAscending();
    activePanel_ = prefs.activePanel();
    filterState_ = prefs.filterState();

    queryModel_->attach(this);

    connect(selectionCaches_.get(), &SelectionCaches::shownChange, this, &ProjectWindowState::changed);
    connect(newBadges_.get(), &NewMediaBadges::shownChange, this, &ProjectWindowState::changed);
    connect(savedViews_.get(), &SavedViewSession::shownChange, this, &ProjectWindowState::changed);
    connect(writeQueue_.get(), &WindowWriteQueue::shownChange, this, &ProjectWindowState::changed);

    savedViews_->setHost(this);
    connect(savedViews_.get(), &SavedViewSession::openViewDeleted, this,
            [this] { selectScope(LibraryScope::all()); });

    collections_->attach(this);
    connect(collections_.get(), &CollectionsModel::changed, this, &ProjectWindowState::changed);

    connect(selection_.get(), &SelectionModel::shownChange, this, &ProjectWindowState::selectionDidChange);
    selection_->setOnSelectedMediaChange(
        [alive = std::weak_ptr<bool>(alive_), this](const auto& before, const auto& after) {
            if (auto a = alive.lock(); a && *a) selectedMediaDidChange(before, after);
        });

    // Until the browser installs lookups of its own, records are looked up in the view context,
    // whose identity map holds the records the window shows; only live ones are answered.
    ObjectContext* context = &media.context();
    selection_->setMediaResolver([context](const QUuid& id) { return liveMediaRecord(*context, id); });
    MediaService* mediaService = &media;
    selection_->setMediaBatchResolver([mediaService](const std::vector<QUuid>& ids) {
        auto records = mediaService->fetchMedia(ids);
        std::erase_if(records, [](const auto& media) { return !isLive(media.get()); });
        return records;
    });
}

WindowPreferences ProjectWindowState::preferences() const {
    return WindowPreferences{activeProjectID_, &services_.defaults};
}

TelemetryRecording* ProjectWindowState::telemetry() {
    return services_.telemetry ? services_.telemetry() : nullptr;
}

// The query.

BrowsingQuery ProjectWindowState::currentQuery() const {
    BrowsingQuery query;
    query.searchText = searchText_;
    query.subfolder = selectedSubfolder_;
    query.scope = libraryScope_;
    query.sortField = sortField_;
    query.sortAscending = sortAscending_;
    query.filterState = filterState_;
    return query;
}

void ProjectWindowState::setCurrentQuery(const BrowsingQuery& query) {
    setSearchText(query.searchText);
    setFilterState(query.filterState);
}

void ProjectWindowState::sendQuery() { queryModel_->input(currentQuery()); }

// Browsing inputs and their observers.

void ProjectWindowState::setSelectedFolderPath(const std::optional<std::string>& path) {
    Q_EMIT changed();
    selectedFolderPath_ = path;
}

void ProjectWindowState::setSelectedSubfolder(const std::optional<std::string>& path) {
    Q_EMIT changed();
    selectedSubfolder_ = path;
    selectionMemory_.rememberSubfolder(path);
    setSelectedFolderPath(std::nullopt);
    sendQuery();
}

void ProjectWindowState::setLibraryScope(const std::optional<LibraryScope>& scope) {
    Q_EMIT changed();
    libraryScope_ = scope;
    selectionMemory().rememberScope(scope);
    setSelectedFolderPath(std::nullopt);
    if (!scope) closeSavedViewKeepingQuery();
    sendQuery();
}

void ProjectWindowState::setSearchText(const std::string& text) {
    Q_EMIT changed();
    const std::string old = std::exchange(searchText_, text);
    if (!queryModel_->isRestoring && !text.empty() && text != old)
        if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::search);
    sendQuery();
}

void ProjectWindowState::setSortField(MediaSortField field) {
    Q_EMIT changed();
    sortField_ = field;
    const auto& back = savedViews_->returnQuery();
    preferences().setSortField(back ? back->sortField : field);
    sendQuery();
}

void ProjectWindowState::setSortAscending(bool ascending) {
    Q_EMIT changed();
    sortAscending_ = ascending;
    const auto& back = savedViews_->returnQuery();
    preferences().setSortAscending(back ? back->sortAscending : ascending);
    sendQuery();
}

void ProjectWindowState::setFilterState(const MediaFilterState& filter) {
    Q_EMIT changed();
    const MediaFilterState old = std::exchange(filterState_, filter);
    const auto& back = savedViews_->returnQuery();
    const auto& stash = queryModel_->stashedQuery();
    preferences().setFilterState(back ? back->filterState : stash ? stash->filterState : filter);
    if (!queryModel_->isRestoring && !filter.isEmpty() && filter != old)
        if (auto* t = telemetry()) t->recordFeatureUse(TelemetryFeature::filter);
    sendQuery();
}

void ProjectWindowState::setBrowsingLayoutValue(BrowsingLayout layout) {
    Q_EMIT changed();
    browsingLayout_ = layout;
    services_.defaults.setString(window_settings::browsingLayoutKey, rawValue(layout));
}

void ProjectWindowState::setActivePanel(const std::optional<SidePanel>& panel) {
    Q_EMIT changed();
    activePanel_ = panel;
    const WindowPreferences prefs = preferences();
    prefs.setActivePanel(panel);
    if (panel) prefs.setLastPanel(*panel);
}

// Published fields without observers.

namespace {

template <typename T>
void assign(ProjectWindowState& state, T& field, const T& value) {
    state.announceChange();
    field = value;
}

}  // namespace

void ProjectWindowState::setSearchFocusRequest(int value) { assign(*this, searchFocusRequest_, value); }
void ProjectWindowState::setBrowserFocusRequest(int value) { assign(*this, browserFocusRequest_, value); }
void ProjectWindowState::setViewerStepRequest(const ViewerStepRequest& request) {
    assign(*this, viewerStepRequest_, request);
}
void ProjectWindowState::requestViewerStep(bool forward) {
    setViewerStepRequest(ViewerStepRequest{viewerStepRequest_.serial + 1, forward});
}
void ProjectWindowState::setLastBrowsedMediaID(const std::optional<QUuid>& id) { assign(*this, lastBrowsedMediaID_, id); }
void ProjectWindowState::setFocusedCompareTileID(const std::optional<QUuid>& id) {
    assign(*this, focusedCompareTileID_, id);
}
void ProjectWindowState::setActiveConfirmation(const std::optional<AppConfirmation>& confirmation) {
    assign(*this, activeConfirmation_, confirmation);
}
void ProjectWindowState::setActiveAlert(const std::optional<AppAlert>& alert) {
    // Dismissing an alert shows the next one that waited behind it.
    if (!alert && !queuedAlerts_.empty()) {
        AppAlert next = std::move(queuedAlerts_.front());
        queuedAlerts_.pop_front();
        assign(*this, activeAlert_, std::optional<AppAlert>(std::move(next)));
        return;
    }
    assign(*this, activeAlert_, alert);
}

void ProjectWindowState::presentAlert(const AppAlert& alert) {
    if (!activeAlert_) {
        setActiveAlert(alert);
        return;
    }
    if (*activeAlert_ == alert) return;
    for (const auto& waiting : queuedAlerts_)
        if (waiting == alert) return;
    queuedAlerts_.push_back(alert);
}
void ProjectWindowState::setStatusToast(const std::optional<StatusToast>& toast) { assign(*this, statusToast_, toast); }
void ProjectWindowState::setMediaMoveGeneration(int value) { assign(*this, mediaMoveGeneration_, value); }
void ProjectWindowState::setRenamingSubfolderPath(const std::optional<std::string>& path) {
    assign(*this, renamingSubfolderPath_, path);
}
void ProjectWindowState::setListSelectMode(bool on) { assign(*this, isListSelectMode_, on); }
void ProjectWindowState::setPlayPauseGeneration(int value) { assign(*this, playPauseGeneration_, value); }
void ProjectWindowState::setDuplicateGroupCount(int count) { assign(*this, duplicateGroupCount_, count); }
void ProjectWindowState::setRelinkRequested(bool requested) { assign(*this, relinkRequested_, requested); }
void ProjectWindowState::setSection(AppSection section) { assign(*this, section_, section); }
void ProjectWindowState::setGenerationFormShown(bool shown) { assign(*this, isGenerationFormShown_, shown); }
void ProjectWindowState::setGeneratePanel(GeneratePanelTab tab) { assign(*this, generatePanel_, tab); }
void ProjectWindowState::setMediaScalingMode(MediaScalingMode mode) { assign(*this, mediaScalingMode_, mode); }
void ProjectWindowState::setViewerZoom(double zoom) { assign(*this, viewerZoom_, zoom); }

PendingEditFlushing* ProjectWindowState::pendingEditFlusher() const { return pendingEditFlusher_.lock().get(); }

// Selection handlers.

void ProjectWindowState::selectionDidChange() {
    if (selectedFolderPath_ && (selection_->selectedMedia() || !selection_->selectedMediaIDs().isEmpty()))
        setSelectedFolderPath(std::nullopt);
    newBadges_->selectionDidChange();
    Q_EMIT changed();
}

void ProjectWindowState::selectedMediaDidChange(const std::shared_ptr<MediaEntity>& before,
                                                const std::shared_ptr<MediaEntity>& after) {
    if (before && !after) {
        // The viewer was left: what the duplicates panel put aside comes back.
        if (queryModel_->isDelivering())
            queryModel_->restoreAfterDelivery = true;
        else
            queryModel_->restoreStashedQuery();
    }
    selectionMemory_.rememberMediaID(after ? std::optional<QUuid>(after->id()) : std::nullopt);
    if (libraryScope_ && after) selectionMemory_.rememberSubfolder(after->folderRelativePath());
}

// The refresh coordinator.

void ProjectWindowState::attachRefreshCoordinator(std::shared_ptr<ProjectRefreshCoordinator> coordinator) {
    refreshCoordinator_ = std::move(coordinator);
    const std::uint64_t link = ++coordinatorLink_;
    if (refreshCoordinator_) {
        lastSeenScanning_ = refreshCoordinator_->isScanning();
        lastSeenFolderStatus_ = static_cast<int>(refreshCoordinator_->folderStatus());
        QPointer<ProjectWindowState> guard(this);
        const auto look = [guard, link] {
            if (guard) guard->coordinatorMayHaveChanged(link);
        };
        refreshCoordinator_->onScanStarted(look);
        refreshCoordinator_->onScanCompleted([look](const ScanOutcome&) { look(); });
        refreshCoordinator_->onFolderChanged(look);
    }
    Q_EMIT changed();
}

void ProjectWindowState::coordinatorMayHaveChanged(std::uint64_t link) {
    if (link != coordinatorLink_ || !refreshCoordinator_) return;
    const bool scanning = refreshCoordinator_->isScanning();
    const int status = static_cast<int>(refreshCoordinator_->folderStatus());
    // Only a value that differs from the last one seen is announced (once for both).
    if (scanning == lastSeenScanning_ && status == lastSeenFolderStatus_) return;
    lastSeenScanning_ = scanning;
    lastSeenFolderStatus_ = status;
    Q_EMIT changed();
}

// Media counts.

qint64 ProjectWindowState::mediaCount(ProjectEntity& project) {
    const QUuid id = project.id();
    if (const auto it = mediaCounts_.constFind(id); it != mediaCounts_.cend()) return it.value()->count();
    auto count = std::make_shared<ProjectMediaCount>(project, options_.clock);
    connect(count.get(), &ProjectMediaCount::changed, this, &ProjectWindowState::changed);
    mediaCounts_.insert(id, count);
    return count->count();
}

}  // namespace vardel

#include "moc_project_window_state.cpp"
