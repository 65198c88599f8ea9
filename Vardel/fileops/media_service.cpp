/*
 * Renames, moves, trashes and imports media files, and keeps the library's records in step with
 * the disk. The longer operations run in stages: the service's thread reads the records into plain
 * work items, a worker does the disk work on those alone, and a queued continuation updates the
 * records and saves. Files go first and records follow, so a failed save after a rename or move
 * sends the files back, and where that does not work a reconciliation of the project is requested.
 * Changes on disk are announced to ExpectedFileChanges beforehand and withdrawn when they do not
 * happen.
 */
#include "Vardel/fileops/media_service.h"

#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/placement/file_placement.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/placement/freedesktop_trash.h"
#include "Vardel/placement/media_file_operation.h"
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
#include "Vardel/support/thread_handover.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

namespace vardel {

namespace {

constexpr std::string_view saveLabel = "Core Data";

// "a/b.png" gives "b.png"; a path without a slash is returned whole.
std::string lastComponent(const std::string& relativePath) {
    const auto slash = relativePath.rfind('/');
    return slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
}

// The relative path without its last component; absent for an item at the project root.
std::optional<std::string> folderOf(const std::string& relativePath) {
    const auto slash = relativePath.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return relativePath.substr(0, slash);
}

// Only the last dot counts, and it must have text on both sides: "a.tar.gz" gives "gz", while
// "name", "name." and ".name" give an empty extension.
std::string extensionOf(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == fileName.size()) return {};
    return fileName.substr(dot + 1);
}

// A record without a project gives no id, which compares unequal to any project's id, so the
// filters by project below drop it.
std::optional<QUuid> projectIdOf(MediaEntity& media) {
    const auto project = media.project();
    if (!project) return std::nullopt;
    return project->id();
}

// Drops the recorded files of the check whose folder does not resolve inside its folder.
void keepContainedFiles(MediaService::DuplicateCheck& check) {
    // The caller makes sure containedIn is set before this call. Resolving links reads the disk,
    // which is why the trash worker runs this and not the GUI thread.
    const auto root = canonicalPath(*check.containedIn);
    std::map<std::filesystem::path, bool> inside;  // by folder: copies mostly share a few
    const auto contained = [&](const MediaService::RecordedFile& file) {
        // When the project folder itself does not resolve, no file counts as inside, so the check
        // loses its files and permits nothing.
        if (!root) return false;
        // The folder is resolved the first time it is seen; later files in it reuse the answer.
        // The initial false stays when the folder does not resolve.
        auto [it, fresh] = inside.try_emplace(file.url.parent_path(), false);
        if (fresh) {
            const auto folder = canonicalPath(it->first);
            it->second = folder && isInsideCanonical(*folder, *root, true);
        }
        return it->second;
    };
    // The entry stays with its hash and loses only its file, which isDuplicatePermitted then
    // refuses.
    for (auto& [id, entry] : check.recorded)
        if (entry.second && !contained(*entry.second)) entry.second.reset();
    for (auto& [hash, files] : check.survivors)
        files.erase(std::remove_if(files.begin(), files.end(), [&](const auto& f) { return !contained(f); }), files.end());
    check.containedIn.reset();
}

std::error_code defaultTrashItem(const std::filesystem::path& item) {
    std::error_code error;
    if (FreedesktopTrash::fromEnvironment().trashItem(item, error)) return {};
    // An empty error code reads as success to the caller, so a failure that left none is given a
    // general input/output error.
    return error ? error : std::make_error_code(std::errc::io_error);
}

// How a relative path that does not open inside the project fails: a link or a non-folder on the
// way leads outside it; a folder that is not there leaves the file not found.
FileFailureReason containmentFailure(const std::error_code& error) {
    if (error.value() == ENOENT) return FileFailureReason(FileFailureReason::Kind::fileNotFound);
    return FileFailureReason(FileFailureReason::Kind::outsideProject);
}

// Device and inode together name one file, whatever path led to it; an inode number alone can
// repeat on another volume.
bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Duplicate resolutions are checked and trashed one at a time, process-wide.
std::mutex& duplicateResolutions() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// The default trash function goes through the item's folder descriptor; a replaced one (tests
// inject failures with one) gets the item's path.
std::error_code MediaService::trashContained(
    const ContainedPath& item, const std::function<std::error_code(const std::filesystem::path&)>& trashItem) {
    using TrashFunction = std::error_code (*)(const std::filesystem::path&);
    // target() gives a pointer only when the std::function holds a plain function of exactly this
    // type, and null for a lambda. The address is then compared with the default that the
    // constructor installs, so another plain function counts as replaced too.
    const auto* function = trashItem.target<TrashFunction>();
    if (!function || *function != &defaultTrashItem) return trashItem(item.displayPath());
    std::error_code error;
    if (FreedesktopTrash::fromEnvironment().trashItemAt(item.directoryDescriptor(), item.name(), item.displayPath(),
                                                       error))
        return {};
    return error ? error : std::make_error_code(std::errc::io_error);
}

namespace {
// Over the statuses of both items; readError is the error of reading the destination's (0: read).
bool destinationTaken(int readError, const struct stat& d, bool sourceRead, const struct stat& s) {
    // Only ENOENT shows that the name is free. After any other error, such as a folder that may
    // not be searched, the name counts as taken, because nothing proves it is unused.
    if (readError != 0) return readError != ENOENT;
    // Without the source's status the two cannot be shown to be one item, so the existing
    // destination counts as taken.
    if (!sourceRead) return true;
    // The same item under both names (a case-only rename on a case-insensitive volume) is free.
    return !sameItem(d, s);
}
}  // namespace

bool isDestinationTaken(const std::filesystem::path& destination, const std::filesystem::path& source) {
    struct stat d {}, s {};
    // lstat looks at a link itself, so a link whose target is missing still occupies the name. The
    // source is read only when the destination was, since otherwise its status decides nothing.
    const int readError = ::lstat(destination.c_str(), &d) == 0 ? 0 : errno;
    return destinationTaken(readError, d, readError == 0 && ::lstat(source.c_str(), &s) == 0, s);
}

// Asks the same question as the overload above, but through two already opened ContainedPath
// items; errno is taken right after the failed status call, before another call can change it.
bool isDestinationTaken(const ContainedPath& destination, const ContainedPath& source) {
    struct stat d {}, s {};
    const int readError = destination.status(d) ? 0 : errno;
    return destinationTaken(readError, d, readError == 0 && source.status(s), s);
}

MediaService::MediaService(std::shared_ptr<LibraryStore> store, FolderOperationTracker& folderOperations,
                           ReconciliationRequest requestReconciliation, ThumbnailHooks* thumbnails, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      folderOperations_(folderOperations),
      requestReconciliation_(std::move(requestReconciliation)),
      thumbnails_(thumbnails) {
    hooks_.trashItem = defaultTrashItem;
}

MediaService::~MediaService() {
    // The removals hold a plain pointer to the thumbnail hooks, so they must end before the
    // service's owner can go on to destroy those hooks.
    for (auto& removal : thumbnailRemovals_) removal.waitForFinished();
    // The removals' ends, seen through the futures' own locks inside Qt.
    takeOver(thumbnails_);
}

void MediaService::removeThumbnailsLater(std::vector<QUuid> ids) {
    if (!thumbnails_ || ids.empty()) return;
    // Finished removals are dropped on each call, so the list holds little more than the running
    // ones and the destructor has few to wait for.
    std::erase_if(thumbnailRemovals_, [](const QFuture<void>& f) { return f.isFinished(); });
    // The worker gets the pointer and the ids by value and uses nothing of the service. Its
    // handOver at the end is the counterpart of the takeOver in the destructor.
    thumbnailRemovals_.push_back(runHandedOver([thumbnails = thumbnails_, ids = std::move(ids)] {
        for (const auto& id : ids) thumbnails->removeThumbnail(id);
        handOver(thumbnails);
    }));
}

ObjectContext& MediaService::context() const { return store_->viewContext(); }

std::vector<std::shared_ptr<MediaEntity>> MediaService::fetchMedia(const std::vector<QUuid>& ids) {
    if (ids.empty()) return {};
    // Counts requests made, including those that fail; an empty list of ids returns before it.
    ++recordFetchCount_;
    try {
        FetchRequest request;
        request.predicate = Predicate::idIn(ids);
        return context().fetch<MediaEntity>(request);
    } catch (const StoreError& error) {
        AppLogger::coreData().error("Failed to fetch images by ids: {}", error.localizedDescription());
        // A failed fetch looks like one without matches. Callers therefore treat the records as
        // absent, and a move or trash of duplicates built on it has nothing to do.
        return {};
    }
}

std::vector<std::shared_ptr<MediaEntity>> MediaService::fetchMedia(const std::vector<std::string>& relativePaths,
                                                                   ProjectEntity& project) {
    if (relativePaths.empty()) return {};
    try {
        std::vector<Value> paths(relativePaths.begin(), relativePaths.end());
        FetchRequest request;
        // The project is part of the condition because relative paths are unique to no project:
        // two projects can both hold "a/b.png". A path without a record is missing from the result
        // and not reported.
        request.predicate = Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(project.id())),
                                              Predicate::in("relativePath", std::move(paths))});
        return context().fetch<MediaEntity>(request);
    } catch (const StoreError& error) {
        AppLogger::coreData().error("Failed to fetch images by path: {}", error.localizedDescription());
        return {};
    }
}

