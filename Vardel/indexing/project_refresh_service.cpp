#include "Vardel/indexing/project_refresh_service.h"

namespace vardel {

ProjectRefreshService::ProjectRefreshService(ProjectRefreshCoordinator::Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

std::shared_ptr<ProjectRefreshCoordinator> ProjectRefreshService::coordinator(const QUuid& projectID) {
    if (auto it = coordinators_.find(projectID); it != coordinators_.end()) return it->second;
    auto created = std::make_shared<ProjectRefreshCoordinator>(projectID, dependencies_);
    std::weak_ptr<ProjectRefreshCoordinator> weak = created;
    std::weak_ptr<bool> alive = alive_;
    created->onIdle = [this, alive, weak, projectID] {
        auto coordinator = weak.lock();
        if (alive.expired() || !coordinator || !coordinator->isIdle()) return;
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

void ProjectRefreshService::restartAfterRelink(const QUuid& projectID) {
    if (auto c = existingCoordinator(projectID)) c->restart(RefreshReason::relinked);
}

}  // namespace vardel
