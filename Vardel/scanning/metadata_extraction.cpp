#include "Vardel/scanning/metadata_extraction.h"

#include "Vardel/scanning/background_priority.h"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <thread>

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
    // The next batch is about as large: its records are moved in once, not again each time the
    // vector outgrows itself, on the thread that the saves keep busy.
    ready.newEntries.reserve(batch.newEntries.size());
    ready.changedEntries.reserve(batch.changedEntries.size());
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
    if (outcome.failedSaves > 0) {
        // Nothing of the batch was stored: counted as failed, not as new or updated, and tried
        // again by the next scan.
        result.unsaved += static_cast<int>(batch.newEntries.size() + batch.changedEntries.size());
        result.failureKind = outcome.failureKind;
        for (const auto& [m, id] : batch.newEntries) result.streamedPaths.push_back(m.relativePath);
        for (const auto& [path, m] : batch.changedEntries) result.streamedPaths.push_back(path);
        return;
    }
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

void ExtractionFeed::add(std::vector<MetadataWorkItem>&& items) {
    if (items.empty()) return;
    {
        std::lock_guard lock(mutex_);
        fed_ += items.size();
        items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    itemsCame_.notify_all();
}

void ExtractionFeed::finish(bool cutShort) {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        cutShort_ = cutShort;
    }
    itemsCame_.notify_all();
    collectorWake_.notify_all();
}

// The reading side of the extraction stage. One reader thread per permit takes the work items in
// list order and holds its permit from one file to the next, giving it back between two files
// only when another request waits for it (so a visible thumbnail waits at most one file's read),
// and while it waits for the library to catch up or for more items to be listed. Finished items
// are handed to the stage's own thread in runs rather than one by one; that thread sorts them
// into batches and stores each batch while the readers go on. The readers outpace the stage's
// thread, whose saves a first scan waits for, so they run a few steps below its CPU priority: on
// a busy machine (or with one processor per permit) they take the time its saves leave rather
// than taking turns with them. The items and their state are the feed's, under its mutex.
class ExtractionReaders {
public:
    ExtractionReaders(ExtractionFeed& feed, const std::filesystem::path& folder, const ScanControl* control,
                      MediaWorkLimiter& limiter, const MediaReaders& readers,
                      const std::shared_ptr<CancellationToken>& cancellation, std::size_t firstLimit)
        : feed_(feed), items_(feed.items_), folder_(folder), control_(control), limiter_(limiter), readers_(readers),
          cancellation_(cancellation), allowed_(firstLimit) {}

    ~ExtractionReaders() { join(); }

