#pragma once

// The one service through which project windows change media files and their library records:
// renaming, moving and trashing media, and metadata snapshots. The disk changes first, the library
// second; when the library step fails the files are moved back, and where that is impossible the
// project is rescanned (reconciled). Entry points, record reads and record writes run on the GUI
// thread on the store's view context; disk steps run on the thread pool.

#include "Vardel/fileops/file_failure_reason.h"
#include "Vardel/scanning/metadata_snapshot.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QUuid>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace vardel {

class ContainedPath;

class FolderOperationTracker;
class LibraryStore;
class MediaEntity;
class ObjectContext;
class ProjectEntity;
class TagEntity;
class ThumbnailHooks;

struct FileDestination {
    struct Media {
        QUuid id;
        friend bool operator==(const Media&, const Media&) = default;
    };
    struct File {
        std::filesystem::path url;
        friend bool operator==(const File&, const File&) = default;
    };
    std::variant<Media, File> source;
    std::string relativePath;
    friend bool operator==(const FileDestination&, const FileDestination&) = default;
};

struct MoveOutcome {
    QUuid objectID;
    std::string newRelativePath;
    std::string fileName;
    std::filesystem::path sourceURL;
    std::filesystem::path destinationURL;
};

struct AppliedMove {
    std::shared_ptr<MediaEntity> image;
    std::string originalPath;
    MoveOutcome outcome;
};

class MediaService : public QObject {
public:
    using MetadataSnapshot = vardel::MetadataSnapshot;

    struct MoveResult {
        std::int64_t movedCount = 0;
        std::vector<FileOperationFailure> failures;
        std::vector<FileDestination> destinations;
    };

    struct TrashResult {
        std::int64_t deletedCount = 0;
        std::vector<FileOperationFailure> failures;
    };

    // A file as the library recorded it, for the check before trashing a duplicate copy.
    struct RecordedFile {
        std::filesystem::path url;
        std::optional<QDateTime> date;
        std::optional<std::int64_t> dateNanoseconds;
        std::int64_t size = 0;
        // Whether the file still has the recorded size and modification time. A symbolic link at
        // the name is not followed: it never matches. When seen is given it gets the file's status.
        bool matchesDisk() const;
        bool matchesDisk(struct stat* seen) const;
    };
    struct DuplicateCheck {
        // Each record to trash: its content hash and its recorded file.
        std::map<QUuid, std::pair<std::optional<std::string>, std::optional<RecordedFile>>> recorded;
        // Per content hash, the other copies that are to stay.
        std::map<std::string, std::vector<RecordedFile>> survivors;
        // When set, recorded files whose folder does not resolve inside this folder (through a link
        // out of it) are dropped before the check; the trash worker does it, off the GUI thread.
        std::optional<std::filesystem::path> containedIn;
    };

    struct FolderOperationHooks {
        // Awaited on the GUI thread right after a folder rename, move or trash was registered with
        // the folder operation tracker, before the operation goes on.
        std::function<QFuture<void>()> afterHeld;
        // Called for each duplicate copy that the check lets go to the trash.
        std::function<void(const QUuid&)> afterDuplicatePermitted;
        // Called on the GUI thread when a file rename has passed its checks, right before the
        // file is renamed.
        std::function<void()> beforeFileRename;
        // Called on the background context of a folder rename or move after its records changed
        // and before it is saved (on that context's thread).
        std::function<void(ObjectContext&)> beforeBackgroundSave;
        // Moves one item to the desktop's trash; an error leaves the item in place. The default
        // uses the freedesktop trash of the environment.
        std::function<std::error_code(const std::filesystem::path&)> trashItem;
    };

    // Asks for a full rescan of a project (the refresh coordinator's reconciliation request).
    using ReconciliationRequest = std::function<void(const QUuid& projectID)>;

    MediaService(std::shared_ptr<LibraryStore> store, FolderOperationTracker& folderOperations,
                 ReconciliationRequest requestReconciliation, ThumbnailHooks* thumbnails = nullptr,
                 QObject* parent = nullptr);
    ~MediaService() override;

    ObjectContext& context() const;
    FolderOperationHooks& folderOperationHooks() { return hooks_; }

    std::int64_t recordFetchCount() const { return recordFetchCount_; }

