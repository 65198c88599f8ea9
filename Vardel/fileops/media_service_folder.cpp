// Folder create, rename and move of the media service.

#include "Vardel/fileops/media_service.h"

#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/placement/file_placement.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/scanning/thumbnail_hooks.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/support/safe_name.h"
#include "Vardel/support/queued_continuation.h"
#include "Vardel/support/pool_handover.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QtConcurrent>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace vardel {

namespace {

using Kind = FileFailureReason::Kind;

// An absent or empty parent means the project folder itself, so the result has no leading slash:
// "shoots" and "may" give "shoots/may", while no parent and "may" give "may".
std::string joined(const std::optional<std::string>& parent, const std::string& name) {
    return parent && !parent->empty() ? *parent + "/" + name : name;
}

// The records of the project below folder (not the folder's name-sharing siblings) get paths below
// newPath, in one statement over the path range, saved on the background context. The changed
// ids, or absent when the save failed.
std::optional<std::vector<QUuid>> rewriteRelativePaths(ObjectContext& context, const std::string& oldPath,
                                                       const std::string& newPath, const QUuid& projectID,
                                                       const std::function<void(ObjectContext&)>& beforeSave) {
    // The slash on both prefixes limits the change to paths inside the folder. With "shoots/may"
    // becoming "shoots/june", the record "shoots/may/a.png" turns into "shoots/june/a.png", and
    // "shoots/may2/b.png" keeps its path. The project condition matters because two projects can
    // hold the same relative path.
    try {
        context.rewritePrefix(MediaEntity::entityName, "relativePath", oldPath + "/", newPath + "/",
                              Predicate::compare("project", CompareOp::equal, uuidBlob(projectID)));
    } catch (const StoreError&) {
        return std::nullopt;
    }
    // Runs with the records changed but unsaved, so the hook still sees and can influence what the
    // save below writes.
    if (beforeSave) beforeSave(context);
    if (!saveIfChanged(context, "Core Data")) return std::nullopt;
    // The ids come from the save's own change list, not from a second fetch. A folder without
    // records gives an empty list, which is still success: runFolderOperation tests only whether
    // the optional has a value.
    std::vector<QUuid> changed;
    const auto& entities = context.lastSavedChanges().entities;
    if (const auto media = entities.find(std::string(MediaEntity::entityName)); media != entities.end()) {
        changed.reserve(media->second.updated.size());
        for (const auto& [id, keys] : media->second.updated) changed.push_back(id);
    }
    return changed;
}

// Renames source to target without replacing anything, announced by their paths.
bool moveContained(const ContainedPath& source, int targetDirFd, const std::string& targetName,
                   const std::filesystem::path& from, const std::filesystem::path& to, const QUuid& projectID,
                   std::error_code& error) {
    // The change is announced before the rename, because a file system event can arrive as soon as
    // the rename is done. When the rename fails, the announcement is withdrawn again, so it cannot
    // be matched to a later, unrelated change of the same paths.
    auto& expected = ExpectedFileChanges::shared();
    expected.expect({from, to}, projectID, ExpectedFileChanges::Clock::now());
    // Both names are resolved against folder descriptors that are already open, so replacing a
    // folder higher up in the path cannot redirect the rename. RENAME_NOREPLACE makes the kernel
    // refuse an occupied target with EEXIST in the same step, which leaves no gap between a check
    // and the rename.
    if (::renameat2(source.directoryDescriptor(), source.name().c_str(), targetDirFd, targetName.c_str(),
                    RENAME_NOREPLACE) == 0)
        return true;
    // errno is copied before the withdrawal below, since later calls may overwrite it.
    error = std::error_code(errno, std::generic_category());
    expected.withdraw({from, to}, projectID);
    return false;
}

}  // namespace

