#include "Vardel/picker/recent_projects_view_model.h"

#include "Vardel/app/base/file_sharing.h"
#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/picker/picker_notifications.h"
#include "Vardel/picker/picker_relink.h"
#include "Vardel/picker/picker_texts.h"
#include "Vardel/picker/project_search.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/support/queued_continuation.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

namespace vardel {

namespace {

QByteArray bookmarkOf(const ProjectEntity& project) { return QByteArray::fromStdString(project.folderBookmark()); }

QString displayText(const std::string& bytes) { return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())); }

}  // namespace

struct RecentProjectsViewModel::ProbeRun {
    QHash<QUuid, quint64> generations;
    QHash<QUuid, std::shared_ptr<ProjectEntity>> projects;
    int pending = 0;
    ObjectContext* contextToSave = nullptr;
    bool needsSave = false;
};

RecentProjectsViewModel::RecentProjectsViewModel(Services services, QObject* parent)
    : QObject(parent), services_(services), preferences_(services.defaults), sort_(preferences_.sort()),
      viewMode_(preferences_.viewMode()) {
    now = [] { return QDateTime::currentDateTime(); };
    revealInFinder = [](const std::filesystem::path& folder) { revealInFileManager({folder}); };
    copyToPasteboard = [](const QString& text) {
        if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(text);
        }
    };
    bookmarkVolumeIsMissing = [](const QByteArray& bookmark) {
        return BookmarkResolver::system().bookmarkVolumeIsUnmounted(bookmark);
    };
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(statusBatch);
    connect(&flushTimer_, &QTimer::timeout, this, &RecentProjectsViewModel::flushPendingStatus);
    searchTimer_.setSingleShot(true);
    searchTimer_.setInterval(searchDebounce);
    connect(&searchTimer_, &QTimer::timeout, this, [this] { applySearch(searchText_); });
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(saveDebounce);
    connect(&saveTimer_, &QTimer::timeout, this, [this] {
        reload();
        probeFolders(ProbeScope::changed);
        loadCovers();
    });
}

RecentProjectsViewModel::~RecentProjectsViewModel() = default;

void RecentProjectsViewModel::startObserving() {
    reload();
    probeFolders(ProbeScope::changed);
    loadCovers();
    if (subscribed_) return;
    subscribed_ = true;
    connect(&services_.appState, &AppState::projectsRevisionChanged, this, [this] {
        saveTimer_.stop();
        reload();
        probeFolders(ProbeScope::changed);
        loadCovers();
    });
    connect(&services_.projectService.context().store().notifier(), &StoreNotifier::didSave, this,
            &RecentProjectsViewModel::librarySaved);
    if (auto* events = services_.mountEvents) {
        connect(events, &MountActivationEvents::volumeMounted, this, [this] { folderAccessChanged(ProbeScope::all); });
        connect(events, &MountActivationEvents::volumeUnmounted, this, [this] { folderAccessChanged(ProbeScope::all); });
        connect(events, &MountActivationEvents::applicationActivated, this,
                [this] { folderAccessChanged(ProbeScope::unavailable); });
    }
    connect(&PickerNotifications::shared(), &PickerNotifications::projectFolderUnreachable, this,
            [this](const QUuid& id) {
                if (!id.isNull()) markFolderUnreachable(id);
            });
}

void RecentProjectsViewModel::librarySaved(const ChangeSet& changes) {
    // Both filters see every change set: the guard consumes the change sets of its own saves.
    const bool own = ownSaves_.isOwnSave(changes);
    const bool relevant = saveClassifier_.isRelevant(changes);
    if (relevant && !own) saveTimer_.start();
}

void RecentProjectsViewModel::reload() {
    auto fetched = services_.projectService.pickerProjects();
    std::vector<ProjectCardText::FolderRef> refs;
    refs.reserve(fetched.size());
    for (const auto& project : fetched) {
        ProjectCardText::FolderRef ref{project->id(), displayText(project->name()), std::nullopt};
        if (auto path = project->folderPath()) ref.path = QByteArray::fromStdString(*path);
        refs.push_back(std::move(ref));
    }
    parentNames_ = ProjectCardText::parentNames(refs);
    isLoaded_ = true;
    projects_ = std::move(fetched);
    updateShownProjects();
    saveClassifier_.remember(projects_);
    clearSelectionIfHidden();
    pruneState(projects_);
}

