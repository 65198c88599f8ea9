#include "Vardel/indexing/metadata_extraction.h"

#include "Vardel/indexing/bounded_pool.h"

namespace vardel {

void ExtractionCollector::add(MetadataItem&& item) {
    ++completed;
    if (auto* c = std::get_if<ChangedMetadataItem>(&item)) {
        ready.changedEntries.emplace_back(std::move(c->path), std::move(c->metadata));
        return;
    }
    auto& n = std::get<NewMetadataItem>(item);
    if (n.held) result.newEntries.emplace_back(std::move(n.metadata), n.id);
    else ready.newEntries.emplace_back(std::move(n.metadata), n.id);
}

void ExtractionCollector::flushIfFull(const StreamingApply& apply, std::size_t batchSize,
                                      const std::shared_ptr<CancellationToken>& cancel) {
    if (ready.newEntries.size() + ready.changedEntries.size() >= batchSize) flush(apply, cancel);
}

void ExtractionCollector::flush(const StreamingApply& apply, const std::shared_ptr<CancellationToken>& cancel) {
    if (ready.newEntries.empty() && ready.changedEntries.empty()) return;
    if (isCancelled(cancel) || aborted) return;
    FileScanOutput batch;
    batch.newEntries.swap(ready.newEntries);
    batch.changedEntries.swap(ready.changedEntries);
    const ApplyOutcome outcome = apply(batch, !result.didStream);
    result.didStream = true;
    if (outcome.wasCancelled || isCancelled(cancel)) {
        aborted = true;
        return;
    }
    if (outcome.readFailed) {
        result.readFailed = true;
        aborted = true;
        return;
    }
    result.failedSaves += outcome.failedSaves;
    for (const auto& [m, id] : batch.newEntries) {
        result.streamedNewIDs.push_back(id);
        result.streamedPaths.push_back(m.relativePath);
    }
    for (const auto& [path, m] : batch.changedEntries) {
        result.streamedChangedPaths.push_back(path);
        result.streamedPaths.push_back(path);
    }
}

void ScanProgressThrottle::tick() {
    ++completed_;
    bool due = completed_ == total_;
    if (!due) due = total_ >= 200 ? completed_ - lastReported_ >= total_ / 200 : true;
    if (!due) return;
    lastReported_ = completed_;
    report();
}

MetadataExtractionResult runExtractionStage(std::vector<MetadataWorkItem> items, const std::filesystem::path& folder,
                                            int totalFound,
                                            const ScanControl* control, const StreamingApply& apply,
                                            std::size_t batchSize, MediaWorkLimiter& limiter,
                                            const MediaReaders& readers,
                                            const std::shared_ptr<CancellationToken>& cancellation) {
    ScanProgressThrottle progress(totalFound, control, totalFound - static_cast<int>(items.size()));
    progress.report();
    ExtractionCollector collector;
    std::size_t cursor = 0;
    const std::function<bool()> cancelled = [&] { return isCancelled(cancellation); };

    runBoundedPool<MetadataWorkItem, MetadataItem>(
        MediaWorkLimiter::Priority::background, limiter,
        [&]() -> std::optional<MetadataWorkItem> {
            if (cursor >= items.size()) return std::nullopt;
            return std::move(items[cursor++]);
        },
        [&](const MetadataWorkItem& item) -> std::optional<MetadataItem> {
            if (!item.scanned.url.empty()) return extractMetadata(item, readers, cancelled);
            MetadataWorkItem located = item;
            located.scanned.url = folder / item.scanned.relativePath;
            return extractMetadata(located, readers, cancelled);
        },
        [&](std::optional<MetadataItem>&& r) {
            if (r) collector.add(std::move(*r));
            progress.tick();
            if (isCancelled(cancellation)) return false;
            if (control && control->stopRequested()) return false;
            return !collector.aborted;
        },
        [&] { collector.flushIfFull(apply, batchSize, cancellation); }, cancellation);

    collector.flush(apply, cancellation);
    collector.result.isComplete = collector.completed == items.size() && !collector.aborted;
    return std::move(collector.result);
}

}  // namespace vardel
