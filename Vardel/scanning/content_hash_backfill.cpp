/*
 * Turns a list of relative paths into stored hashes in three stages: records without a hash are
 * read into plain items, each item's file is hashed, and the results are written in groups. Items
 * are copies, so no store context is held while files are read, and the library or the disk may
 * move on meanwhile. That is why an item's date and size are compared again with the file after
 * hashing, with the record before writing, and once more by the save itself. runPass cuts the
 * paths into batches, runCycle drives the stages, and startPass does the same on a pool thread.
 */
#include "Vardel/scanning/content_hash_backfill.h"

#include "Vardel/scanning/media_file_reader.h"

#include "Vardel/scanning/background_priority.h"
#include "Vardel/scanning/scan_library.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/store_error.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

namespace vardel {

namespace fs = std::filesystem;

namespace {
// A null token counts as never cancelled, which is what the default arguments rely on.
bool cancelled(const std::shared_ptr<CancellationToken>& token) { return token && token->isCancelled(); }

// Prefers the nanosecond time and falls back to the stored date, which is coarser. The flag says
// which one was used, and sameDate needs it to pick the precision of its comparison.
std::optional<FileTimeNanoseconds> recordFileTime(const MediaEntity& record, bool& exact) {
    if (auto ns = record.fileDateNanoseconds()) {
        exact = true;
        return *ns;
    }
    exact = false;
    return fileTimeFromStoredDate(record.fileDate());
}

// Nanoseconds are compared only when the record kept them: exact times of 1'000'000'001 and
// 1'000'000'002 differ, while a time taken from the coarser stored date must go through
// sameStoredFileDate or nearly every file would look changed.
bool sameDate(const std::optional<FileTimeNanoseconds>& stored, bool exact, const std::optional<FileTimeNanoseconds>& other) {
    if (exact && stored && other) return *stored == *other;
    return sameStoredFileDate(stored, other);
}
}  // namespace

ContentHashBackfill::ContentHashBackfill(Options options) : options_(std::move(options)) {
    if (!options_.limiter) options_.limiter = &MediaWorkLimiter::shared();
    // With a batch size of zero, runPass would hand out empty batches for ever, as its start would
    // never advance.
    if (options_.batchSize == 0) options_.batchSize = 1;
}

std::vector<HashBackfillItem> ContentHashBackfill::readBackfillItems(const QUuid& projectId,
                                                                     const std::vector<std::string>& paths,
                                                                     ObjectContext& context) {
    std::vector<HashBackfillItem> items;
    // A project that is no longer in the store gives an empty list, the same result as a failed
    // fetch; runCycle then simply goes on to the next batch.
    if (!context.objectWithId(ProjectEntity::entityName, projectId)) {
        AppLogger::coreData().error("Hash backfill could not read media records; skipped");
        return items;
    }
    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> records;
    try {
        records = fetchRecords(projectId, std::set<std::string>(paths.begin(), paths.end()), context, 500,
                               ApplyHooks::standard());
    } catch (const StoreError&) {
        AppLogger::coreData().error("Hash backfill could not read media records; skipped");
        return items;
    }
    // Walks the caller's paths, not the map, so the items keep the caller's order. Paths without a
    // record or with a hash already are left out.
    for (const auto& path : paths) {
        auto it = records.find(path);
        if (it == records.end() || !it->second || it->second->fileHash()) continue;
        HashBackfillItem item;
        item.path = path;
        item.id = it->second->id();
        item.fileDate = recordFileTime(*it->second, item.fileDateIsExact);
        item.fileSize = it->second->fileSize();
        items.push_back(std::move(item));
    }
    return items;
}

bool ContentHashBackfill::fileStillMatches(const HashBackfillItem& item, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    // The cast comes before the multiplication so that the product is computed in the wider type:
    // 5 s and 20 ns give 5'000'000'020.
    FileTimeNanoseconds mtime = static_cast<FileTimeNanoseconds>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (!sameDate(item.fileDate, item.fileDateIsExact, mtime)) return false;
    return static_cast<std::int64_t>(st.st_size) == item.fileSize;
}

std::optional<std::string> ContentHashBackfill::hashItem(const HashBackfillItem& item, const fs::path& folder,
                                                         const std::shared_ptr<CancellationToken>& cancellation) {
    // A stored path with ".." or a link that leads out of the project is never opened.
    auto file = containedURLForRelativePath(folder, item.path);
    if (!file) return std::nullopt;
    if (skipsContentHash(*file)) return std::nullopt;
    // The permit covers only the reading of the file. The token is passed both to the wait for the
    // permit and to the digest, so a cancellation can end either, and no hash comes back.
    auto hash = withMediaPermit(MediaWorkLimiter::Priority::deferred, *options_.limiter, cancellation,
                                [&]() -> std::optional<std::string> {
                                    return sha256Hex(*file, [&] { return cancelled(cancellation); });
                                });
    if (!hash) return std::nullopt;
    if (options_.afterHash) options_.afterHash(item);
    // A file rewritten during the read could give a digest of mixed content, so the comparison
    // must follow the hashing.
    if (!fileStillMatches(item, *file)) return std::nullopt;
    return hash;
}

int ContentHashBackfill::storeHashes(const std::vector<std::pair<HashBackfillItem, std::string>>& results,
                                     const std::shared_ptr<CancellationToken>& cancellation) {
    // What the record must still hold when the hash is written: a scan may commit the file's new
    // date and size, or another pass a hash, between this read and the save.
    static const std::vector<std::string> hashedIdentity{"relativePath", "fileDate", "fileDateNanoseconds", "fileSize",
                                                         "fileHash"};
    auto context = options_.store->newBackgroundContext();
    std::map<QUuid, std::pair<std::string, std::string>> moved;
    int dropped = 0;
    int written = 0;
    for (const auto& [item, hash] : results) {
        // Each record costs a thumbnail move: after a cancellation (a quit) only the records
        // prepared so far are saved.
        if (cancelled(cancellation)) break;
        auto record = std::dynamic_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, item.id));
        bool exact = false;
        // The order matters: recordFileTime sets exact, which the next condition reads. The last
        // condition keeps a hash that another pass stored in the meantime.
        if (!record || record->relativePath() != item.path ||
            recordFileTime(*record, exact) != item.fileDate || exact != item.fileDateIsExact ||
            record->fileSize() != item.fileSize || record->fileHash()) {
            ++dropped;
            continue;
        }
        // Must be taken before setFileHash, since the content key depends on the hash.
        std::string oldKey = record->thumbnailContentKey();
        record->setFileHash(hash);
        context->saveOnlyIfUnchanged(*record, hashedIdentity);
        std::string newKey = record->thumbnailContentKey();
        ++written;
        // Only moves that succeeded are noted, so moveBack never touches a thumbnail that stayed
        // where it was.
        if (options_.thumbnails && options_.thumbnails->rekeyThumbnail(record->id(), oldKey, newKey))
            moved[record->id()] = {oldKey, newKey};
    }
    if (options_.beforeStore) options_.beforeStore();
    const bool saved = saveIfChanged(*context, "Core Data");
    // Swaps the keys to undo a move and erases the entry; the erasing is also what ends the loop
    // after a failed save.
    const auto moveBack = [&](const QUuid& id) {
        const auto it = moved.find(id);
        if (it == moved.end()) return;
        options_.thumbnails->rekeyThumbnail(id, it->second.second, it->second.first);
        moved.erase(it);
    };
    if (saved) {
        // Records that changed while they were written keep their thumbnails under the old key.
        for (const QUuid& id : context->lastSkippedUpdates()) moveBack(id);
        // Records skipped by the save were counted as written above. With 8 written, 2 dropped and
        // 1 skipped, the counts become 7 and 3.
        dropped += static_cast<int>(context->lastSkippedUpdates().size());
        written -= static_cast<int>(context->lastSkippedUpdates().size());
    }
    if (dropped > 0) AppLogger::fileSystem().notice("Hash backfill: {} records changed since they were read; dropped", dropped);
    if (!saved) {
        while (!moved.empty()) moveBack(moved.begin()->first);
        return 0;
    }
    return written;
}

