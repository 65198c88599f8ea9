#pragma once

// Brings the library's records of one project in line with the files in its folder: resolve the
// folder, snapshot the records, enumerate, diff and read metadata on a worker inside the limiter's
// scan bracket (streaming batches of 100 to the library), apply the rest with move recognition,
// and report a ScanResult or a ScanFailure. Also keeps the per-project queues of paths that wait
// for a content hash or a metadata re-read.

#include "Vardel/indexing/cancellation_token.h"
#include "Vardel/indexing/media_file_reader.h"
#include "Vardel/indexing/media_work_limiter.h"
#include "Vardel/indexing/metadata_extraction.h"
#include "Vardel/indexing/project_pass_queue.h"
#include "Vardel/indexing/scan_failure.h"
#include "Vardel/indexing/scan_library.h"
#include "Vardel/indexing/scan_records.h"
#include "Vardel/indexing/thumbnail_hooks.h"

#include <QFuture>

#include <memory>
#include <mutex>
#include <variant>

namespace vardel {

class BookmarkResolver;
class LibraryStore;

using ScanOutcome = std::variant<ScanResult, ScanFailure>;

// A running scan: its outcome and the cancellation that abandons it (the outcome is then the
// empty result; batches saved before stay saved).
struct ScanTask {
    QFuture<ScanOutcome> future;
    std::shared_ptr<CancellationToken> cancellation;
    void cancel() const { cancellation->cancel(); }
};

class FolderScanService {
public:
    struct Options {
        MediaReaders readers = MediaReaders::standard();
        MediaWorkLimiter* limiter = nullptr;         // the shared limiter when null
        const BookmarkResolver* resolver = nullptr;  // the system's resolver when null
        std::shared_ptr<ThumbnailHooks> thumbnails;
        ApplyHooks applyHooks = ApplyHooks::standard();
        std::size_t batchSize = streamingBatchSize;
    };

    FolderScanService(std::shared_ptr<LibraryStore> store, Options options);
    explicit FolderScanService(std::shared_ptr<LibraryStore> store) : FolderScanService(std::move(store), Options()) {}

    // Starts the scan on a worker thread.
    ScanTask scan(const QUuid& projectId, const ScanScope& scope, const std::shared_ptr<ScanControl>& control);
    // The scan on the calling thread.
    ScanOutcome runScan(const QUuid& projectId, const ScanScope& scope, const std::shared_ptr<ScanControl>& control,
                        const std::shared_ptr<CancellationToken>& cancellation);

    // Paths queued for the content-hash back-fill and the metadata re-read of a project.
    std::vector<std::string> pendingHashBackfill(const QUuid& projectId) const;
    std::vector<std::string> pendingMetadataRefresh(const QUuid& projectId) const;
    void scheduleHashBackfill(const std::vector<std::string>& paths, const QUuid& projectId);
    void scheduleMetadataRefresh(const std::vector<std::string>& paths, const QUuid& projectId);

    Options& options() { return options_; }
    MediaWorkLimiter& limiter() const { return *options_.limiter; }

    static constexpr int hashBackfillBatchSize = 300;

private:
    std::shared_ptr<LibraryStore> store_;
    Options options_;
    mutable std::mutex passMutex_;
    PathPassQueue hashBackfills_;
    PathPassQueue metadataRefreshes_;
};

}  // namespace vardel
