#include "Vardel/scanning/enumeration_phase.h"

#include "Vardel/scanning/folder_enumerator.h"
#include "Vardel/placement/partial_copies.h"
#include "Vardel/support/allocator_arenas.h"

#include <unistd.h>

#include <chrono>
#include <iterator>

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

void recoverLeftoverCopies(int folderFd, EnumerationOutcome& listing, ListedURLs urls,
                           const std::filesystem::path& folder) {
    const AppLogger& log = AppLogger::fileSystem();
    for (const std::string& path : listing.leftoverCopies) {
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        int error = 0;
        const int dirFd = openFolderBelow(folderFd, parent, error);
        if (dirFd < 0) continue;
        const LeftoverRecovery recovery = recoverLeftoverCopy(dirFd, name);
        using Kind = LeftoverRecovery::Kind;
        const std::string published = parent.empty() ? recovery.finalName : parent + "/" + recovery.finalName;
        switch (recovery.kind) {
        case Kind::published:
            log.info("Recovered an unfinished copy as {}", priv(published));
            if (isMediaFileName(recovery.finalName)) {
                EnumerationOutcome found = listMediaFiles({recovery.finalName}, parent, folderFd, folder, urls);
                for (auto& f : found.files) listing.files.push_back(std::move(f));
            }
            break;
        case Kind::duplicate: log.info("Removed an unfinished copy of {}, which is in place", priv(published)); break;
        case Kind::unfinished: log.info("Removed an interrupted copy {}", priv(path)); break;
        case Kind::failed:
            log.error("Could not recover the unfinished copy {}: {}", priv(path), recovery.error.message());
            break;
        case Kind::inUse:
        case Kind::notACopy: break;
        }
        ::close(dirFd);
    }
    listing.leftoverCopies.clear();
}

FileScanOutput scanFiles(int folderFd, const std::filesystem::path& folder, const SnapshotSource& snapshot,
                         const ScanScope& scope,
                         const ScanControl* control, const StreamingApply& applyBatch, std::size_t batchSize,
                         MediaWorkLimiter& limiter, const MediaReaders& readers,
                         const std::shared_ptr<CancellationToken>& cancellation, const ScanStageHook& stageHook) {
    const auto enumerationStart = std::chrono::steady_clock::now();
    std::optional<std::set<std::string>> files;
    if (scope.isPartial()) files = scope.files();
    EnumerationOutcome listing = enumerateMediaFiles(
        folderFd, folder, files, scope.trees(), control,
        [&] {
            if (stageHook) stageHook(ScanStage::listing);
            return isCancelled(cancellation);
        },
        ListedURLs::omitted);
    scanPerfLogger().info("Enumeration: {}s ({} files)", formatSeconds(secondsSince(enumerationStart)),
                          listing.files.size());

    FileScanOutput out;
    const std::vector<ExistingImageSnapshot>* known = snapshot();
    if (!known) return out;
    const std::vector<ExistingImageSnapshot>& existing = *known;
    if (isCancelled(cancellation) || (control && control->stopRequested())) {
        out.stoppedEarly = control && control->stopRequested();
        return out;
    }
    if (listing.folderUnreadable) {
        out.enumerationFailed = true;
        return out;
    }
    if (!listing.leftoverCopies.empty()) recoverLeftoverCopies(folderFd, listing, ListedURLs::omitted, folder);

    ScanDiff diff = diffScan(std::move(listing.files), listing.skipped, existing);
    const auto extractionStart = std::chrono::steady_clock::now();
    const int totalFound = static_cast<int>(diff.scanned.size());
    const std::size_t newCount = diff.newPaths.size(), changedCount = diff.changedPaths.size();
    const auto sizes = moveCandidateSizes(diff);
    MetadataExtractionResult stage = runExtractionStage(takeWorkItems(diff, sizes), folder, totalFound, control,
                                                        applyBatch, batchSize, limiter, readers, cancellation);
    scanPerfLogger().info("Metadata extraction: {}s ({} new, {} changed, {} unhashed)",
                          formatSeconds(secondsSince(extractionStart)), newCount, changedCount,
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
    out.streamedUnsaved = stage.unsaved;
    out.streamedFailureKind = stage.failureKind;
    out.streamReadFailed = stage.readFailed;
    out.didStream = stage.didStream;
    // The listing, the diff and the work items of a large folder have been freed; give the pages
    // back rather than keep them in the allocator's arenas until the next scan.
    if (totalFound >= 10000) releaseFreeMemory();
    return out;
}

}  // namespace vardel