void MediaService::applySnapshots(const QHash<QUuid, MetadataSnapshot>& snapshots) {
    // The records are fetched again by id, so a snapshot whose record has been deleted since is
    // passed over.
    const std::vector<QUuid> ids(snapshots.keyBegin(), snapshots.keyEnd());
    for (const auto& media : fetchMedia(ids)) {
        const auto found = snapshots.constFind(media->id());
        if (found != snapshots.cend()) found->apply(*media);
    }
    // One save covers all the records. Its outcome is not handed to the caller.
    saveIfChanged(context(), saveLabel);
}

MediaService::RevertResult MediaService::revertToFileValues(const std::vector<std::shared_ptr<MediaEntity>>& records,
                                                            const MetadataFieldSet& fields) {
    RevertResult result;
    for (const auto& media : records) {
        // While hasUserEdits() is set, all fields count as edited; otherwise only those named by
        // editedFields() do.
        const MetadataFieldSet edited = media->hasUserEdits()
                                            ? metadata_field::allFields()
                                            : metadata_field::filter(metadata_field::allFields(), media->editedFields());
        // A record whose edited fields are all outside the request is left alone and does not
        // appear in the result. With "fields" empty, that is the case for every record.
        if (std::none_of(edited.begin(), edited.end(), [&](MetadataField f) { return fields.count(f) > 0; })) continue;
        result.changed.push_back(media);
        // A record that revert could not fully restore is in both lists: notRestored is a part of
        // changed, not its opposite.
        if (!media->revert(fields)) result.notRestored.push_back(media);
        media->updateSearchableText();
    }
    if (!result.changed.empty()) saveIfChanged(context(), saveLabel);
    return result;
}

bool MediaService::isFolderBusy(const std::optional<std::string>& folderPath, const ProjectEntity& project) const {
    return isFolderBusy(folderPath, project.id());
}

