#pragma once

// The extraction stage of a scan: reads the metadata of every work item with bounded concurrency,
// hands finished entries to the streaming apply in batches while it runs, and keeps the move
// candidates for the final apply.

#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/scanning/media_work_limiter.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vardel {

struct MetadataExtractionResult {
    std::vector<std::pair<MediaMetadata, QUuid>> newEntries;  // the held move candidates
    std::vector<std::pair<std::string, MediaMetadata>> changedEntries;
    std::vector<QUuid> streamedNewIDs;
    std::vector<std::string> streamedChangedPaths;
    std::vector<std::string> streamedPaths;
    int failedSaves = 0;
    int unsaved = 0;  // records of batches whose save failed
    SaveFailure::Kind failureKind = SaveFailure::Kind::other;
    bool readFailed = false;
    bool didStream = false;
    bool isComplete = true;
};

// Takes one batch (only newEntries and changedEntries are filled) and the duplicate clean-up flag.
using StreamingApply = std::function<ApplyOutcome(const FileScanOutput& batch, bool deduplicate)>;

class ExtractionCollector {
public:
    void add(MetadataItem&& item);
    void flushIfFull(const StreamingApply& apply, std::size_t batchSize, const std::shared_ptr<CancellationToken>& cancel);
    void flush(const StreamingApply& apply, const std::shared_ptr<CancellationToken>& cancel);

    MetadataExtractionResult result;
    FileScanOutput ready;
    std::size_t completed = 0;
    bool aborted = false;
};

class ScanProgressThrottle {
public:
    ScanProgressThrottle(int total, const ScanControl* control, int completed)
        : total_(total), control_(control), completed_(completed), lastReported_(completed) {}
    // Nothing is reported until setTotal() tells how many there are.
    ScanProgressThrottle(const ScanControl* control) : total_(0), control_(control), completed_(0), lastReported_(0),
                                                       totalKnown_(false) {}
    void report() const {
        if (control_ && totalKnown_) control_->onProgress(completed_, total_);
    }
    void setTotal(int total) {
        total_ = total;
        totalKnown_ = true;
        lastReported_ = completed_;
        report();
    }
    bool totalKnown() const { return totalKnown_; }
    void tick();

private:
    int total_;
    const ScanControl* control_;
    int completed_;
    int lastReported_;
    bool totalKnown_ = true;
};

class ExtractionReaders;

// The work items of an extraction stage that runs while they are still being found (a first
// scan's listing, made beside the reading): its readers take them in the order they were added
// and, until finish(), wait for more rather than end. One thread adds them; finish() comes once.
class ExtractionFeed {
public:
    ExtractionFeed() = default;
    ExtractionFeed(const ExtractionFeed&) = delete;
    ExtractionFeed& operator=(const ExtractionFeed&) = delete;

    void add(std::vector<MetadataWorkItem>&& items);
    // No more items come. cutShort: the listing stopped before it had found everything, so the
    // stage that reads them all is not complete.
    void finish(bool cutShort);

private:
    friend class ExtractionReaders;

    mutable std::mutex mutex_;
    // The readers wait on itemsCame_ for items (or the gate), the stage's thread on collectorWake_.
    std::condition_variable itemsCame_;
    std::condition_variable collectorWake_;
    // The items not yet started, in order; fed_ counts every item added.
    std::deque<MetadataWorkItem> items_;
    std::size_t fed_ = 0;
    bool finished_ = false;
    bool cutShort_ = false;
};

inline constexpr std::size_t streamingBatchSize = 100;

// Takes the work items in; each is released once it has been handed to a reader. An item listed
// without its absolute path is read at folder joined with its relative path.
MetadataExtractionResult runExtractionStage(std::vector<MetadataWorkItem> items, const std::filesystem::path& folder,
                                            int totalFound,
                                            const ScanControl* control, const StreamingApply& apply,
                                            std::size_t batchSize, MediaWorkLimiter& limiter,
                                            const MediaReaders& readers,
                                            const std::shared_ptr<CancellationToken>& cancellation);

// The same over items that arrive through feed while it runs; the progress total is the number
// of items fed, reported once the feed is finished. Returns once the feed is finished and every
// item read (or the stage stopped).
MetadataExtractionResult runExtractionStage(ExtractionFeed& feed, const std::filesystem::path& folder,
                                            const ScanControl* control, const StreamingApply& apply,
                                            std::size_t batchSize, MediaWorkLimiter& limiter,
                                            const MediaReaders& readers,
                                            const std::shared_ptr<CancellationToken>& cancellation);

}  // namespace vardel