// Checks the name and parent as text first, then creates the folder through a descriptor of the
// opened parent. The result is the relative path of the folder actually made, whose last part can
// differ from name when that name was taken, so callers should go on with the returned path.
std::variant<std::string, FileFailureReason> MediaService::createFolder(const std::string& name,
                                                                        const std::optional<std::string>& parent,
                                                                        const std::filesystem::path& folderURL) {
    if (!isSafePathComponent(name)) return FileFailureReason(Kind::outsideProject);
    const std::string parentText = parent.value_or(std::string());
    // An empty parent stands for the project folder and skips the relative path check; any other
    // text has to pass it before a location is built from it.
    const auto parentURL = parentText.empty() || isSafeRelativePath(parentText)
                               ? containedURLForRelativePath(folderURL, parentText)
                               : std::nullopt;
    if (!parentURL) return FileFailureReason(Kind::outsideProject);
    // A package is refused both as the new folder and as a place above it.
    if (hasPackageExtension(name) || isInsidePackage(parent ? std::optional<std::string_view>(*parent) : std::nullopt))
        return FileFailureReason(Kind::packageName);
    // The folders on the way are made and opened from the project folder without following links.
    std::error_code error;
    const auto at = ContainedFolder::open(folderURL, parentText, true, error);
    if (!at) {
        // These errors mean that something on the way is not a plain folder, such as a link or a
        // file, so they are answered like a path that leaves the project and are not logged. Other
        // errors, such as missing permission, are logged and keep their own reason.
        if (error.value() == ELOOP || error.value() == ENOTDIR || error.value() == EINVAL)
            return FileFailureReason(Kind::outsideProject);
        AppLogger::fileSystem().error("Failed to create folder at {}: {}", priv(joined(parent, name)), priv(error.message()));
        return FileFailureReason::fromError(error);
    }
    // The free name is looked up in the opened folder itself, the same one mkdirat uses below, so
    // the lookup and the creation cannot refer to different folders.
    const std::string folderName = uniqueFileNameAt(at->descriptor(), name, false, false);
    const std::string newPath = joined(parent, folderName);
    // mkdirat fails on an existing name, so an item that takes the name after the lookup leads to
    // an error and is not adopted as the new folder. The process umask can take bits away from
    // 0755.
    if (::mkdirat(at->descriptor(), folderName.c_str(), 0755) != 0) {
        error = std::error_code(errno, std::generic_category());
        AppLogger::fileSystem().error("Failed to create folder at {}: {}", priv(newPath), priv(error.message()));
        return FileFailureReason::fromError(error);
    }
    return newPath;
}

// Takes one hold over all the given paths or none: each path is tested before anything is
// registered, so a busy second path leaves no hold on the first. An absent result means busy.
// Every hold returned here must be ended with releaseFolder, or its folders stay busy. The kind
// travels as an int because the header only forward-declares the tracker and cannot name its
// nested enum.
std::optional<QUuid> MediaService::holdFolder(const QUuid& projectID, int kind, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (folderOperations_.isBusy(path, projectID)) return std::nullopt;
    const QUuid id = QUuid::createUuid();
    folderOperations_.begin({id, projectID, static_cast<FolderOperationTracker::Kind>(kind), paths});
    return id;
}

// The hold must already be registered when this is called. Without a hook, next runs directly and
// its own future is returned; with one, the caller gets a separate future that is filled once next
// has finished. The template is defined in this source file, so it can only be used with types
// instantiated here.
template <typename T>
QFuture<T> MediaService::afterHeld(std::function<QFuture<T>()> next) {
    if (!hooks_.afterHeld) return next();
    // A watcher rather than a continuation: it also fires for a cancelled hook, so the operation
    // always goes on and releases its folders.
    auto promise = std::make_shared<QPromise<T>>();
    // A promise has to be started before results are added to it, and starting it now lets callers
    // attach to a future that is already running.
    promise->start();
    QFuture<T> result = promise->future();
    auto* watcher = new QFutureWatcher<void>(this);
    // The service is the context object and the watcher's parent, so next is not called on a
    // destroyed service. In that case the last reference to the promise goes too, and Qt cancels
    // the future handed out.
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, promise, next = std::move(next)] {
        watcher->deleteLater();
        next().then([promise](const T& value) {
            promise->addResult(value);
            promise->finish();
        });
    });
    // Set only after the connection is made, so that a hook future that is already finished still
    // reaches the handler.
    watcher->setFuture(hooks_.afterHeld());
    return result;
}