void RecentProjectsViewModel::pruneState(const std::vector<std::shared_ptr<ProjectEntity>>& fetched) {
    QSet<QUuid> ids;
    for (const auto& project : fetched) ids.insert(project->id());
    bool stale = false;
    for (auto it = cardStatus_.begin(); it != cardStatus_.end();) {
        if (!ids.contains(it.key())) {
            it = cardStatus_.erase(it);
            stale = true;
        } else {
            ++it;
        }
    }
    if (stale) Q_EMIT cardStatusChanged();
    for (auto it = probedBookmarks_.begin(); it != probedBookmarks_.end();)
        it = ids.contains(it.key()) ? std::next(it) : probedBookmarks_.erase(it);
    for (auto it = probeGenerations_.begin(); it != probeGenerations_.end();)
        it = ids.contains(it.key()) ? std::next(it) : probeGenerations_.erase(it);
}

void RecentProjectsViewModel::updateShownProjects() {
    shownProjects_ = filteredProjects(projects_, query_, sort_);
    Q_EMIT projectsChanged();
}

std::shared_ptr<ProjectEntity> RecentProjectsViewModel::project(const QUuid& id) const {
    for (const auto& p : projects_)
        if (p->id() == id) return p;
    return nullptr;
}

RecentProjectsContentState RecentProjectsViewModel::contentState() const {
    if (!isLoaded_) return RecentProjectsContentState::loading;
    if (projects_.empty()) return RecentProjectsContentState::empty;
    if (!shownProjects_.empty()) return RecentProjectsContentState::projects;
    return RecentProjectsContentState::noMatches;
}

void RecentProjectsViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    Q_EMIT searchTextChanged();
    searchTimer_.start();
}

void RecentProjectsViewModel::applySearch(const QString& text) {
    // A settled text that a later one replaced waits no longer.
    if (text == searchText_) searchTimer_.stop();
    if (text == query_) return;
    query_ = text;
    updateShownProjects();
    Q_EMIT queryChanged();
    clearSelectionIfHidden();
}

void RecentProjectsViewModel::clearSelectionIfHidden() {
    if (!selectedProjectID_) return;
    const bool shown = std::any_of(shownProjects_.begin(), shownProjects_.end(),
                                   [this](const auto& p) { return p->id() == *selectedProjectID_; });
    if (shown) return;
    selectedProjectID_.reset();
    Q_EMIT selectionChanged();
}

void RecentProjectsViewModel::setSort(ProjectPickerSort sort) {
    sort_ = sort;
    updateShownProjects();
    preferences_.setSort(sort);
    Q_EMIT sortChanged();
    scrollTargetID_ = selectedProjectID_;
    Q_EMIT scrollTargetChanged();
}

void RecentProjectsViewModel::setViewMode(ProjectPickerViewMode mode) {
    viewMode_ = mode;
    preferences_.setViewMode(mode);
    Q_EMIT viewModeChanged();
    scrollTargetID_ = selectedProjectID_;
    Q_EMIT scrollTargetChanged();
}

void RecentProjectsViewModel::setSelectedProjectID(const std::optional<QUuid>& id) {
    if (selectedProjectID_ == id) return;
    selectedProjectID_ = id;
    Q_EMIT selectionChanged();
}

void RecentProjectsViewModel::clearScrollTarget() {
    if (!scrollTargetID_) return;
    scrollTargetID_.reset();
    Q_EMIT scrollTargetChanged();
}

void RecentProjectsViewModel::select(const QUuid& id) {
    setSelectedProjectID(id);
    scrollTargetID_ = id;
    Q_EMIT scrollTargetChanged();
}

