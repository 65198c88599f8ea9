#include "Vardel/scanning/folder_scan_service.h"

#include "Vardel/scanning/background_priority.h"
#include "Vardel/scanning/enumeration_phase.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/support/allocator_arenas.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>


namespace vardel {

FolderScanService::FolderScanService(std::shared_ptr<LibraryStore> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    if (!options_.limiter) options_.limiter = &MediaWorkLimiter::shared();
    if (!options_.resolver) options_.resolver = &BookmarkResolver::system();
    if (!options_.applyHooks.fetch) options_.applyHooks.fetch = ApplyHooks::standard().fetch;
    ContentHashBackfill::Options hashes;
    hashes.store = store_;
    hashes.limiter = options_.limiter;
    hashes.thumbnails = options_.thumbnails;
    hashes.batchSize = hashBackfillBatchSize;
    hashBackfill_ = std::make_unique<ContentHashBackfill>(std::move(hashes));
    MetadataReread::Options reread;
    reread.store = store_;
    reread.limiter = options_.limiter;
    reread.readers = options_.readers;
    reread.batchSize = metadataRefreshBatchSize;
    metadataReread_ = std::make_unique<MetadataReread>(std::move(reread));
}

FolderScanService::~FolderScanService() {
    // Running scans first: a scan that ends may still start background passes.
    {
        std::unique_lock lock(passMutex_);
        for (auto& [number, cancellation] : runningScans_) cancellation->cancel();
        passesEnded_.wait(lock, [this] { return runningScans_.empty(); });
    }
    {
        std::lock_guard lock(passMutex_);
        for (auto& [token, pass] : runningPasses_) pass.cancellation->cancel();
    }
    waitForBackgroundPasses();
}

ScanTask FolderScanService::scan(const QUuid& projectId, const ScanScope& scope,
                                 const std::shared_ptr<ScanControl>& control) {
    auto cancellation = std::make_shared<CancellationToken>();
    ScanTask task;
    task.cancellation = cancellation;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(passMutex_);
        number = nextScanNumber_++;
        runningScans_[number] = cancellation;
    }
    task.future = runHandedOver([this, projectId, scope, control, cancellation, number] {
        struct Ended {
            FolderScanService* service;
            std::uint64_t number;
            ~Ended() {
                std::lock_guard lock(service->passMutex_);
                service->runningScans_.erase(number);
                service->passesEnded_.notify_all();
            }
        } ended{this, number};
        return runScan(projectId, scope, control, cancellation);
    });
    return task;
}

namespace {

// Copies the library's write-ahead log back into the library file on a thread and connection of
// its own, so that a scan's saving connection only appends to the log (its own checkpoints are
// turned off) while the copying and its flushes run beside the next batch. The log is reused
// from its start only by a write that begins after a checkpoint that copied all of it, so once it
// has grown past the store's log bound the saving thread waits for a checkpoint before its next
// save, and the write that starts the log over cuts its file back to the bound. Each such wait
// costs about one checkpoint (its copying and flushes), a few in a large first scan at the
// store's 64 MiB; the log's file stays about that size, no memory.
class LogCheckpointer {
public:
    explicit LogCheckpointer(std::shared_ptr<LibraryStore> store)
        : store_(std::move(store)), thread_([this] { run(); }) {}

    ~LogCheckpointer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Starts it on the saving connection: off its own checkpoints, its commits counted.
    void takeOver(SqliteConnection& connection) {
        // A frame of the log is a page and its 24-byte header.
        const std::int64_t frameBytes = connection.scalarInt("PRAGMA page_size") + 24;
        const std::int64_t frames = std::max<std::int64_t>(store_->options().logSizeLimitBytes / frameBytes, 1);
        {
            std::lock_guard lock(mutex_);
            logLimitFrames_ = static_cast<int>(std::min<std::int64_t>(frames, std::numeric_limits<int>::max()));
        }
        connection.execute("PRAGMA wal_autocheckpoint = 0");
        sqlite3_wal_hook(connection.handle(), &LogCheckpointer::committed, this);
    }

