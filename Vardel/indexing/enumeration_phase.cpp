#include "Vardel/indexing/enumeration_phase.h"

#include "Vardel/indexing/folder_enumerator.h"

#include <chrono>
#include <iterator>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vardel {

const AppLogger& scanPerfLogger() {
    static const AppLogger logger = AppLogger::make("ScanPerf");
    return logger;
}

std::string formatSeconds(double seconds) { return fmt::format("{:.2f}", seconds); }

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

FileScanOutput scanFiles(const std::filesystem::path& folder, const std::vector<ExistingImageSnapshot>& existing,
                         const ScanScope& scope, const ScanControl* control, const StreamingApply& applyBatch,
                         std::size_t batchSize, MediaWorkLimiter& limiter, const MediaReaders& readers,
                         const std::shared_ptr<CancellationToken>& cancellation) {
    const auto enumerationStart = std::chrono::steady_clock::now();
    std::optional<std::set<std::string>> files;
    if (scope.isPartial()) files = scope.files();
    EnumerationOutcome listing = enumerateMediaFiles(folder, files, scope.trees(), control,
                                                     [&] { return isCancelled(cancellation); }, ListedURLs::omitted,
                                                     existing.size());
    scanPerfLogger().info("Enumeration: {}s ({} files)", priv(formatSeconds(secondsSince(enumerationStart))),
                          listing.files.size());

    FileScanOutput out;
    if (isCancelled(cancellation) || (control && control->stopRequested())) {
        out.stoppedEarly = control && control->stopRequested();
        return out;
    }
    if (listing.folderUnreadable) {
        out.enumerationFailed = true;
        return out;
    }

    ScanDiff diff = diffScan(std::move(listing.files), listing.skipped, existing);
    const auto extractionStart = std::chrono::steady_clock::now();
    const int totalFound = static_cast<int>(diff.scanned.size());
    const std::size_t newCount = diff.newPaths.size(), changedCount = diff.changedPaths.size();
    const auto sizes = moveCandidateSizes(diff);
    MetadataExtractionResult stage = runExtractionStage(takeWorkItems(diff, sizes), folder, totalFound, control,
                                                        applyBatch, batchSize, limiter, readers, cancellation);
    scanPerfLogger().info("Metadata extraction: {}s ({} new, {} changed, {} unhashed)",
                          priv(formatSeconds(secondsSince(extractionStart))), newCount, changedCount,
                          diff.unhashedPaths.size());

    out.newEntries = std::move(stage.newEntries);
    out.removedPaths = std::move(diff.removedPaths);
    out.changedEntries = std::move(stage.changedEntries);
    out.unhashedPaths = std::move(diff.unhashedPaths);
    out.unhashedPaths.insert(out.unhashedPaths.end(), std::make_move_iterator(stage.streamedPaths.begin()),
                             std::make_move_iterator(stage.streamedPaths.end()));
    out.skippedFiles = std::move(listing.skipped);
    out.staleMetadataPaths = std::move(diff.staleMetadataPaths);
    out.stoppedEarly = !stage.isComplete;
    out.streamedNewIDs = std::move(stage.streamedNewIDs);
    out.streamedChangedPaths = std::move(stage.streamedChangedPaths);
    out.streamedFailedSaves = stage.failedSaves;
    out.streamReadFailed = stage.readFailed;
    out.didStream = stage.didStream;
#if defined(__GLIBC__)
    // The listing, the diff and the work items of a large folder have been freed; give the pages
    // back rather than keep them in the allocator's arenas until the next scan.
    if (totalFound >= 10000) ::malloc_trim(0);
#endif
    return out;
}

}  // namespace vardel