void RecentProjectsViewModel::moveSelection(SelectionMove move, int columns) {
    if (shownProjects_.empty()) return;
    const bool list = viewMode_ == ProjectPickerViewMode::list;
    if (list && (move == SelectionMove::left || move == SelectionMove::right)) return;
    auto it = selectedProjectID_ ? std::find_if(shownProjects_.begin(), shownProjects_.end(),
                                                [this](const auto& p) { return p->id() == *selectedProjectID_; })
                                 : shownProjects_.end();
    if (it == shownProjects_.end()) {
        select(shownProjects_.front()->id());
        return;
    }
    const long position = it - shownProjects_.begin();
    const long step = list || columns < 2 ? 1 : columns;
    long next = position;
    switch (move) {
    case SelectionMove::left: next = position - 1; break;
    case SelectionMove::right: next = position + 1; break;
    case SelectionMove::up: next = position - step; break;
    case SelectionMove::down: next = position + step; break;
    }
    if (next < 0 || next >= static_cast<long>(shownProjects_.size())) return;
    select(shownProjects_[static_cast<std::size_t>(next)]->id());
}

void RecentProjectsViewModel::loadCovers() {
    const quint64 serial = ++coverSerial_;
    std::vector<QUuid> ids;
    ids.reserve(projects_.size());
    for (const auto& p : projects_) ids.push_back(p->id());
    std::shared_ptr<LibraryStore> store;
    if (!projects_.empty()) store = services_.projectService.context().store().shared_from_this();
    coverLoad_ = ProjectCardData::media(std::move(ids), std::move(store));
    QPointer<RecentProjectsViewModel> self(this);
    thenQueued(coverLoad_, this, [self, serial](const QHash<QUuid, ProjectCardData::Media>& media) {
        // A newer load started meanwhile: this one is dropped.
        if (!self || serial != self->coverSerial_) return;
        self->covers_.clear();
        self->itemCounts_.clear();
        for (auto it = media.begin(); it != media.end(); ++it) {
            self->covers_.insert(it.key(), it->covers);
            self->itemCounts_.insert(it.key(), it->itemCount);
        }
        Q_EMIT self->coversChanged();
    });
}

std::vector<TileRecord> RecentProjectsViewModel::covers(const QUuid& id) const { return covers_.value(id); }

std::optional<QString> RecentProjectsViewModel::openedLabel(const ProjectEntity& project) const {
    const auto opened = project.lastOpenedAt();
    if (!opened) return std::nullopt;
    return ProjectCardText::relativeDate(*opened, now());
}

QStringList RecentProjectsViewModel::openedColumnLabels() const {
    QStringList labels;
    for (const auto& project : shownProjects_) {
        const auto label = openedLabel(*project);
        if (!label || label->isEmpty()) {
            labels << QStringLiteral("—");
            continue;
        }
        QString text = *label;
        text[0] = text[0].toUpper();
        labels << text;
    }
    return labels;
}

ProjectCardInfo RecentProjectsViewModel::cardInfo(const ProjectEntity& project) const {
    ProjectCardInfo info;
    const QUuid id = project.id();
    info.name = displayText(project.name());
    const auto status = cardStatus_.constFind(id);
    const bool hasStatus = status != cardStatus_.constEnd();
    if (hasStatus && status->folder == FolderState::broken) info.availability = ProjectCardInfo::Availability::folderNotFound;
    if (hasStatus && status->folder == FolderState::notConnected)
        info.availability = ProjectCardInfo::Availability::driveNotConnected;
    const auto path = project.folderPath();
    if (hasStatus && status->folder == FolderState::notConnected && status->volumeName)
        info.subtitle = ProjectCardInfo::VolumeSubtitle{*status->volumeName};
    else if (parentNames_.contains(id))
        info.subtitle = ProjectCardInfo::NestedSubtitle{parentNames_.value(id)};
    else if (path && !path->empty())
        info.subtitle = ProjectCardInfo::PathSubtitle{QString::fromUtf8(
            ProjectCardText::abbreviatingHome(QByteArray::fromStdString(*path), ProjectCardText::homeDirectory()))};
    if (info.availability == ProjectCardInfo::Availability::available && itemCounts_.contains(id))
        info.itemCount = itemCounts_.value(id);
    info.openedLabel = openedLabel(project);
    info.summary = ProjectCardText::summary(info.itemCount, info.openedLabel);
    if (path) info.fullPath = displayText(*path);
    info.isPinned = project.isPinned();
    info.isReadOnly = hasStatus && status->isReadOnly;
    return info;
}

// Actions