    // After a save on the saving connection: a checkpoint of what it wrote, from now on.
    void afterSave() {
        std::lock_guard lock(mutex_);
        ++requested_;
        wake_.notify_one();
    }

    // Before the saving connection's next save, once the log has grown long: waits for the
    // checkpoint asked for after the last save, so that this save's write starts the log from its
    // beginning. The wait comes after the next batch is built, not right after the last save.
    void beforeSave() {
        std::unique_lock lock(mutex_);
        if (logFrames_ >= logLimitFrames_) done_.wait(lock, [&] { return completed_ >= requested_; });
    }

private:
    static int committed(void* self, sqlite3*, const char*, int frames) {
        auto* checkpointer = static_cast<LogCheckpointer*>(self);
        std::lock_guard lock(checkpointer->mutex_);
        checkpointer->logFrames_ = frames;
        return SQLITE_OK;
    }

    void run() {
        // Its copying waits for the disk most of the time; on a processor it gives way to the
        // saving thread, which waits for it only at the log's bound (and then leaves it the processor).
        ::pthread_setname_np(::pthread_self(), "scan-checkpoint");
        lowerCurrentThreadCpuPriority(scanHelperPrioritySteps);
        std::unique_ptr<SqliteConnection> connection;
        for (;;) {
            std::uint64_t target = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return requested_ > completed_ || stopping_; });
                if (stopping_) return;
                target = requested_;
            }
            try {
                if (!connection) connection = store_->openConnection();
                // Copies what it can without waiting for anyone; what is left goes with the next
                // request, or with the next checkpoint of any other connection.
                connection->execute("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const std::exception& e) {
                AppLogger::coreData().debug("Scan checkpoint skipped: {}", e.what());
            }
            {
                std::lock_guard lock(mutex_);
                completed_ = target;
            }
            done_.notify_all();
        }
    }

    std::shared_ptr<LibraryStore> store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t requested_ = 0;
    std::uint64_t completed_ = 0;
    int logFrames_ = 0;
    int logLimitFrames_ = std::numeric_limits<int>::max();
    bool stopping_ = false;
    std::thread thread_;
};

// Runs what follows each saved batch (queueing its paths for the hash back-fill) in order on a
// thread of its own, so that the saving thread goes on with the next batch meanwhile. finish()
// runs whatever was handed over and ends the thread; so does the destructor.
class BatchFollowUps {
public:
    BatchFollowUps() = default;
    ~BatchFollowUps() { finish(); }

    BatchFollowUps(const BatchFollowUps&) = delete;
    BatchFollowUps& operator=(const BatchFollowUps&) = delete;

    // Called by one thread at a time, the one that also calls finish().
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                // No thread to spare: the follow-ups run here.
                runQueued();
                return;
            }
        }
        wake_.notify_one();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        runQueued();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !tasks_.empty() || finishing_; });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runOne(task);
        }
    }

    void runQueued() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) runOne(task);
    }

    static void runOne(const std::function<void()>& task) {
        try {
            task();
        } catch (const std::exception& e) {
            AppLogger::fileSystem().error("Scan: a saved batch's follow-up failed: {}", e.what());
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::thread thread_;
};

// The page cache of a scan's saving connection, in KiB (other background connections keep the
// store's smaller one). It is freed when the scan's batches are stored.
constexpr int savingCacheKilobytes = 16384;

std::vector<std::string> pendingPaths(const PathPassQueue& queue, const QUuid& projectId) {
    const PathQueue* q = queue.pending(projectId);
    if (!q) return {};
    PathQueue copy = *q;
    return copy.take(static_cast<long>(copy.pendingCount()));
}
}  // namespace

std::vector<std::string> FolderScanService::pendingHashBackfill(const QUuid& projectId) const {
    std::lock_guard lock(passMutex_);
    return pendingPaths(hashBackfills_, projectId);
}

std::vector<std::string> FolderScanService::pendingMetadataRefresh(const QUuid& projectId) const {
    std::lock_guard lock(passMutex_);
    return pendingPaths(metadataRefreshes_, projectId);
}

void FolderScanService::scheduleHashBackfill(const std::vector<std::string>& paths, const QUuid& projectId) {
    schedule(PassKind::hashes, paths, projectId, std::nullopt);
}

