#pragma once

// The extraction stage of a scan: reads the metadata of every work item with bounded concurrency,
// hands finished entries to the streaming apply in batches while it runs, and keeps the move
// candidates for the final apply.

#include "Vardel/scanning/media_file_reader.h"
#include "Vardel/scanning/media_work_limiter.h"

#include <functional>
#include <memory>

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
    void report() const {
        if (control_) control_->onProgress(completed_, total_);
    }
    void tick();

private:
    int total_;
    const ScanControl* control_;
    int completed_;
    int lastReported_;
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

}  // namespace vardel