    void start() {
        std::size_t n = static_cast<std::size_t>(limiter_.permits());
        {
            std::lock_guard lock(feed_.mutex_);
            if (feed_.finished_) n = std::min(n, items_.size());
            active_ = static_cast<int>(n);
        }
        threads_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { read(); });
    }

    // Waits for finished items and moves them into out. Returns false, with nothing taken, once
    // every reader has ended and everything was taken.
    bool take(std::vector<MetadataItem>& out) {
        std::unique_lock lock(feed_.mutex_);
        collectorWaiting_ = true;
        feed_.collectorWake_.wait(lock, [&] { return collectorDue(); });
        collectorWaiting_ = false;
        if (finished_.empty() && active_ == 0) return false;
        out.swap(finished_);
        return true;
    }

    // Lets the readers start items up to limit (an item count from the start of the list).
    void allowUpTo(std::size_t limit) {
        std::lock_guard lock(feed_.mutex_);
        if (limit <= allowed_) return;
        allowed_ = limit;
        feed_.itemsCame_.notify_all();
    }

    // No reader starts another item.
    void stopStarting() {
        std::lock_guard lock(feed_.mutex_);
        abandoned_ = true;
        feed_.itemsCame_.notify_all();
    }

    void wakeAll() {
        std::lock_guard lock(feed_.mutex_);
        feed_.itemsCame_.notify_all();
        feed_.collectorWake_.notify_all();
    }

    // The number of items fed, once the feed is finished and was not cut short.
    std::optional<std::size_t> fedCount() const {
        std::lock_guard lock(feed_.mutex_);
        if (!feed_.finished_ || feed_.cutShort_) return std::nullopt;
        return feed_.fed_;
    }

    // Whether the feed was cut short or is not finished (the stage stopped before it was).
    bool fedIncompletely() const {
        std::lock_guard lock(feed_.mutex_);
        return !feed_.finished_ || feed_.cutShort_;
    }

    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    // The stage's thread takes a run of this many finished items at once, or what there is when
    // no reader can go on.
    static constexpr std::size_t handOverRun = 32;

    bool ending() const {
        return abandoned_ || isCancelled(cancellation_) || (control_ && control_->stopRequested());
    }

    // Whether everything was started (under the feed's mutex).
    bool exhausted() const { return items_.empty() && feed_.finished_; }
    // Whether the next item may start now (under the feed's mutex).
    bool startable() const { return cursor_ < allowed_ && !items_.empty(); }

    bool collectorDue() const {
        if (active_ == 0) return true;
        if (finished_.size() >= handOverRun) return true;
        // Every reader that is still there waits for the library or for items, or has nothing
        // left to start.
        return gated_ == active_ && !finished_.empty();
    }

    void handOver(std::optional<MetadataItem>& done) {
        if (!done) return;
        finished_.push_back(std::move(*done));
        done.reset();
        if (collectorWaiting_ && collectorDue()) feed_.collectorWake_.notify_one();
    }

    std::optional<MetadataItem> readOne(MetadataWorkItem& item) {
        const std::function<bool()> cancelled = [this] { return isCancelled(cancellation_); };
        if (item.scanned.url.empty()) item.scanned.url = folder_ / item.scanned.relativePath;
        return extractMetadata(item, readers_, cancelled);
    }

    void read() {
        ::pthread_setname_np(::pthread_self(), "scan-reader");
        lowerCurrentThreadCpuPriority(scanHelperPrioritySteps);
        const QUuid ticket = QUuid::createUuid();
        bool holding = limiter_.acquire(MediaWorkLimiter::Priority::background, ticket, cancellation_);
        std::optional<MetadataItem> done;
        while (holding) {
            std::unique_lock lock(feed_.mutex_);
            handOver(done);
            if (ending() || exhausted()) break;
            if (!startable()) {
                // Waiting for the library to store what was read, or for more items: without
                // the permit.
                lock.unlock();
                limiter_.release(ticket);
                lock.lock();
                ++gated_;
                if (collectorWaiting_ && collectorDue()) feed_.collectorWake_.notify_one();
                feed_.itemsCame_.wait(lock, [&] { return ending() || startable() || exhausted(); });
                --gated_;
                lock.unlock();
                holding = limiter_.acquire(MediaWorkLimiter::Priority::background, ticket, cancellation_);
                continue;
            }
            // Taken out of the list: its paths are freed once it has been read.
            MetadataWorkItem item = std::move(items_.front());
            items_.pop_front();
            ++cursor_;
            lock.unlock();
            // Between two files the permit goes to whoever waits for one, a visible thumbnail first.
            if (limiter_.hasWaiters(MediaWorkLimiter::Priority::background)) {
                limiter_.release(ticket);
                holding = limiter_.acquire(MediaWorkLimiter::Priority::background, ticket, cancellation_);
                // Refused (cancelled) or stopped meanwhile: the file is left unread.
                if (!holding || ending()) break;
            }
            done = readOne(item);
        }
        if (holding) limiter_.release(ticket);
        std::lock_guard lock(feed_.mutex_);
        handOver(done);
        --active_;
        feed_.collectorWake_.notify_one();
    }

    ExtractionFeed& feed_;
    std::deque<MetadataWorkItem>& items_;
    const std::filesystem::path& folder_;
    const ScanControl* control_;
    MediaWorkLimiter& limiter_;
    const MediaReaders& readers_;
    std::shared_ptr<CancellationToken> cancellation_;

    std::size_t cursor_ = 0;
    std::size_t allowed_;
    std::vector<MetadataItem> finished_;
    int active_ = 0;
    int gated_ = 0;
    bool collectorWaiting_ = false;
    bool abandoned_ = false;
    std::vector<std::thread> threads_;
};