bool MediaService::isFolderBusy(const std::optional<std::string>& folderPath, const QUuid& projectID) const {
    // An item at the project root has no folder and so is not held back here.
    if (!folderPath) return false;
    for (const auto& operation : folderOperations_.operations()) {
        if (operation.projectID != projectID) continue;
        for (const auto& path : operation.paths) {
            if (*folderPath == path) return true;
            // Looks downwards only: with "a/b" held, "a/b" and "a/b/c" are busy, but "a" and
            // "a/bc" are not. The tracker's own isBusy also reports the folders above a held path.
            if (folderPath->size() > path.size() && folderPath->compare(0, path.size(), path) == 0 &&
                (*folderPath)[path.size()] == '/')
                return true;
        }
    }
    return false;
}

// Renames on disk first, then in the record, then saves, all before returning. The name comes
// without its extension and the old one is kept: "new" for "a/old.png" gives "a/new.png", and the
// value returned is "new.png". On failure a reason is returned instead.
std::variant<std::string, FileFailureReason> MediaService::renameFile(MediaEntity& media, const std::string& name,
                                                                      const std::filesystem::path& folderURL,
                                                                      bool restoring) {
    using Kind = FileFailureReason::Kind;
    const auto projectID = projectIdOf(media);
    if (!isSafePathComponent(name) || !projectID) return FileFailureReason(Kind::outsideProject);
    if (isFolderBusy(media.folderRelativePath(), *projectID)) return FileFailureReason(Kind::folderBusy);
    // Restoring skips these two rules, so a file that had a leading dot or a colon in its name
    // before can get that name back.
    if (!restoring) {
        if (name.front() == '.') return FileFailureReason(Kind::hiddenName);
        if (name.find(':') != std::string::npos) return FileFailureReason(Kind::colonInName);
    }
    const std::string oldPath = media.relativePath();
    const std::string extension = extensionOf(lastComponent(oldPath));
    const std::string newName = extension.empty() ? name : name + "." + extension;
    // The test above saw the name without its extension; what goes to disk is the joined
    // component, so that is tested as well.
    if (!isSafePathComponent(newName)) return FileFailureReason(Kind::outsideProject);
    const auto folder = folderOf(oldPath);
    const std::string newPath = folder ? *folder + "/" + newName : newName;

    const auto currentURL = isSafeRelativePath(oldPath) ? containedURLAppendingComponent(folderURL, oldPath)
                                                        : std::nullopt;
    const auto newURL = containedURLAppendingComponent(folderURL, newPath);
    if (!currentURL || !newURL) return FileFailureReason(Kind::outsideProject);
    // The rename itself goes through the folder's descriptor, opened without following links.
    std::error_code error;
    const auto from = ContainedPath::open(folderURL, oldPath, error);
    // The second path is opened only when the first was, so error belongs to whichever failed
    // first.
    const auto to = from ? ContainedPath::open(folderURL, newPath, error) : std::nullopt;
    if (!from || !to) return error.value() == ENOENT ? FileFailureReason::fromError(error) : FileFailureReason(Kind::outsideProject);
    // Asked before anything is announced, so this way out has nothing to withdraw.
    if (isDestinationTaken(*to, *from)) return FileFailureReason(Kind::alreadyExists);

    auto& expected = ExpectedFileChanges::shared();
    // Announced before the rename, so the expectation is in place when the change appears on disk.
    // The ways out on which the file did not move withdraw the same two paths.
    expected.expect({*currentURL, *newURL}, *projectID, ExpectedFileChanges::Clock::now());
    if (hooks_.beforeFileRename) hooks_.beforeFileRename();
    bool moved = false;
    // A rename to the present name needs no disk call, but still goes on to the record and the
    // save.
    if (*newURL == *currentURL) {
        moved = true;
    } else if (to->exists()) {
        // Something is at the new name: only the item itself under another spelling (a case-only
        // rename on a case-insensitive volume) may be renamed over, and only a plain rename
        // changes the name then. Checked again right before, so nothing placed there meanwhile
        // is replaced.
        if (isDestinationTaken(*to, *from)) {
            expected.withdraw({*currentURL, *newURL}, *projectID);
            return FileFailureReason(Kind::alreadyExists);
        }
        // renameat replaces what is at the target without asking, which is why this branch is
        // entered only after the second check found the item itself there.
        moved = ::renameat(from->directoryDescriptor(), from->name().c_str(), to->directoryDescriptor(),
                           to->name().c_str()) == 0;
        // errno is read at once, as a later call could overwrite it.
        if (!moved) error = std::error_code(errno, std::generic_category());
    } else {
        moved = from->renameTo(*to, error);
    }
    if (!moved) {
        expected.withdraw({*currentURL, *newURL}, *projectID);
        // The name can be taken between the check and the rename. That gets the same answer as a
        // name found taken earlier, and is not logged.
        if (error.value() == EEXIST) return FileFailureReason(Kind::alreadyExists);
        AppLogger::fileSystem().error("Failed to rename file: {}", priv(error.message()));
        return FileFailureReason::fromError(error);
    }
    // The record follows only after the file has moved, and the searchable text is refreshed after
    // the path so that it is built from the new one.
    media.setRelativePath(newPath);
    media.updateSearchableText();
    if (saveIfChanged(context(), saveLabel)) return newName;

    // The save failed, so the file goes back and the record gets its old path again. If the file
    // cannot go back, the record keeps the new path and the project is reconciled. The caller gets
    // saveFailed in both cases.
    if (moveItemExpectingChanges(*newURL, *currentURL, *projectID)) {
        media.setRelativePath(oldPath);
        media.updateSearchableText();
    } else {
        reconcile(*projectID);
    }
    return FileFailureReason(Kind::saveFailed);
}

void MediaService::reconcile(const QUuid& projectID) {
    AppLogger::coreData().error("Files and database may disagree for project {}; rescanning",
                                projectID.toString(QUuid::WithoutBraces).toUpper().toStdString());
    // The request is optional; without one, the log line is all that happens.
    if (requestReconciliation_) requestReconciliation_(projectID);
}

