// The background passes a scan starts by itself: content hashes once the scan bracket has ended,
// metadata re-reads of stale records, and the cancellation of a project's passes.
#include "Vardel/scanning/tests/scan_fixture.h"

#include "Vardel/support/file_digest.h"
#include "Vardel/support/testing/sanitizer_build.h"

#include "Vardel/library/project_bookmark_access.h"

#include <QElapsedTimer>

#include <algorithm>
#include <thread>

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;

// Waits for done, within a bound scaled for a sanitizer build (a pass hashes tens of files).
bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > vardel::test::scaledWait(timeoutMs)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ScanPassesTest : public ScanTest {
protected:
    void SetUp() override {
        backgroundPasses = true;
        ScanTest::SetUp();
    }
    int bookmarkAccessCount() { return ProjectBookmarkAccess::shared()->count(root); }
    std::map<std::string, std::optional<std::string>> hashes() {
        auto context = store->newBackgroundContext();
        std::map<std::string, std::optional<std::string>> out;
        for (auto& [path, record] : recordsByPath(*context)) out[path] = record->fileHash();
        return out;
    }
};

TEST_F(ScanPassesTest, HashesAppearAfterTheScanBracketEndsWithoutAnyoneAsking) {
    for (int i = 0; i < 5; ++i) writePng(root / ("img" + std::to_string(i) + ".png"), "tower", i);
    // Another scan holds the bracket: the pass is queued and started, but hashes nothing yet.
    limiter.scanStarted();
    ScanResult result = scanOk();
    EXPECT_EQ(result.added, 5);
    ASSERT_TRUE(waitFor([&] { return limiter.waiting(MediaWorkLimiter::Priority::deferred) >= 1; }));
    EXPECT_TRUE(service->hasHashBackfillPass(projectId));
    for (const auto& [path, hash] : hashes()) EXPECT_FALSE(hash.has_value()) << path;

    limiter.scanFinished();
    ASSERT_TRUE(waitFor([&] { return !service->hasHashBackfillPass(projectId); }));
    service->waitForBackgroundPasses();
    const auto stored = hashes();
    ASSERT_EQ(stored.size(), 5u);
    for (const auto& [path, hash] : stored) {
        ASSERT_TRUE(hash.has_value()) << path;
        EXPECT_EQ(*hash, sha256Hex(root / path)) << path;
    }
    EXPECT_EQ(bookmarkAccessCount(), 0);  // every cycle gave its folder access back
}

TEST_F(ScanPassesTest, CancellingAProjectsPassesEndsThemAndNothingIsWrittenLater) {
    for (int i = 0; i < 3; ++i) writePng(root / ("img" + std::to_string(i) + ".png"), "bridge", i);
    limiter.scanStarted();
    scanOk();
    ASSERT_TRUE(waitFor([&] { return limiter.waiting(MediaWorkLimiter::Priority::deferred) >= 1; }));

    service->cancelBackgroundPasses(projectId);
    EXPECT_FALSE(service->hasHashBackfillPass(projectId));
    service->waitForBackgroundPasses();  // ends although the bracket is still held
    EXPECT_EQ(limiter.waiting(MediaWorkLimiter::Priority::deferred), 0u);
    limiter.scanFinished();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& [path, hash] : hashes()) EXPECT_FALSE(hash.has_value()) << path;

    // Paths scheduled afterwards start a new pass of their own.
    service->scheduleHashBackfill({"img0.png"}, projectId);
    ASSERT_TRUE(waitFor([&] { return !service->hasHashBackfillPass(projectId); }));
    service->waitForBackgroundPasses();
    const auto stored = hashes();
    EXPECT_TRUE(stored.at("img0.png").has_value());
    EXPECT_FALSE(stored.at("img1.png").has_value());
}

// A quit stops the passes at once, waiting for nothing (the scan bracket is still held), and
// nothing starts afterwards: the records keep no hash until a later launch hashes them.
TEST_F(ScanPassesTest, StopAllEndsThePassesAtOnceAndStartsNoMore) {
    // More than one batch: paths still wait in the queue while the first batch waits to hash.
    const int files = FolderScanService::hashBackfillBatchSize + 10;
    for (int i = 0; i < files; ++i) writePng(root / ("img" + std::to_string(i) + ".png"), "pier", i);
    limiter.scanStarted();
    scanOk();
    ASSERT_TRUE(waitFor([&] { return limiter.waiting(MediaWorkLimiter::Priority::deferred) >= 1; }));
    ASSERT_FALSE(service->pendingHashBackfill(projectId).empty());

    service->stopAll();
    EXPECT_TRUE(service->isStopped());
    EXPECT_TRUE(service->pendingHashBackfill(projectId).empty()) << "the waiting paths were left to the pass";
    service->waitForBackgroundPasses();  // ends although the bracket is still held
    EXPECT_EQ(limiter.waiting(MediaWorkLimiter::Priority::deferred), 0u);
    service->scheduleHashBackfill({"img0.png"}, projectId);
    EXPECT_FALSE(service->hasHashBackfillPass(projectId));
    limiter.scanFinished();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service->waitForBackgroundPasses();
    for (const auto& [path, hash] : hashes()) EXPECT_FALSE(hash.has_value()) << path;

    // The next launch's service hashes them after its scan.
    makeService();
    scanOk();
    ASSERT_TRUE(waitFor([&] { return !service->hasHashBackfillPass(projectId); }));
    service->waitForBackgroundPasses();
    for (const auto& [path, hash] : hashes()) EXPECT_TRUE(hash.has_value()) << path;
}