void FolderScanService::scheduleMetadataRefresh(const std::vector<std::string>& paths, const QUuid& projectId) {
    schedule(PassKind::metadata, paths, projectId, std::nullopt);
}

void FolderScanService::schedule(PassKind kind, const std::vector<std::string>& paths, const QUuid& projectId,
                                 std::optional<std::string> bookmark) {
    if (paths.empty()) return;
    if (!bookmark) {
        auto context = store_->newBackgroundContext();
        auto project = std::dynamic_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        if (!project) return;
        bookmark = project->folderBookmark();
    }
    if (bookmark->empty()) return;
    const QByteArray bookmarkData = QByteArray::fromStdString(*bookmark);
    std::lock_guard lock(passMutex_);
    if (stopped_) return;
    const bool startPasses = options_.backgroundPasses;
    queue(kind).enqueue(projectId, paths, [&](const QUuid& token) -> PathPassQueue::Task {
        if (!startPasses) return PathPassQueue::Task();
        auto cancellation = std::make_shared<CancellationToken>();
        // Called with passMutex_ held: the pass cannot look at its queue before it is recorded.
        QFuture<void> future = runHandedOver(&backgroundPassPool(), [this, kind, projectId, token, bookmarkData,
                                                                         cancellation] {
            lowerCurrentThreadPriority();
            if (kind == PassKind::hashes)
                runHashPass(projectId, token, bookmarkData, cancellation);
            else
                runRereadPass(projectId, token, bookmarkData, cancellation);
            endPass(token);
        });
        runningPasses_[token] = RunningPass{cancellation, future};
        return future;
    });
}

void FolderScanService::endPass(const QUuid& token) {
    std::lock_guard lock(passMutex_);
    runningPasses_.erase(token);
    passesEnded_.notify_all();
}

void FolderScanService::cancelBackgroundPasses(const QUuid& projectId) {
    std::lock_guard lock(passMutex_);
    for (PathPassQueue* q : {&hashBackfills_, &metadataRefreshes_}) {
        const auto token = q->token(projectId);
        if (!token) continue;
        q->finish(projectId, *token);
        if (auto it = runningPasses_.find(*token); it != runningPasses_.end()) it->second.cancellation->cancel();
    }
}

bool FolderScanService::hasHashBackfillPass(const QUuid& projectId) const {
    std::lock_guard lock(passMutex_);
    return hashBackfills_.hasPass(projectId);
}

bool FolderScanService::hasMetadataRefreshPass(const QUuid& projectId) const {
    std::lock_guard lock(passMutex_);
    return metadataRefreshes_.hasPass(projectId);
}

void FolderScanService::stopAll() {
    std::lock_guard lock(passMutex_);
    stopped_ = true;
    for (auto& [number, cancellation] : runningScans_) cancellation->cancel();
    for (auto& [token, pass] : runningPasses_) pass.cancellation->cancel();
    // The paths still waiting (most of a large first import's) are freed here, not by the
    // passes' lowered threads, which a busy machine may leave waiting for a processor.
    hashBackfills_.clearAllPending();
    metadataRefreshes_.clearAllPending();
}

bool FolderScanService::isStopped() const {
    std::lock_guard lock(passMutex_);
    return stopped_;
}

void FolderScanService::waitForBackgroundPasses() {
    std::unique_lock lock(passMutex_);
    passesEnded_.wait(lock, [this] { return runningPasses_.empty(); });
}

std::optional<std::filesystem::path> FolderScanService::resolvePassFolder(const QByteArray& bookmark) {
    BookmarkLookupQueue& lookups = options_.passLookups ? *options_.passLookups : BookmarkLookupQueue::statusBookmarkLookups();
    BookmarkResolutionOptions resolution;
    resolution.rawValue = BookmarkResolutionOptions::withSecurityScope | BookmarkResolutionOptions::withoutUI |
                          BookmarkResolutionOptions::withoutMounting;
    return lookups.resolvedURL(bookmark, resolution).result();
}

