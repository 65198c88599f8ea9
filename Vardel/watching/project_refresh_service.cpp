/*
 * Keeps a map from project id to refresh coordinator and passes project events on to the right
 * one. Looking up a coordinator either makes one or only finds one, and each one made here carries
 * an idle callback that takes it out of the map again. Opening and relinking reach a coordinator
 * only if it is already there, while a reconciliation request makes one when needed. Callbacks
 * that can outlive the service hold a weak reference to its alive flag and check it before they
 * touch any member.
 */
#include "Vardel/watching/project_refresh_service.h"

#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_opened_marks.h"
#include "Vardel/library/project_service.h"
#include "Vardel/support/thread_handover.h"

#include <QPointer>

namespace vardel {

ProjectRefreshService::ProjectRefreshService(ProjectRefreshCoordinator::Dependencies dependencies)
    : dependencies_(std::move(dependencies)), context_(std::make_unique<QObject>()) {}

// The flag is cleared before the members are destroyed, so an idle callback that runs while the
// map lets go of its coordinators sees false and leaves the map alone.
ProjectRefreshService::~ProjectRefreshService() { *alive_ = false; }

ProjectRefreshCoordinator::Dependencies ProjectRefreshService::standardDependencies(
    FolderScanService& scans, ProjectService& projects, FolderOperationTracker& folderOperations,
    FolderWatching& folderWatcher, ThumbnailService* thumbnails, std::function<void()> noteActiveDay) {
    ProjectRefreshCoordinator::Dependencies d;
    // The lambda holds a reference, so the scan service must outlive every copy of these
    // dependencies.
    d.scan = [&scans](const QUuid& id, const ScanScope& scope, const std::shared_ptr<ScanControl>& control) {
        return scans.scan(id, scope, control);
    };
    // Once the project service is destroyed this pointer reads null, and a project then counts as
    // unavailable.
    QPointer<ProjectService> service(&projects);
    d.projectAvailable = [service](const QUuid& id) { return service && !service->removingProjectIDs().contains(id); };
    d.folderOperations = &folderOperations;
    d.folderWatcher = &folderWatcher;
    d.noteActiveDay = std::move(noteActiveDay);
    d.context = &projects.context();
    d.thumbnails = thumbnails;
    d.openedMarks = &ProjectOpenedMarks::shared();
    d.mountEvents = &MountActivationEvents::shared();
    return d;
}

std::shared_ptr<ProjectRefreshCoordinator> ProjectRefreshService::coordinator(const QUuid& projectID) {
    if (auto it = coordinators_.find(projectID); it != coordinators_.end()) return it->second;
    auto created = std::make_shared<ProjectRefreshCoordinator>(projectID, dependencies_);
    std::weak_ptr<ProjectRefreshCoordinator> weak = created;
    std::weak_ptr<bool> alive = alive_;
    // The coordinator owns this callback, so a strong pointer to itself in the capture would be a
    // cycle that keeps it alive for good.
    created->onIdle = [this, alive, weak, projectID] {
        auto coordinator = weak.lock();
        auto service = alive.lock();
        // Being idle is checked again here: a coordinator that has work by now must stay
        // registered, or the next lookup would make a second one beside it.
        if (!service || !*service || !coordinator || !coordinator->isIdle()) return;
        auto it = coordinators_.find(projectID);
        // A coordinator that was replaced in the registry leaves the new one alone.
        if (it != coordinators_.end() && it->second == coordinator) coordinators_.erase(it);
    };
    coordinators_[projectID] = created;
    return created;
}

std::shared_ptr<ProjectRefreshCoordinator> ProjectRefreshService::existingCoordinator(const QUuid& projectID) const {
    auto it = coordinators_.find(projectID);
    return it == coordinators_.end() ? nullptr : it->second;
}

void ProjectRefreshService::projectOpened(const QUuid& projectID) {
    ProjectOpenedMarks& marks = dependencies_.openedMarks ? *dependencies_.openedMarks : ProjectOpenedMarks::shared();
    // The mark is set with or without a coordinator, and none is created just to record the
    // opening.
    marks.markOpened(projectID);
    if (auto c = existingCoordinator(projectID)) c->recordOpened();
}

void ProjectRefreshService::restartAfterRelink(const QUuid& projectID) {
    if (auto c = existingCoordinator(projectID)) c->restart(RefreshReason::relinked);
}

std::function<void(const QUuid&)> ProjectRefreshService::reconciliationRequest() {
    QPointer<QObject> context(context_.get());
    std::weak_ptr<bool> alive = alive_;
    return [this, context, alive](const QUuid& projectID) {
        postQueued(
            context.data(),
            [this, alive, projectID] {
                // The service can be destroyed between posting and running, so the flag is read
                // when the call runs, not when it is posted.
                auto service = alive.lock();
                if (!service || !*service) return;
                coordinator(projectID)->refresh(RefreshReason::reconciliation, ScanScope::full());
            });
    };
}

}  // namespace vardel
