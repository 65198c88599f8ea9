#pragma once

// The registry of refresh coordinators: one per project, created on first use and forgotten as
// soon as it is idle. It also carries the project-level events that come before or without a
// window: a project was opened, a project folder was relinked. Used on the GUI thread.

#include "Vardel/watching/project_refresh_coordinator.h"

#include <QUuid>

#include <functional>
#include <map>
#include <memory>

namespace vardel {

class ProjectService;

class ProjectRefreshService {
public:
    // Dependencies handed to every coordinator the service creates.
    explicit ProjectRefreshService(ProjectRefreshCoordinator::Dependencies dependencies);
    ~ProjectRefreshService();
    ProjectRefreshService(const ProjectRefreshService&) = delete;
    ProjectRefreshService& operator=(const ProjectRefreshService&) = delete;

    // The coordinators' dependencies in the application: scans through scans, project records
    // and removals from projects, the process's bookmark queues, opened marks and mount and
    // activation events.
    static ProjectRefreshCoordinator::Dependencies standardDependencies(
        FolderScanService& scans, ProjectService& projects, FolderOperationTracker& folderOperations,
        FolderWatching& folderWatcher, ThumbnailService* thumbnails, std::function<void()> noteActiveDay);

    // The project's coordinator, created and registered when there is none.
    std::shared_ptr<ProjectRefreshCoordinator> coordinator(const QUuid& projectID);
    // The registered coordinator, or none; never creates one.
    std::shared_ptr<ProjectRefreshCoordinator> existingCoordinator(const QUuid& projectID) const;
    // Marks the project as opened; its coordinator stamps the last-opened date once a window
    // shows the project with its folder usable.
    void projectOpened(const QUuid& projectID);
    // Restarts the coordinator of a project whose folder was relinked; nothing without one.
    void restartAfterRelink(const QUuid& projectID);

    // The media service's reconciliation request: a full rescan of the project with the reason
    // reconciliation, on the GUI thread. Harmless after the service is gone.
    std::function<void(const QUuid& projectID)> reconciliationRequest();

private:
    ProjectRefreshCoordinator::Dependencies dependencies_;
    std::map<QUuid, std::shared_ptr<ProjectRefreshCoordinator>> coordinators_;
    std::unique_ptr<QObject> context_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