// A pass that wrote many hashes gives the allocator's free pages back once, after its last hash is
// stored; a smaller pass, or a cancelled one, does not.
struct ReleaseCase {
    const char* name;
    int belowBound;  // files fewer than the bound
    bool cancel;
    int releases;
};

class HashPassReleaseTest : public ScanPassesTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(HashPassReleaseTest, ALargeHashPassReleasesFreeMemoryOnceWhenItEnds) {
    const ReleaseCase& c = GetParam();
    const int bound = FolderScanService::hashBackfillBatchSize + 5;  // more than one cycle's batch
    const int files = bound - c.belowBound;
    for (int i = 0; i < files; ++i) writePng(root / ("img" + std::to_string(i) + ".png"), "quay", i);
    std::atomic<int> releases{0};
    std::atomic<int> hashedAtRelease{-1};
    releaseMemoryAfterHashes = bound;
    releaseFreeMemory = [&] {
        ++releases;
        const auto stored = hashes();
        hashedAtRelease = static_cast<int>(
            std::count_if(stored.begin(), stored.end(), [](const auto& entry) { return entry.second.has_value(); }));
    };
    makeService();
    limiter.scanStarted();
    EXPECT_EQ(scanOk().added, files);
    ASSERT_TRUE(waitFor([&] { return limiter.waiting(MediaWorkLimiter::Priority::deferred) >= 1; }));
    if (c.cancel) service->cancelBackgroundPasses(projectId);
    limiter.scanFinished();
    service->waitForBackgroundPasses();
    EXPECT_EQ(releases.load(), c.releases);
    if (c.releases) {
        EXPECT_EQ(hashedAtRelease.load(), files) << "released before every hash was stored";
    }
    service.reset();  // before the counters its callback refers to
}

INSTANTIATE_TEST_SUITE_P(Passes, HashPassReleaseTest,
                         ::testing::Values(ReleaseCase{"AtTheBound", 0, false, 1},
                                           ReleaseCase{"OneUnderTheBound", 1, false, 0},
                                           ReleaseCase{"Cancelled", 0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanPassesTest, StaleRecordsAreReadAgainAfterARescan) {
    writePng(root / "old.png", "harbour at dusk", 11);
    scanOk();
    service->waitForBackgroundPasses();
    {
        // A record written by an older reading of the file.
        auto context = store->newBackgroundContext();
        auto record = recordsByPath(*context).at("old.png");
        record->setMetadataVersion(4);
        record->setPrompt(std::string("stale"));
        record->setRating(3);
        context->save();
    }
    ScanResult again = scanOk();
    EXPECT_EQ(again.updated, 0);
    ASSERT_TRUE(waitFor([&] { return !service->hasMetadataRefreshPass(projectId); }));
    service->waitForBackgroundPasses();
    auto context = store->newBackgroundContext();
    auto record = recordsByPath(*context).at("old.png");
    EXPECT_EQ(record->metadataVersion(), currentMetadataVersion);
    EXPECT_EQ(record->prompt(), "harbour at dusk");
    EXPECT_EQ(record->rating(), 3);
}

TEST_F(ScanPassesTest, AFolderThatNoLongerResolvesDropsThePendingHashes) {
    writePng(root / "a.png", "field", 1);
    scanOk();
    service->waitForBackgroundPasses();
    {
        auto context = store->newBackgroundContext();
        auto record = recordsByPath(*context).at("a.png");
        record->setFileHash(std::nullopt);
        context->save();
    }
    fs::remove_all(root);
    ScopedLogCapture capture;
    service->scheduleHashBackfill({"a.png"}, projectId);
    service->waitForBackgroundPasses();
    EXPECT_FALSE(service->hasHashBackfillPass(projectId));
    EXPECT_FALSE(hashes().at("a.png").has_value());
    const auto lines = capture.lines("FileSystem");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const LogLine& l) { return l.message == "Hash backfill: could not resolve folder bookmark"; }),
              1);
}

}  // namespace
}  // namespace vardel::testing
