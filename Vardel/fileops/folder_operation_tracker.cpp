/*
 * Keeps the list of running folder operations and answers whether a path or a scan touches one of
 * them. An operation counts from begin until end is called with the same id, and questions see
 * only entries of the project asked about.
 */
#include "Vardel/fileops/folder_operation_tracker.h"

#include <algorithm>

namespace vardel {

namespace {
// The size test comes first, so the index is in range. "a/bc" is not inside "a/b", because a slash
// must follow the folder.
bool startsWithFolder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
}
}  // namespace

void FolderOperationTracker::begin(const Operation& operation) {
    operations_.push_back(operation);
    Q_EMIT operationsChanged();
}

void FolderOperationTracker::end(const Operation& operation) {
    const auto before = operations_.size();
    std::erase_if(operations_, [&](const Operation& o) { return o.id == operation.id; });
    if (operations_.size() != before) Q_EMIT operationsChanged();
    Q_EMIT ended(operation.projectID);
}

bool FolderOperationTracker::isBusy(const std::string& path, const QUuid& projectID) const {
    if (path.empty()) return false;
    for (const auto& o : operations_) {
        if (o.projectID != projectID) continue;
        // Looks both ways: with "a/b" held, "a", "a/b" and "a/b/c" are busy.
        for (const auto& q : o.paths)
            if (q == path || startsWithFolder(q, path) || startsWithFolder(path, q)) return true;
    }
    return false;
}

std::optional<FolderOperationTracker::Operation> FolderOperationTracker::operation(const std::string& p,
                                                                                   const QUuid& projectID) const {
    for (const auto& o : operations_) {
        if (o.projectID != projectID) continue;
        // Looks one way only: the operation's path must be p itself or a folder above it, so "a"
        // is not covered by "a/b".
        for (const auto& q : o.paths)
            if (q == p || startsWithFolder(p, q)) return o;
    }
    return std::nullopt;
}

bool FolderOperationTracker::isBusy(const ScanScope& scope, const QUuid& projectID) const {
    if (scope.isFull())
        return std::any_of(operations_.begin(), operations_.end(),
                           [&](const Operation& o) { return o.projectID == projectID; });
    for (const auto& f : scope.files())
        if (isBusy(f, projectID)) return true;
    for (const auto& t : scope.trees())
        if (isBusy(t, projectID)) return true;
    return false;
}

}  // namespace vardel

#include "moc_folder_operation_tracker.cpp"
