// The extraction stage over real files: reading threads that keep their permit from file to file
// but give it up to a waiting request, the first batch stored before more is read, later batches
// stored while the reading goes on, and the limiter's lock-free view of its waiters.

#include "Vardel/scanning/metadata_extraction.h"

#include "Vardel/scanning/background_priority.h"

#include "Vardel/scanning/tests/media_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;
using Priority = MediaWorkLimiter::Priority;

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class ExtractionStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString());
    }

    // New files img0.png ... in one folder, as work items listed without their absolute path.
    std::vector<MetadataWorkItem> newFiles(int count) {
        std::vector<MetadataWorkItem> items;
        for (int i = 0; i < count; ++i) {
            const std::string path = "img" + std::to_string(i) + ".png";
            writePng(root / path, "castle " + std::to_string(i), i);
            MetadataWorkItem item;
            item.path = path;
            item.scanned.relativePath = path;
            item.scanned.fileSize = static_cast<std::int64_t>(fs::file_size(root / path));
            item.isNew = true;
            item.deferHash = true;
            items.push_back(std::move(item));
        }
        return items;
    }

    // The standard readers behind a hook that runs before each image is read.
    MediaReaders readers() {
        MediaReaders r = MediaReaders::standard();
        r.image = [this, standard = MediaReaders::standard().image](const fs::path& p) {
            const int call = ++readerCalls;
            if (beforeRead) beforeRead(call);
            auto read = standard(p);
            ++readsDone;
            return read;
        };
        return r;
    }

    QTemporaryDir dir;
    fs::path root;
    std::atomic<int> readerCalls{0};
    std::atomic<int> readsDone{0};
    std::function<void(int call)> beforeRead;
};

TEST_F(ExtractionStageTest, AVisibleRequestMadeWhileEveryPermitReadsIsGrantedBeforeAnotherFileStarts) {
    MediaWorkLimiter limiter(3);
    std::mutex mutex;
    std::condition_variable allInside;
    int inside = 0;
    bool go = false;
    std::atomic<int> waitingAtFourthRead{-1};
    std::future<bool> visible;
    beforeRead = [&](int call) {
        if (call == 4) waitingAtFourthRead = static_cast<int>(limiter.waiting(Priority::visible));
        if (call > 3) return;
        std::unique_lock lock(mutex);
        if (++inside < 3) {
            allInside.wait(lock, [&] { return go; });
            return;
        }
        // Every permit is out, each on a file being read: a thumbnail comes on screen now.
        visible = std::async(std::launch::async, [&] {
            const QUuid ticket = QUuid::createUuid();
            if (!limiter.acquire(Priority::visible, ticket)) return false;
            limiter.release(ticket);
            return true;
        });
        ASSERT_TRUE(eventually([&] { return limiter.waiting(Priority::visible) == 1; }));
        EXPECT_TRUE(limiter.hasWaiters(Priority::visible));
        EXPECT_TRUE(limiter.hasWaiters(Priority::background));
        go = true;
        allInside.notify_all();
    };
    std::vector<MetadataWorkItem> items = newFiles(30);
    std::size_t stored = 0;
    const StreamingApply apply = [&](const FileScanOutput& batch, bool) {
        stored += batch.newEntries.size();
        return ApplyOutcome{};
    };
    const MediaReaders r = readers();
    MetadataExtractionResult result =
        runExtractionStage(std::move(items), root, 30, nullptr, apply, 100, limiter, r, nullptr);
    EXPECT_TRUE(visible.get());
    // Granted by the first reader done with its file, before any further file was started.
    EXPECT_EQ(waitingAtFourthRead.load(), 0);
    EXPECT_TRUE(result.isComplete);
    EXPECT_EQ(stored, 30u);
    EXPECT_EQ(result.streamedNewIDs.size(), 30u);
    EXPECT_EQ(limiter.inUse(), 0);
    EXPECT_LE(limiter.peakInUse(), 3);
    EXPECT_FALSE(limiter.hasWaiters(Priority::deferred));
}