void FolderScanService::runHashPass(const QUuid& projectId, const QUuid& token, const QByteArray& bookmark,
                                    const std::shared_ptr<CancellationToken>& cancellation) {
    int written = 0;
    for (;;) {
        {
            std::unique_lock lock(passMutex_);
            const PathQueue* pending = hashBackfills_.pending(projectId);
            // Deciding to end and ending happen under one lock, so paths queued meanwhile either
            // reach this pass or start a new one.
            if (isCancelled(cancellation) || hashBackfills_.token(projectId) != token || !pending || pending->isEmpty()) {
                const bool ended = !isCancelled(cancellation) && hashBackfills_.token(projectId) == token;
                hashBackfills_.finish(projectId, token);
                lock.unlock();
                // A first import's pass outlasts the thumbnail back-fill that ran beside it: its
                // hundreds of thousands of reads, records and rekeyed thumbnails leave the heaps
                // with free pages, which would otherwise stay resident for the rest of the session.
                if (ended && written >= options_.releaseMemoryAfterHashes) {
                    if (options_.releaseFreeMemory) options_.releaseFreeMemory();
                    else releaseFreeMemory();
                }
                return;
            }
        }
        const auto folder = resolvePassFolder(bookmark);
        if (!folder) {
            AppLogger::fileSystem().error("Hash backfill: could not resolve folder bookmark");
            std::lock_guard lock(passMutex_);
            hashBackfills_.clearPending(projectId, token);
            hashBackfills_.finish(projectId, token);
            return;
        }
        const ContentHashBackfill::NextBatch next = [&]() -> std::optional<std::vector<std::string>> {
            std::lock_guard lock(passMutex_);
            if (isCancelled(cancellation)) return std::nullopt;
            return hashBackfills_.takeNext(projectId, token, hashBackfillBatchSize);
        };
        written += hashBackfill_->runCycle(projectId, *folder, next, cancellation);
        options_.resolver->access().stop(*folder);
    }
}

void FolderScanService::runRereadPass(const QUuid& projectId, const QUuid& token, const QByteArray& bookmark,
                                      const std::shared_ptr<CancellationToken>& cancellation) {
    const auto started = std::chrono::steady_clock::now();
    int total = 0;
    for (;;) {
        std::optional<std::vector<std::string>> batch;
        {
            std::lock_guard lock(passMutex_);
            if (!isCancelled(cancellation)) batch = metadataRefreshes_.takeNext(projectId, token, metadataRefreshBatchSize);
            if (!batch) {
                metadataRefreshes_.finish(projectId, token);
                break;
            }
        }
        const auto folder = resolvePassFolder(bookmark);
        if (!folder) {
            // The batch is dropped; its records stay stale and come back with the next scan.
            AppLogger::fileSystem().error("Metadata re-read: could not resolve folder bookmark");
            continue;
        }
        total += metadataReread_->rereadBatch(projectId, *folder, *batch, false, cancellation);
        options_.resolver->access().stop(*folder);
    }
    if (total > 0) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        AppLogger::fileSystem().info("Metadata re-read: {:.2f}s ({} files)", seconds, total);
    }
}