    // Metadata writes that the project windows scheduled and that have not finished yet. A write
    // queue counts each write in with beginPendingWrite (with a short description, such as the
    // records' paths, for the quit log) and out with endPendingWrite; setPendingWrites sets the
    // bare count for callers that keep no descriptions.
    std::int64_t pendingWrites() const { return pendingWrites_; }
    void setPendingWrites(std::int64_t value) { pendingWrites_ = value; }
    std::uint64_t beginPendingWrite(std::string description);
    void endPendingWrite(std::uint64_t token);

    // The quit path: waits on the GUI thread, checking every 10 ms, until no write is pending, but
    // no longer than limit. True when every write finished; false when the limit passed first, in
    // which case what was left is logged (descriptions private) and quitting may go on.
    static constexpr std::chrono::milliseconds defaultQuitDrainLimit{5000};
    QFuture<bool> drainPendingWrites(std::chrono::milliseconds limit = defaultQuitDrainLimit);

    // Records by id, of any project; by relative path, of one project. A failed fetch is logged
    // and gives an empty list.
    std::vector<std::shared_ptr<MediaEntity>> fetchMedia(const std::vector<QUuid>& ids);
    std::vector<std::shared_ptr<MediaEntity>> fetchMedia(const std::vector<std::string>& relativePaths,
                                                         ProjectEntity& project);

    // Snapshots: applies each to its record and saves; returns fields to their file values.
    void applySnapshots(const QHash<QUuid, MetadataSnapshot>& snapshots);
    struct RevertResult {
        std::vector<std::shared_ptr<MediaEntity>> changed;
        std::vector<std::shared_ptr<MediaEntity>> notRestored;
    };
    RevertResult revertToFileValues(const std::vector<std::shared_ptr<MediaEntity>>& records,
                                    const MetadataFieldSet& fields);

    // Renames the file of a record in its folder (name without extension; the current extension
    // is carried over). Success gives the new file name.
    std::variant<std::string, FileFailureReason> renameFile(MediaEntity& media, const std::string& name,
                                                            const std::filesystem::path& folderURL, bool restoring);
    // Whether a running folder operation of the project changes folderPath or one of its ancestors.
    bool isFolderBusy(const std::optional<std::string>& folderPath, const ProjectEntity& project) const;
    bool isFolderBusy(const std::optional<std::string>& folderPath, const QUuid& projectID) const;

    // Moves media of the project into a folder of it (absent: the project folder itself).
    QFuture<MoveResult> moveMedia(const std::vector<QUuid>& ids, const std::optional<std::string>& destination,
                                  const std::shared_ptr<ProjectEntity>& project,
                                  const std::filesystem::path& folderURL);

    // Moves the files of applied moves back; restores the paths of those that went back and
    // reconciles once when any did not.
    QFuture<void> rollBackMoves(std::vector<AppliedMove> moves, const QUuid& projectID);
    // Logs and asks for a full rescan of the project.
    void reconcile(const QUuid& projectID);

    // Trashes the files of records of the project and deletes their records. Without a folder
    // location nothing can be trashed: every record fails and is kept.
    QFuture<TrashResult> trashMedia(const std::vector<std::shared_ptr<MediaEntity>>& records,
                                    const std::shared_ptr<ProjectEntity>& project,
                                    const std::optional<std::filesystem::path>& folderURL,
                                    std::optional<DuplicateCheck> duplicateCheck = std::nullopt,
                                    std::function<void(const QUuid&)> onPermitted = {});
    // Trashes duplicate copies, each only while its own file and at least one other copy of the
    // same content are still on disk as the library recorded them.
    QFuture<TrashResult> trashDuplicates(const std::vector<QUuid>& ids, const std::shared_ptr<ProjectEntity>& project,
                                         const std::optional<std::filesystem::path>& folderURL);

    // Copies outside files into a folder of the project under free names (disk only, off the
    // GUI thread). importFiles runs it after its own checks; the folder watcher sees the copies.
    static MoveResult copyFiles(const std::vector<std::filesystem::path>& sources,
                                const std::optional<std::string>& destination, const std::filesystem::path& folderURL);
    QFuture<MoveResult> importFiles(const std::vector<std::filesystem::path>& sources,
                                    const std::optional<std::string>& destination,
                                    const std::shared_ptr<ProjectEntity>& project,
                                    const std::filesystem::path& folderURL);

