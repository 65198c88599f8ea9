#include "Vardel/picker/project_picker_view_model.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/picker/picker_notifications.h"
#include "Vardel/picker/picker_relink.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/thread_handover.h"

#include <QPointer>

namespace vardel {

namespace {

BookmarkResolutionOptions fullOptions() { return BookmarkResolutionOptions{BookmarkResolutionOptions::withSecurityScope}; }

BookmarkResolutionOptions quietOptions() {
    return BookmarkResolutionOptions{BookmarkResolutionOptions::withoutUI | BookmarkResolutionOptions::withoutMounting
                                     | BookmarkResolutionOptions::withSecurityScope};
}

QString displayName(const ProjectEntity& project) { return QString::fromStdString(project.name()); }

}  // namespace

ProjectPickerViewModel::ProjectPickerViewModel(Services services, QObject* parent)
    : QObject(parent), services_(services) {}

ProjectPickerViewModel::~ProjectPickerViewModel() = default;

void ProjectPickerViewModel::setPickerReadyForSelection(bool ready) {
    if (ready_ == ready) return;
    ready_ = ready;
    Q_EMIT readinessChanged();
}

void ProjectPickerViewModel::taskEnded() {
    if (--running_ == 0) Q_EMIT tasksFinished();
}

void ProjectPickerViewModel::prepareForDisplay() {
    AppState& state = services_.appState;
    if (state.hasExternalOpenRequest()) state.setHasExternalOpenRequest(false);
    setPickerReadyForSelection(true);
    state.hasAttemptedLaunchRestore = true;
    if (const auto pending = state.pendingProjectToOpen()) openProject(*pending, true);
}

bool ProjectPickerViewModel::openProject(const QUuid& id, bool userInitiated) {
    AppState& state = services_.appState;
    if (ready_) {
        auto project = services_.projectService.removingProjectIDs().contains(id)
                           ? nullptr
                           : fetchProject(services_.projectService, id);
        if (!project) {
            // A request for a project that is gone can never be served: it is dropped, so that it
            // blocks nothing later (the launch decision waits on pending requests).
            if (state.pendingProjectToOpen() == id) state.setPendingProjectToOpen(std::nullopt);
            return false;
        }
        state.setPendingProjectToOpen(std::nullopt);
        setPickerReadyForSelection(false);
        state.setOpeningProjectID(id);
        openResolvedProject(project, id, userInitiated);
        return true;
    }
    if (!state.openingProjectID()) return false;
    queuedProjectID_ = id;
    state.setPendingProjectToOpen(std::nullopt);
    return true;
}

void ProjectPickerViewModel::openResolvedProject(const std::shared_ptr<ProjectEntity>& project, const QUuid& id,
                                                 bool userInitiated) {
    if (userInitiated) {
        fullResolution(project, id, userInitiated);
        return;
    }
    // At launch a quiet look first: a project on a drive that is not connected is left alone.
    taskStarted();
    QPointer<ProjectPickerViewModel> self(this);
    std::weak_ptr<ProjectEntity> weak(project);
    thenQueued(services_.openingLookups.resolve(QByteArray::fromStdString(project->folderBookmark()), quietOptions()), this, [self, weak, id](BookmarkResolution resolution) {
            if (resolution.isResolved() && resolution.folder())
                ProjectBookmarkAccess::shared()->stop(resolution.folder()->url);
            if (!self) return;
            auto project = weak.lock();
            if (resolution.kind() == BookmarkResolution::Kind::volumeNotMounted) self->giveUpQuietly();
            else if (!project) self->finishOpen(id, {}, false, int(FolderResolutionResult::Kind::bookmarkInvalid));
            else self->fullResolution(project, id, false);
            self->taskEnded();
        });
}

void ProjectPickerViewModel::fullResolution(const std::shared_ptr<ProjectEntity>& project, const QUuid& id,
                                            bool userInitiated) {
    taskStarted();
    const QString name = displayName(*project);
    QPointer<ProjectPickerViewModel> self(this);
    thenQueued(resolveFolder(project, services_.openingLookups, fullOptions(), this), this, [self, id, name, userInitiated](FolderResolutionResult result) {
            if (result.kind == FolderResolutionResult::Kind::success)
                ProjectBookmarkAccess::shared()->stop(result.url);
            if (!self) return;
            // Always on a later turn, also for a resolution that was done before it was awaited:
            // requests made right after the open started find it under way and queue.
            postQueued(
                self.data(),
                [self, id, name, userInitiated, kind = int(result.kind)] {
                    if (!self) return;
                    self->finishOpen(id, name, userInitiated, kind);
                    self->taskEnded();
                });
        });
}

void ProjectPickerViewModel::finishOpen(const QUuid& id, const QString& name, bool userInitiated, int kind) {
    AppState& state = services_.appState;
    const auto result = FolderResolutionResult::Kind(kind);
    if (result == FolderResolutionResult::Kind::success) {
        // A project reopened by the launch is opened as much as one the user chose: its card's
        // "Opened …" date is stamped either way.
        (void)userInitiated;
        if (services_.refreshService) services_.refreshService->projectOpened(id);
        if (openProjectWindow) openProjectWindow(id);
        state.setOpeningProjectID(std::nullopt);
        if (queuedProjectID_) {
            // The project asked for meanwhile gets its own proof before its window opens; the
            // window closes once that one is decided.
            const QUuid queued = *queuedProjectID_;
            queuedProjectID_.reset();
            setPickerReadyForSelection(true);
            // Its own open dismisses the window or shows why it cannot; one that is gone leaves
            // only the first project's window, and the picker goes.
            if (!openProject(queued, true) && dismissPicker) dismissPicker();
            return;
        }
        if (dismissPicker) dismissPicker();
        return;
    }
    state.setOpeningProjectID(std::nullopt);
    setPickerReadyForSelection(true);
    PickerNotifications::shared().postProjectFolderUnreachable(id);
    scanFailedAlert_ = ScanFailedAlert{id, name,
                                       result == FolderResolutionResult::Kind::accessDenied ? ScanFailure::folderNotAccessible
                                                                                           : ScanFailure::folderNotFound};
    Q_EMIT alertsChanged();
    openQueuedProjectIfNeeded();
}

void ProjectPickerViewModel::giveUpQuietly() {
    services_.appState.setOpeningProjectID(std::nullopt);
    setPickerReadyForSelection(true);
    openQueuedProjectIfNeeded();
}

void ProjectPickerViewModel::openQueuedProjectIfNeeded() {
    if (!queuedProjectID_) return;
    const QUuid queued = *queuedProjectID_;
    queuedProjectID_.reset();
    openProject(queued, true);
}

QFuture<std::shared_ptr<ProjectEntity>> ProjectPickerViewModel::projectForFolder(const std::filesystem::path& folder) {
    const QString folderName = QString::fromStdString(folder.filename().string());
    QPointer<ProjectPickerViewModel> self(this);
    return thenQueued(services_.projectService.project(folder, true), this, [self, folderName](QFuture<std::shared_ptr<ProjectEntity>> future) -> std::shared_ptr<ProjectEntity> {
            try {
                return future.result();
            } catch (const ProjectCreationFailure& failure) {
                if (self) {
                    self->creationFailedAlert_ = CreationFailedAlert{folderName, failure.failureCase()};
                    Q_EMIT self->alertsChanged();
                }
            } catch (const std::exception& e) {
                AppLogger::ui().error("Opening a folder as a project failed: {}", e.what());
            }
            return nullptr;
        });
}

QFuture<void> ProjectPickerViewModel::openFolder(const std::filesystem::path& folder) {
    taskStarted();
    QPointer<ProjectPickerViewModel> self(this);
    return thenQueued(projectForFolder(folder), this, [self](std::shared_ptr<ProjectEntity> project) {
        if (!self) return;
        if (project) self->openProject(project->id(), true);
        self->taskEnded();
    });
}

QFuture<void> ProjectPickerViewModel::requestFolderOpen(const std::filesystem::path& folder) {
    taskStarted();
    QPointer<ProjectPickerViewModel> self(this);
    return thenQueued(projectForFolder(folder), this, [self](std::shared_ptr<ProjectEntity> project) {
        if (!self) return;
        if (project) self->services_.appState.setPendingProjectToOpen(project->id());
        self->taskEnded();
    });
}

void ProjectPickerViewModel::relinkFromScanFailure() {
    if (!scanFailedAlert_) return;
    const QUuid id = scanFailedAlert_->projectID;
    if (services_.projectService.removingProjectIDs().contains(id)) return;
    auto project = fetchProject(services_.projectService, id);
    if (!project || !chooseRelinkLocation) return;
    relinkThroughChooser(
        this, chooseRelinkLocation, services_.projectService, services_.refreshService, project,
        [this](const std::shared_ptr<ProjectEntity>& relinked) { openProject(relinked->id(), true); },
        [this](RelinkFailure refusal) {
            relinkFailedAlert_ = std::move(refusal);
            Q_EMIT alertsChanged();
        });
}

void ProjectPickerViewModel::removeFromScanFailure() {
    if (!scanFailedAlert_) return;
    removeProjectConfirmation_ = RemoveConfirmation{scanFailedAlert_->projectID, scanFailedAlert_->projectName};
    Q_EMIT alertsChanged();
}

void ProjectPickerViewModel::confirmRemoval() {
    if (removeProjectConfirmation_) {
        taskStarted();
        QPointer<ProjectPickerViewModel> self(this);
        thenQueued(services_.appState.removeProject(removeProjectConfirmation_->projectID, services_.projectService, services_.defaults), this, [self](AppState::RemovalResult) {
                if (self) self->taskEnded();
            });
    }
    clearRemoveProjectConfirmation();
}

void ProjectPickerViewModel::clearScanFailedAlert() {
    if (!scanFailedAlert_) return;
    scanFailedAlert_.reset();
    Q_EMIT alertsChanged();
}

void ProjectPickerViewModel::clearCreationFailedAlert() {
    if (!creationFailedAlert_) return;
    creationFailedAlert_.reset();
    Q_EMIT alertsChanged();
}

void ProjectPickerViewModel::clearRelinkFailedAlert() {
    if (!relinkFailedAlert_) return;
    relinkFailedAlert_.reset();
    Q_EMIT alertsChanged();
}

void ProjectPickerViewModel::clearRemoveProjectConfirmation() {
    if (!removeProjectConfirmation_) return;
    removeProjectConfirmation_.reset();
    Q_EMIT alertsChanged();
}

}  // namespace vardel

#include "moc_project_picker_view_model.cpp"
