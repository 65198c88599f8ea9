// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#ifdef VARDEL_HAVE_VIPS
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")
#endif

#include "Vardel/scanning/tests/scan_fixture.h"

#include "Vardel/scanning/background_priority.h"
#include "Vardel/scanning/enumeration_phase.h"
#include "Vardel/scanning/folder_enumerator.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;

std::string folderName(int i) { return "set" + std::to_string(i); }

// Sets a file's modification time to an exact nanosecond value.
void setModificationTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool hasLine(const std::vector<LogLine>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.message == text; });
}

bool hasMatch(const std::vector<LogLine>& lines, const std::string& pattern) {
    const std::regex expression(pattern);
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return std::regex_match(l.message, expression); });
}

// Whether condition holds within a few seconds.
bool becomesTrue(const std::function<bool()>& condition) {
    for (int i = 0; i < 2500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class FolderScanTest : public ScanTest {
protected:
    // PNGs with generation text in 100 folders, plus a JPEG, a video and an audio file when the tools exist.
    int buildTree(int pngCount, bool otherKinds = false) {
        for (int i = 0; i < pngCount; ++i)
            writePng(root / folderName(i % 100) / ("img" + std::to_string(i) + ".png"), "castle " + std::to_string(i), i);
        int count = pngCount;
        if (!otherKinds) return count;
#ifdef VARDEL_HAVE_VIPS
        vips::VImage::black(16, 12).jpegsave((root / folderName(1) / "photo.jpg").c_str());
        ++count;
#endif
        if (haveFfmpeg()) {
            if (makeMp4(root / folderName(2) / "clip.mp4")) ++count;
            if (makeWav(root / folderName(3) / "tone.wav")) ++count;
        }
        return count;
    }
};

TEST_F(FolderScanTest, FirstScanRecordsEveryFileAndRescansReadNothingUnchanged) {
    const int n = buildTree(300, true);
    ScopedLogCapture capture;
    ScanResult first = scanOk();
    EXPECT_EQ(first.added, n);
    EXPECT_EQ(first.removed, 0);
    EXPECT_EQ(first.updated, 0);
    EXPECT_EQ(first.moved, 0);
    EXPECT_TRUE(first.warnings.empty());
    EXPECT_FALSE(first.wasStopped);
    EXPECT_EQ(first.folderURL, root);
    EXPECT_EQ(static_cast<int>(first.thumbnailCandidates.size()), n);

    auto context = store->newBackgroundContext();
    auto byPath = recordsByPath(*context);
    ASSERT_EQ(static_cast<int>(byPath.size()), n);
    for (const auto& [path, r] : byPath) EXPECT_EQ(r->metadataVersion(), currentMetadataVersion) << path;
    const auto& png = byPath.at("set7/img7.png");
    EXPECT_EQ(png->prompt(), "castle 7");
    EXPECT_EQ(png->seed(), "7");
    EXPECT_EQ(png->mediaType(), "image");
    EXPECT_EQ(png->width(), 8);
    EXPECT_EQ(png->fileSize(), static_cast<std::int64_t>(fs::file_size(root / "set7/img7.png")));
    if (byPath.count("set2/clip.mp4")) {
        EXPECT_EQ(byPath.at("set2/clip.mp4")->mediaType(), "video");
        EXPECT_EQ(byPath.at("set2/clip.mp4")->width(), 64);
    }
    if (byPath.count("set3/tone.wav")) {
        EXPECT_EQ(byPath.at("set3/tone.wav")->mediaType(), "audio");
    }
    // The new records wait for their content hash.
    EXPECT_EQ(static_cast<int>(service->pendingHashBackfill(projectId).size()), n);

    const auto perf = capture.lines("ScanPerf");
    // Durations and counts are public: the numbers are printed even without debug logging.
    EXPECT_TRUE(hasMatch(perf, fmt::format(R"(Enumeration: [0-9]+(\.[0-9]+)?s \({} files\))", n)));
    EXPECT_TRUE(hasMatch(perf, fmt::format(R"(Metadata extraction: [0-9]+(\.[0-9]+)?s \({} new, 0 changed, 0 unhashed\))", n)));
    EXPECT_TRUE(hasMatch(perf, R"(CoreData apply: [0-9]+(\.[0-9]+)?s)"));
    EXPECT_TRUE(hasLine(capture.lines("FileSystem"),
                        fmt::format("Scan complete — added: {}, removed: 0, moved: 0, updated: 0, skipped: 0", n)));

    // Unchanged: nothing is opened and nothing counted.
    ScanResult again = scanOk();
    EXPECT_EQ(readerCalls, 0);
    EXPECT_EQ(again.added + again.removed + again.updated + again.moved, 0);
    EXPECT_TRUE(again.thumbnailCandidates.empty());

    // Touching 1% of the files (a new nanosecond time, same size) reads exactly those again.
    std::vector<std::string> touched;
    for (int i = 0; i < 300; i += 100) touched.push_back(folderName(i % 100) + "/img" + std::to_string(i) + ".png");
    for (const auto& p : touched) setModificationTime(root / p, 1'700'000'000, 123'456'789);
    ScanResult afterTouch = scanOk();
    EXPECT_EQ(afterTouch.updated, static_cast<int>(touched.size()));
    EXPECT_EQ(afterTouch.added + afterTouch.removed + afterTouch.moved, 0);
    EXPECT_EQ(readerCalls, static_cast<int>(touched.size()));
    // A change within the same millisecond is still a change: the time is kept to the nanosecond.
    setModificationTime(root / touched[0], 1'700'000'000, 123'456'790);
    EXPECT_EQ(scanOk().updated, 1);
    EXPECT_EQ(scanOk().updated, 0);
}

TEST_F(FolderScanTest, RenamedHashedFilesAreMovesThatKeepIdRatingAndTags) {
    buildTree(20);
    ASSERT_EQ(scanOk().added, 20);
    const std::vector<std::string> from{"set1/img1.png", "set2/img2.png", "set3/img3.png", "set4/img4.png",
                                        "set5/img5.png"};
    std::map<std::string, QUuid> ids;
    {
        auto context = store->newBackgroundContext();
        auto tag = context->insert<TagEntity>();
        tag->setName("favourite");
        for (auto& [path, r] : recordsByPath(*context)) {
            ids[path] = r->id();
            r->setFileHash(sha256Hex(root / path));
            if (std::find(from.begin(), from.end(), path) != from.end()) {
                r->setRating(4);
                r->addTagsObject(tag);
            }
        }
        context->save();
    }
    for (std::size_t i = 0; i < from.size(); ++i)
        fs::rename(root / from[i], root / folderName(6) / ("renamed" + std::to_string(i) + ".png"));

    ScanResult result = scanOk();
    EXPECT_EQ(result.moved, 5);
    EXPECT_EQ(result.added, 0);
    EXPECT_EQ(result.removed, 0);
    auto context = store->newBackgroundContext();
    auto byPath = recordsByPath(*context);
    EXPECT_EQ(byPath.size(), 20u);
    for (std::size_t i = 0; i < from.size(); ++i) {
        const auto& r = byPath.at("set6/renamed" + std::to_string(i) + ".png");
        EXPECT_EQ(r->id(), ids.at(from[i]));
        EXPECT_EQ(r->rating(), 4);
        ASSERT_EQ(r->tags().size(), 1u);
        EXPECT_EQ(r->tags()[0]->name(), "favourite");
    }
}

TEST_F(FolderScanTest, TwoIdenticalCopiesOfADeletedFileAreNotAMove) {
    writePng(root / "a/original.png", "lighthouse", 1);
    ASSERT_EQ(scanOk().added, 1);
    QUuid oldId;
    {
        auto context = store->newBackgroundContext();
        auto r = records(*context).at(0);
        oldId = r->id();
        r->setFileHash(sha256Hex(root / "a/original.png"));
        context->save();
    }
    fs::copy_file(root / "a/original.png", root / "a/copy1.png");
    fs::copy_file(root / "a/original.png", root / "a/copy2.png");
    fs::remove(root / "a/original.png");
    ScanResult result = scanOk();
    EXPECT_EQ(result.moved, 0);
    EXPECT_EQ(result.added, 2);
    EXPECT_EQ(result.removed, 1);
    auto context = store->newBackgroundContext();
    for (const auto& r : records(*context)) EXPECT_NE(r->id(), oldId);
}

TEST_F(FolderScanTest, StopKeepsWhatWasReadAndRemovesNothing) {
    buildTree(40);
    ASSERT_EQ(scanOk().added, 40);
    fs::remove(root / "set5/img5.png");
    for (int i = 0; i < 200; ++i) writePng(root / "new" / ("n" + std::to_string(i) + ".png"), "new", i);
    auto control = std::make_shared<ScanControl>();
    beforeRead = [&](const fs::path&) {
        if (readerCalls >= 10) control->requestStop();
    };
    ScanResult result = scanOk(ScanScope::full(), control);
    EXPECT_TRUE(result.wasStopped);
    EXPECT_EQ(result.removed, 0);
    EXPECT_GT(result.added, 0);
    EXPECT_LT(result.added, 200);
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    EXPECT_TRUE(byPath.count("set5/img5.png"));
    EXPECT_EQ(static_cast<int>(byPath.size()), 40 + result.added);
    // Stopped before anything was read: nothing is stored either.
    auto early = std::make_shared<ScanControl>();
    early->requestStop();
    ScanResult none = scanOk(ScanScope::full(), early);
    EXPECT_TRUE(none.wasStopped);
    EXPECT_EQ(none.added + none.removed, 0);
    EXPECT_EQ(readerCalls, 0);
}

TEST_F(FolderScanTest, CancelGivesTheEmptyResult) {
    buildTree(30);
    // The readers run on the scan's threads and may start before scan() has returned its task:
    // they wait for it.
    std::promise<ScanTask> started;
    std::shared_future<ScanTask> task = started.get_future().share();
    beforeRead = [task](const fs::path&) { task.get().cancel(); };
    readerCalls = 0;
    started.set_value(service->scan(projectId, ScanScope::full(), std::make_shared<ScanControl>()));
    ScanOutcome outcome = task.get().future.result();
    ASSERT_TRUE(std::holds_alternative<ScanResult>(outcome));
    const auto& result = std::get<ScanResult>(outcome);
    EXPECT_FALSE(result.folderURL.has_value());
    EXPECT_EQ(result.added + result.removed + result.updated + result.moved, 0);
    EXPECT_FALSE(result.wasStopped);
    EXPECT_LT(readerCalls, 30);
}

TEST_F(FolderScanTest, ACancellationDuringTheApplyRunsNothingOfItOnceTheScanHasReturned) {
    buildTree(10);
    ASSERT_EQ(scanOk().added, 10);
    for (int i = 0; i < 10; i += 3)
        setModificationTime(root / folderName(i) / ("img" + std::to_string(i) + ".png"), 1'600'000'000, 7);

    auto cancellation = std::make_shared<CancellationToken>();
    std::promise<void> inApply, cancelling, scanReturned;
    std::shared_future<void> cancellingStarted = cancelling.get_future().share();
    std::shared_future<void> returned = scanReturned.get_future().share();
    // A listener of the scan's token registered before the scan's own: while it runs, the scan
    // finishes its apply and returns.
    CancellationCallback listener(cancellation, [&] {
        cancelling.set_value();
        returned.wait();
    });
    std::atomic<bool> entered{false};
    hooks.fetch = [&, standard = ApplyHooks::standard().fetch](const FetchRequest& request, ObjectContext& context) {
        if (!entered.exchange(true)) {
            inApply.set_value();
            cancellingStarted.wait();
        }
        return standard(request, context);
    };
    makeService();
    std::thread canceller([&, ready = inApply.get_future()] {
        ready.wait();
        cancellation->cancel();
    });
    ScanOutcome outcome = service->runScan(projectId, ScanScope::full(), std::make_shared<ScanControl>(), cancellation);
    scanReturned.set_value();
    canceller.join();
    ASSERT_TRUE(std::holds_alternative<ScanResult>(outcome));
    EXPECT_FALSE(std::get<ScanResult>(outcome).folderURL.has_value());
}

TEST_F(FolderScanTest, AChangedFileLosesAHashStoredWhileTheScanRead) {
    buildTree(3);
    ASSERT_EQ(scanOk().added, 3);
    const std::string path = "set1/img1.png";
    writePng(root / path, "a castle rewritten with a longer prompt", 99);
    std::atomic<bool> stored{false};
    hooks.fetch = [&, standard = ApplyHooks::standard().fetch](const FetchRequest& request, ObjectContext& context) {
        auto fetched = standard(request, context);
        // A back-fill of the old contents stores their hash after the scan read the record.
        if (!stored.exchange(true)) {
            auto backfill = store->newBackgroundContext();
            recordsByPath(*backfill).at(path)->setFileHash(std::string(64, 'e'));
            backfill->save();
        }
        return fetched;
    };
    makeService();
    EXPECT_EQ(scanOk().updated, 1);
    ASSERT_TRUE(stored.load());
    auto context = store->newBackgroundContext();
    const auto record = recordsByPath(*context).at(path);
    EXPECT_EQ(record->fileHash(), std::nullopt);
    EXPECT_EQ(record->fileSize(), static_cast<std::int64_t>(fs::file_size(root / path)));
    EXPECT_EQ(record->prompt(), std::string("a castle rewritten with a longer prompt"));
}

TEST_F(FolderScanTest, PartialScopesLookOnlyAtTheirFilesAndTrees) {
    buildTree(30);
    ASSERT_EQ(scanOk().added, 30);
    fs::remove(root / "set1/img1.png");                        // outside the scope: stays recorded
    setModificationTime(root / "set2/img2.png", 1'600'000'000, 5);  // in the tree
    setModificationTime(root / "set4/img4.png", 1'600'000'000, 5);  // outside: not read
    writePng(root / "set3/fresh.png", "fresh", 1);               // requested file
    writePng(root / "set3/other.png", "other", 2);               // not requested
    ScanResult result = scanOk(ScanScope::partial({"set3/fresh.png", "set9/gone.png"}, {"set2"}));
    EXPECT_EQ(result.added, 1);
    EXPECT_EQ(result.updated, 1);
    EXPECT_EQ(result.removed, 0);
    EXPECT_EQ(readerCalls, 2);
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    EXPECT_TRUE(byPath.count("set1/img1.png"));
    EXPECT_FALSE(byPath.count("set3/other.png"));
    // The tree's vanished file is removed by a scan of that tree.
    fs::remove(root / "set2/img2.png");
    EXPECT_EQ(scanOk(ScanScope::partial({}, {"set2"})).removed, 1);
}

// The snapshot of a project that holds most of the library is read by a pass over the table, that
// of a small one through the project's index: either way it holds that project's records alone,
// in path order, though they were added out of it.
TEST_F(FolderScanTest, SnapshotsOfALargeAndASmallProjectOfOneLibrary) {
    QUuid otherId;
    {
        auto context = store->newBackgroundContext();
        auto own = std::static_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        auto other = context->insert<ProjectEntity>();
        other->setName("Other");
        other->setFolderBookmark("elsewhere");
        otherId = other->id();
        const auto add = [&](const std::shared_ptr<ProjectEntity>& project, const std::string& path) {
            MediaMetadata m;
            m.relativePath = path;
            m.mediaType = "image";
            auto record = context->insert<MediaEntity>();
            record->apply(m);
            record->setProject(project);
        };
        for (const char* path : {"b/2.png", "a.png", "c.png", "b/1.png"}) add(own, path);
        add(other, "a.png");
        context->save();
    }
    auto context = store->newBackgroundContext();
    const auto paths = [&](const QUuid& id) {
        std::vector<std::string> out;
        const auto snapshot = fetchSnapshots(id, ScanScope::full(), *context);
        if (snapshot)
            for (const auto& r : snapshot->records) out.push_back(r.relativePath);
        return out;
    };
    EXPECT_EQ(paths(projectId), (std::vector<std::string>{"a.png", "b/1.png", "b/2.png", "c.png"}));
    EXPECT_EQ(paths(otherId), (std::vector<std::string>{"a.png"}));
}

TEST_F(FolderScanTest, DuplicateRecordsOfOnePathAreReducedToTheKeeperWithTheirValues) {
    writePng(root / "a.png", "a", 1);
    writePng(root / "b.png", "b", 2);
    ASSERT_EQ(scanOk().added, 2);
    QUuid keeperId;
    {
        auto context = store->newBackgroundContext();
        auto project = std::static_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        auto original = recordsByPath(*context).at("a.png");
        original->setRating(3);
        auto red = context->insert<TagEntity>();
        red->setName("red-car");
        original->addTagsObject(red);
        MediaMetadata m;
        m.relativePath = "a.png";
        m.mediaType = "image";
        auto second = context->insert<MediaEntity>();
        second->apply(m);
        second->setProject(project);
        second->setRating(5);
        auto third = context->insert<MediaEntity>();
        third->apply(m);
        third->setProject(project);
        third->setColorLabel("blue");
        auto night = context->insert<TagEntity>();
        night->setName("night");
        third->addTagsObject(night);
        keeperId = second->id();
        context->save();
    }
    ScanResult result = scanOk();
    EXPECT_EQ(result.added + result.removed, 0);
    auto context = store->newBackgroundContext();
    auto all = records(*context);
    ASSERT_EQ(all.size(), 2u);
    auto keeper = recordsByPath(*context).at("a.png");
    EXPECT_EQ(keeper->id(), keeperId);
    EXPECT_EQ(keeper->rating(), 5);
    EXPECT_EQ(keeper->colorLabel(), "blue");
    std::set<std::string> names;
    for (auto& t : keeper->tags()) names.insert(t->name());
    EXPECT_EQ(names, (std::set<std::string>{"red-car", "night"}));
}

// A long first scan keeps the write-ahead log near the store's bound: it is copied into the
// library file between the batches and started over, rather than growing with every record, and
// the next write after the scan cuts its file back to the bound.
TEST_F(FolderScanTest, ALongImportKeepsTheLogNearTheStoresBound) {
    constexpr std::int64_t limit = 256 * 1024;
    service.reset();
    store.reset();
    const fs::path file = fs::path(dir.path().toStdString()) / "Vardel.sqlite";
    StoreOptions storeOptions;
    storeOptions.busyTimeoutMilliseconds = 100;
    storeOptions.logSizeLimitBytes = limit;
    store = LibraryStore::openFile(file, storeOptions);
    const fs::path log = file.string() + "-wal";
    const auto logSize = [&] {
        std::error_code ec;
        const auto size = fs::file_size(log, ec);
        return ec ? std::int64_t{0} : static_cast<std::int64_t>(size);
    };
    // The log header's checkpoint sequence number (big-endian, at byte 12), which SQLite counts up
    // each time a write starts the log over from its beginning.
    const auto logStarts = [&]() -> std::optional<std::uint32_t> {
        std::ifstream in(log, std::ios::binary);
        unsigned char header[16];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
        return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) |
               (std::uint32_t{header[14]} << 8) | std::uint32_t{header[15]};
    };
    std::vector<std::int64_t> sizes;
    std::vector<std::uint32_t> starts;
    hooks.beforeSaveLock = [&] {
        sizes.push_back(logSize());
        if (const auto n = logStarts()) starts.push_back(*n);
    };
    makeService();
    const int n = buildTree(10000);
    ASSERT_EQ(scanOk().added, n);
    sizes.push_back(logSize());
    if (const auto count = logStarts()) starts.push_back(*count);
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_GT(static_cast<std::int64_t>(fs::file_size(file)), 4 * limit) << "too few pages written to tell";
    // The scan wrote several times the bound through the log, and the log was started over between
    // its batches once a checkpoint had copied it all. Each start cuts the file back to the bound or
    // to that save's own pages, whichever is larger, so whether the file looks smaller between two
    // saves depends on the batches' sizes, which depend on how fast the readers ran.
    ASSERT_GE(starts.size(), 2u);
    int restarts = 0;
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i] != starts[i - 1]) ++restarts;
    EXPECT_GE(restarts, 1) << "the log was never started over; its file grew to "
                           << *std::max_element(sizes.begin(), sizes.end());
    EXPECT_EQ(recordCount(), static_cast<std::size_t>(n));
    // Once the scan is over, a checkpoint copies the rest, and the next edit, a small one, starts
    // the log over and leaves its file at the bound.
    {
        auto context = store->newBackgroundContext();
        context->connection().execute("PRAGMA wal_checkpoint(PASSIVE)");
        auto all = records(*context);
        ASSERT_FALSE(all.empty());
        all.front()->setRating(2);
        context->save();
    }
    EXPECT_LE(logSize(), limit) << "the log's file was not cut back after the scan; it grew to "
                                << *std::max_element(sizes.begin(), sizes.end());
}

// The nice values of this process's threads of that name, read from /proc.
std::vector<int> niceOfThreadsNamed(const std::string& name) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // The fields after the command's closing parenthesis: state is the 3rd, nice the 19th.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i)
            if (i == 19) out.push_back(std::stoi(field));
    }
    return out;
}

// The copying of the log into the library file runs beside the saves on a thread of its own, which
// gives way to the saving thread on a busy processor; the saving thread keeps its priority.
TEST_F(FolderScanTest, TheLogIsCopiedOnAThreadBelowThePriorityOfTheSaves) {
    std::optional<int> savingNice;
    std::vector<int> copying;
    hooks.beforeSaveLock = [&] {
        if (savingNice) return;
        savingNice = currentThreadNice();
        // The copying thread is started with the first save and names itself as it starts.
        for (int i = 0; i < 2500 && copying.empty(); ++i) {
            copying = niceOfThreadsNamed("scan-checkpoint");
            if (copying.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    makeService();
    const int n = buildTree(300);
    if (currentThreadNice() >= 19) GTEST_SKIP() << "this thread already runs at the lowest priority";
    ASSERT_EQ(scanOk().added, n);
    ASSERT_TRUE(savingNice);
    ASSERT_EQ(copying.size(), 1u) << "one copying thread while the scan saves";
    EXPECT_EQ(copying.front(), std::min(*savingNice + scanHelperPrioritySteps, 19));
    EXPECT_EQ(recordCount(), static_cast<std::size_t>(n));
    EXPECT_TRUE(niceOfThreadsNamed("scan-checkpoint").empty()) << "the copying thread ends with the scan's saves";
}

TEST_F(FolderScanTest, BatchesReachTheLibraryWhileTheScanRuns) {
    for (int i = 0; i < 250; ++i) writePng(root / "s" / ("f" + std::to_string(i) + ".png"), "p", i);
    std::atomic<std::size_t> seenDuringScan{0};
    beforeRead = [&](const fs::path&) {
        if (readerCalls == 180) {
            auto context = store->newBackgroundContext();
            seenDuringScan = records(*context).size();
        }
    };
    ScanResult result = scanOk();
    EXPECT_EQ(result.added, 250);
    EXPECT_GE(seenDuringScan.load(), 100u);
    EXPECT_LT(seenDuringScan.load(), 250u);
}

// A rescan whose changed and new files fill several batches finds each changed file's record by its
// path: the record keeps its id and takes the file's new prompt, and no second record is made.
TEST_F(FolderScanTest, ARescanInBatchesUpdatesTheRecordsOfChangedFiles) {
    for (int i = 0; i < 250; ++i) writePng(root / "s" / ("f" + std::to_string(i) + ".png"), "before", i);
    ASSERT_EQ(scanOk().added, 250);
    std::map<std::string, QUuid> ids;
    {
        auto context = store->newBackgroundContext();
        for (const auto& [path, r] : recordsByPath(*context)) ids[path] = r->id();
    }
    ASSERT_EQ(ids.size(), 250u);
    // 230 changed files and 120 new ones: more than three batches of a hundred.
    for (int i = 0; i < 230; ++i) writePng(root / "s" / ("f" + std::to_string(i) + ".png"), "after", i, 9);
    for (int i = 0; i < 120; ++i) writePng(root / "t" / ("g" + std::to_string(i) + ".png"), "new", i);
    const ScanResult again = scanOk();
    EXPECT_EQ(again.updated, 230);
    EXPECT_EQ(again.added, 120);
    EXPECT_EQ(again.removed + again.moved, 0);
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    EXPECT_EQ(records(*context).size(), 370u);
    for (int i = 0; i < 250; ++i) {
        const std::string path = "s/f" + std::to_string(i) + ".png";
        ASSERT_TRUE(byPath.count(path)) << path;
        EXPECT_EQ(byPath.at(path)->id(), ids.at(path)) << path;
        EXPECT_EQ(byPath.at(path)->prompt().value_or(""), i < 230 ? "after" : "before") << path;
        EXPECT_EQ(byPath.at(path)->width(), i < 230 ? 9 : 8) << path;
    }
}

// A first scan reads the files listed so far while the folder is still being listed; the listing
// is what it would have been, every file recorded once, and a rescan finds nothing to read.
TEST_F(FolderScanTest, AFirstScanReadsWhileTheFolderIsStillListed) {
    for (int i = 0; i < 600; ++i) writePng(root / "a" / ("f" + std::to_string(i) + ".png"), "p", i);
    // The hook runs before each entry the listing reads; by this call several hundred files of
    // the folder are listed and more are left.
    std::atomic<int> listingCalls{0};
    std::atomic<bool> readWhileListing{false};
    atStage = [&](ScanStage stage) {
        if (stage != ScanStage::listing || ++listingCalls != 1000) return;
        readWhileListing = becomesTrue([&] { return readerCalls.load() > 0; });
    };
    const ScanResult first = scanOk();
    atStage = nullptr;
    EXPECT_GT(listingCalls.load(), 1000);
    EXPECT_TRUE(readWhileListing.load());
    EXPECT_EQ(first.added, 600);
    EXPECT_FALSE(first.wasStopped);
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    EXPECT_EQ(records(*context).size(), 600u);
    for (int i = 0; i < 600; ++i) EXPECT_TRUE(byPath.count("a/f" + std::to_string(i) + ".png")) << i;
    const ScanResult again = scanOk();
    EXPECT_EQ(again.added + again.updated + again.removed, 0);
    EXPECT_EQ(readerCalls.load(), 0);
}

// A first scan stopped while it lists keeps what it stored, says it stopped, and the next scan
// adds exactly the rest.
TEST_F(FolderScanTest, AFirstScanStoppedWhileListingLosesNothing) {
    for (int i = 0; i < 600; ++i) writePng(root / "a" / ("f" + std::to_string(i) + ".png"), "p", i);
    auto control = std::make_shared<ScanControl>();
    std::atomic<int> listingCalls{0};
    atStage = [&](ScanStage stage) {
        if (stage != ScanStage::listing || ++listingCalls != 1000) return;
        // Some of what was listed is read first, so that the stop comes with batches stored.
        becomesTrue([&] { return readerCalls.load() > 0; });
        control->requestStop();
    };
    const ScanResult first = scanOk(ScanScope::full(), control);
    atStage = nullptr;
    EXPECT_TRUE(first.wasStopped);
    EXPECT_LT(first.added, 600);
    EXPECT_EQ(static_cast<int>(recordCount()), first.added);
    const ScanResult rest = scanOk();
    EXPECT_FALSE(rest.wasStopped);
    EXPECT_EQ(rest.removed, 0);
    EXPECT_EQ(first.added + rest.added, 600);
    auto context = store->newBackgroundContext();
    EXPECT_EQ(recordsByPath(*context).size(), 600u);
    EXPECT_EQ(records(*context).size(), 600u) << "no path recorded twice";
}

TEST_F(FolderScanTest, FaultsInTheFolderAreSurvived) {
    writePng(root / "ok.png", "ok", 1);
    writeBytes(root / "empty.png", "");
    writeBytes(root / "truncated.png", pngBytes(8, 8, {{"parameters", "cut"}}).substr(0, 30));
    writePng(root / "vanishing.png", "gone soon", 2);
    const std::string composed = "caf\xC3\xA9.png", decomposed = "cafe\xCC\x81.png";
    writePng(root / composed, "composed", 3);
    writePng(root / decomposed, "decomposed", 4);
    writePng(root / "bad\xFFname.png", "bad", 5);
    writePng(root / "target/real.png", "real", 6);
    fs::create_symlink(root / "target/real.png", root / "link.png");
    fs::create_directory_symlink(root, root / "target/loop");
    beforeRead = [&](const fs::path& p) {
        if (p.filename() == "vanishing.png") fs::remove(p);
    };
    ScanResult result = scanOk();
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    std::set<std::string> paths;
    for (const auto& [p, r] : byPath) paths.insert(p);
    EXPECT_EQ(paths, (std::set<std::string>{"ok.png", "empty.png", "truncated.png", "vanishing.png", composed,
                                            decomposed, "target/real.png"}));
    EXPECT_EQ(byPath.at(composed)->prompt(), "composed");
    EXPECT_EQ(byPath.at(decomposed)->prompt(), "decomposed");
    EXPECT_EQ(byPath.at("empty.png")->metadataVersion(), currentMetadataVersion);  // readable, just empty
    EXPECT_EQ(byPath.at("vanishing.png")->metadataVersion(), 0);                   // could not be read
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.warnings[0].path, "bad\xEF\xBF\xBDname.png");
    EXPECT_EQ(result.warnings[0].message, std::string(nameNotUtf8));
    // The vanished file's record goes with the next scan; the unreadable-at-the-time one is stale.
    ScanResult next = scanOk();
    EXPECT_EQ(next.removed, 1);
    EXPECT_EQ(next.added, 0);
}

TEST_F(FolderScanTest, AFailedSaveWarnsOnceAndIsRedoneByTheNextScan) {
    for (int i = 0; i < 10; ++i) writePng(root / ("f" + std::to_string(i) + ".png"), "p", i);
    std::unique_ptr<SqliteConnection> blocker;
    hooks.beforeSave = [&](ObjectContext&) {
        if (blocker) return;
        blocker = store->openConnection();
        blocker->execute("BEGIN IMMEDIATE");
    };
    makeService();
    ScanResult failed = scanOk();
    ASSERT_EQ(failed.warnings.size(), 1u);
    EXPECT_EQ(failed.warnings[0].path, "");
    EXPECT_EQ(failed.warnings[0].message, std::string("Changes could not be saved to the database. ") + unsavedChangesWarning);
    EXPECT_EQ(failed.added, 0);
    EXPECT_EQ(failed.failed, 10);
    EXPECT_EQ(recordCount(), 0u);
    blocker->execute("ROLLBACK");
    hooks.beforeSave = [](ObjectContext&) {};
    makeService();
    ScanResult redone = scanOk();
    EXPECT_EQ(redone.added, 10);
    EXPECT_TRUE(redone.warnings.empty());
    EXPECT_EQ(recordCount(), 10u);
}

TEST_F(FolderScanTest, AFailedSnapshotFetchFailsTheScanInsteadOfReaddingEverything) {
    writePng(root / "a.png", "a", 1);
    ASSERT_EQ(scanOk().added, 1);
    {
        auto connection = store->openConnection();
        connection->execute("ALTER TABLE media RENAME TO media_unreadable");
    }
    ScanOutcome outcome = scan();
    ASSERT_TRUE(std::holds_alternative<ScanFailure>(outcome));
    EXPECT_EQ(std::get<ScanFailure>(outcome), ScanFailure::databaseReadFailed);
    EXPECT_EQ(readerCalls, 0);
}

TEST_F(FolderScanTest, AHeldFolderIsUsedOnlyWhileItIsStillTheSameFolder) {
    writePng(root / "a.png", "a", 1);
    const fs::path elsewhere = root.parent_path() / "Elsewhere";
    writePng(elsewhere / "held.png", "held", 2);
    auto control = std::make_shared<ScanControl>();
    control->heldFolderURL = elsewhere;
    control->heldFolderIdentity = FolderIdentity::forPath(elsewhere);
    ScanResult held = scanOk(ScanScope::full(), control);
    EXPECT_EQ(held.folderURL, elsewhere);
    EXPECT_EQ(held.added, 1);
    // Replaced by another folder of the same name: the bookmark's folder is scanned instead.
    fs::rename(elsewhere, root.parent_path() / "Old");
    writePng(elsewhere / "other.png", "other", 3);
    ScanResult resolved = scanOk(ScanScope::full(), control);
    EXPECT_EQ(resolved.folderURL, root);
    auto context = store->newBackgroundContext();
    const auto byPath = recordsByPath(*context);
    EXPECT_TRUE(byPath.count("a.png"));
    EXPECT_FALSE(byPath.count("other.png"));
}

TEST_F(FolderScanTest, RemovedRecordsLoseTheirThumbnailsOnceTheDeletionIsSaved) {
    writePng(root / "kept.png", "kept", 1, 32);
    writePng(root / "gone.png", "gone", 2, 32);
    ThumbnailStore thumbnailFiles(fs::path(dir.path().toStdString()) / "Thumbnails");
    auto thumbnails = std::make_shared<ThumbnailService>(store, limiter, BookmarkLookupQueue::openingBookmarkLookups(),
                                                         thumbnailFiles);
    FolderScanService::Options options;
    options.limiter = &limiter;
    options.thumbnails = thumbnails;
    // As in the fixture's service: no hash pass writes beside the second scan, whose save would wait
    // for it longer than the fixture's short lock timeout on a slow machine.
    options.backgroundPasses = backgroundPasses;
    service = std::make_unique<FolderScanService>(store, std::move(options));
    ASSERT_EQ(scanOk().added, 2);
    std::map<std::string, QUuid> ids;
    {
        auto context = store->newBackgroundContext();
        for (auto& [path, r] : recordsByPath(*context)) {
            ids[path] = r->id();
            ASSERT_TRUE(thumbnails->thumbnail(r->id(), root / path, MediaKind::image, r->thumbnailContentKey(), true));
        }
    }
    ASSERT_TRUE(fs::exists(thumbnailFiles.thumbnailURL(ids.at("gone.png"))));
    fs::remove(root / "gone.png");
    EXPECT_EQ(scanOk().removed, 1);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(fs::exists(thumbnailFiles.thumbnailURL(ids.at("gone.png"))));
    EXPECT_TRUE(fs::exists(thumbnailFiles.thumbnailURL(ids.at("kept.png"))));
    service.reset();
}

// The project's record: gone from the library means the project is gone (its folder cannot be
// found); a library that cannot be read at all is the library's problem, whatever the folder.
TEST_F(FolderScanTest, AProjectRecordThatCannotBeReadIsALibraryProblemNotAMissingFolder) {
    struct Case {
        const char* what;
        const char* statement;
        ScanFailure failure;
    };
    const Case cases[] = {
        {"record gone", "DELETE FROM project", ScanFailure::folderNotFound},
        {"library unreadable", "ALTER TABLE project RENAME TO project_unreadable", ScanFailure::databaseReadFailed},
    };
    writePng(root / "a.png", "a", 1);
    ASSERT_EQ(scanOk().added, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store->openConnection()->execute(c.statement);
        ASSERT_TRUE(fs::is_directory(root));
        ScanOutcome outcome = scan();
        ASSERT_TRUE(std::holds_alternative<ScanFailure>(outcome));
        EXPECT_EQ(std::get<ScanFailure>(outcome), c.failure);
        EXPECT_EQ(readerCalls, 0);
    }
}

TEST_F(FolderScanTest, AMissingFolderIsFolderNotFound) {
    fs::remove_all(root);
    ScanOutcome outcome = scan();
    ASSERT_TRUE(std::holds_alternative<ScanFailure>(outcome));
    EXPECT_EQ(std::get<ScanFailure>(outcome), ScanFailure::folderNotFound);
}

}  // namespace
}  // namespace vardel::testing
