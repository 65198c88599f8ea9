#pragma once

// Which library saves the start window reloads for: a project inserted or deleted, or a change of
// one of the five values it shows of a project (name, bookmark, path, last opening, pin), and
// never the window's own saves. Change sets reach the GUI thread queued, after the save returned,
// so an own save is recognised by its context and by the number of own saves still on their way.

#include "Vardel/store/engine/change_set.h"

#include <QSet>
#include <QUuid>

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vardel {

class ProjectEntity;

class OwnSaveGuard {
public:
    // The model saved context, and the save wrote something: its change set is on its way.
    void noteOwnSave(const void* context);
    // True (once per noted save) for the change set of a noted save.
    bool isOwnSave(const ChangeSet& changes);
    int pending() const;

private:
    mutable std::mutex mutex_;
    std::vector<const void*> pending_;
};

class ProjectSaveClassifier {
public:
    static constexpr std::array<std::string_view, 5> trackedKeys{"name", "folderBookmark", "folderPath",
                                                                 "lastOpenedAt", "pinnedAt"};

    // The projects the window shows now.
    void remember(const std::vector<std::shared_ptr<ProjectEntity>>& projects);
    // A project inserted or deleted; or an update of a tracked value of a project the window knows.
    // The first update of a project it does not know yet is recorded and does not count.
    bool isRelevant(const ChangeSet& changes);

private:
    std::mutex mutex_;
    QSet<QUuid> seen_;
};

}  // namespace vardel