// Moves and trashes end here as well, although the kind is fixed to renaming and the paths are
// empty: the two ids alone say which hold ends.
void MediaService::releaseFolder(const QUuid& projectID, const QUuid& holdID) {
    folderOperations_.end({holdID, projectID, FolderOperationTracker::Kind::renaming, {}});
}

// The shared course of renames and moves once the folders are held: save the view context, run
// diskStep on the pool, rewrite the records on a background context, and move the folder back if
// that fails. The caller hands over the hold, and each outcome goes through finish, which releases
// it. The future gives the new relative path or the reason of failure.
QFuture<MediaService::FolderResult> MediaService::runFolderOperation(const std::string& oldPath,
                                                                     const std::filesystem::path& oldURL,
                                                                     const QUuid& projectID, const QUuid& holdID,
                                                                     std::function<FolderStep()> diskStep) {
    // Releases the hold before the result becomes available, so a caller that starts another
    // operation on the same folder in its continuation does not find it busy with this one.
    auto finish = [this, projectID, holdID](FolderResult result) {
        releaseFolder(projectID, holdID);
        return QtFuture::makeReadyFuture(std::move(result));
    };
    // Unsaved edits go to the store first, because the background context works on stored rows.
    // Doing this before the disk step means that a failed save ends the operation with the folder
    // untouched.
    if (!saveIfChanged(context(), "Core Data")) return finish(FileFailureReason(Kind::saveFailed));
    // The store and the hook are copied here on the GUI thread, so the pool job below needs no
    // access to the service.
    auto store = store_;
    auto beforeSave = hooks_.beforeBackgroundSave;
    // Each thenQueued brings the result back to the service's thread. The continuations return
    // futures themselves, and unwrap flattens these into the single future the caller sees.
    return thenQueued(runHandedOver(std::move(diskStep)), this,
              [this, finish, store, beforeSave, oldPath, oldURL, projectID](const FolderStep& step) -> QFuture<FolderResult> {
                  // A failed disk step has not renamed the folder, so the records still fit and
                  // nothing has to be moved back.
                  if (const auto* failure = std::get_if<FileFailureReason>(&step)) return finish(*failure);
                  const FolderMove move = std::get<FolderMove>(step);
                  // The context is created, used and dropped inside the one pool job, which keeps
                  // it on a single thread.
                  return thenQueued(runHandedOver([store, beforeSave, oldPath, move, projectID] {
                             auto background = store->newBackgroundContext();
                             return rewriteRelativePaths(*background, oldPath, move.newPath, projectID, beforeSave);
                         }), this,
                            [this, finish, move, oldURL, projectID](
                                const std::optional<std::vector<QUuid>>& changed) -> QFuture<FolderResult> {
                                // The store's notification of the save, queued before this
                                // continuation, has already refreshed the view context.
                                if (changed) return finish(move.newPath);
                                // At this point the folder is at its new place while the records
                                // still name the old one. Moving it back restores the match, and
                                // the caller is told saveFailed whether or not that works.
                                return thenQueued(runHandedOver([move, oldURL, projectID] {
                                           return moveItemExpectingChanges(move.newURL, oldURL, projectID);
                                       }), this, [this, finish, projectID](bool movedBack) {
                                        // With the folder stuck at the new place, only a rescan
                                        // can bring the records in line with the disk.
                                        if (!movedBack) reconcile(projectID);
                                        return finish(FileFailureReason(Kind::saveFailed));
                                    })
                                    .unwrap();
                            })
                      .unwrap();
              })
        .unwrap();
}