    // Selection reads: records with unsaved changes in the view context are read from memory,
    // all others from the store with narrow fetches. Each answer also names the records it saw.
    struct PendingMedia {
        std::vector<std::shared_ptr<MediaEntity>> records;  // not marked deleted
        std::set<QUuid> ids;                                  // deleted ones included
    };
    PendingMedia pendingMedia(const std::set<QUuid>& selection) const;
    std::pair<std::set<std::int16_t>, std::set<QUuid>> ratings(const std::set<QUuid>& selection);
    std::pair<std::set<std::optional<std::string>>, std::set<QUuid>> colorLabels(const std::set<QUuid>& selection);
    std::pair<bool, std::set<QUuid>> editedState(const std::set<QUuid>& selection);

    // Tags of a selection: the store half counts per tag id over the records it found.
    struct StoredTagCounts {
        std::map<QUuid, std::int64_t> counts;
        std::int64_t total = 0;
        friend bool operator==(const StoredTagCounts&, const StoredTagCounts&) = default;
    };
    struct SelectionTags {
        std::vector<std::shared_ptr<TagEntity>> tags;  // one per name ignoring case, by lower-cased name
        std::map<std::string, std::int64_t> counts;    // by lower-cased name
        std::int64_t total = 0;                        // records looked at
    };
    // The store read runs on a background context; the pending split is compared before and after
    // it and the read repeated when it changed. A cancelled future answers the empty result.
    QFuture<SelectionTags> selectionTags(const std::set<QUuid>& selection);
    SelectionTags selectionTagsNow(const std::set<QUuid>& selection);
    // Run on the context's own thread. A failed fetch is logged and counts nothing.
    static StoredTagCounts fetchStoredTagCounts(const std::vector<QUuid>& ids, ObjectContext& context);
    SelectionTags mergeTagCounts(const std::map<QUuid, std::int64_t>& counts, std::int64_t total,
                                 const std::vector<std::shared_ptr<MediaEntity>>& pending);

    // Batch edits. The values of every selected record, unsaved ones from memory.
    struct BatchFieldValues {
        std::optional<std::string> prompt, negativePrompt, sampler, scheduler, seed, model;
        std::int32_t steps = 0;
        double guidanceScale = 0;
        double denoise = 0;
        std::int16_t rating = 0;
        std::optional<std::string> colorLabel;
        std::int32_t editedFields = 0;
        bool hasUserEdits = false;
        BatchFieldValues() = default;
        explicit BatchFieldValues(const MediaEntity& media);
        friend bool operator==(const BatchFieldValues&, const BatchFieldValues&) = default;
    };
    std::vector<BatchFieldValues> batchFieldValuesNow(const std::vector<QUuid>& ids);
    // The same with the store rows read on a background context; rows of unsaved records first.
    // A cancelled future answers an empty list.
    QFuture<std::vector<BatchFieldValues>> batchFieldValues(const std::vector<QUuid>& ids);
    // Run on the context's own thread. A failed fetch is logged and gives no rows.
    static std::vector<BatchFieldValues> fetchBatchFieldValues(const std::vector<QUuid>& ids, ObjectContext& context);
    std::int64_t batchValueRowsRead() const { return batchValueRowsRead_; }
    // Writes the values to the records of the project in one background save; the undo snapshot
    // of every changed record, or nothing when the write failed.
    using SnapshotMap = QHash<QUuid, MetadataSnapshot>;
    QFuture<std::optional<SnapshotMap>> applyBatchMetadata(const MetadataSnapshot& values, const std::vector<QUuid>& ids,
                                                           const QUuid& projectID);
    // Writes undo (or redo) snapshots back; true when the write succeeded.
    QFuture<bool> restoreBatchMetadata(const SnapshotMap& snapshots);

    // Folder operations. Creating needs no hold; a rename or move holds the folder and its target in
    // the folder operation tracker, changes the disk, rewrites the records below the folder on a
    // background context and merges them; a failed rewrite moves the folder back.
    std::variant<std::string, FileFailureReason> createFolder(const std::string& name,
                                                              const std::optional<std::string>& parent,
                                                              const std::filesystem::path& folderURL);
    QFuture<std::optional<FileFailureReason>> renameFolder(const std::string& path, const std::string& newName,
                                                           const std::shared_ptr<ProjectEntity>& project,
                                                           const std::filesystem::path& folderURL);
    QFuture<std::variant<std::string, FileFailureReason>> moveFolder(const std::string& path,
                                                                     const std::optional<std::string>& destinationParent,
                                                                     const std::shared_ptr<ProjectEntity>& project,
                                                                     const std::filesystem::path& folderURL);