ScanOutcome FolderScanService::runScan(const QUuid& projectId, const ScanScope& scope,
                                       const std::shared_ptr<ScanControl>& control,
                                       const std::shared_ptr<CancellationToken>& cancellation) {
    const AppLogger& fs = AppLogger::fileSystem();
    const BookmarkResolver& resolver = *options_.resolver;

    // The project's name and bookmark.
    std::string projectName;
    std::string bookmark;
    {
        // A library that cannot be read is a problem of the library, not of the folder: only a
        // read that finds no record says that the project is gone.
        std::shared_ptr<ProjectEntity> project;
        try {
            auto context = store_->newBackgroundContext();
            FetchRequest request;
            request.predicate = Predicate::idIn({projectId});
            request.fetchLimit = 1;
            auto found = context->fetch<ProjectEntity>(request);
            if (!found.empty()) project = std::move(found.front());
        } catch (const StoreError& e) {
            fs.error("Could not read the project's record from the library: {}", priv(e.localizedDescription()));
            return ScanFailure::databaseReadFailed;
        }
        if (!project) {
            fs.error("Could not resolve folder for project: {}", priv(projectId.toString(QUuid::WithoutBraces).toStdString()));
            return ScanFailure::folderNotFound;
        }
        projectName = project->name();
        bookmark = project->folderBookmark();
    }

    // 1. Folder: the held one when it is still the same folder, else the bookmark's.
    std::optional<std::filesystem::path> folder;
    std::optional<FolderIdentity> folderIdentity;
    if (control && control->heldFolderURL && control->heldFolderIdentity) {
        const auto identity = FolderIdentity::forPath(*control->heldFolderURL);
        if (identity && *identity == *control->heldFolderIdentity && resolver.access().start(*control->heldFolderURL)) {
            folder = *control->heldFolderURL;
            folderIdentity = identity;
        }
    }
    if (!folder) {
        const auto resolution = resolver.resolveBookmark(QByteArray::fromStdString(bookmark), BookmarkResolutionOptions{});
        if (resolution.isResolved()) {
            folder = resolution.folder()->url;
            folderIdentity = resolution.folder()->identity;
        } else if (resolution.kind() == BookmarkResolution::Kind::accessDenied) {
            fs.error("Security-scoped access denied for project: {}", priv(projectName));
            return ScanFailure::folderNotAccessible;
        } else {
            fs.error("Could not resolve folder for project: {}", priv(projectName));
            return ScanFailure::folderNotFound;
        }
    }
    struct StopAccess {
        const BookmarkResolver& resolver;
        std::filesystem::path folder;
        ~StopAccess() { resolver.access().stop(folder); }
    } stopAccess{resolver, *folder};
    if (options_.stageHook) options_.stageHook(ScanStage::resolved);

    // The folder is opened once and everything is listed from that descriptor; it must be the
    // folder that was resolved. An unmounted volume leaves its empty mount point at the path, and a
    // folder replaced since would list as empty too: both would read as every file removed.
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } folderFd{::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folderFd.fd < 0 || !folderIdentity || FolderIdentity::forDescriptor(folderFd.fd) != folderIdentity) {
        if (folderFd.fd < 0 && (errno == EACCES || errno == EPERM)) {
            fs.error("Could not enumerate folder for project: {} — access denied", priv(projectName));
            return ScanFailure::folderNotAccessible;
        }
        fs.error("Could not enumerate folder for project: {} — folder missing", priv(projectName));
        return ScanFailure::folderNotFound;
    }

    // 2. Snapshot, read on a thread of its own while the folder is listed. A snapshot that cannot
    // be read fails the scan: going on with an empty one would read every file again and could add
    // each of them a second time.
    // Whether the project has no record at all is told first, from one look at its index: a first
    // scan need not wait for the listing to begin reading.
    auto noRecords = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> holdsNone = noRecords->get_future().share();
    std::future<std::optional<ExistingSnapshots>> fetching =
        std::async(std::launch::async, [store = store_, projectId, scope, noRecords] {
            struct Tell {
                std::promise<bool>& promise;
                bool told = false;
                void operator()(bool none) {
                    if (told) return;
                    told = true;
                    promise.set_value(none);
                }
                ~Tell() { (*this)(false); }
            } tell{*noRecords};
            auto context = store->newBackgroundContext();
            if (scope.isFull()) {
                try {
                    auto& probe = context->connection().cached("SELECT 1 FROM media WHERE project = ? LIMIT 1");
                    probe.bind(1, uuidBlob(projectId));
                    const bool any = probe.step();
                    probe.reset();
                    tell(!any);
                } catch (const std::exception& e) {
                    // The snapshot's own read says what is wrong.
                    AppLogger::coreData().debug("Scan could not look for the project's records: {}", e.what());
                }
            }
            return fetchSnapshots(projectId, scope, *context);
        });
    std::optional<ExistingSnapshots> snapshot;
    bool snapshotFailed = false;
    bool hasDuplicates = false;
    // The ids by path, looked up in the snapshot, which stays in place until the scan ends.
    SnapshotIds knownIds;
    const SnapshotSource awaitSnapshot = [&]() -> const std::vector<ExistingImageSnapshot>* {
        if (!snapshot && !snapshotFailed) {
            snapshot = fetching.get();
            snapshotFailed = !snapshot;
            if (snapshot) {
                hasDuplicates = snapshot->hasDuplicatePaths;
                knownIds = SnapshotIds(snapshot->records);
            }
        }
        return snapshot ? &snapshot->records : nullptr;
    };

    // 3. Worker, inside the scan bracket.
    // One context serves every batch of this scan: a fresh one per batch would start each save
    // with a cold page cache.
    // Its log is copied into the library file by the checkpointer, not by the saving thread.
    std::unique_ptr<LogCheckpointer> checkpointer;
    std::unique_ptr<ObjectContext> batchContext;
    BatchFollowUps followUps;
    ApplyHooks batchHooks = options_.applyHooks;
    batchHooks.beforeSaveLock = [&, outer = options_.applyHooks.beforeSaveLock] {
        if (outer) outer();
        if (checkpointer) checkpointer->beforeSave();
    };
    const StreamingApply streamingApply = [&](const FileScanOutput& batch, bool flag) -> ApplyOutcome {
        const bool deduplicate = flag && hasDuplicates;
        if (batch.touchesNoPath() && !deduplicate) return {};
        // A batch's records are fetched by the ids the snapshot gives its paths. Where it gives none
        // (a first scan), none is fetched, and the batch's paths are not gathered: in a first scan of
        // 100,000 files, copying them into a set took 2 % of the saving thread.
        const auto touched = knownIds.empty() ? std::set<std::string>{} : batch.touchedPaths();
        if (!batchContext) {
            batchContext = store_->newBackgroundContext();
            try {
                // A batch of a large scan dirties about as many pages as it has records, most of
                // them leaves of the two indexes by random id: with room for those, the connection
                // neither writes pages to the log before its commit nor reads them back from it.
                batchContext->connection().execute(fmt::format("PRAGMA cache_size = -{}", savingCacheKilobytes));
            } catch (const std::exception& e) {
                AppLogger::coreData().debug("Scan saves keep the usual page cache: {}", e.what());
            }
            try {
                checkpointer = std::make_unique<LogCheckpointer>(store_);
                checkpointer->takeOver(batchContext->connection());
            } catch (const std::exception& e) {
                checkpointer.reset();
                // The connection checkpoints as it did.
                AppLogger::coreData().debug("Scan checkpoints stay on the saving thread: {}", e.what());
            }
        }
        auto& context = batchContext;
        ApplyCancellation applyCancellation;
        ApplyOutcome outcome;
        {
            CancellationCallback onCancel(cancellation, [&] { applyCancellation.cancel(); });
            outcome = applyScanOutput(batch, *context, projectId, touched, deduplicate, applyCancellation,
                                      batchHooks, options_.thumbnails, &knownIds);
        }
        if (checkpointer) checkpointer->afterSave();
        if (!outcome.wasCancelled && !outcome.readFailed && outcome.failedSaves == 0) {
            std::vector<std::string> paths;
            paths.reserve(batch.newEntries.size() + batch.changedEntries.size());
            for (const auto& [m, id] : batch.newEntries) paths.push_back(m.relativePath);
            for (const auto& [p, m] : batch.changedEntries) paths.push_back(p);
            followUps.post([this, paths = std::move(paths), projectId, &bookmark] {
                schedule(PassKind::hashes, paths, projectId, bookmark);
            });
        }
        return outcome;
    };
    FileScanOutput output = options_.limiter->withScan([&] {
        return scanFiles(folderFd.fd, *folder, awaitSnapshot, scope, control.get(), streamingApply,
                         options_.batchSize, *options_.limiter, options_.readers, cancellation, options_.stageHook,
                         [&holdsNone] { return holdsNone.get(); });
    });
    // The batches are stored: the saving connection (and its page cache) and the checkpointer
    // go now, not when the scan returns, and after many records the allocator gives back the
    // pages they leave free, before the final apply and the summary.
    batchContext.reset();
    checkpointer.reset();
    // The batches' paths are queued before the final ones.
    followUps.finish();
    if (output.streamedNewIDs.size() + output.streamedChangedPaths.size() >= 10000) releaseFreeMemory();
    // A scan that ended before it asked for the snapshot still waits for its read.
    if (!awaitSnapshot()) return ScanFailure::databaseReadFailed;

    // 4. Outcome of the worker.
    if (output.enumerationFailed) {
        struct stat st {};
        if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fs.error("Could not enumerate folder for project: {} — folder missing", priv(projectName));
            return ScanFailure::folderNotFound;
        }
        fs.error("Could not enumerate folder for project: {} — access denied", priv(projectName));
        return ScanFailure::folderNotAccessible;
    }
    if (isCancelled(cancellation)) return ScanResult::empty();
    if (output.streamReadFailed) return ScanFailure::databaseReadFailed;

    // 5. Final apply.
    if (options_.stageHook) options_.stageHook(ScanStage::applying);
    const auto applyStart = std::chrono::steady_clock::now();
    const auto touched = output.touchedPaths();
    const bool deduplicate = hasDuplicates && !output.didStream;
    ApplyOutcome applied;
    bool applyCancelled = false;
    if (!touched.empty() || deduplicate) {
        auto context = store_->newBackgroundContext();
        ApplyCancellation applyCancellation;
        CancellationCallback onCancel(cancellation, [&] { applyCancellation.cancel(); });
        // The held entries of a streamed listing are looked up by path: the records it stored
        // are not in the snapshot.
        const SnapshotIds* lookup = output.listingStreamed ? nullptr : &knownIds;
        applied = applyScanOutput(output, *context, projectId, touched, deduplicate, applyCancellation,
                                  options_.applyHooks, options_.thumbnails, lookup);
        applyCancelled = applied.wasCancelled;
    }
    scanPerfLogger().info("CoreData apply: {}s",
                          formatSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - applyStart).count()));

    // 6.
    if (applyCancelled || isCancelled(cancellation)) return ScanResult::empty();
    if (applied.readFailed) return ScanFailure::databaseReadFailed;

    // 7. Thumbnail candidates.
    ScanResult result;
    result.thumbnailCandidates = thumbnailCandidates(output, snapshot->records);
    if (isCancelled(cancellation)) return ScanResult::empty();

    // 8. Summary.
    schedule(PassKind::hashes, output.unhashedPaths, projectId, bookmark);
    schedule(PassKind::metadata, output.staleMetadataPaths, projectId, bookmark);
    for (const auto& s : output.skippedFiles) result.warnings.push_back({s.relativePath, s.reason});
    const bool finalFailed = applied.failedSaves > 0;
    result.failed = output.streamedUnsaved + applied.unsavedNew + applied.unsavedChanged;
    if (applied.failedSaves + output.streamedFailedSaves >= 1) {
        result.failedReason = unsavedRecordsReason(finalFailed ? applied.failureKind : output.streamedFailureKind);
        result.warnings.push_back({"", result.failedReason + " " + unsavedChangesWarning});
    }
    result.moved = finalFailed ? 0 : applied.movedCount;
    result.added = (finalFailed ? 0 : static_cast<int>(output.newEntries.size()) - applied.movedCount) +
                   static_cast<int>(output.streamedNewIDs.size());
    result.removed = output.stoppedEarly || finalFailed ? 0 : static_cast<int>(output.removedPaths.size()) - applied.movedCount;
    result.updated = static_cast<int>((finalFailed ? 0 : output.changedEntries.size()) + output.streamedChangedPaths.size());
    result.wasStopped = output.stoppedEarly;
    result.folderURL = *folder;
    // Many new records change what the planner should start filtered queries from.
    if (result.added + result.moved >= LibraryStore::plannerStatisticsThreshold) store_->updatePlannerStatistics();
    fs.info("Scan {} — added: {}, removed: {}, moved: {}, updated: {}, skipped: {}",
            output.stoppedEarly ? "stopped" : "complete", result.added, result.removed, result.moved, result.updated,
            output.skippedFiles.size());
    if (result.failed > 0) fs.error("Scan could not save {} records: {}", result.failed, result.failedReason);
    return result;
}

}  // namespace vardel