namespace {

// How far the reading may run ahead of what the stage's thread has taken, in batches. The
// allowance is renewed before each save, so the readers, which outpace the saving thread, go on
// while it saves, and the next save takes what they read meanwhile: up to this many records, with
// as many again being saved. Larger transactions write the pages of the indexes that records join
// in no particular order (by id, by date, by text; nearly every save touches most of them) once
// for more records, against the memory of the records waiting. Into a library growing to 100,000
// records, saves of 2,200 records took 1.2 to 1.5 times the processor time of saves of 5,000, and
// the saving thread is what a first scan waits for. Renewed only after each save, the allowance
// stopped the readers during it and the saves took about half of this each.
constexpr std::size_t readAheadBatches = 50;

}  // namespace

namespace {

// The stage over feed, whose progress goes to progress.
MetadataExtractionResult runStage(ExtractionFeed& feed, ScanProgressThrottle& progress,
                                  const std::filesystem::path& folder, const ScanControl* control,
                                  const StreamingApply& apply, std::size_t batchSize, MediaWorkLimiter& limiter,
                                  const MediaReaders& readers, const std::shared_ptr<CancellationToken>& cancellation) {
    ExtractionCollector collector;
    batchSize = std::max<std::size_t>(batchSize, 1);

    // Until the first batch is stored, only as many files are read as fill it: a new folder shows
    // its first files as soon as they are read, without the readers competing with that save.
    ExtractionReaders reading(feed, folder, control, limiter, readers, cancellation, batchSize);
    CancellationCallback onCancel(cancellation, [&] { reading.wakeAll(); });
    reading.start();
    std::vector<MetadataItem> taken;
    while (reading.take(taken)) {
        if (!progress.totalKnown())
            if (const auto fed = reading.fedCount()) progress.setTotal(static_cast<int>(*fed));
        for (auto& item : taken) {
            collector.add(std::move(item));
            progress.tick();
        }
        taken.clear();
        // The readers go on while this save runs, up to the read-ahead past what it takes.
        if (collector.result.didStream) reading.allowUpTo(collector.completed + readAheadBatches * batchSize);
        collector.flushIfFull(apply, batchSize, cancellation);
        if (collector.aborted) {
            reading.stopStarting();
            continue;
        }
        const std::size_t pending = collector.ready.newEntries.size() + collector.ready.changedEntries.size();
        if (collector.result.didStream)
            reading.allowUpTo(collector.completed + readAheadBatches * batchSize);
        else
            reading.allowUpTo(collector.completed + (batchSize - std::min(pending, batchSize - 1)));
    }
    reading.join();

    collector.flush(apply, cancellation);
    // The readers have ended: what was fed is all there is, unless the stage stopped first.
    const std::optional<std::size_t> total = reading.fedCount();
    const bool cutShort = reading.fedIncompletely();
    if (!progress.totalKnown() && total && !cutShort) progress.setTotal(static_cast<int>(*total));
    collector.result.isComplete = total && collector.completed == *total && !collector.aborted && !cutShort;
    return std::move(collector.result);
}

}  // namespace

MetadataExtractionResult runExtractionStage(std::vector<MetadataWorkItem> items, const std::filesystem::path& folder,
                                            int totalFound,
                                            const ScanControl* control, const StreamingApply& apply,
                                            std::size_t batchSize, MediaWorkLimiter& limiter,
                                            const MediaReaders& readers,
                                            const std::shared_ptr<CancellationToken>& cancellation) {
    ScanProgressThrottle progress(totalFound, control, totalFound - static_cast<int>(items.size()));
    progress.report();
    if (items.empty()) return {};
    ExtractionFeed feed;
    feed.add(std::move(items));
    feed.finish(false);
    return runStage(feed, progress, folder, control, apply, batchSize, limiter, readers, cancellation);
}

MetadataExtractionResult runExtractionStage(ExtractionFeed& feed, const std::filesystem::path& folder,
                                            const ScanControl* control, const StreamingApply& apply,
                                            std::size_t batchSize, MediaWorkLimiter& limiter,
                                            const MediaReaders& readers,
                                            const std::shared_ptr<CancellationToken>& cancellation) {
    ScanProgressThrottle progress(control);
    return runStage(feed, progress, folder, control, apply, batchSize, limiter, readers, cancellation);
}

}  // namespace vardel
