#pragma once

// The values that travel into and out of one scan of a project folder.

#include "Vardel/scanning/scanned_file.h"
#include "Vardel/support/folder_identity.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/media_metadata.h"

#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vardel {

// What to scan: the whole project folder, or some files and folder trees of it. Paths are
// relative to the project folder; the tree "" is the project folder itself.
class ScanScope {
public:
    static ScanScope full() { return ScanScope(); }
    static ScanScope partial(std::set<std::string> files, std::set<std::string> trees);
    // A partial scope, or full when a partial one would not pay (a tree "", or more than 1000
    // paths); files and trees below a listed tree are dropped.
    static ScanScope normalizedPartial(const std::set<std::string>& files, const std::set<std::string>& trees);

    bool isFull() const { return full_; }
    bool isPartial() const { return !full_; }
    const std::set<std::string>& files() const { return files_; }
    const std::set<std::string>& trees() const { return trees_; }
    bool isEmpty() const { return !full_ && files_.empty() && trees_.empty(); }

    ScanScope merging(const ScanScope& other) const;
    // Whether this scope adds nothing to other.
    bool isCovered(const ScanScope& other) const;

    friend bool operator==(const ScanScope&, const ScanScope&) = default;

    static constexpr std::size_t maximumPartialPaths = 1000;

private:
    bool full_ = true;
    std::set<std::string> files_;
    std::set<std::string> trees_;
};

// Whether path lies below tree: one of its proper ancestor folders equals tree.
bool liesBelow(const std::string& path, const std::string& tree);

// The owner's handle on a running scan. Shared by the owner and the scan.
class ScanControl {
public:
    using ProgressCallback = std::function<void(int completed, int total)>;

    bool stopRequested() const {
        std::lock_guard lock(mutex_);
        return stopRequested_;
    }
    void requestStop() {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }

    // Called from the thread that finished an item, never from the GUI thread on purpose.
    ProgressCallback onProgress = [](int, int) {};
    std::optional<std::filesystem::path> heldFolderURL;
    std::optional<FolderIdentity> heldFolderIdentity;

private:
    mutable std::mutex mutex_;
    bool stopRequested_ = false;
};

struct ScanProgress {
    int completed = 0;
    int total = 0;
    friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

struct ScanWarning {
    std::string path;
    std::string message;
    friend bool operator==(const ScanWarning&, const ScanWarning&) = default;
};

inline constexpr const char* unsavedChangesWarning =
    "Some changes could not be saved to the database. They will be applied on the next scan.";

struct ScanResult {
    int added = 0;
    int removed = 0;
    int updated = 0;
    int moved = 0;
    // Records found but not stored (their save failed), and why; they are tried again by the next
    // scan. A warning without a path tells the same.
    int failed = 0;
    std::string failedReason;
    std::vector<ScanWarning> warnings;
    bool wasStopped = false;
    std::set<QUuid> thumbnailCandidates;
    std::optional<std::filesystem::path> folderURL;
    QUuid id = QUuid::createUuid();

    // The result of a cancelled scan.
    static ScanResult empty() { return ScanResult(); }
};

struct ExistingImageSnapshot {
    std::string relativePath;
    std::optional<FileTimeNanoseconds> fileDate;
    // The record kept the file time's nanoseconds; records written before only have milliseconds.
    bool fileDateIsExact = false;
    std::int64_t fileSize = 0;
    std::optional<std::string> fileHash;
    QUuid id;
    std::int16_t metadataVersion = 0;
    friend bool operator==(const ExistingImageSnapshot&, const ExistingImageSnapshot&) = default;
};

struct ExistingSnapshots {
    std::vector<ExistingImageSnapshot> records;
    bool hasDuplicatePaths = false;
};

// The text of a failed save of scanned records, in the words of the file-failure texts.
std::string unsavedRecordsReason(SaveFailure::Kind kind);

struct ApplyOutcome {
    int failedSaves = 0;
    int movedCount = 0;
    bool readFailed = false;
    bool wasCancelled = false;
    // New and changed records of a failed save: none of them was stored.
    int unsavedNew = 0;
    int unsavedChanged = 0;
    SaveFailure::Kind failureKind = SaveFailure::Kind::other;
    friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

struct FileScanOutput {
    std::vector<std::pair<MediaMetadata, QUuid>> newEntries;
    std::set<std::string> removedPaths;
    std::vector<std::pair<std::string, MediaMetadata>> changedEntries;
    std::vector<std::string> unhashedPaths;
    std::vector<SkippedFile> skippedFiles;
    bool enumerationFailed = false;
    std::vector<std::string> staleMetadataPaths;
    bool stoppedEarly = false;
    std::vector<QUuid> streamedNewIDs;
    std::vector<std::string> streamedChangedPaths;
    int streamedFailedSaves = 0;
    int streamedUnsaved = 0;  // records of the streamed batches whose save failed
    SaveFailure::Kind streamedFailureKind = SaveFailure::Kind::other;
    bool streamReadFailed = false;
    bool didStream = false;
    // The listing went to the readers as it was made (a first scan): the held new entries may
    // have a path that a streamed batch stored already.
    bool listingStreamed = false;

    // removedPaths, then the paths of changedEntries and newEntries.
    std::set<std::string> touchedPaths() const;
    // Whether touchedPaths() is empty, without gathering the paths.
    bool touchesNoPath() const;
};

// The points of a scan between which the folder may change under it. A scan calls its stage hook
// (empty in the application; tests change the folder there) as it reaches each:
//   resolved  the folder is resolved and about to be opened for listing;
//   listing   before each entry the listing reads (the listing's folder is open);
//   applying  the listing and reading are done and the final apply is about to run.
enum class ScanStage { resolved, listing, applying };
using ScanStageHook = std::function<void(ScanStage)>;

// The metadata version written by a successful read; records below it are read again.
inline constexpr std::int16_t currentMetadataVersion = 6;

}  // namespace vardel