void MediaService::mergeSavedChanges(const std::vector<QUuid>& updated, const std::vector<QUuid>& deleted) {
    if (updated.empty() && deleted.empty()) return;
    // The ids are wrapped as changes of the media entity alone and merged into the view context;
    // nothing is saved here.
    ChangeSet changes;
    auto& media = changes.entities[std::string(MediaEntity::entityName)];
    for (const auto& id : updated) media.updated.push_back({id, {}});
    media.deleted = deleted;
    context().mergeChanges(changes);
}

// Runs on a worker for moveMedia and works from its arguments alone, without records or the
// service. Each item gives one step, an outcome or a failure, except those already in the
// destination, which give none.
std::vector<MediaService::MoveStep> MediaService::moveFiles(const std::vector<MoveWorkItem>& items,
                                                            const std::optional<std::string>& destination,
                                                            const std::filesystem::path& folderURL,
                                                            const QUuid& projectID) {
    const std::string destinationText = destination.value_or(std::string());
    // Empty text stands for the project root, which needs no check as a relative path. A
    // destination that fails the check leaves the folder absent, and the items to be moved then
    // fail as outsideProject.
    auto destinationFolder = destinationText.empty() || isSafeRelativePath(destinationText)
                                 ? containedURLForRelativePath(folderURL, destinationText)
                                 : std::nullopt;
    std::vector<MoveStep> steps;
    for (const auto& item : items) {
        if (item.currentSubfolder == destination) continue;
        // moveMedia leaves sourceURL empty when the file's folder does not resolve inside the
        // project.
        if (!item.sourceURL || !destinationFolder) {
            steps.emplace_back(FileOperationFailure{item.fileName, FileFailureReason(FileFailureReason::Kind::outsideProject)});
            continue;
        }
        auto fail = [&](const std::error_code& error) {
            AppLogger::fileSystem().error("Failed to move {}: {}", priv(item.fileName), priv(error.message()));
            steps.emplace_back(FileOperationFailure{item.fileName, FileFailureReason::fromError(error)});
        };
        // Both folders are walked from the project folder without following links, and the
        // destination's folders are made on that walk: a folder swapped for a link cannot lead
        // the file out of the project.
        std::error_code error;
        const std::string sourcePath =
            item.currentSubfolder ? *item.currentSubfolder + "/" + item.fileName : item.fileName;
        const auto source = ContainedPath::open(folderURL, sourcePath, error);
        if (!source) {
            steps.emplace_back(FileOperationFailure{item.fileName, containmentFailure(error)});
            continue;
        }
        const auto into = ContainedFolder::open(folderURL, destinationText, true, error);
        if (!into) {
            // ELOOP and ENOTDIR come from a link or a non-folder met on the walk, and together
            // with EINVAL they are told as outsideProject. Other errors, such as a full disk, keep
            // their own reason and are logged.
            if (error.value() == ELOOP || error.value() == ENOTDIR || error.value() == EINVAL)
                steps.emplace_back(FileOperationFailure{item.fileName, FileFailureReason(FileFailureReason::Kind::outsideProject)});
            else
                fail(error);
            continue;
        }
        // Under the first free name at the moment of the rename; to another volume by copying.
        auto placed = renameIntoFreeName(source->directoryDescriptor(), source->name(), *item.sourceURL, *into,
                                         item.fileName, false, projectID, error);
        // A rename cannot cross file systems and fails with EXDEV. Only then is the slower way
        // tried; other errors leave placed empty and are reported below.
        if (!placed && error.value() == EXDEV) {
            // The name is chosen before the move so that the announcement can name the final path.
            // The withdrawal on failure must name the same pair.
            const std::string name = uniqueFileNameAt(into->descriptor(), item.fileName, true, false);
            auto& expected = ExpectedFileChanges::shared();
            expected.expect({*item.sourceURL, into->path() / name}, projectID, ExpectedFileChanges::Clock::now());
            if (moveIntoFolder(source->directoryDescriptor(), source->name(), into->descriptor(), name, error))
                placed = name;
            else
                expected.withdraw({*item.sourceURL, into->path() / name}, projectID);
        }
        if (!placed) {
            fail(error);
            continue;
        }
        const std::string chosen = *placed;
        // The chosen name can differ from the item's own when that was taken, so both the path on
        // disk and the record's new path are built from it. "x.png" placed in "a/b" becomes
        // "a/b/x.png", at the root just "x.png".
        const std::filesystem::path target = *destinationFolder / chosen;
        steps.emplace_back(MoveOutcome{item.objectID, destinationText.empty() ? chosen : destinationText + "/" + chosen,
                                       item.fileName, *item.sourceURL, target});
    }
    return steps;
}

