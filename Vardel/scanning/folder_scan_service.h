#pragma once

// Brings the library's records of one project in line with the files in its folder: resolve the
// folder, snapshot the records, enumerate, diff and read metadata on a worker inside the limiter's
// scan bracket (streaming batches of 100 to the library), apply the rest with move recognition,
// and report a ScanResult or a ScanFailure. Afterwards it hands the records without a content hash
// and the stale ones to per-project background passes that it runs itself: one hash back-fill and
// one metadata re-read per project at a time, on lowered threads, each cycle or batch with the
// folder bookmark resolved anew. Hashing takes deferred permits, so it waits while any scan is
// inside the limiter's scan bracket.

#include "Vardel/scanning/cancellation_token.h"
#include "Vardel/scanning/content_hash_backfill.h"
#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/scanning/metadata_extraction.h"
#include "Vardel/scanning/metadata_reread.h"
#include "Vardel/scanning/project_pass_queue.h"
#include "Vardel/scanning/scan_failure.h"
#include "Vardel/scanning/scan_library.h"
#include "Vardel/scanning/scan_records.h"
#include "Vardel/scanning/thumbnail_hooks.h"

#include <QByteArray>
#include <QFuture>

#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

namespace vardel {

class BookmarkLookupQueue;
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
        // Resolves the folder bookmark at the start of each background pass cycle or batch; the
        // status queue when null. Its accesses must be counted where resolver counts them.
        BookmarkLookupQueue* passLookups = nullptr;
        // Whether queued paths start the content-hash and metadata re-read passes.
        bool backgroundPasses = true;
        // Called as each scan reaches a stage (scan_records.h); empty in the application.
        ScanStageHook stageHook;
        // A content-hash pass that wrote at least this many hashes gives the allocator's free
        // pages back when it ends (not when cancelled); releaseFreeMemory does that, the
        // allocator's trim when empty.
        int releaseMemoryAfterHashes = 1000;
        std::function<void()> releaseFreeMemory;
    };

    FolderScanService(std::shared_ptr<LibraryStore> store, Options options);
    explicit FolderScanService(std::shared_ptr<LibraryStore> store) : FolderScanService(std::move(store), Options()) {}
    // Cancels the background passes and waits for them to end.
    ~FolderScanService();
    FolderScanService(const FolderScanService&) = delete;
    FolderScanService& operator=(const FolderScanService&) = delete;

    // Starts the scan on a worker thread.
    ScanTask scan(const QUuid& projectId, const ScanScope& scope, const std::shared_ptr<ScanControl>& control);
    // The scan on the calling thread.
    ScanOutcome runScan(const QUuid& projectId, const ScanScope& scope, const std::shared_ptr<ScanControl>& control,
                        const std::shared_ptr<CancellationToken>& cancellation);

    // Paths queued for the content-hash back-fill and the metadata re-read of a project.
    std::vector<std::string> pendingHashBackfill(const QUuid& projectId) const;
    std::vector<std::string> pendingMetadataRefresh(const QUuid& projectId) const;
    // Queue paths for the project's pass, starting one when none runs; paths queued while a pass
    // runs join it. Nothing happens for a project without a folder bookmark.
    void scheduleHashBackfill(const std::vector<std::string>& paths, const QUuid& projectId);
    void scheduleMetadataRefresh(const std::vector<std::string>& paths, const QUuid& projectId);

    // Removes the project's hash back-fill and metadata re-read passes and cancels them without
    // waiting; nothing of theirs reaches the library after they noticed.
    void cancelBackgroundPasses(const QUuid& projectId);
    bool hasHashBackfillPass(const QUuid& projectId) const;
    bool hasMetadataRefreshPass(const QUuid& projectId) const;
    // Blocks until no background pass of any project runs.
    void waitForBackgroundPasses();
    // The application is quitting: cancels every scan and background pass without waiting, and
    // starts no pass afterwards. What a pass had not written stays to do: records without a hash
    // are hashed again after the next launch's scan.
    void stopAll();
    bool isStopped() const;

    Options& options() { return options_; }
    MediaWorkLimiter& limiter() const { return *options_.limiter; }

    static constexpr int hashBackfillBatchSize = 300;

    static constexpr int metadataRefreshBatchSize = 200;

private:
    struct RunningPass {
        std::shared_ptr<CancellationToken> cancellation;
        std::optional<QFuture<void>> future;
    };
    enum class PassKind { hashes, metadata };

    void schedule(PassKind kind, const std::vector<std::string>& paths, const QUuid& projectId,
                  std::optional<std::string> bookmark);
    PathPassQueue& queue(PassKind kind) { return kind == PassKind::hashes ? hashBackfills_ : metadataRefreshes_; }
    std::optional<std::filesystem::path> resolvePassFolder(const QByteArray& bookmark);
    void runHashPass(const QUuid& projectId, const QUuid& token, const QByteArray& bookmark,
                     const std::shared_ptr<CancellationToken>& cancellation);
    void runRereadPass(const QUuid& projectId, const QUuid& token, const QByteArray& bookmark,
                       const std::shared_ptr<CancellationToken>& cancellation);
    void endPass(const QUuid& token);

    std::shared_ptr<LibraryStore> store_;
    Options options_;
    std::unique_ptr<ContentHashBackfill> hashBackfill_;
    std::unique_ptr<MetadataReread> metadataReread_;
    mutable std::mutex passMutex_;
    std::condition_variable passesEnded_;
    PathPassQueue hashBackfills_;
    PathPassQueue metadataRefreshes_;
    std::map<QUuid, RunningPass> runningPasses_;  // by pass token
    // Scans started by scan() and not yet ended, by a number of their own: the service waits for
    // them before it goes, since they use its options and store.
    std::map<std::uint64_t, std::shared_ptr<CancellationToken>> runningScans_;
    std::uint64_t nextScanNumber_ = 0;
    bool stopped_ = false;  // under passMutex_
};

}  // namespace vardel
