// A project window's way to its project folder, and the file and folder operations it performs
// there through the media service.

#include "Vardel/app/base/file_sharing.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/support/folder_identity.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/project_window_steps.h"
#include "Vardel/support/queued_continuation.h"

namespace vardel {

namespace fs = std::filesystem;

namespace {

using project_window_steps::lastComponent;

// Wraps a value that is already known in a finished future, for paths that need no waiting. T is
// deduced from the argument, so callers pass the exact type, such as Answer() and not
// std::nullopt.
template <typename T>
QFuture<T> ready(T value) {
    return QtFuture::makeReadyFuture(std::move(value));
}

}  // namespace

// Takes over an access that has already been started and starts none itself. Build one object per
// successful start, because the destructor stops one access.
ProjectFolderAccess::ProjectFolderAccess(fs::path url) : url_(std::move(url)) {}

// Runs when the last shared_ptr holder lets go, so the access lasts as long as some operation
// still keeps the object.
ProjectFolderAccess::~ProjectFolderAccess() { ProjectBookmarkAccess::shared()->stop(url_); }

// Library scope overrides a selected subfolder, and an empty selection counts as none, so callers
// get either a non-empty path or no value.
std::optional<std::string> ProjectWindowState::effectiveSubfolder() const {
    if (libraryScope_) return std::nullopt;
    if (!selectedSubfolder_ || selectedSubfolder_->empty()) return std::nullopt;
    return selectedSubfolder_;
}

// Prefers the folder the refresh coordinator has already resolved, after checking that the same
// folder is still at that path. Whenever a check fails it falls back to openThroughBookmark. A
// null access means that the folder could not be opened.
QFuture<std::shared_ptr<ProjectFolderAccess>> ProjectWindowState::openProjectFolder(
    const std::shared_ptr<ProjectEntity>& project) {
    using Access = std::shared_ptr<ProjectFolderAccess>;
    if (!project) return ready(Access());
    ProjectRefreshCoordinator* coordinator = refreshCoordinator_.get();
    // The shortcut needs a coordinator for this very project with both a URL and an identity;
    // without the identity there would be nothing to compare the folder on disk with.
    if (!coordinator || coordinator->projectID() != project->id() || !coordinator->resolvedFolderURL() ||
        !coordinator->resolvedFolderIdentity())
        return openThroughBookmark(project);

    // Copied, because the coordinator may resolve another folder or be destroyed while the lookup
    // runs.
    const fs::path url = *coordinator->resolvedFolderURL();
    const FolderIdentity expected = *coordinator->resolvedFolderIdentity();
    // Held weakly, so a waiting lookup does not keep a replaced coordinator alive.
    auto coordinatorRef = std::weak_ptr<ProjectRefreshCoordinator>(refreshCoordinator_);
    // The lookup closure captures only the path and touches neither the window state nor the
    // records; those are used again in the continuation.
    return thenQueued(services_.openingLookups.run([url] { return FolderIdentity::forPath(url); }), this,
              [this, project, url, expected, coordinatorRef](const std::optional<FolderIdentity>& seen) -> QFuture<Access> {
                  if (options_.afterFolderIdentityCheck) options_.afterFolderIdentityCheck();
                  // No identity means that the folder could not be identified at the path; a
                  // different one means that another folder has taken its place. Neither may be
                  // used as the project folder.
                  if (!seen || *seen != expected) return openThroughBookmark(project);
                  // The coordinator may have moved on while the check ran.
                  auto coordinator = coordinatorRef.lock();
                  // The coordinator must still exist, still be the window's current one and still
                  // point to the same URL. An empty URL also differs from url, so a coordinator
                  // that lost its folder is caught here too.
                  if (!coordinator || coordinator.get() != refreshCoordinator_.get() ||
                      coordinator->resolvedFolderURL() != url)
                      return openThroughBookmark(project);
                  // Start comes last, after the checks, so no fallback path leaves a started
                  // access behind. The object on the next line takes over the stop.
                  if (!ProjectBookmarkAccess::shared()->start(url)) return openThroughBookmark(project);
                  return ready(std::make_shared<ProjectFolderAccess>(url));
              })
        .unwrap();
}

// The slower way, and the one that works without a coordinator. Like openProjectFolder it answers
// with null on failure and shows no alert; that is left to the callers.
QFuture<std::shared_ptr<ProjectFolderAccess>> ProjectWindowState::openThroughBookmark(
    const std::shared_ptr<ProjectEntity>& project) {
    using Access = std::shared_ptr<ProjectFolderAccess>;
    // The record may have been deleted or detached during the wait in openProjectFolder, so this
    // is checked before its folder is resolved.
    if (project->isDeleted() || project->managedObjectContext() == nullptr) return ready(Access());
    return resolveFolder(project, services_.openingLookups, BookmarkResolutionOptions{}, this,
                         ProjectBookmarkAccess::shared())
        .then([](const FolderResolutionResult& result) {
            // A successful resolution started one access for this caller.
            if (result.kind != FolderResolutionResult::Kind::success) return Access();
            // Wrapping the URL hands the started access to an object that will stop it. Other
            // result kinds return before this, so nothing is stopped that was not started for this
            // caller.
            return std::make_shared<ProjectFolderAccess>(result.url);
        });
}

// Folder operations with their alerts.

QFuture<void> ProjectWindowState::createFolder(const std::optional<std::string>& parent,
                                               const std::shared_ptr<ProjectEntity>& project) {
    // The closure takes the service pointer alone, so the folder work does not go through the
    // window state.
    MediaService* media = &services_.mediaService;
    return thenQueued(withProjectFolder<RenameResult>(project,
                                           [media, parent](const fs::path& folder) {
                                               return ready(media->createFolder("untitled folder", parent, folder));
                                           }), this, [this, project](const std::optional<RenameResult>& result) {
            if (!result) {
                presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                return;
            }
            // Reached only when the folder was opened: the outer optional tells whether the work
            // ran, the variant inside tells how it went.
            if (const auto* failure = std::get_if<FileFailureReason>(&*result)) {
                presentAlert(AppAlert{AppAlert::CreateFolderFailed{*failure}});
                return;
            }
            setMediaMoveGeneration(mediaMoveGeneration_ + 1);
            // Uses the path the service returned and not one built from "untitled folder", so the
            // folder that was really created is the one put into renaming.
            setRenamingSubfolderPath(std::get<std::string>(*result));
        });
}

// Answers with the folder's new path, or with no value when nothing moved. A refused move gives no
// value without an alert, while a failed one shows an alert first.
QFuture<std::optional<std::string>> ProjectWindowState::relocateFolder(const std::string& path,
                                                                       const std::optional<std::string>& destination,
                                                                       const std::shared_ptr<ProjectEntity>& project) {
    using Answer = std::optional<std::string>;
    const std::string name = lastComponent(path);
    // Moving "a/b" to "x" gives "x/b", and without a destination it gives "b". Moving "a/b" to "a"
    // gives "a/b" again, which the next check turns away.
    const std::string target = destination ? *destination + "/" + name : name;
    // Already there, or into itself or one of its own subfolders: refused before any disk work.
    if (target == path) return ready(Answer());
    // The added slash limits the match to real subfolders: for "a/b" the destination "a/b/c" is
    // refused, but the sibling "a/bc" is allowed.
    if (destination && (*destination == path || destination->starts_with(path + "/"))) return ready(Answer());
    MediaService* media = &services_.mediaService;
    return thenQueued(withProjectFolder<RenameResult>(project,
                                           [media, path, destination, project](const fs::path& folder) {
                                               return media->moveFolder(path, destination, project, folder);
                                           }), this, [this, project, path, name](const std::optional<RenameResult>& result) -> Answer {
            if (!result) {
                presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                return std::nullopt;
            }
            if (const auto* failure = std::get_if<FileFailureReason>(&*result)) {
                presentAlert(AppAlert{AppAlert::MoveFolderFailed{name, *failure}});
                return std::nullopt;
            }
            // The service's own answer is used from here on, not target, so the selection and the
            // caller follow the path the folder really got.
            const std::string moved = std::get<std::string>(*result);
            // The selection is switched first, so it already names the new path when the
            // generation changes.
            followMovedFolder(path, moved);
            setMediaMoveGeneration(mediaMoveGeneration_ + 1);
            return moved;
        });
}

// Gives the new path, or no value after an alert. The name changes in place, so the parent folders
// stay as they are.
QFuture<std::optional<std::string>> ProjectWindowState::renameFolder(const std::string& path,
                                                                     const std::string& newName,
                                                                     const std::shared_ptr<ProjectEntity>& project) {
    using Answer = std::optional<std::string>;
    MediaService* media = &services_.mediaService;
    return thenQueued(withProjectFolder<FolderResult>(project,
                                           [media, path, newName, project](const fs::path& folder) {
                                               return media->renameFolder(path, newName, project, folder);
                                           }), this, [this, project, path, newName](const std::optional<FolderResult>& result) -> Answer {
            if (!result) {
                presentAlert(AppAlert{AppAlert::FolderAccessFailed{project->name()}});
                return std::nullopt;
            }
            // FolderResult reads the other way round from RenameResult: a value inside it is the
            // failure, and an empty one means success. The double dereference below passes the
            // outer optional and then reads the reason.
            if (*result) {
                presentAlert(AppAlert{AppAlert::RenameFolderFailed{newName, **result}});
                return std::nullopt;
            }
            const auto slash = path.rfind('/');
            // The result carries no path, so it is built here. Renaming "a/b" to "c" keeps "a/"
            // and gives "a/c"; a top-level "b" simply becomes "c".
            const std::string renamed = slash == std::string::npos ? newName : path.substr(0, slash + 1) + newName;
            followMovedFolder(path, renamed);
            setMediaMoveGeneration(mediaMoveGeneration_ + 1);
            return renamed;
        });
}

// Keeps the selected subfolder valid after a folder was moved or renamed. Other selections stay
// untouched, and so does a missing one.
void ProjectWindowState::followMovedFolder(const std::string& from, const std::string& to) {
    if (!selectedSubfolder_) return;
    if (*selectedSubfolder_ == from) {
        setSelectedSubfolder(to);
    } else if (selectedSubfolder_->starts_with(from + "/")) {
        // Swaps only the leading part. With "a/b" moved to "x/b" and "a/b/c" selected, the rest
        // from position 3 is "/c", so the selection becomes "x/b/c".
        setSelectedSubfolder(to + selectedSubfolder_->substr(from.size()));
    }
}

// The thin operations.

QFuture<std::optional<fs::path>> ProjectWindowState::fileURL(const std::shared_ptr<MediaEntity>& media) {
    // A null record and a record without a project are treated alike: both give no URL.
    auto project = media ? media->project() : nullptr;
    if (!project) return ready(std::optional<fs::path>());
    // Read now, so the closure carries a plain string and does not depend on the record once the
    // folder is open.
    const std::string relativePath = media->relativePath();
    // The result is nested: the outer level is empty when the folder could not be opened, the
    // inner one when the path does not stay inside it. The last step flattens both into one
    // missing URL, so callers cannot tell them apart.
    return withProjectFolder<std::optional<fs::path>>(project,
                                                      [relativePath](const fs::path& folder) {
                                                          return ready(containedURLForRelativePath(folder, relativePath));
                                                      })
        .then([](const std::optional<std::optional<fs::path>>& url) { return url ? *url : std::nullopt; });
}

QFuture<std::optional<ProjectWindowState::InsidePairs>> ProjectWindowState::libraryMedia(
    const std::vector<fs::path>& urls, const std::shared_ptr<ProjectEntity>& project) {
    // The project is captured as a shared_ptr, which keeps it alive until the closure dereferences
    // it.
    return withProjectFolder<InsidePairs>(project, [this, urls, project](const fs::path& folder) {
        return ready(droppedMediaInProject(urls, folder, *project));
    });
}

// Shows no alert and raises no generation, so callers do both. No value means that the folder was
// not reached; failures of single files are listed inside the MoveResult. applyMoveUndo passes no
// destination for files at the top of the project folder.
QFuture<std::optional<MediaService::MoveResult>> ProjectWindowState::moveMedia(
    const std::vector<QUuid>& ids, const std::optional<std::string>& destination,
    const std::shared_ptr<ProjectEntity>& project) {
    MediaService* media = &services_.mediaService;
    return withProjectFolder<MediaService::MoveResult>(project, [media, ids, destination, project](const fs::path& folder) {
        return media->moveMedia(ids, destination, project, folder);
    });
}

// Same contract as moveMedia, but it starts from file paths and not from records, and imports them
// into the project.
QFuture<std::optional<MediaService::MoveResult>> ProjectWindowState::copyFiles(
    const std::vector<fs::path>& urls, const std::optional<std::string>& destination,
    const std::shared_ptr<ProjectEntity>& project) {
    MediaService* media = &services_.mediaService;
    return withProjectFolder<MediaService::MoveResult>(project, [media, urls, destination, project](const fs::path& folder) {
        return media->importFiles(urls, destination, project, folder);
    });
}

// The rename a user asks for; it differs from restoreFileName only in the last argument, false
// here.
QFuture<std::optional<ProjectWindowState::RenameResult>> ProjectWindowState::renameFile(
    const std::shared_ptr<MediaEntity>& record, const std::string& baseName,
    const std::shared_ptr<ProjectEntity>& project) {
    MediaService* media = &services_.mediaService;
    return withProjectFolder<RenameResult>(project, [media, record, baseName](const fs::path& folder) {
        return ready(media->renameFile(*record, baseName, folder, false));
    });
}

// Used for undo and redo of a rename. It passes true as the last argument, as restoreMovedNames
// does when it puts names back after a move.
QFuture<std::optional<ProjectWindowState::RenameResult>> ProjectWindowState::restoreFileName(
    const std::shared_ptr<MediaEntity>& record, const std::string& baseName,
    const std::shared_ptr<ProjectEntity>& project) {
    MediaService* media = &services_.mediaService;
    return withProjectFolder<RenameResult>(project, [media, record, baseName](const fs::path& folder) {
        return ready(media->renameFile(*record, baseName, folder, true));
    });
}

// Three answers: true when the item was shown, false when its path leads out of the folder, and no
// value when the folder could not be opened.
QFuture<std::optional<bool>> ProjectWindowState::revealInFileManager(const std::string& relativePath,
                                                                      const std::shared_ptr<ProjectEntity>& project) {
    // Copied out of the options, so the closure does not need this object later.
    auto reveal = options_.revealItems;
    return withProjectFolder<bool>(project, [reveal, relativePath](const fs::path& folder) {
        // A stored path that leaves the folder is not shown.
        const auto item = containedURLForRelativePath(folder, relativePath);
        if (!item) return ready(false);
        // A handler set in the options replaces the system call. The namespace on the other branch
        // is needed, because inside this class the plain name finds the member function and not
        // the free one.
        if (reveal)
            reveal({*item});
        else
            vardel::revealInFileManager(FileList{*item});
        return ready(true);
    });
}

// As with renameFolder, a value in the inner result is the failure and an empty one means success;
// the outer level tells whether the folder was opened.
QFuture<std::optional<ProjectWindowState::FolderResult>> ProjectWindowState::trashFolder(
    const std::string& path, const std::shared_ptr<ProjectEntity>& project) {
    MediaService* media = &services_.mediaService;
    return withProjectFolder<FolderResult>(project, [media, path, project](const fs::path& folder) {
        return media->trashFolder(path, project, folder);
    });
}

// Duplicates go to the service as ids, while other files are fetched and filtered here first. In
// both cases the work starts only once the project folder is open.
QFuture<std::optional<MediaService::TrashResult>> ProjectWindowState::trashMedia(
    const std::vector<QUuid>& ids, bool isDuplicateResolution, const std::shared_ptr<ProjectEntity>& project) {
    MediaService* media = &services_.mediaService;
    return withProjectFolder<MediaService::TrashResult>(
        project, [media, ids, isDuplicateResolution, project](const fs::path& folder) {
            if (isDuplicateResolution) return media->trashDuplicates(ids, project, folder);
            // Only records of this project are trashed against its folder.
            auto records = media->fetchMedia(ids);
            std::erase_if(records, [&](const auto& record) {
                auto owner = record->project();
                // A record without a project is dropped as well. Projects are compared by id, so
                // two objects for the same project still match.
                return !owner || owner->id() != project->id();
            });
            return media->trashMedia(records, project, folder);
        });
}

}  // namespace vardel
