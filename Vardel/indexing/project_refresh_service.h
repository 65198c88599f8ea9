#pragma once

// The registry of refresh coordinators: one per project, created on first use and forgotten as
// soon as it is idle. Used on the GUI thread.

#include "Vardel/indexing/project_refresh_coordinator.h"

#include <QUuid>

#include <map>
#include <memory>

namespace vardel {

class ProjectRefreshService {
public:
    // Dependencies handed to every coordinator the service creates.
    explicit ProjectRefreshService(ProjectRefreshCoordinator::Dependencies dependencies);

    // The project's coordinator, created and registered when there is none.
    std::shared_ptr<ProjectRefreshCoordinator> coordinator(const QUuid& projectID);
    // The registered coordinator, or none; never creates one.
    std::shared_ptr<ProjectRefreshCoordinator> existingCoordinator(const QUuid& projectID) const;
    // Restarts the coordinator of a project whose folder was relinked; nothing without one.
    void restartAfterRelink(const QUuid& projectID);

private:
    ProjectRefreshCoordinator::Dependencies dependencies_;
    std::map<QUuid, std::shared_ptr<ProjectRefreshCoordinator>> coordinators_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