int ContentHashBackfill::runCycle(const QUuid& projectId, const fs::path& folder, const NextBatch& next,
                                  const std::shared_ptr<CancellationToken>& cancellation) {
    const auto started = std::chrono::steady_clock::now();
    int total = 0;
    std::vector<std::pair<HashBackfillItem, std::string>> results;
    // Clears the results even when the save failed, so they are not tried again in this cycle.
    auto flush = [&] {
        if (results.empty()) return;
        total += storeHashes(results, cancellation);
        results.clear();
    };
    while (!cancelled(cancellation)) {
        auto batch = next();
        if (!batch) break;
        std::vector<HashBackfillItem> items;
        {
            // The context ends with this block, before the slow hashing starts.
            auto context = options_.store->newBackgroundContext();
            items = readBackfillItems(projectId, *batch, *context);
        }
        for (const auto& item : items) {
            if (cancelled(cancellation)) break;
            if (auto hash = hashItem(item, folder, cancellation)) results.emplace_back(item, *hash);
            // Results gather across batches: if 300 paths yield 280 hashes, the write waits for 20
            // more from the next batch.
            if (results.size() >= options_.batchSize) flush();
        }
    }
    // Emptying the results here makes the flush below do nothing after a cancellation.
    if (cancelled(cancellation) && !results.empty()) {
        AppLogger::fileSystem().info("Hash backfill stopped: {} hashes not written", results.size());
        results.clear();
    }
    flush();
    if (total >= 1) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        AppLogger::fileSystem().info("Hash backfill: {:.2f}s ({} files)", seconds, total);
    }
    return total;
}

int ContentHashBackfill::runPass(const QUuid& projectId, const fs::path& folder, const std::vector<std::string>& paths,
                                 const std::shared_ptr<CancellationToken>& cancellation) {
    std::size_t start = 0;
    // With 700 paths and a batch size of 300 this gives 300, 300 and 100 paths, then none. It
    // refers to locals, which is fine because runCycle returns before they go.
    const NextBatch next = [&]() -> std::optional<std::vector<std::string>> {
        if (start >= paths.size()) return std::nullopt;
        const std::size_t end = std::min(paths.size(), start + options_.batchSize);
        std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                       paths.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
        return batch;
    };
    return runCycle(projectId, folder, next, cancellation);
}

QFuture<int> ContentHashBackfill::startPass(const QUuid& projectId, const fs::path& folder,
                                            std::vector<std::string> paths,
                                            std::shared_ptr<CancellationToken> cancellation) {
    // The task keeps its own copies of the arguments but only a pointer to this object, which must
    // therefore outlive the returned future's work.
    return runHandedOver(&backgroundPassPool(), [this, projectId, folder, paths = std::move(paths), cancellation] {
        // Called inside the task because it acts on the current thread, which must be the pool's
        // and not the caller's.
        lowerCurrentThreadPriority();
        return runPass(projectId, folder, paths, cancellation);
    });
}

}  // namespace vardel