TEST_F(ExtractionStageTest, TheFirstBatchIsStoredBeforeMoreIsReadAndLaterOnesWhileReadingGoesOn) {
    MediaWorkLimiter limiter(4);
    constexpr std::size_t batchSize = 20;
    constexpr int fileCount = 300;
    std::vector<MetadataWorkItem> items = newFiles(fileCount);
    std::vector<std::size_t> sizes;
    std::vector<bool> flags;
    std::set<QUuid> ids;
    int callsDuringFirst = -1;
    bool readDuringSecond = false;
    // Reads past the first six batches wait until the second batch is being stored: however the
    // threads are scheduled, the reading cannot have reached its limit (ten batches past what is
    // stored) before that store, so more files are left to read during it.
    std::atomic<bool> secondBeingStored{false};
    beforeRead = [&](int call) {
        if (call > static_cast<int>(6 * batchSize)) eventually([&] { return secondBeingStored.load(); });
    };
    const StreamingApply apply = [&](const FileScanOutput& batch, bool deduplicate) {
        sizes.push_back(batch.newEntries.size() + batch.changedEntries.size());
        flags.push_back(deduplicate);
        for (const auto& [m, id] : batch.newEntries) ids.insert(id);
        if (sizes.size() == 1) {
            // Nothing beyond the first batch is read while it is stored.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            callsDuringFirst = readerCalls.load();
        } else if (sizes.size() == 2) {
            // The reading goes on while this batch is stored: files beyond those stored are read.
            secondBeingStored = true;
            readDuringSecond = eventually([&] { return readsDone.load() > static_cast<int>(ids.size()); });
        }
        return ApplyOutcome{};
    };
    int lastProgress = -1, reports = 0;
    ScanControl control;
    control.onProgress = [&](int completed, int total) {
        EXPECT_EQ(total, fileCount);
        EXPECT_GT(completed, lastProgress);
        lastProgress = completed;
        ++reports;
    };
    const MediaReaders r = readers();
    MetadataExtractionResult result =
        runExtractionStage(std::move(items), root, fileCount, &control, apply, batchSize, limiter, r, nullptr);

    EXPECT_TRUE(result.isComplete);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes.front(), batchSize);
    EXPECT_EQ(callsDuringFirst, static_cast<int>(batchSize));
    EXPECT_TRUE(readDuringSecond);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], batchSize) << "batch " << i;
    EXPECT_TRUE(flags.front());
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
    // Every file stored once, and each handed over id is one of them.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(fileCount));
    EXPECT_EQ(result.streamedNewIDs.size(), static_cast<std::size_t>(fileCount));
    EXPECT_EQ(std::set<QUuid>(result.streamedNewIDs.begin(), result.streamedNewIDs.end()), ids);
    EXPECT_EQ(std::set<std::string>(result.streamedPaths.begin(), result.streamedPaths.end()).size(),
              static_cast<std::size_t>(fileCount));
    EXPECT_EQ(lastProgress, fileCount);
    EXPECT_EQ(reports, fileCount + 1);  // the first figure, then every file: 300 ÷ 200 is a step of 1
    EXPECT_EQ(limiter.inUse(), 0);
}

TEST_F(ExtractionStageTest, AReaderWaitingForTheLibraryHoldsNoPermit) {
    MediaWorkLimiter limiter(2);
    std::vector<MetadataWorkItem> items = newFiles(12);
    int inUseDuringFirst = -1;
    bool visibleServed = false;
    const StreamingApply apply = [&](const FileScanOutput&, bool) {
        if (inUseDuringFirst < 0) {
            // The readers have read the first batch and wait for it to be stored.
            EXPECT_TRUE(eventually([&] { return limiter.inUse() == 0; }));
            inUseDuringFirst = limiter.inUse();
            const QUuid ticket = QUuid::createUuid();
            visibleServed = limiter.acquire(Priority::visible, ticket);
            limiter.release(ticket);
        }
        return ApplyOutcome{};
    };
    const MediaReaders r = readers();
    MetadataExtractionResult result =
        runExtractionStage(std::move(items), root, 12, nullptr, apply, 5, limiter, r, nullptr);
    EXPECT_EQ(inUseDuringFirst, 0);
    EXPECT_TRUE(visibleServed);
    EXPECT_TRUE(result.isComplete);
    EXPECT_EQ(result.streamedNewIDs.size(), 12u);
}

TEST_F(ExtractionStageTest, ABatchThatCannotReadTheLibraryEndsTheReading) {
    MediaWorkLimiter limiter(2);
    std::vector<MetadataWorkItem> items = newFiles(60);
    int batches = 0;
    const StreamingApply apply = [&](const FileScanOutput&, bool) {
        ++batches;
        ApplyOutcome failed;
        failed.readFailed = true;
        return failed;
    };
    const MediaReaders r = readers();
    MetadataExtractionResult result =
        runExtractionStage(std::move(items), root, 60, nullptr, apply, 10, limiter, r, nullptr);
    EXPECT_EQ(batches, 1);
    EXPECT_TRUE(result.readFailed);
    EXPECT_FALSE(result.isComplete);
    EXPECT_TRUE(result.streamedNewIDs.empty());
    // The first batch is all that was read before the failure was known; the reading ended then.
    EXPECT_EQ(readerCalls.load(), 10);
    EXPECT_EQ(limiter.inUse(), 0);
}