QFuture<MediaService::MoveResult> MediaService::moveMedia(const std::vector<QUuid>& ids,
                                                          const std::optional<std::string>& destination,
                                                          const std::shared_ptr<ProjectEntity>& project,
                                                          const std::filesystem::path& folderURL) {
    const QUuid projectID = project->id();
    // The fetch is not relied on for order, so the caller's is put back by position. It decides
    // who gets a name first when two files with the same name go to one folder. An id given twice
    // keeps its first position.
    std::map<QUuid, std::size_t> order;
    for (std::size_t i = 0; i < ids.size(); ++i) order.emplace(ids[i], i);
    std::vector<std::shared_ptr<MediaEntity>> records;
    for (auto& media : fetchMedia(ids))
        if (projectIdOf(*media) == projectID) records.push_back(media);
    std::stable_sort(records.begin(), records.end(), [&](const auto& a, const auto& b) {
        const auto ia = order.find(a->id()), ib = order.find(b->id());
        // An id without a position sorts as ids.size(), which is after the last real one.
        return (ia == order.end() ? ids.size() : ia->second) < (ib == order.end() ? ids.size() : ib->second);
    });

    MoveResult result;
    const bool destinationBusy = isFolderBusy(destination, projectID);
    std::vector<MoveWorkItem> items;
    // A set, so that a folder shared by many records is held once. The project root is not
    // entered, neither as source nor as destination.
    std::set<std::string> heldFolders;
    if (destination && !destination->empty()) heldFolders.insert(*destination);
    const auto canonicalRoot = canonicalPath(folderURL);
    for (const auto& media : records) {
        const std::string path = media->relativePath();
        const auto folder = folderOf(path);
        if (destinationBusy || isFolderBusy(folder, projectID)) {
            // Refused records are put into the result now; the continuation adds the failures from
            // disk after them. A busy destination refuses the records one by one in the same way.
            result.failures.push_back({lastComponent(path), FileFailureReason(FileFailureReason::Kind::folderBusy)});
            continue;
        }
        MoveWorkItem item{media->id(), lastComponent(path), std::nullopt, folder};
        // When the path or its folder does not pass, sourceURL stays empty and the item still goes
        // to the worker, which reports it as outsideProject.
        if (isSafeRelativePath(path) && canonicalRoot) {
            const std::filesystem::path source = folderURL / path;
            const auto parent = canonicalPath(source.parent_path());
            if (parent && isInsideCanonical(*parent, *canonicalRoot, true))
                item.sourceURL = source;
        }
        if (folder) heldFolders.insert(*folder);
        items.push_back(std::move(item));
    }
    // Returns before the hold begins, so there is no operation to end.
    if (items.empty()) return QtFuture::makeReadyFuture(std::move(result));

    // The folders of the move are held for its whole length, so no folder rename, move or trash
    // starts on them between the checks above and the library save.
    FolderOperationTracker::Operation hold{QUuid::createUuid(), projectID, FolderOperationTracker::Kind::moving,
                                           std::vector<std::string>(heldFolders.begin(), heldFolders.end())};
    folderOperations_.begin(hold);

    auto disk = runHandedOver([items, destination, folderURL, projectID] {
        return moveFiles(items, destination, folderURL, projectID);
    });
    // Back on the service's thread, where the records may be changed. The continuation returns a
    // future itself, because a failed save needs a second round on disk; unwrap makes the two into
    // one for the caller.
    return thenQueued(disk, this,
              [this, result, projectID, hold](const std::vector<MoveStep>& steps) mutable -> QFuture<MoveResult> {
                  std::vector<AppliedMove> applied;
                  for (const auto& step : steps) {
                      if (const auto* failure = std::get_if<FileOperationFailure>(&step)) {
                          result.failures.push_back(*failure);
                          continue;
                      }
                      const auto& outcome = std::get<MoveOutcome>(step);
                      auto media = std::static_pointer_cast<MediaEntity>(
                          context().objectWithId(MediaEntity::entityName, outcome.objectID));
                      // A record that went away while the files were moving is passed over and not
                      // counted in movedCount.
                      if (!media || media->isDeleted()) continue;
                      // The old path must be noted before the next line replaces it, since a roll
                      // back puts it back from here.
                      applied.push_back({media, media->relativePath(), outcome});
                      media->setRelativePath(outcome.newRelativePath);
                      media->updateSearchableText();
                  }
                  // One save covers all the moves, so they succeed or fail together. With none
                  // applied there is nothing to save, and the result holds just the failures.
                  if (applied.empty() || saveIfChanged(context(), saveLabel)) {
                      for (const auto& move : applied) {
                          result.destinations.push_back(
                              {FileDestination::Media{move.image->id()}, move.outcome.newRelativePath});
                      }
                      result.movedCount = static_cast<std::int64_t>(applied.size());
                      // The hold ends only after the save, so another operation on these folders
                      // does not start while the records still name the old places.
                      folderOperations_.end(hold);
                      return QtFuture::makeReadyFuture(std::move(result));
                  }
                  // These entries must be made before the next statement gives the list away.
                  for (const auto& move : applied)
                      result.failures.push_back({move.outcome.fileName, FileFailureReason(FileFailureReason::Kind::saveFailed)});
                  // The folders stay held until the files are back, as the way back uses the same
                  // paths.
                  return thenQueued(rollBackMoves(std::move(applied), projectID), this, [this, result, hold]() mutable {
                      folderOperations_.end(hold);
                      return std::move(result);
                  });
              })
        .unwrap();
}

QFuture<void> MediaService::rollBackMoves(std::vector<AppliedMove> moves, const QUuid& projectID) {
    if (moves.empty()) return QtFuture::makeReadyFuture();
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs;
    // Each pair is turned round: from where the file is now to where it was.
    for (const auto& move : moves) pairs.emplace_back(move.outcome.destinationURL, move.outcome.sourceURL);
    auto back = runHandedOver([pairs, projectID] {
        std::vector<bool> done;
        for (const auto& [from, to] : pairs) {
            std::error_code error;
            // Does not replace: if something else has taken the old place meanwhile, that file
            // stays where it is and counts as not back. One failure does not stop the others.
            done.push_back(moveFileNoReplace(from, to, projectID, error));
        }
        return done;
    });
    return thenQueued(back, this, [this, moves = std::move(moves), projectID](const std::vector<bool>& done) {
        bool allBack = true;
        for (std::size_t i = 0; i < moves.size(); ++i) {
            // The answers are in the order of the moves. Only a record whose file is back gets its
            // old path; the others keep the new one.
            if (i < done.size() && done[i]) {
                moves[i].image->setRelativePath(moves[i].originalPath);
                moves[i].image->updateSearchableText();
            } else {
                allBack = false;
            }
        }
        // One request is enough for the project, however many files stayed behind.
        if (!allBack) reconcile(projectID);
    });
}

