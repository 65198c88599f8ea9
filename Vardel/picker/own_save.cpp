#include "Vardel/picker/own_save.h"

#include "Vardel/store/schema/project_entity.h"

#include <algorithm>

namespace vardel {

void OwnSaveGuard::noteOwnSave(const void* context) {
    std::lock_guard lock(mutex_);
    pending_.push_back(context);
}

bool OwnSaveGuard::isOwnSave(const ChangeSet& changes) {
    std::lock_guard lock(mutex_);
    auto it = std::find(pending_.begin(), pending_.end(), changes.source);
    if (!changes.source || it == pending_.end()) return false;
    pending_.erase(it);
    return true;
}

int OwnSaveGuard::pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pending_.size());
}

void ProjectSaveClassifier::remember(const std::vector<std::shared_ptr<ProjectEntity>>& projects) {
    std::lock_guard lock(mutex_);
    for (const auto& project : projects) seen_.insert(project->id());
}

bool ProjectSaveClassifier::isRelevant(const ChangeSet& changes) {
    auto it = changes.entities.find(std::string(ProjectEntity::entityName));
    if (it == changes.entities.end()) return false;
    const EntityChanges& projects = it->second;
    if (!projects.inserted.empty() || !projects.deleted.empty()) return true;
    bool changed = false;
    std::lock_guard lock(mutex_);
    for (const auto& [id, keys] : projects.updated) {
        const bool tracked = std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
            return std::find(trackedKeys.begin(), trackedKeys.end(), key) != trackedKeys.end();
        });
        if (!tracked) continue;
        if (seen_.contains(id)) changed = true;
        else seen_.insert(id);
    }
    return changed;
}

}  // namespace vardel