// An absent result means success. The checks that need only the text run before the hold is taken,
// so their early returns have nothing to release.
QFuture<std::optional<FileFailureReason>> MediaService::renameFolder(const std::string& path,
                                                                     const std::string& newName,
                                                                     const std::shared_ptr<ProjectEntity>& project,
                                                                     const std::filesystem::path& folderURL) {
    auto fail = [](Kind kind) { return QtFuture::makeReadyFuture(std::optional<FileFailureReason>(FileFailureReason(kind))); };
    const auto slash = path.rfind('/');
    // Keeps everything up to and including the last slash: "a/b/c" renamed to "d" gives "a/b/"
    // plus "d", and a top-level "c" simply becomes "d".
    const std::string newPath = slash == std::string::npos ? newName : path.substr(0, slash + 1) + newName;
    if (!isSafePathComponent(newName)) return fail(Kind::outsideProject);
    const auto currentURL = isSafeRelativePath(path) ? containedURLAppendingComponent(folderURL, path) : std::nullopt;
    const auto newURL = containedURLAppendingComponent(folderURL, newPath);
    if (!currentURL || !newURL) return fail(Kind::outsideProject);
    if (newName.front() == '.') return fail(Kind::hiddenName);
    if (hasPackageExtension(newName)) return fail(Kind::packageName);
    const QUuid projectID = project->id();
    // The new path is held together with the old one, so no other tracked operation can work on
    // the target while the rename is under way.
    const auto hold = holdFolder(projectID, static_cast<int>(FolderOperationTracker::Kind::renaming), {path, newPath});
    if (!hold) return fail(Kind::folderBusy);

    // The disk step runs on a pool thread, so it captures plain values and leaves the project
    // record alone.
    const std::filesystem::path from = *currentURL, to = *newURL;
    auto disk = [from, to, projectID, path, newPath, folderURL]() -> FolderStep {
        std::error_code error;
        const auto source = ContainedPath::open(folderURL, path, error);
        // The target is opened only after the source, so error still describes the source when
        // that one failed.
        const auto target = source ? ContainedPath::open(folderURL, newPath, error) : std::nullopt;
        if (!source || !target)
            return error.value() == ENOENT ? FileFailureReason::fromError(error) : FileFailureReason(Kind::outsideProject);
        // Gives a clear answer for a target that is already occupied. An item that appears after
        // this check is caught by the rename itself, as EEXIST below, and reported the same way.
        if (isDestinationTaken(*target, *source)) return FileFailureReason(Kind::alreadyExists);
        if (moveContained(*source, target->directoryDescriptor(), target->name(), from, to, projectID, error))
            return FolderMove{newPath, to};
        if (error.value() == EEXIST) return FileFailureReason(Kind::alreadyExists);
        AppLogger::fileSystem().error("Failed to rename folder {}: {}", priv(path), priv(error.message()));
        return FileFailureReason::fromError(error);
    };
    return afterHeld<FolderResult>([this, path, from, projectID, holdID = *hold, disk] {
               return runFolderOperation(path, from, projectID, holdID, disk);
           })
        .then([](const FolderResult& result) {
            // A rename uses exactly the requested name or fails, so the caller already knows the
            // new path and only the failure is passed on.
            if (const auto* failure = std::get_if<FileFailureReason>(&result))
                return std::optional<FileFailureReason>(*failure);
            return std::optional<FileFailureReason>();
        });
}

