#include "Vardel/library/project_service_folder_resolution.h"

#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/library/project_bookmark_move.h"
#include "Vardel/store/schema/project_entity.h"

#include <QObject>

namespace vardel {

namespace {

// The path, when another project stores it as its folder; compared as exact text.
std::vector<std::string> otherProjectsAt(ProjectEntity& project, const std::string& path) {
    ObjectContext* context = project.managedObjectContext();
    if (context == nullptr) return {};
    const auto other = context->fetchFirst<ProjectEntity>(
        Predicate::andOf({Predicate::compare("folderPath", CompareOp::equal, path),
                          Predicate::compare("id", CompareOp::notEqual, uuidBlob(project.id()))}));
    if (!other) return {};
    return {path};
}

// Whether following the folder to path would be refused (logged by the plan).
bool refusedMove(ProjectEntity& project, const std::string& path) {
    return planProjectFolderMove(project.folderPath(), project.name(), path, otherProjectsAt(project, path)).refused;
}

}  // namespace

FolderResolutionResult applyFolderResolution(ProjectEntity& project, const BookmarkResolution& resolution,
                                             bool saveRenewedBookmark, ProjectBookmarkAccess& access) {
    switch (resolution.kind()) {
    case BookmarkResolution::Kind::resolved: break;
    case BookmarkResolution::Kind::accessDenied: return FolderResolutionResult::accessDenied();
    case BookmarkResolution::Kind::bookmarkInvalid:
    case BookmarkResolution::Kind::volumeNotMounted:
    case BookmarkResolution::Kind::folderInTrash: return FolderResolutionResult::bookmarkInvalid();
    }
    const ResolvedFolderBookmark& folder = *resolution.folder();
    ObjectContext* context = project.managedObjectContext();
    if (project.isDeleted() || context == nullptr) {
        access.stop(folder.url);
        return FolderResolutionResult::bookmarkInvalid();
    }
    // A bookmark changed meanwhile (a relink, or another resolution already renewed it) wins. A
    // folder that now sits at another project's path is not taken over: neither the renewed
    // bookmark nor the path is stored.
    if (project.folderBookmark() == folder.bookmark.toStdString() && !refusedMove(project, folder.path)) {
        if (folder.renewedBookmark) {
            project.setFolderBookmark(folder.renewedBookmark->toStdString());
            if (saveRenewedBookmark) saveIfChanged(*context, "Core Data");
        }
        updateFolderPath(project, folder.path, saveRenewedBookmark);
    }
    return FolderResolutionResult::success(folder.url);
}

void updateFolderPath(ProjectEntity& project, const std::string& path, bool save) {
    ObjectContext* context = project.managedObjectContext();
    const std::optional<std::string> current = project.folderPath();
    if (current && *current == path) return;

    const std::vector<std::string> otherPaths = otherProjectsAt(project, path);
    const ProjectFolderMove move = planProjectFolderMove(current, project.name(), path, otherPaths);
    if (move.refused) return;
    if (move.folderPath) project.setFolderPath(move.folderPath);
    if (move.name) project.setName(*move.name);
    if (save && context != nullptr) saveIfChanged(*context, "Core Data");
}

QFuture<FolderResolutionResult> resolveFolder(const std::shared_ptr<ProjectEntity>& project, BookmarkLookupQueue& queue,
                                              BookmarkResolutionOptions options, QObject* context,
                                              std::shared_ptr<ProjectBookmarkAccess> access) {
    const QByteArray bookmark = QByteArray::fromStdString(project->folderBookmark());
    return queue.resolve(bookmark, options).then(context, [project, access](const BookmarkResolution& resolution) {
        return applyFolderResolution(*project, resolution, true, *access);
    });
}

}  // namespace vardel