    // Moves a folder of the project to the trash and deletes the records below it. A folder that
    // is already gone counts as trashed: the project is rescanned instead.
    QFuture<std::optional<FileFailureReason>> trashFolder(const std::string& path,
                                                          const std::shared_ptr<ProjectEntity>& project,
                                                          const std::filesystem::path& folderURL);

    // Takes in the saves of a background context: updated records are refreshed, deleted ones go.
    void mergeSavedChanges(const std::vector<QUuid>& updated, const std::vector<QUuid>& deleted);

private:
    struct FolderMove {
        std::string newPath;
        std::filesystem::path newURL;
    };
    using FolderStep = std::variant<FolderMove, FileFailureReason>;
    using FolderResult = std::variant<std::string, FileFailureReason>;
    QFuture<FolderResult> runFolderOperation(const std::string& oldPath, const std::filesystem::path& oldURL,
                                             const QUuid& projectID, const QUuid& holdID,
                                             std::function<FolderStep()> diskStep);
    std::optional<QUuid> holdFolder(const QUuid& projectID, int kind, const std::vector<std::string>& paths);
    // Runs next once the afterHeld hook is done (at once when there is none).
    template <typename T>
    QFuture<T> afterHeld(std::function<QFuture<T>()> next);
    void releaseFolder(const QUuid& projectID, const QUuid& holdID);
    QFuture<std::optional<FileFailureReason>> trashHeldFolder(const std::string& path,
                                                              const std::shared_ptr<ProjectEntity>& project,
                                                              const std::filesystem::path& folderURL,
                                                              const QUuid& projectID, const QUuid& holdID);

    using BatchEdit = std::function<std::optional<MetadataSnapshot>(MediaEntity&)>;
    QFuture<std::optional<SnapshotMap>> performBatchWrite(const std::vector<QUuid>& ids, BatchEdit edit);

    struct MoveWorkItem {
        QUuid objectID;
        std::string fileName;
        std::optional<std::filesystem::path> sourceURL;
        std::optional<std::string> currentSubfolder;
    };
    // Trashes item with trashItem, through the item's folder descriptor when it is the default.
    static std::error_code trashContained(const ContainedPath& item,
                                          const std::function<std::error_code(const std::filesystem::path&)>& trashItem);
    using MoveStep = std::variant<MoveOutcome, FileOperationFailure>;
    // Removes the records' thumbnails on a pool thread without holding up the caller; the service's
    // destructor waits for what is still under way (the thumbnail hooks need not outlive it).
    void removeThumbnailsLater(std::vector<QUuid> ids);
    static std::vector<MoveStep> moveFiles(const std::vector<MoveWorkItem>& items,
                                           const std::optional<std::string>& destination,
                                           const std::filesystem::path& folderURL, const QUuid& projectID);

    std::shared_ptr<LibraryStore> store_;
    FolderOperationTracker& folderOperations_;
    ReconciliationRequest requestReconciliation_;
    ThumbnailHooks* thumbnails_;
    std::vector<QFuture<void>> thumbnailRemovals_;
    FolderOperationHooks hooks_;
    std::int64_t recordFetchCount_ = 0;
    std::int64_t pendingWrites_ = 0;
    std::int64_t batchValueRowsRead_ = 0;
    std::uint64_t nextPendingWrite_ = 1;
    std::map<std::uint64_t, std::string> pendingWriteDescriptions_;
};

// The duplicate check of one record: its own file and one surviving copy match the disk, and that
// copy is another file than the record's own (not the same file under two records or through a
// hard link). Duplicate resolutions that go on at the same time are checked and trashed one after
// the other, so two that keep each other's copy cannot both pass.
bool isDuplicatePermitted(const QUuid& id, const MediaService::DuplicateCheck& check,
                          const std::function<void(const QUuid&)>& onPermitted);

// Whether an item other than source itself occupies destination.
bool isDestinationTaken(const std::filesystem::path& destination, const std::filesystem::path& source);
bool isDestinationTaken(const ContainedPath& destination, const ContainedPath& source);

}  // namespace vardel