// Keeps the folder's name, but gives it a free variant when the destination already has an item of
// that name. The future therefore carries the resulting relative path, which callers need to find
// the folder again.
QFuture<std::variant<std::string, FileFailureReason>> MediaService::moveFolder(
    const std::string& path, const std::optional<std::string>& destinationParent,
    const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folderURL) {
    auto fail = [](Kind kind) { return QtFuture::makeReadyFuture(FolderResult(FileFailureReason(kind))); };
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parentText = destinationParent.value_or(std::string());
    const auto currentURL = isSafeRelativePath(path) ? containedURLAppendingComponent(folderURL, path) : std::nullopt;
    const auto parentURL = parentText.empty() || isSafeRelativePath(parentText)
                               ? containedURLForRelativePath(folderURL, parentText)
                               : std::nullopt;
    if (!currentURL || !parentURL) return fail(Kind::outsideProject);
    if (isInsidePackage(destinationParent ? std::optional<std::string_view>(*destinationParent) : std::nullopt))
        return fail(Kind::packageName);
    const std::string planned = joined(destinationParent, name);
    // Moving a folder to where it already is, or into itself, changes nothing and answers the old
    // path as success. For "a/b" moved into "a/b/c" the plan is "a/b/c/b", which starts with
    // "a/b/". This has to come before the free name is chosen, since the folder would otherwise
    // collide with itself and be renamed.
    if (planned == path || planned.rfind(path + "/", 0) == 0)
        return QtFuture::makeReadyFuture(FolderResult(path));
    const std::string newPath = joined(destinationParent, uniqueFileName(name, *parentURL, false, false));
    const QUuid projectID = project->id();
    const auto hold = holdFolder(projectID, static_cast<int>(FolderOperationTracker::Kind::moving), {path, newPath});
    if (!hold) return fail(Kind::folderBusy);

    const std::filesystem::path from = *currentURL, into = *parentURL;
    auto disk = [from, into, name, projectID, path, destinationParent, folderURL]() -> FolderStep {
        std::error_code error;
        const auto source = ContainedPath::open(folderURL, path, error);
        // Missing destination folders are created on the way, as in createFolder. This happens
        // only once the source could be opened, so a missing source leaves no new folders behind.
        const auto target = source ? ContainedFolder::open(folderURL, destinationParent.value_or(std::string()), true, error)
                                   : std::nullopt;
        if (!source || !target) {
            if (error.value() == ELOOP || error.value() == ENOTDIR || error.value() == EINVAL)
                return FileFailureReason(Kind::outsideProject);
        } else {
            // The name is chosen again in the opened destination, because its contents may have
            // changed since the hold was taken. The path returned below is built from this name.
            const std::string finalName = uniqueFileNameAt(target->descriptor(), name, false, false);
            const std::filesystem::path targetURL = into / finalName;
            if (moveContained(*source, target->descriptor(), finalName, from, targetURL, projectID, error))
                return FolderMove{joined(destinationParent, finalName), targetURL};
        }
        // Reached both when a folder could not be opened for another reason, such as a missing
        // source, and when the rename failed; error holds the cause in either case.
        AppLogger::fileSystem().error("Failed to move folder {}: {}", priv(path), priv(error.message()));
        return FileFailureReason::fromError(error);
    };
    // Unlike in renameFolder, the result goes through unchanged, since the caller needs the path.
    return afterHeld<FolderResult>([this, path, from, projectID, holdID = *hold, disk] {
        return runFolderOperation(path, from, projectID, holdID, disk);
    });
}

// Only takes the hold and starts trashHeldFolder once the hook is done. The path itself is checked
// there, under the hold.
QFuture<std::optional<FileFailureReason>> MediaService::trashFolder(const std::string& path,
                                                                    const std::shared_ptr<ProjectEntity>& project,
                                                                    const std::filesystem::path& folderURL) {
    using Result = std::optional<FileFailureReason>;
    const QUuid projectID = project->id();
    const auto hold = holdFolder(projectID, static_cast<int>(FolderOperationTracker::Kind::trashing), {path});
    if (!hold) return QtFuture::makeReadyFuture(Result(FileFailureReason(Kind::folderBusy)));
    const QUuid holdID = *hold;
    return afterHeld<Result>([this, path, project, folderURL, projectID, holdID] {
        return trashHeldFolder(path, project, folderURL, projectID, holdID);
    });
}