// Goes in three stages: the files to the trash on a worker, the pending changes of the view
// context saved, and then the records deleted in a background context. A record is deleted only
// when its file was trashed. With a duplicate check, a file is trashed only if a matching copy is
// still on disk at that moment.
QFuture<MediaService::TrashResult> MediaService::trashMedia(const std::vector<std::shared_ptr<MediaEntity>>& records,
                                                            const std::shared_ptr<ProjectEntity>& project,
                                                            const std::optional<std::filesystem::path>& folderURL,
                                                            std::optional<DuplicateCheck> duplicateCheck,
                                                            std::function<void(const QUuid&)> onPermitted) {
    using Kind = FileFailureReason::Kind;
    const QUuid projectID = project->id();
    TrashResult result;
    std::vector<std::shared_ptr<MediaEntity>> kept;
    for (const auto& media : records)
        if (projectIdOf(*media) == projectID) kept.push_back(media);
    if (kept.empty()) return QtFuture::makeReadyFuture(std::move(result));

    // Without the project folder no file can go to the trash, so no record may go either.
    if (!folderURL) {
        for (const auto& media : kept)
            result.failures.push_back({lastComponent(media->relativePath()),
                                       FileFailureReason::unknown("The project folder is not available.")});
        return QtFuture::makeReadyFuture(std::move(result));
    }

    // The GUI thread only reads the records; the containment check of each path (which resolves
    // links on disk) runs with the trashing, off the GUI thread.
    struct WorkItem {
        std::string relativePath;
        QUuid imageID;
        std::string fileName;
    };
    // Both lists grow together, so index i means the same record in permitted, in items and in the
    // worker's outcomes.
    std::vector<std::shared_ptr<MediaEntity>> permitted;
    std::vector<WorkItem> items;
    for (const auto& media : kept) {
        std::string path = media->relativePath();
        if (isFolderBusy(folderOf(path), projectID)) {
            result.failures.push_back({lastComponent(path), FileFailureReason(Kind::folderBusy)});
            continue;
        }
        permitted.push_back(media);
        // The name is taken before the next line moves the path away.
        std::string name = lastComponent(path);
        items.push_back({std::move(path), media->id(), std::move(name)});
    }
    if (items.empty()) return QtFuture::makeReadyFuture(std::move(result));

    // The function and the pointer are copied for the worker, which then does not reach into the
    // service.
    auto trashItem = hooks_.trashItem;
    ThumbnailHooks* thumbnails = thumbnails_;
    auto disk = runHandedOver([items, folder = *folderURL, trashItem, thumbnails, projectID,
                                   duplicateCheck = std::move(duplicateCheck), onPermitted = std::move(onPermitted)]() mutable {
        // One duplicate resolution at a time: each checks the copies it keeps only while no other
        // can trash them.
        std::unique_lock<std::mutex> resolving;
        // Taken on the worker, so waiting for another resolution does not stop the GUI thread. The
        // lock lasts until this function ends; trashing without a duplicate check does not take
        // it.
        if (duplicateCheck) resolving = std::unique_lock(duplicateResolutions());
        if (duplicateCheck && duplicateCheck->containedIn) keepContainedFiles(*duplicateCheck);
        // Holds failures only: an index that is absent means the file was trashed.
        std::map<std::size_t, FileFailureReason> outcomes;
        auto& expected = ExpectedFileChanges::shared();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            std::error_code openError;
            const auto contained = isSafeRelativePath(item.relativePath)
                                       ? ContainedPath::open(folder, item.relativePath, openError)
                                       : std::nullopt;
            // A path refused before opening leaves openError at zero, which is not ENOENT, so it
            // ends here as outsideProject. A missing file goes on, because for a duplicate the
            // next check settles the reason.
            if (!contained && openError.value() != ENOENT) {
                outcomes.emplace(i, FileFailureReason(Kind::outsideProject));
                continue;
            }
            const std::filesystem::path fileURL = contained ? contained->displayPath() : folder / item.relativePath;
            // Asked for each item just before it is trashed, so the state of the disk at that
            // moment counts and not that at the start of the batch.
            if (duplicateCheck && !isDuplicatePermitted(item.imageID, *duplicateCheck, onPermitted)) {
                // Tells why the check refused: a recorded file that no longer exists is
                // fileNotFound, and everything else, a lost kept copy or a changed file included,
                // is changedSinceScan.
                bool gone = false;
                if (const auto found = duplicateCheck->recorded.find(item.imageID);
                    found != duplicateCheck->recorded.end() && found->second.second) {
                    struct stat st {};
                    gone = ::lstat(found->second.second->url.c_str(), &st) != 0 && errno == ENOENT;
                }
                outcomes.emplace(i, FileFailureReason(gone ? Kind::fileNotFound : Kind::changedSinceScan));
                continue;
            }
            if (!contained) {
                outcomes.emplace(i, FileFailureReason(Kind::fileNotFound));
                continue;
            }
            // Announced before the trashing and withdrawn if it fails, so that no expectation is
            // left over for a change that did not come.
            expected.expect({fileURL}, projectID, ExpectedFileChanges::Clock::now());
            const std::error_code error = trashContained(*contained, trashItem);
            if (error) {
                expected.withdraw({fileURL}, projectID);
                AppLogger::fileSystem().error("Failed to trash image: {}", priv(error.message()));
                outcomes.emplace(i, FileFailureReason::fromError(error));
                continue;
            }
            // Comes after the trashing, so a file that stays keeps its thumbnail.
            if (thumbnails) thumbnails->removeThumbnail(item.imageID);
        }
        return outcomes;
    });

    // A shared pointer of its own keeps the store alive for the background deletion.
    auto store = store_;
    return thenQueued(disk, this,
              [this, result, permitted, items, projectID,
               store](const std::map<std::size_t, FileFailureReason>& outcomes) mutable -> QFuture<TrashResult> {
                  bool rescan = false;
                  std::vector<QUuid> toDelete;
                  for (std::size_t i = 0; i < permitted.size(); ++i) {
                      const auto found = outcomes.find(i);
                      if (found == outcomes.end()) {
                          // A record that lost its project or was deleted while the worker ran is
                          // not deleted again.
                          if (permitted[i]->project() && !permitted[i]->isDeleted()) toDelete.push_back(permitted[i]->id());
                      } else if (found->second.kind() == Kind::fileNotFound) {
                          // A file already gone is not shown as a failure. Its record is left in
                          // place here and the reconciliation deals with the difference.
                          rescan = true;
                      } else {
                          // A changed file is both shown to the user and a reason to look at the
                          // project again.
                          if (found->second.kind() == Kind::changedSinceScan) rescan = true;
                          result.failures.push_back({items[i].fileName, found->second});
                      }
                  }
                  // A failed save concerns the records together, so it is one entry in place of a
                  // file name: three records give "3 item(s)".
                  auto saveFailure = [](std::size_t count) {
                      return FileOperationFailure{std::to_string(count) + " item(s)", FileFailureReason(Kind::saveFailed)};
                  };
                  if (toDelete.empty()) {
                      if (rescan) reconcile(projectID);
                      return QtFuture::makeReadyFuture(std::move(result));
                  }
                  // Pending edits of the view context are stored before another context deletes
                  // the records. If that fails, the files are already in the trash while their
                  // records remain, hence the reconciliation.
                  if (!saveIfChanged(context(), saveLabel)) {
                      reconcile(projectID);
                      result.failures.push_back(saveFailure(toDelete.size()));
                      return QtFuture::makeReadyFuture(std::move(result));
                  }
                  auto deleting = runHandedOver([store, toDelete]() -> std::optional<std::vector<QUuid>> {
                      auto background = store->newBackgroundContext();
                      std::vector<QUuid> deleted;
                      for (const auto& id : toDelete) {
                          // Ids cross to the worker, not records, which belong to the view
                          // context. One that is already gone is skipped, so deletedCount can be
                          // lower than the number of files trashed.
                          if (auto object = background->objectWithId(MediaEntity::entityName, id)) {
                              background->deleteObject(object);
                              deleted.push_back(id);
                          }
                      }
                      // No value means that the save failed; an empty list would mean that there
                      // was nothing left to delete.
                      if (!saveIfChanged(*background, saveLabel)) return std::nullopt;
                      return deleted;
                  });
                  return thenQueued(deleting, this, [this, result, rescan, projectID, count = toDelete.size(),
                                              saveFailure](const std::optional<std::vector<QUuid>>& deleted) mutable {
                      // The store's notification of the save, queued before this continuation,
                      // has already taken the deletions into the view context.
                      if (deleted) {
                          result.deletedCount = static_cast<std::int64_t>(deleted->size());
                      } else {
                          // The files are in the trash but the records are still there, so the
                          // project must be compared with the disk again.
                          rescan = true;
                          result.failures.push_back(saveFailure(count));
                      }
                      if (rescan) reconcile(projectID);
                      return std::move(result);
                  });
              })
        .unwrap();
}

