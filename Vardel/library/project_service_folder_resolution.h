#pragma once

// Applying the outcome of a folder-bookmark resolution to its project: a renewed bookmark is
// stored, a folder that moved is followed (and the project's name with it, unless the user named
// the project), and the caller learns whether it may use the folder.

#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/library/project_bookmark_access.h"

#include <QFuture>

#include <filesystem>
#include <memory>
#include <string>

class QObject;

namespace vardel {

class ProjectEntity;

struct FolderResolutionResult {
    enum class Kind { success, bookmarkInvalid, accessDenied };
    Kind kind = Kind::bookmarkInvalid;
    std::filesystem::path url;  // success only: the folder, with one access started for the caller

    static FolderResolutionResult success(std::filesystem::path url) { return {Kind::success, std::move(url)}; }
    static FolderResolutionResult bookmarkInvalid() { return {Kind::bookmarkInvalid, {}}; }
    static FolderResolutionResult accessDenied() { return {Kind::accessDenied, {}}; }
    friend bool operator==(const FolderResolutionResult&, const FolderResolutionResult&) = default;
};

// Applies the outcome on the project's context. A resolved outcome for a project that is deleted or
// has left its context stops the access it started and gives bookmarkInvalid. Otherwise, when the
// project still holds the resolved bookmark, a renewed bookmark is stored and the folder followed
// (saving when saveRenewedBookmark is set). Unmounted volumes and folders in a trash give
// bookmarkInvalid. access must be the counters the resolver started its access on.
FolderResolutionResult applyFolderResolution(ProjectEntity& project, const BookmarkResolution& resolution,
                                             bool saveRenewedBookmark,
                                             ProjectBookmarkAccess& access = *ProjectBookmarkAccess::shared());

// Follows the project's folder to path (a canonical folder path). The name follows when it was the
// old folder's name. A path that another project already uses is refused: nothing changes and an
// error line is logged. Saves (label "Core Data") when save is set and something changed.
void updateFolderPath(ProjectEntity& project, const std::string& path, bool save);

// Resolves the project's bookmark on the queue and applies the outcome with saving, on the thread
// of context (the GUI thread for the main context).
QFuture<FolderResolutionResult> resolveFolder(const std::shared_ptr<ProjectEntity>& project, BookmarkLookupQueue& queue,
                                              BookmarkResolutionOptions options, QObject* context,
                                              std::shared_ptr<ProjectBookmarkAccess> access = ProjectBookmarkAccess::shared());

}  // namespace vardel
