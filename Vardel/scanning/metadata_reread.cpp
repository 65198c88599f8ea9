/*
 * Works through a list of paths in batches: the files of a batch are read one after another, then
 * their values go into the project's records through one context and one save. runPass cuts the
 * list and adds up the counts, rereadBatch joins the reading to the storing, and startPass runs
 * the same pass on a pool thread. The options are settled in the constructor and only read
 * afterwards. Values are written on the condition that the record has not changed in the meantime,
 * so the count is corrected after the save.
 */
#include "Vardel/scanning/metadata_reread.h"

#include "Vardel/scanning/background_priority.h"
#include "Vardel/scanning/scan_library.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/store_error.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <set>

namespace vardel {

namespace fs = std::filesystem;

MetadataReread::MetadataReread(Options options) : options_(std::move(options)) {
    if (!options_.limiter) options_.limiter = &MediaWorkLimiter::shared();
    // runPass advances by the batch size, so with 0 its loop would never move past the first path.
    if (options_.batchSize == 0) options_.batchSize = 1;
}

std::optional<MediaMetadata> MetadataReread::rereadFile(const std::string& relativePath, const fs::path& folder,
                                                        const std::shared_ptr<CancellationToken>& cancellation) const {
    auto file = containedURLForRelativePath(folder, relativePath);
    if (!file) return std::nullopt;
    // The error_code form of exists does not throw: a path that cannot be examined counts as gone
    // and gives no metadata.
    std::error_code ec;
    if (!fs::exists(*file, ec)) return std::nullopt;
    // The last two fields are placeholders. storeRereadMetadata puts the record's own date, size
    // and hash into the metadata before writing it.
    ScannedFile scanned{*file, relativePath, std::nullopt, 0};
    // The permit is taken for this one file, so other requests can get in between two files of a
    // batch. Cancellation is handed to the wait for the permit and is also polled by the reader.
    return withMediaPermit(MediaWorkLimiter::Priority::background, *options_.limiter, cancellation,
                           [&]() -> std::optional<MediaMetadata> {
                               return readMetadata(scanned, false, options_.readers,
                                                   [&] { return isCancelled(cancellation); });
                           });
}

int MetadataReread::storeRereadMetadata(const std::vector<MediaMetadata>& metadata, const QUuid& projectId, bool force) {
    auto context = options_.store->newBackgroundContext();
    if (!context->objectWithId(ProjectEntity::entityName, projectId)) {
        AppLogger::coreData().error("Metadata re-read could not read media records; skipped");
        return 0;
    }
    std::set<std::string> paths;
    for (const auto& m : metadata) paths.insert(m.relativePath);
    std::unordered_map<std::string, std::shared_ptr<MediaEntity>> records;
    try {
        records = fetchRecords(projectId, paths, *context, 500, ApplyHooks::standard());
    } catch (const StoreError&) {
        AppLogger::coreData().error("Metadata re-read could not read media records; skipped");
        return 0;
    }
    // What a record must still hold when it is written: a scan may commit the rewritten file's
    // date, size and contents, or the user an edit, between this read and the save.
    std::vector<std::string> unchanged{"relativePath", "fileDate", "fileDateNanoseconds", "fileSize",
                                       "editedFields", "hasUserEdits"};
    // With force the version is no condition, so a record whose version alone changed since the
    // fetch is still written.
    if (!force) unchanged.emplace_back("metadataVersion");
    int updated = 0, unreadable = 0;
    for (const auto& m : metadata) {
        auto it = records.find(m.relativePath);
        // A path without a record in the project is passed over and not counted; nothing is
        // created here.
        if (it == records.end() || !it->second) continue;
        MediaEntity& record = *it->second;
        // Checked against the record as just fetched, not as it was when the paths were listed: a
        // record at version 5 is rewritten, one that has reached 6 is left alone unless force is
        // set.
        if (!force && record.metadataVersion() > 5) continue;
        if (m.readFailed) {
            ++unreadable;
            continue;
        }
        // A read without dimensions must not wipe known ones: 0 x 0 against a record of 1920 x
        // 1080 leaves the record as it is, while against a record that has no dimensions either it
        // is written.
        if (m.width == 0 && m.height == 0 && (record.width() > 0 || record.height() > 0)) {
            ++unreadable;
            continue;
        }
        // The record's own date, size and hash replace those of the read, so the write leaves the
        // file identity as it was.
        MediaMetadata copy = m;
        copy.fileDate = record.fileDate();
        copy.fileDateNanoseconds = record.fileDateNanoseconds();
        copy.fileSize = record.fileSize();
        copy.fileHash = record.fileHash();
        writeReadMetadata(record, copy);
        record.updateSearchableText();
        // Ties the write to the fields named above still being unchanged at the save. This record
        // is counted now and taken off again if the save skips it: 10 rewritten with 2 skipped
        // gives 8.
        context->saveOnlyIfUnchanged(record, unchanged);
        ++updated;
    }
    if (unreadable > 0)
        AppLogger::fileSystem().notice("Metadata re-read: {} files unreadable; kept for the next scan", unreadable);
    if (options_.beforeStore) options_.beforeStore();
    // A failed save still counts the records rewritten; ones that changed meanwhile do not.
    if (saveIfChanged(*context, "Core Data")) updated -= static_cast<int>(context->lastSkippedUpdates().size());
    return updated;
}

int MetadataReread::rereadBatch(const QUuid& projectId, const fs::path& folder, const std::vector<std::string>& paths,
                                bool force, const std::shared_ptr<CancellationToken>& cancellation) {
    std::vector<MediaMetadata> results;
    for (const auto& path : paths) {
        // Cancelling ends the reading, but what this batch has already read is still stored below.
        if (isCancelled(cancellation)) break;
        if (auto m = rereadFile(path, folder, cancellation)) results.push_back(std::move(*m));
    }
    if (results.empty()) return 0;
    return storeRereadMetadata(results, projectId, force);
}

int MetadataReread::runPass(const QUuid& projectId, const fs::path& folder, const std::vector<std::string>& paths,
                            bool force, const std::shared_ptr<CancellationToken>& cancellation) {
    const auto started = std::chrono::steady_clock::now();
    int total = 0;
    // With 450 paths and a batch size of 200 the ranges are 0 to 200, 200 to 400 and 400 to 450.
    // Cancellation is checked before each batch, and the total so far is still returned.
    for (std::size_t start = 0; start < paths.size() && !isCancelled(cancellation); start += options_.batchSize) {
        std::size_t end = std::min(paths.size(), start + options_.batchSize);
        std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                       paths.begin() + static_cast<std::ptrdiff_t>(end));
        total += rereadBatch(projectId, folder, batch, force, cancellation);
    }
    if (total > 0) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        AppLogger::fileSystem().info("Metadata re-read: {:.2f}s ({} files)", seconds, total);
    }
    return total;
}

// The task holds a plain pointer to this object, which must outlive the returned future's work;
// project id, folder, paths and token are captured by value. Records are never forced here.
QFuture<int> MetadataReread::startPass(const QUuid& projectId, const fs::path& folder, std::vector<std::string> paths,
                                       std::shared_ptr<CancellationToken> cancellation) {
    return runHandedOver(&backgroundPassPool(), [this, projectId, folder, paths = std::move(paths), cancellation] {
        lowerCurrentThreadPriority();
        return runPass(projectId, folder, paths, false, cancellation);
    });
}

}  // namespace vardel