bool MediaService::RecordedFile::matchesDisk() const { return matchesDisk(nullptr); }

bool MediaService::RecordedFile::matchesDisk(struct stat* seen) const {
    struct stat st {};
    // lstat does not follow a link, so a link in the file's place does not match, and neither does
    // a folder.
    if (::lstat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Filled before the size and the time are compared, so it can be set even when the answer is
    // false. Callers should use it only after true.
    if (seen) *seen = st;
    if (static_cast<std::int64_t>(st.st_size) != size) return false;
    // A file system always reports a modification time: a record without one never matches.
    if (!date && !dateNanoseconds) return false;
    // For 12 seconds and 345678901 nanoseconds this is 12345678901. A record with nanoseconds must
    // equal that exactly; one with only a date is compared in whole milliseconds, here 12345.
    const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (dateNanoseconds) return *dateNanoseconds == nanos;
    return date->toMSecsSinceEpoch() == nanos / 1000000;
}

// Permits trashing a copy only when the disk still bears out the records: the copy is as recorded,
// and another file with the same recorded hash is too. Contents are not read again; size, time and
// file type stand for them.
bool isDuplicatePermitted(const QUuid& id, const MediaService::DuplicateCheck& check,
                          const std::function<void(const QUuid&)>& onPermitted) {
    const auto recorded = check.recorded.find(id);
    if (recorded == check.recorded.end()) return false;
    const auto& [hash, file] = recorded->second;
    struct stat own {};
    // Without a hash there is nothing to match on, and without a file, perhaps dropped by
    // keepContainedFiles, nothing to check, so both are refused.
    if (!hash || !file || !file->matchesDisk(&own)) return false;
    const auto survivors = check.survivors.find(*hash);
    if (survivors == check.survivors.end()) return false;
    for (const auto& survivor : survivors->second) {
        struct stat kept {};
        // The kept copy must be another file: two records of one path, or a hard link, are one file.
        if (survivor.matchesDisk(&kept) && !sameItem(kept, own)) {
            // Called between the permission and the trashing that follows, while the worker still
            // holds the lock on resolutions.
            if (onPermitted) onPermitted(id);
            return true;
        }
    }
    return false;
}

// Gathers what the library recorded about the copies to trash and about those that stay, then
// leaves the comparison with the disk to trashMedia.
QFuture<MediaService::TrashResult> MediaService::trashDuplicates(const std::vector<QUuid>& ids,
                                                                 const std::shared_ptr<ProjectEntity>& project,
                                                                 const std::optional<std::filesystem::path>& folderURL) {
    const QUuid projectID = project->id();
    std::vector<std::shared_ptr<MediaEntity>> kept;
    for (auto& media : fetchMedia(ids))
        if (projectIdOf(*media) == projectID) kept.push_back(media);
    // Without a folder no paths can be built; trashMedia then reports each record as failed.
    if (!folderURL) return trashMedia(kept, project, std::nullopt);

    // Only the texts are checked here; whether each file's folder resolves inside the project is
    // checked on disk by the trash worker.
    auto recordedFile = [&](MediaEntity& media) -> std::optional<RecordedFile> {
        const std::string path = media.relativePath();
        if (!isSafeRelativePath(path)) return std::nullopt;
        return RecordedFile{*folderURL / path, media.fileDate(), media.fileDateNanoseconds(), media.fileSize()};
    };
    DuplicateCheck check;
    check.containedIn = *folderURL;
    std::vector<Value> hashes;
    for (const auto& media : kept) {
        const auto hash = media->fileHash();
        if (hash) hashes.emplace_back(*hash);
        // An entry is made even without a hash or a usable path, so such a record is refused with
        // a reason later.
        check.recorded[media->id()] = {hash, recordedFile(*media)};
    }
    if (!hashes.empty()) {
        try {
            FetchRequest request;
            // Survivors are records of the same project and hash that are not in ids. Leaving out
            // all the given ids matters: if all copies of a file are given, none can vouch for
            // another and none is trashed.
            request.predicate = Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(projectID)),
                                                  Predicate::in("fileHash", hashes),
                                                  Predicate::notOf(Predicate::idIn(ids))});
            for (const auto& other : context().fetch<MediaEntity>(request)) {
                const auto hash = other->fileHash();
                if (!hash) continue;
                // A copy whose path cannot be used does not count as one that is kept.
                if (auto file = recordedFile(*other)) check.survivors[*hash].push_back(std::move(*file));
            }
        } catch (const StoreError&) {
            // No survivors: every copy is refused.
        }
    }
    return trashMedia(kept, project, folderURL, std::move(check), hooks_.afterDuplicatePermitted);
}

