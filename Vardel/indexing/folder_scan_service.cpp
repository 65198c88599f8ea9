#include "Vardel/indexing/folder_scan_service.h"

#include "Vardel/indexing/enumeration_phase.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/library/library_store.h"
#include "Vardel/library/object_context.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/library/project_entity.h"

#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <sys/stat.h>

namespace vardel {

FolderScanService::FolderScanService(std::shared_ptr<LibraryStore> store, Options options)
    : store_(std::move(store)), options_(std::move(options)) {
    if (!options_.limiter) options_.limiter = &MediaWorkLimiter::shared();
    if (!options_.resolver) options_.resolver = &BookmarkResolver::system();
    if (!options_.applyHooks.fetch) options_.applyHooks.fetch = ApplyHooks::standard().fetch;
}

ScanTask FolderScanService::scan(const QUuid& projectId, const ScanScope& scope,
                                 const std::shared_ptr<ScanControl>& control) {
    auto cancellation = std::make_shared<CancellationToken>();
    ScanTask task;
    task.cancellation = cancellation;
    task.future = QtConcurrent::run([this, projectId, scope, control, cancellation] {
        return runScan(projectId, scope, control, cancellation);
    });
    return task;
}

namespace {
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

// The passes that take these queues (content-hash back-fill, metadata re-read) are started by
// their own services; until one takes a project's queue, its paths wait here.
void FolderScanService::scheduleHashBackfill(const std::vector<std::string>& paths, const QUuid& projectId) {
    if (paths.empty()) return;
    std::lock_guard lock(passMutex_);
    hashBackfills_.enqueue(projectId, paths, [](const QUuid&) { return PathPassQueue::Task(); });
}

void FolderScanService::scheduleMetadataRefresh(const std::vector<std::string>& paths, const QUuid& projectId) {
    if (paths.empty()) return;
    std::lock_guard lock(passMutex_);
    metadataRefreshes_.enqueue(projectId, paths, [](const QUuid&) { return PathPassQueue::Task(); });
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
        auto context = store_->newBackgroundContext();
        auto project = std::static_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        if (!project) {
            fs.error("Could not resolve folder for project: {}", priv(projectId.toString(QUuid::WithoutBraces).toStdString()));
            return ScanFailure::folderNotFound;
        }
        projectName = project->name();
        bookmark = project->folderBookmark();
    }

    // 1. Folder: the held one when it is still the same folder, else the bookmark's.
    std::optional<std::filesystem::path> folder;
    if (control && control->heldFolderURL && control->heldFolderIdentity) {
        const auto identity = FolderIdentity::forPath(*control->heldFolderURL);
        if (identity && *identity == *control->heldFolderIdentity && resolver.access().start(*control->heldFolderURL))
            folder = *control->heldFolderURL;
    }
    if (!folder) {
        const auto resolution = resolver.resolveBookmark(QByteArray::fromStdString(bookmark), BookmarkResolutionOptions{});
        if (resolution.isResolved()) {
            folder = resolution.folder()->url;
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

    // 2. Snapshot. A snapshot that cannot be read fails the scan: going on with an empty one would
    // read every file again and could add each of them a second time.
    std::optional<ExistingSnapshots> snapshot;
    {
        auto context = store_->newBackgroundContext();
        snapshot = fetchSnapshots(projectId, scope, *context);
    }
    if (!snapshot) return ScanFailure::databaseReadFailed;
    const bool hasDuplicates = snapshot->hasDuplicatePaths;
    const SnapshotIds knownIds = snapshotIds(snapshot->records);

    // 3. Worker, inside the scan bracket.
    // One context serves every batch of this scan: a fresh one per batch would start each save
    // with a cold page cache.
    std::unique_ptr<ObjectContext> batchContext;
    const StreamingApply streamingApply = [&](const FileScanOutput& batch, bool flag) -> ApplyOutcome {
        const auto touched = batch.touchedPaths();
        const bool deduplicate = flag && hasDuplicates;
        if (touched.empty() && !deduplicate) return {};
        if (!batchContext) batchContext = store_->newBackgroundContext();
        auto& context = batchContext;
        ApplyCancellation applyCancellation;
        ApplyOutcome outcome;
        {
            CancellationCallback onCancel(cancellation, [&] { applyCancellation.cancel(); });
            outcome = applyScanOutput(batch, *context, projectId, touched, deduplicate, applyCancellation,
                                      options_.applyHooks, options_.thumbnails, &knownIds);
        }
        if (!outcome.wasCancelled && !outcome.readFailed && outcome.failedSaves == 0) {
            std::vector<std::string> paths;
            for (const auto& [m, id] : batch.newEntries) paths.push_back(m.relativePath);
            for (const auto& [p, m] : batch.changedEntries) paths.push_back(p);
            scheduleHashBackfill(paths, projectId);
        }
        return outcome;
    };
    FileScanOutput output = options_.limiter->withScan([&] {
        return scanFiles(*folder, snapshot->records, scope, control.get(), streamingApply, options_.batchSize,
                         *options_.limiter, options_.readers, cancellation);
    });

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
    const auto applyStart = std::chrono::steady_clock::now();
    const auto touched = output.touchedPaths();
    const bool deduplicate = hasDuplicates && !output.didStream;
    ApplyOutcome applied;
    bool applyCancelled = false;
    if (!touched.empty() || deduplicate) {
        auto context = store_->newBackgroundContext();
        ApplyCancellation applyCancellation;
        CancellationCallback onCancel(cancellation, [&] { applyCancellation.cancel(); });
        applied = applyScanOutput(output, *context, projectId, touched, deduplicate, applyCancellation,
                                  options_.applyHooks, options_.thumbnails, &knownIds);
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
    scheduleHashBackfill(output.unhashedPaths, projectId);
    scheduleMetadataRefresh(output.staleMetadataPaths, projectId);
    for (const auto& s : output.skippedFiles) result.warnings.push_back({s.relativePath, s.reason});
    if (applied.failedSaves + output.streamedFailedSaves >= 1) result.warnings.push_back({"", unsavedChangesWarning});
    result.moved = applied.movedCount;
    result.added = static_cast<int>(output.newEntries.size() + output.streamedNewIDs.size()) - result.moved;
    result.removed = output.stoppedEarly ? 0 : static_cast<int>(output.removedPaths.size()) - result.moved;
    result.updated = static_cast<int>(output.changedEntries.size() + output.streamedChangedPaths.size());
    result.wasStopped = output.stoppedEarly;
    result.folderURL = *folder;
    fs.info("Scan {} — added: {}, removed: {}, moved: {}, updated: {}, skipped: {}",
            output.stoppedEarly ? "stopped" : "complete", result.added, result.removed, result.moved, result.updated,
            output.skippedFiles.size());
    return result;
}

}  // namespace vardel