void RecentProjectsViewModel::perform(ProjectCardAction action, const std::shared_ptr<ProjectEntity>& project) {
    if (!project) return;
    setSelectedProjectID(project->id());
    switch (action) {
    case ProjectCardAction::open: services_.appState.setPendingProjectToOpen(project->id()); break;
    case ProjectCardAction::relink: relink(project); break;
    case ProjectCardAction::showInFinder: showInFinder(project); break;
    case ProjectCardAction::copyPath:
        if (auto path = project->folderPath(); path && copyToPasteboard) copyToPasteboard(displayText(*path));
        break;
    case ProjectCardAction::pin: services_.projectService.setPinned(project, true); break;
    case ProjectCardAction::unpin: services_.projectService.setPinned(project, false); break;
    case ProjectCardAction::rename:
        renameTarget_ = RenameTarget{project->id(), displayText(project->name())};
        renameFailed_ = false;
        Q_EMIT renameTargetChanged();
        break;
    case ProjectCardAction::remove:
        removeConfirmationProjectID_ = project->id();
        Q_EMIT alertsChanged();
        break;
    }
}

void RecentProjectsViewModel::performOnSelection(ProjectCardAction action) {
    if (!selectedProjectID_) return;
    if (auto p = project(*selectedProjectID_)) perform(action, p);
}

bool RecentProjectsViewModel::commitRename(const QString& name) {
    const auto close = [this] {
        renameTarget_.reset();
        renameFailed_ = false;
        Q_EMIT renameTargetChanged();
        return false;
    };
    if (!renameTarget_) return close();
    if (services_.projectService.removingProjectIDs().contains(renameTarget_->id)) return close();
    auto target = fetchProject(services_.projectService, renameTarget_->id);
    if (!target) return close();
    if (!services_.projectService.rename(target, name.toStdString())) {
        renameFailed_ = true;
        Q_EMIT renameTargetChanged();
        return false;
    }
    close();
    return true;
}

void RecentProjectsViewModel::cancelRename() {
    if (!renameTarget_) return;
    renameTarget_.reset();
    renameFailed_ = false;
    Q_EMIT renameTargetChanged();
}

std::optional<QFuture<void>> RecentProjectsViewModel::confirmRemove() {
    if (!removeConfirmationProjectID_) return std::nullopt;
    const QUuid id = *removeConfirmationProjectID_;
    removeConfirmationProjectID_.reset();
    Q_EMIT alertsChanged();
    return services_.appState.removeProject(id, services_.projectService, services_.defaults)
        .then([](AppState::RemovalResult) {});
}

void RecentProjectsViewModel::cancelRemove() {
    if (!removeConfirmationProjectID_) return;
    removeConfirmationProjectID_.reset();
    Q_EMIT alertsChanged();
}

QString RecentProjectsViewModel::removeConfirmationMessage() const {
    QString name;
    if (removeConfirmationProjectID_)
        if (auto p = project(*removeConfirmationProjectID_)) name = displayText(p->name());
    return removeProjectMessage(name);
}

void RecentProjectsViewModel::relink(const std::shared_ptr<ProjectEntity>& project) {
    relinkThroughChooser(
        this, chooseRelinkLocation, services_.projectService, services_.refreshService, project,
        [this](const std::shared_ptr<ProjectEntity>& relinked) {
            services_.appState.setPendingProjectToOpen(relinked->id());
        },
        [this](RelinkFailure refusal) {
            relinkFailedAlert_ = std::move(refusal);
            Q_EMIT alertsChanged();
        });
}

void RecentProjectsViewModel::showInFinder(const std::shared_ptr<ProjectEntity>& project) {
    BookmarkResolutionOptions options;
    options.rawValue = BookmarkResolutionOptions::withoutUI | BookmarkResolutionOptions::withSecurityScope;
    const QUuid id = project->id();
    QPointer<RecentProjectsViewModel> self(this);
    thenQueued(resolveFolder(project, services_.openingLookups, options, this), this, [self, id](FolderResolutionResult result) {
        if (!self) {
            if (result.kind == FolderResolutionResult::Kind::success) ProjectBookmarkAccess::shared()->stop(result.url);
            return;
        }
        switch (result.kind) {
        case FolderResolutionResult::Kind::success:
            if (self->revealInFinder) self->revealInFinder(result.url);
            ProjectBookmarkAccess::shared()->stop(result.url);
            break;
        case FolderResolutionResult::Kind::bookmarkInvalid:
            self->markFolderUnreachable(id);
            self->folderFailureAlert_ = ScanFailure::folderNotFound;
            Q_EMIT self->alertsChanged();
            break;
        case FolderResolutionResult::Kind::accessDenied:
            self->markFolderUnreachable(id);
            self->folderFailureAlert_ = ScanFailure::folderNotAccessible;
            Q_EMIT self->alertsChanged();
            break;
        }
    });
}