// Copies files from anywhere into a project folder; the originals stay. One that fails gets its
// own entry and the rest go on, so failures and destinations can both be filled.
MediaService::MoveResult MediaService::copyFiles(const std::vector<std::filesystem::path>& sources,
                                                 const std::optional<std::string>& destination,
                                                 const std::filesystem::path& folderURL) {
    MoveResult result;
    const std::string destinationText = destination.value_or(std::string());
    const auto destinationFolder = destinationText.empty() || isSafeRelativePath(destinationText)
                                       ? containedURLForRelativePath(folderURL, destinationText)
                                       : std::nullopt;
    for (const auto& source : sources) {
        const std::string name = source.filename().string();
        // The destination is the same for all sources, so when it is refused, each of them is
        // reported.
        if (!destinationFolder || !isSafePathComponent(name)) {
            result.failures.push_back({name, FileFailureReason(FileFailureReason::Kind::outsideProject)});
            continue;
        }
        auto fail = [&](const std::error_code& error) {
            AppLogger::fileSystem().error("Failed to copy {}: {}", priv(name), priv(error.message()));
            result.failures.push_back({name, FileFailureReason::fromError(error)});
        };
        // The file to import is the user's choice and is opened by its path (a link at its name is
        // not followed); the destination is walked from the project folder without following links.
        const int sourceFd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // O_NONBLOCK in the call above keeps it from waiting on a named pipe that has no writer.
        if (sourceFd < 0) {
            fail(std::error_code(errno, std::generic_category()));
            continue;
        }
        // Closes the descriptor at the end of each round, whichever of the exits below is taken.
        struct CloseSource {
            int fd;
            ~CloseSource() { ::close(fd); }
        } closeSource{sourceFd};
        std::error_code error;
        const auto into = ContainedFolder::open(folderURL, destinationText, true, error);
        if (!into) {
            if (error.value() == ELOOP || error.value() == ENOTDIR || error.value() == EINVAL)
                result.failures.push_back({name, FileFailureReason(FileFailureReason::Kind::outsideProject)});
            else
                fail(error);
            continue;
        }
        // A name taken between the choice and the copy's rename makes the copy fail: choose again.
        std::string chosen;
        bool copied = false;
        // Only a name taken meanwhile, EEXIST, is worth another try; any other error ends the
        // loop. After the eighth lost name the file fails as alreadyExists.
        for (int attempt = 0; attempt < 8 && !copied; ++attempt) {
            chosen = uniqueFileNameAt(into->descriptor(), name, true, false);
            copied = copyIntoFolder(sourceFd, into->descriptor(), chosen, error);
            if (!copied && error.value() != EEXIST) break;
        }
        if (!copied) {
            fail(error);
            continue;
        }
        // Pairs the source with the name it really got, which differs from its own when that was
        // taken.
        result.destinations.push_back(
            {FileDestination::File{source}, destinationText.empty() ? chosen : destinationText + "/" + chosen});
    }
    result.movedCount = static_cast<std::int64_t>(result.destinations.size());
    return result;
}

// Copies files only: no record is inserted here, and the worker's result goes to the caller
// without a continuation on the service.
QFuture<MediaService::MoveResult> MediaService::importFiles(const std::vector<std::filesystem::path>& sources,
                                                            const std::optional<std::string>& destination,
                                                            const std::shared_ptr<ProjectEntity>& project,
                                                            const std::filesystem::path& folderURL) {
    // Gives all sources the same reason and a finished future, before any file is opened.
    auto refuse = [&](FileFailureReason::Kind kind) {
        MoveResult result;
        for (const auto& source : sources) result.failures.push_back({source.filename().string(), FileFailureReason(kind)});
        return QtFuture::makeReadyFuture(std::move(result));
    };
    // Both refusals are decided from the path's text and the running operations, so they can be
    // made on the calling thread without reading the disk.
    if (destination && isInsidePackage(std::string_view(*destination))) return refuse(FileFailureReason::Kind::packageName);
    if (isFolderBusy(destination, project->id())) return refuse(FileFailureReason::Kind::folderBusy);
    return runHandedOver([sources, destination, folderURL] { return copyFiles(sources, destination, folderURL); });
}

}  // namespace vardel