TEST_F(ExtractionStageTest, TheReadersRunBelowThePriorityOfTheThreadThatSavesTheBatches) {
    const int stageNice = currentThreadNice();
    if (stageNice >= 19) GTEST_SKIP() << "this thread already runs at the lowest priority";
    MediaWorkLimiter limiter(3);
    std::vector<MetadataWorkItem> items = newFiles(40);
    std::mutex mutex;
    std::set<int> readerNices;
    std::set<std::thread::id> readerThreads;
    beforeRead = [&](int) {
        std::lock_guard lock(mutex);
        readerNices.insert(currentThreadNice());
        readerThreads.insert(std::this_thread::get_id());
    };
    std::set<int> savingNices;
    const StreamingApply apply = [&](const FileScanOutput&, bool) {
        savingNices.insert(currentThreadNice());
        return ApplyOutcome{};
    };
    const MediaReaders r = readers();
    MetadataExtractionResult result =
        runExtractionStage(std::move(items), root, 40, nullptr, apply, 10, limiter, r, nullptr);
    EXPECT_TRUE(result.isComplete);
    EXPECT_EQ(result.streamedNewIDs.size(), 40u);
    EXPECT_FALSE(readerThreads.count(std::this_thread::get_id())) << "the files are read on threads of their own";
    EXPECT_EQ(readerNices, std::set<int>{std::min(stageNice + scanHelperPrioritySteps, 19)});
    // The saves and the thread that ran the stage keep their priority.
    EXPECT_EQ(savingNices, std::set<int>{stageNice});
    EXPECT_EQ(currentThreadNice(), stageNice);
}

// The readers go on while a batch is saved, up to the read-ahead past everything that save holds,
// and the next save takes all they read meanwhile. (Were the allowance renewed only after each
// save, the readers would stop that much short of it during the save, and the saves would
// alternate about the read-ahead.)
TEST_F(ExtractionStageTest, ASaveTakesAFullReadAheadReadWhileTheLastOneWasSaved) {
    MediaWorkLimiter limiter(3);
    constexpr std::size_t batchSize = 10;
    constexpr std::size_t readAhead = 50 * batchSize;
    // Enough files for a full read-ahead past the second save however much the readers read during
    // the first (at most the read-ahead past the first batch).
    constexpr int fileCount = static_cast<int>(batchSize + 3 * readAhead + 100);
    std::vector<MetadataWorkItem> items = newFiles(fileCount);
    std::vector<std::size_t> sizes;
    std::size_t stored = 0;
    bool readAheadDuringSecond = false;
    const StreamingApply apply = [&](const FileScanOutput& batch, bool) {
        sizes.push_back(batch.newEntries.size());
        stored += batch.newEntries.size();
        if (sizes.size() == 2) {
            const int target = static_cast<int>(stored + readAhead);
            readAheadDuringSecond = eventually([&] { return readsDone.load() >= target; });
            // Nothing beyond it is started.
            EXPECT_EQ(readerCalls.load(), target);
        }
        return ApplyOutcome{};
    };
    const MediaReaders r = readers();
    MetadataExtractionResult result =
        runExtractionStage(std::move(items), root, fileCount, nullptr, apply, batchSize, limiter, r, nullptr);
    EXPECT_TRUE(result.isComplete);
    EXPECT_TRUE(readAheadDuringSecond);
    ASSERT_GE(sizes.size(), 3u);
    // All of it but the last files of the readers, which may still be handing theirs over.
    EXPECT_GE(sizes[2], readAhead - 3);
    EXPECT_LE(sizes[2], readAhead);
    EXPECT_EQ(stored, static_cast<std::size_t>(fileCount));
}