void RecentProjectsViewModel::clearRelinkFailedAlert() {
    if (!relinkFailedAlert_) return;
    relinkFailedAlert_.reset();
    Q_EMIT alertsChanged();
}

void RecentProjectsViewModel::clearFolderFailureAlert() {
    if (!folderFailureAlert_) return;
    folderFailureAlert_.reset();
    Q_EMIT alertsChanged();
}

ProjectCardMenuState RecentProjectsViewModel::menuState(const ProjectEntity& project) const {
    ProjectCardMenuState state;
    const auto status = cardStatus_.constFind(project.id());
    state.folder = status == cardStatus_.constEnd() ? FolderState::ok : status->folder;
    state.isPinned = project.isPinned();
    const auto path = project.folderPath();
    state.hasFolderPath = path && !path->empty();
    return state;
}

std::optional<RecentProjectsViewModel::SelectedActions> RecentProjectsViewModel::selectedProjectActions() const {
    std::shared_ptr<ProjectEntity> target;
    if (selectedProjectID_)
        for (const auto& p : shownProjects_)
            if (p->id() == *selectedProjectID_) target = p;
    const bool blocked = renameTarget_ || removeConfirmationProjectID_ || folderFailureAlert_;
    std::optional<ProjectCardMenuState> state;
    if (target) state = menuState(*target);
    auto set = commandActions(state, blocked);
    if (!target || !set) return std::nullopt;
    return SelectedActions{target, *set};
}

// Probes

bool RecentProjectsViewModel::needsProbe(const ProjectEntity& project, ProbeScope scope) const {
    if (scope == ProbeScope::all) return true;
    const auto stored = probedBookmarks_.constFind(project.id());
    if (stored == probedBookmarks_.constEnd() || *stored != bookmarkOf(project)) return true;
    if (scope == ProbeScope::changed) return false;
    const auto status = cardStatus_.constFind(project.id());
    return status == cardStatus_.constEnd() || status->folder != FolderState::ok;
}

void RecentProjectsViewModel::probeFolders(ProbeScope scope) {
    std::vector<std::shared_ptr<ProjectEntity>> candidates;
    for (const auto& p : projects_)
        if (needsProbe(*p, scope)) candidates.push_back(p);
    if (candidates.size() == projects_.size()) lastFullProbe_ = now();
    if (candidates.empty()) return;
    QHash<QUuid, quint64> generations;
    for (const auto& p : candidates) {
        const quint64 generation = ++lastGeneration_;
        generations.insert(p->id(), generation);
        probeGenerations_.insert(p->id(), generation);
        probedBookmarks_.insert(p->id(), bookmarkOf(*p));
    }
    runProbes(candidates, generations);
}

void RecentProjectsViewModel::runProbes(const std::vector<std::shared_ptr<ProjectEntity>>& candidates,
                                        const QHash<QUuid, quint64>& generations) {
    auto run = std::make_shared<ProbeRun>();
    run->generations = generations;
    run->pending = static_cast<int>(candidates.size());
    for (const auto& p : candidates) run->projects.insert(p->id(), p);
    ++runningRuns_;
    for (const auto& p : candidates) {
        thenQueued(services_.prober.probe(p->id(), bookmarkOf(*p)), this, [this, run](FolderProbe probe) {
            applyProbe(run, std::move(probe));
        });
    }
}

