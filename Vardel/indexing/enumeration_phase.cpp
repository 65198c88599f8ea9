#include "Vardel/indexing/enumeration_phase.h"

#include "Vardel/indexing/folder_enumerator.h"

#include <chrono>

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
                                                     [&] { return isCancelled(cancellation); });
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

    ScanDiff diff = diffScan(listing.files, listing.skipped, existing);
    listing.files.clear();
    listing.files.shrink_to_fit();
    const auto extractionStart = std::chrono::steady_clock::now();
    const auto items = workItems(diff, moveCandidateSizes(diff));
    MetadataExtractionResult stage =
        runExtractionStage(items, static_cast<int>(diff.scannedByPath.size()), control, applyBatch, batchSize,
                           limiter, readers, cancellation);
    scanPerfLogger().info("Metadata extraction: {}s ({} new, {} changed, {} unhashed)",
                          priv(formatSeconds(secondsSince(extractionStart))), diff.newPaths.size(),
                          diff.changedPaths.size(), diff.unhashedPaths.size());

    out.newEntries = std::move(stage.newEntries);
    out.removedPaths = std::move(diff.removedPaths);
    out.changedEntries = std::move(stage.changedEntries);
    out.unhashedPaths = std::move(diff.unhashedPaths);
    out.unhashedPaths.insert(out.unhashedPaths.end(), stage.streamedPaths.begin(), stage.streamedPaths.end());
    out.skippedFiles = std::move(listing.skipped);
    out.staleMetadataPaths = std::move(diff.staleMetadataPaths);
    out.stoppedEarly = !stage.isComplete;
    out.streamedNewIDs = std::move(stage.streamedNewIDs);
    out.streamedChangedPaths = std::move(stage.streamedChangedPaths);
    out.streamedFailedSaves = stage.failedSaves;
    out.streamReadFailed = stage.readFailed;
    out.didStream = stage.didStream;
    return out;
}

}  // namespace vardel
