#include "Vardel/scanning/enumeration_phase.h"

#include "Vardel/scanning/background_priority.h"
#include "Vardel/scanning/folder_enumerator.h"
#include "Vardel/placement/partial_copies.h"
#include "Vardel/support/allocator_arenas.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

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

namespace {

// The work items of new files, in the listing's order: what the comparison with a library that
// holds no record of the folder makes of them.
std::vector<MetadataWorkItem> newFileItems(std::vector<ScannedFile>&& files) {
    std::vector<MetadataWorkItem> items;
    items.reserve(files.size());
    for (auto& f : files) {
        std::string path = f.relativePath;
        items.push_back(MetadataWorkItem{std::move(path), std::move(f), true, false, true});
    }
    return items;
}

// The listing of a whole project folder for a first scan (the library holds no record of it), made
// on a thread of its own beside the reading: its files go to the readers as new files' work items
// while it goes on, so that reading starts with the first folder listed and the scan's thread,
// which saves the batches, never lists. The unfinished copies it met are dealt with once it is
// done, and the files that recovery published come last, held for the scan's final apply (which
// looks them up by path, as a listed file may have had that name).
class FolderListing {
public:
    FolderListing(ExtractionFeed& feed, int folderFd, const std::filesystem::path& folder, const ScanControl* control,
                  const std::shared_ptr<CancellationToken>& cancellation, const ScanStageHook& stageHook)
        : feed_(feed), folderFd_(folderFd), folder_(folder), control_(control), cancellation_(cancellation),
          stageHook_(stageHook) {
        try {
            thread_ = std::thread([this] {
                ::pthread_setname_np(::pthread_self(), "scan-listing");
                lowerCurrentThreadCpuPriority(scanHelperPrioritySteps);
                run();
            });
        } catch (const std::system_error&) {
            // No thread to spare: the folder is listed here and now.
            run();
        }
    }

    ~FolderListing() { finish(); }

    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    // Stops the listing if it still runs and waits for its thread; then what it found besides the
    // files (skipped entries, whether the folder could be read or the walk stopped).
    EnumerationOutcome finish() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        return std::move(outcome_);
    }

private:
    bool shouldStop() const {
        return stopping_ || isCancelled(cancellation_) || (control_ && control_->stopRequested());
    }

    void run() {
        const auto start = std::chrono::steady_clock::now();
        const std::function<bool()> stop = [this] {
            if (stageHook_) stageHook_(ScanStage::listing);
            return shouldStop();
        };
        std::size_t listed = 0;
        const ListedFilesSink sink = [&](std::vector<ScannedFile>&& files) {
            listed += files.size();
            feed_.add(newFileItems(std::move(files)));
        };
        outcome_ = enumerateMediaTree(folderFd_, folder_, stop, ListedURLs::omitted, runLength, sink);
        scanPerfLogger().info("Enumeration: {}s ({} files)", formatSeconds(secondsSince(start)), listed);
        std::vector<MetadataWorkItem> recovered;
        if (!outcome_.stopped && !outcome_.folderUnreadable && !outcome_.leftoverCopies.empty() && !shouldStop()) {
            EnumerationOutcome published;
            published.leftoverCopies = std::move(outcome_.leftoverCopies);
            outcome_.leftoverCopies.clear();
            recoverLeftoverCopies(folderFd_, published, ListedURLs::omitted, folder_);
            for (auto& f : published.files) {
                std::string path = f.relativePath;
                recovered.push_back(MetadataWorkItem{std::move(path), std::move(f), true, true, false});
            }
        }
        feed_.add(std::move(recovered));
        feed_.finish(outcome_.stopped);
    }

    // Files handed over at a time: a folder's worth here and there, not one by one.
    static constexpr std::size_t runLength = 256;

    ExtractionFeed& feed_;
    const int folderFd_;
    const std::filesystem::path& folder_;
    const ScanControl* control_;
    std::shared_ptr<CancellationToken> cancellation_;
    const ScanStageHook& stageHook_;
    std::atomic<bool> stopping_{false};
    // Written by the listing's thread, read once it has ended.
    EnumerationOutcome outcome_;
    std::thread thread_;
};

// A first scan of a whole folder, the library holding no record of it: listed beside the reading.
FileScanOutput streamFirstScan(int folderFd, const std::filesystem::path& folder, const ScanControl* control,
                               const StreamingApply& applyBatch, std::size_t batchSize, MediaWorkLimiter& limiter,
                               const MediaReaders& readers, const std::shared_ptr<CancellationToken>& cancellation,
                               const ScanStageHook& stageHook) {
    ExtractionFeed feed;
    FolderListing listing(feed, folderFd, folder, control, cancellation, stageHook);
    const auto extractionStart = std::chrono::steady_clock::now();
    MetadataExtractionResult stage =
        runExtractionStage(feed, folder, control, applyBatch, batchSize, limiter, readers, cancellation);
    EnumerationOutcome listed = listing.finish();
    FileScanOutput out;
    if (listed.folderUnreadable) {
        // Nothing was listed, so nothing was read or stored.
        out.enumerationFailed = true;
        return out;
    }
    const std::size_t found = stage.streamedPaths.size() + stage.newEntries.size();
    scanPerfLogger().info("Metadata extraction: {}s ({} new, 0 changed, 0 unhashed)",
                          formatSeconds(secondsSince(extractionStart)), found);
    out.newEntries = std::move(stage.newEntries);
    out.changedEntries = std::move(stage.changedEntries);
    out.unhashedPaths = std::move(stage.streamedPaths);
    out.skippedFiles = std::move(listed.skipped);
    out.stoppedEarly = !stage.isComplete;
    out.streamedNewIDs = std::move(stage.streamedNewIDs);
    out.streamedChangedPaths = std::move(stage.streamedChangedPaths);
    out.streamedFailedSaves = stage.failedSaves;
    out.streamedUnsaved = stage.unsaved;
    out.streamedFailureKind = stage.failureKind;
    out.streamReadFailed = stage.readFailed;
    out.didStream = stage.didStream;
    out.listingStreamed = true;
    // The work items went as they were read; the scan gives the pages back once its saving
    // connection is closed.
    return out;
}

}  // namespace

FileScanOutput scanFiles(int folderFd, const std::filesystem::path& folder, const SnapshotSource& snapshot,
                         const ScanScope& scope,
                         const ScanControl* control, const StreamingApply& applyBatch, std::size_t batchSize,
                         MediaWorkLimiter& limiter, const MediaReaders& readers,
                         const std::shared_ptr<CancellationToken>& cancellation, const ScanStageHook& stageHook,
                         const std::function<bool()>& holdsNoRecords) {
    if (scope.isFull() && holdsNoRecords && holdsNoRecords()) {
        // A first scan: the empty snapshot is read at once, and the folder is listed beside the reading.
        const std::vector<ExistingImageSnapshot>* known = snapshot();
        if (!known) return {};
        if (known->empty())
            return streamFirstScan(folderFd, folder, control, applyBatch, batchSize, limiter, readers, cancellation,
                                   stageHook);
    }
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