void RecentProjectsViewModel::applyProbe(const std::shared_ptr<ProbeRun>& run, FolderProbe probe) {
    auto& access = *ProjectBookmarkAccess::shared();
    const auto stopResolved = [&] {
        if (probe.resolution.isResolved() && probe.resolution.folder()) access.stop(probe.resolution.folder()->url);
    };
    const auto project = run->projects.value(probe.id);
    const auto current = probeGenerations_.constFind(probe.id);
    const bool stale = !project || current == probeGenerations_.constEnd() || *current != run->generations.value(probe.id);
    if (stale) {
        stopResolved();
    } else {
        FolderState state = FolderState::broken;
        using Kind = BookmarkResolution::Kind;
        if (probe.timedOut) {
            state = FolderState::broken;
        } else if (probe.resolution.kind() == Kind::volumeNotMounted) {
            state = FolderState::notConnected;
        } else if (probe.resolution.isResolved()) {
            if (project->isDeleted() || !project->managedObjectContext()) {
                state = FolderState::broken;
            } else {
                state = FolderState::ok;
                const ResolvedFolderBookmark& folder = *probe.resolution.folder();
                // A bookmark that changed while the probe ran is not overwritten by its result.
                if (bookmarkOf(*project) == folder.bookmark) {
                    if (folder.renewedBookmark) project->setFolderBookmark(folder.renewedBookmark->toStdString());
                    updateFolderPath(*project, folder.path, false);
                }
            }
            stopResolved();
        }
        if (ObjectContext* context = project->managedObjectContext()) {
            probedBookmarks_.insert(probe.id, bookmarkOf(*project));
            run->contextToSave = context;
            if (!run->needsSave && project->hasChanges()) run->needsSave = true;
        }
        ProjectCardStatus status;
        status.folder = state;
        status.isReadOnly = state == FolderState::ok && probe.isReadOnly;
        if (!probe.timedOut && probe.resolution.kind() == Kind::volumeNotMounted) status.volumeName = probe.volumeName;
        enqueueStatus(status, probe.id);
    }
    if (--run->pending == 0) finishRun(run);
}

void RecentProjectsViewModel::finishRun(const std::shared_ptr<ProbeRun>& run) {
    flushPendingStatus();
    if (run->needsSave && run->contextToSave) {
        ObjectContext& context = *run->contextToSave;
        if (context.hasChanges()) {
            // The change set reaches the GUI thread after this returns; the guard knows it then.
            if (saveIfChanged(context, "Core Data")) ownSaves_.noteOwnSave(&context);
        }
        reload();
    }
    if (--runningRuns_ == 0) Q_EMIT probeRunsFinished();
}

void RecentProjectsViewModel::enqueueStatus(const ProjectCardStatus& status, const QUuid& id) {
    pendingStatus_.insert(id, status);
    if (!flushTimer_.isActive()) flushTimer_.start();
}

void RecentProjectsViewModel::flushPendingStatus() {
    flushTimer_.stop();
    if (pendingStatus_.isEmpty()) return;
    for (auto it = pendingStatus_.begin(); it != pendingStatus_.end(); ++it) cardStatus_.insert(it.key(), it.value());
    pendingStatus_.clear();
    Q_EMIT cardStatusChanged();
}

void RecentProjectsViewModel::markFolderUnreachable(const QUuid& id) {
    const auto p = project(id);
    if (!p) return;
    if (auto status = cardStatus_.constFind(id); status != cardStatus_.constEnd() && status->folder == FolderState::notConnected)
        return;
    probeGenerations_.insert(id, ++lastGeneration_);
    pendingStatus_.remove(id);
    const QByteArray bookmark = bookmarkOf(*p);
    ProjectCardStatus status;
    if (bookmarkVolumeIsMissing && bookmarkVolumeIsMissing(bookmark)) {
        status.folder = FolderState::notConnected;
        status.volumeName = ProjectCardData::volumeName(bookmark);
    } else {
        status.folder = FolderState::broken;
    }
    cardStatus_.insert(id, status);
    Q_EMIT cardStatusChanged();
}

void RecentProjectsViewModel::folderAccessChanged(ProbeScope scope) {
    if (scope == ProbeScope::unavailable
        && (!lastFullProbe_ || lastFullProbe_->secsTo(now()) >= fullProbeInterval.count()))
        scope = ProbeScope::all;
    probeFolders(scope);
    loadCovers();
}

}  // namespace vardel

#include "moc_recent_projects_view_model.cpp"