// Items fed while the stage runs (a listing made beside the reading): the readers read what has
// come, wait for more without a permit instead of ending, and the stage ends with the feed. A
// feed cut short (the listing stopped) leaves the stage incomplete though it read all it was fed.
TEST_F(ExtractionStageTest, AFedStageReadsItemsAsTheyComeAndEndsWithTheFeed) {
    for (const bool cutShort : {false, true}) {
        SCOPED_TRACE(cutShort ? "cut short" : "complete");
        readerCalls = 0;
        readsDone = 0;
        MediaWorkLimiter limiter(3);
        std::vector<MetadataWorkItem> items = newFiles(90);
        std::vector<std::vector<MetadataWorkItem>> runs(3);
        for (std::size_t i = 0; i < items.size(); ++i) runs[i / 30].push_back(std::move(items[i]));
        ExtractionFeed feed;
        feed.add(std::move(runs[0]));
        std::mutex mutex;
        std::vector<std::string> stored;
        const StreamingApply apply = [&](const FileScanOutput& batch, bool) {
            std::lock_guard lock(mutex);
            for (const auto& [m, id] : batch.newEntries) stored.push_back(m.relativePath);
            return ApplyOutcome{};
        };
        std::vector<std::pair<int, int>> progress;
        ScanControl control;
        control.onProgress = [&](int completed, int total) {
            std::lock_guard lock(mutex);
            progress.emplace_back(completed, total);
        };
        int inUseBetweenRuns = -1;
        bool progressBeforeEnd = true;
        std::thread lister([&] {
            // Everything fed so far is read and stored; the readers wait for more, holding no permit.
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return stored.size() == 30;
            }));
            EXPECT_TRUE(eventually([&] { return limiter.inUse() == 0; }));
            inUseBetweenRuns = limiter.inUse();
            feed.add(std::move(runs[1]));
            feed.add(std::move(runs[2]));
            EXPECT_TRUE(eventually([&] { return readsDone.load() == 90; }));
            std::lock_guard lock(mutex);
            progressBeforeEnd = !progress.empty();
            feed.finish(cutShort);
        });
        const MediaReaders r = readers();
        MetadataExtractionResult result = runExtractionStage(feed, root, &control, apply, 10, limiter, r, nullptr);
        lister.join();
        EXPECT_EQ(inUseBetweenRuns, 0);
        EXPECT_EQ(readerCalls.load(), 90);
        EXPECT_EQ(result.isComplete, !cutShort);
        EXPECT_EQ(result.streamedNewIDs.size(), 90u);
        // Every file stored once.
        EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 90u);
        EXPECT_EQ(stored.size(), 90u);
        // No figure before the total is known; then figures of that total up to every file read.
        EXPECT_FALSE(progressBeforeEnd);
        if (cutShort) {
            EXPECT_TRUE(progress.empty()) << "a listing cut short has no total";
        } else {
            ASSERT_FALSE(progress.empty());
            for (const auto& [completed, total] : progress) EXPECT_EQ(total, 90);
            EXPECT_EQ(progress.back().first, 90);
        }
        EXPECT_EQ(limiter.inUse(), 0);
    }
}

TEST(BackgroundPriorityTest, ACpuPriorityLoweredByStepsStopsAtTheLowestAndLeavesTheIoClass) {
    // On a thread of its own: an unprivileged process cannot raise it again.
    struct Seen {
        int before = 0, afterFive = 0, afterMany = 0, ioBefore = 0, ioAfter = 0;
        bool lowered = false, loweredAgain = false;
    } seen;
    std::thread([&] {
        seen.before = currentThreadNice();
        seen.ioBefore = currentThreadIoClass();
        seen.lowered = lowerCurrentThreadCpuPriority(5);
        seen.afterFive = currentThreadNice();
        seen.loweredAgain = lowerCurrentThreadCpuPriority(40);
        seen.afterMany = currentThreadNice();
        seen.ioAfter = currentThreadIoClass();
    }).join();
    EXPECT_TRUE(seen.lowered);
    EXPECT_EQ(seen.afterFive, std::min(seen.before + 5, 19));
    EXPECT_TRUE(seen.loweredAgain);
    EXPECT_EQ(seen.afterMany, 19);
    EXPECT_EQ(seen.ioAfter, seen.ioBefore);
    EXPECT_EQ(currentThreadNice(), seen.before) << "the caller's own thread is not touched";
}

TEST(MediaWorkLimiterWaitersTest, WaitersAreSeenByPriorityWithoutTheLock) {
    MediaWorkLimiter limiter(1);
    const QUuid holder = QUuid::createUuid(), deferred = QUuid::createUuid(), background = QUuid::createUuid();
    EXPECT_FALSE(limiter.hasWaiters(Priority::deferred));
    ASSERT_TRUE(limiter.acquire(Priority::background, holder));
    auto d = std::async(std::launch::async, [&] { return limiter.acquire(Priority::deferred, deferred); });
    ASSERT_TRUE(eventually([&] { return limiter.waiting(Priority::deferred) == 1; }));
    EXPECT_FALSE(limiter.hasWaiters(Priority::background));
    EXPECT_TRUE(limiter.hasWaiters(Priority::deferred));
    auto b = std::async(std::launch::async, [&] { return limiter.acquire(Priority::background, background); });
    ASSERT_TRUE(eventually([&] { return limiter.waiting(Priority::background) == 1; }));
    EXPECT_FALSE(limiter.hasWaiters(Priority::visible));
    EXPECT_TRUE(limiter.hasWaiters(Priority::background));
    limiter.promote(background);  // still waiting: a permit is out
    EXPECT_TRUE(limiter.hasWaiters(Priority::visible));
    limiter.release(holder);
    EXPECT_TRUE(b.get());
    EXPECT_FALSE(limiter.hasWaiters(Priority::background));
    EXPECT_TRUE(limiter.hasWaiters(Priority::deferred));
    limiter.release(background);
    EXPECT_TRUE(d.get());
    EXPECT_FALSE(limiter.hasWaiters(Priority::deferred));
    limiter.release(deferred);
}

}  // namespace
}  // namespace vardel::testing
