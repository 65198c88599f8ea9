#pragma once

// A scan's two talks with the library: the light snapshot of the project's records taken before
// the folder is looked at, and the apply that writes new records, re-read metadata, moves and
// deletions in one context and one save (for every streamed batch and for the final apply).

#include "Vardel/scanning/scan_records.h"
#include "Vardel/scanning/thumbnail_hooks.h"
#include "Vardel/store/engine/fetch_request.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vardel {

class MediaEntity;
class ObjectContext;

// Replaceable steps of the apply; the application keeps the defaults.
struct ApplyHooks {
    // Fetches records by path; may throw StoreError.
    std::function<std::vector<std::shared_ptr<MediaEntity>>(const FetchRequest&, ObjectContext&)> fetch;
    // Called right before the apply saves.
    std::function<void(ObjectContext&)> beforeSave;
    // Called once the apply has built its records, before it takes the lock it saves under: what
    // this waits for (the checkpoint of the saving connection's log) overlaps the building of the
    // batch, and a cancellation is never held up by it.
    std::function<void()> beforeSaveLock;
    static ApplyHooks standard();
};

// Set by the scan's cancellation; the apply reads it under the same lock and holds the lock
// through its save, so a save that has begun completes.
class ApplyCancellation {
public:
    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
    std::mutex mutex;
    bool cancelled = false;
};

// The records of the project that the scope selects; absent (with the error logged on the
// "CoreData" logger) when the fetch fails.
std::optional<ExistingSnapshots> fetchSnapshots(const QUuid& projectId, const ScanScope& scope, ObjectContext& context);

// The ids of the snapshot's records by path. Given to the apply, records are fetched by id (a
// unique index) instead of by path, and a touched path without a snapshot record has none. Looked
// up in the records themselves, which must be in path order, those of one path by id (as
// fetchSnapshots gives them), and outlive it; of several records of one path, the last one's id.
class SnapshotIds {
public:
    SnapshotIds() = default;
    explicit SnapshotIds(const std::vector<ExistingImageSnapshot>& records) : records_(&records) {}
    std::optional<QUuid> find(const std::string& path) const;
    // No record to find: the snapshot is not read yet, or the project holds none.
    bool empty() const { return !records_ || records_->empty(); }

private:
    const std::vector<ExistingImageSnapshot>* records_ = nullptr;
};

ApplyOutcome applyScanOutput(const FileScanOutput& output, ObjectContext& context, const QUuid& projectId,
                             const std::set<std::string>& paths, bool deduplicate, ApplyCancellation& cancellation,
                             const ApplyHooks& hooks, const std::shared_ptr<ThumbnailHooks>& thumbnails,
                             const SnapshotIds* knownIds = nullptr);

// Writes re-read metadata into an existing record, edit-aware for the generation values.
void writeReadMetadata(MediaEntity& record, const MediaMetadata& metadata);

// New records and records whose file changed. The records are in path order, those of one path by
// id, as fetchSnapshots gives them.
std::set<QUuid> thumbnailCandidates(const FileScanOutput& output, const std::vector<ExistingImageSnapshot>& records);

// The project's records at the given paths, fetched in chunks; throws StoreError.
std::unordered_map<std::string, std::shared_ptr<MediaEntity>> fetchRecords(
    const QUuid& projectId, const std::set<std::string>& paths, ObjectContext& context, std::size_t chunkSize,
    const ApplyHooks& hooks);

}  // namespace vardel