// Trashes the folder first and deletes its records second. There is no step back from the trash,
// so any library failure after the disk step asks for a rescan and reports saveFailed. Must be
// called with the hold taken; each outcome releases it through finish.
QFuture<std::optional<FileFailureReason>> MediaService::trashHeldFolder(const std::string& path,
                                                                        const std::shared_ptr<ProjectEntity>&,
                                                                        const std::filesystem::path& folderURL,
                                                                        const QUuid& projectID, const QUuid& holdID) {
    using Result = std::optional<FileFailureReason>;
    auto finish = [this, projectID, holdID](Result result) {
        releaseFolder(projectID, holdID);
        return QtFuture::makeReadyFuture(std::move(result));
    };
    const auto url = isSafeRelativePath(path) ? containedURLAppendingComponent(folderURL, path) : std::nullopt;
    if (!url) return finish(FileFailureReason(Kind::outsideProject));

    auto trashItem = hooks_.trashItem;
    // An absent value from this job means that the folder is in the trash. ENOENT while opening
    // keeps its own reason, so the continuation can tell a folder that is gone from one that must
    // not be touched.
    auto disk = runHandedOver([url = *url, projectID, trashItem, path, folderURL]() -> Result {
        std::error_code openError;
        const auto item = ContainedPath::open(folderURL, path, openError);
        if (!item)
            return openError.value() == ENOENT ? FileFailureReason::fromError(openError)
                                               : FileFailureReason(Kind::outsideProject);
        auto& expected = ExpectedFileChanges::shared();
        // Announced before the item leaves, for the same reason as in moveContained, and withdrawn
        // when trashing fails.
        expected.expect({url}, projectID, ExpectedFileChanges::Clock::now());
        const std::error_code error = trashContained(*item, trashItem);
        if (!error) return std::nullopt;
        expected.withdraw({url}, projectID);
        const auto reason = FileFailureReason::fromError(error);
        // A missing folder is not logged as an error, because the continuation below treats it as
        // already trashed.
        if (reason.kind() != Kind::fileNotFound)
            AppLogger::fileSystem().error("Failed to trash folder {}: {}", priv(path), priv(error.message()));
        return reason;
    });
    auto store = store_;
    auto beforeSave = hooks_.beforeBackgroundSave;
    return thenQueued(disk, this,
              [this, finish, store, beforeSave, path, projectID](const Result& failure) -> QFuture<Result> {
                  // The rescan takes care of the records here, so none are deleted directly. This
                  // test has to come before the general failure test, which would report the
                  // missing folder to the caller.
                  if (failure && failure->kind() == Kind::fileNotFound) {
                      reconcile(projectID);
                      return finish(std::nullopt);
                  }
                  if (failure) return finish(failure);
                  // The view context is saved before the background context looks for records, so
                  // paths changed in memory are in the store when it searches.
                  if (!saveIfChanged(context(), "Core Data")) {
                      reconcile(projectID);
                      return finish(FileFailureReason(Kind::saveFailed));
                  }
                  auto deleting = runHandedOver([store, beforeSave, path, projectID]() -> std::optional<std::vector<QUuid>> {
                      auto background = store->newBackgroundContext();
                      // The trailing slash keeps siblings out: trashing "a/b" covers "a/b/x.png"
                      // but not "a/bc/x.png".
                      const std::string prefix = path + "/";
                      std::vector<std::shared_ptr<MediaEntity>> records;
                      try {
                          FetchRequest request;
                          request.predicate = Predicate::andOf(
                              {Predicate::compare("project", CompareOp::equal, uuidBlob(projectID)),
                               Predicate::compare("relativePath", CompareOp::beginsWith, prefix)});
                          records = background->fetch<MediaEntity>(request);
                      } catch (const StoreError&) {
                          // A failed fetch is answered like a failed save, as absent, and must not
                          // look like an empty list, which would mean that there was nothing to
                          // delete.
                          return std::nullopt;
                      }
                      std::vector<QUuid> deleted;
                      for (const auto& media : records) {
                          // Compares the exact bytes once more, so a record is deleted only if its
                          // path truly starts with the prefix, however loosely the store's
                          // beginsWith may match.
                          if (media->relativePath().compare(0, prefix.size(), prefix) != 0) continue;
                          // The id is noted before the record is deleted; the list is later used
                          // to remove the thumbnails.
                          deleted.push_back(media->id());
                          background->deleteObject(media);
                      }
                      if (beforeSave) beforeSave(*background);
                      if (!saveIfChanged(*background, "Core Data")) return std::nullopt;
                      return deleted;
                  });
                  return thenQueued(deleting, this,
                            [this, finish, projectID](const std::optional<std::vector<QUuid>>& deleted) {
                                // The folder is in the trash but its records are still there, so
                                // the rescan has to clear them.
                                if (!deleted) {
                                    reconcile(projectID);
                                    return finish(FileFailureReason(Kind::saveFailed));
                                }
                                // Not awaited: the thumbnails go while the window moves on.
                                removeThumbnailsLater(*deleted);
                                return finish(std::nullopt);
                            })
                      .unwrap();
              })
        .unwrap();
}

}  // namespace vardel
