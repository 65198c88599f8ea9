/*
 * Drives a ThumbnailService over a temporary store and checks how often it renders, in which
 * order, and what the askers receive. Most tests fix the interleaving of threads instead of
 * relying on timing: they hold the limiter's only permit or block a job inside a hook, poll the
 * counters until the askers are in place, then let go. The fixture records the id of each render,
 * so the length and order of that list show whether askers shared a job or overtook one. The last
 * two tests do without the fixture: one fills a small disk to see saving stop and resume, the
 * other checks how such stops are announced across threads.
 */
#include "Vardel/thumbnails/thumbnail_service.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/testing/small_file_system.h"
#include "Vardel/thumbnails/thumbnail_saving_notice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFuture>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace vardel {
namespace {

using namespace thumbnail_test;
namespace fs = std::filesystem;

// Waits (without asserting any time) until the condition holds; fails after a generous bound.
template <typename F>
void eventually(F condition) {
    // ASSERT_LT returns from this function only, so after a timeout the calling test is marked
    // failed but still runs on from its next line.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "condition never held";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A one-way latch: once opened it stays open, so a job that arrives later goes straight through.
// Tests with a second render behind the same gate depend on this.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // The predicate covers an open() that came before the wait as well as spurious wake-ups.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The store builds its path from the directory, and the service works on the limiter and the
// store, so those are declared before it and destroyed after it.
class ThumbnailServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureVips();
        ASSERT_TRUE(dir.isValid());
        service.setBeforeGeneration([this](const QUuid& id) {
            {
                // The lock covers only the push. It is released before the gate, so generations()
                // can still be read while a job is held there.
                std::lock_guard lock(mutex);
                generated.push_back(id);
            }
            // The pointer is read without a lock, so a test has to create its gate before its
            // first request.
            if (gate) gate->pass();
        });
    }
    fs::path path(const std::string& name) const { return fs::path(dir.path().toStdString()) / name; }
    fs::path image(const std::string& name) {
        const auto file = path(name);
        savePicture(splitPicture(200, 100), file);
        return file;
    }
    std::vector<QUuid> generations() {
        std::lock_guard lock(mutex);
        return generated;
    }
    // Holds the only permit of the limiter until released.
    QUuid holdPermit() {
        const QUuid ticket = QUuid::createUuid();
        // With a single permit, every job asked for afterwards queues until the returned ticket is
        // passed to release().
        EXPECT_TRUE(limiter.acquire(MediaWorkLimiter::Priority::visible, ticket));
        return ticket;
    }

    QTemporaryDir dir;
    ThumbnailStore store{fs::path(dir.path().toStdString()) / "Thumbnails"};
    MediaWorkLimiter limiter{1};
    ThumbnailService service{LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(), store};
    std::mutex mutex;
    std::vector<QUuid> generated;
    std::unique_ptr<Gate> gate;
};

// Ten requests for the same id and key must end in one render, whatever their priority.
TEST_F(ThumbnailServiceTest, ConcurrentAskersShareOneJob) {
    const auto file = image("a.png");
    const QUuid id = QUuid::createUuid();
    gate = std::make_unique<Gate>();
    std::vector<QFuture<std::optional<fs::path>>> askers;
    // Even indices ask as visible and odd ones as background, so five of each kind meet in the
    // same job.
    for (int i = 0; i < 10; ++i) askers.push_back(service.thumbnailAsync(id, file, MediaKind::image, "s:1", i % 2 == 0));
    // All ten must be subscribed before the gate opens. An asker arriving after the render would
    // be answered from memory and would prove nothing about sharing.
    eventually([&] { return service.subscribers(id) == 10; });
    gate->open();
    for (auto& asker : askers) EXPECT_EQ(asker.result(), store.thumbnailURL(id));
    EXPECT_EQ(generations().size(), 1u);
    // Checked without polling: the job has to leave the table before its askers receive their
    // results.
    EXPECT_EQ(service.jobCount(), 0u);
    // Known current now: answered from memory without a job.
    EXPECT_EQ(service.thumbnail(id, file, MediaKind::image, "s:1", true), store.thumbnailURL(id));
    EXPECT_EQ(generations().size(), 1u);
    EXPECT_TRUE(store.cachedDominantColor(id, "s:1").has_value());
}

TEST_F(ThumbnailServiceTest, CachesEmptiedByMemoryPressureAfterTheRenderStillGiveTheThumbnail) {
    const auto file = image("pressure.png");
    const QUuid id = QUuid::createUuid();
    // The hook runs between the render and the answer, so the service finds its caches empty just
    // when it looks for the fresh thumbnail.
    service.setAfterGeneration([this](const QUuid&) { store.trimCaches(); });
    EXPECT_EQ(service.thumbnail(id, file, MediaKind::image, "s:1", true), store.thumbnailURL(id));
    EXPECT_EQ(generations().size(), 1u);
    EXPECT_TRUE(store.verifiedThumbnailKeys().holds(id, "s:1"));  // verified again from the disk
}

TEST_F(ThumbnailServiceTest, VisibleWorkOvertakesBackgroundWork) {
    const auto file = image("b.png");
    const QUuid early = QUuid::createUuid(), joined = QUuid::createUuid(), tile = QUuid::createUuid();
    const QUuid permit = holdPermit();
    auto a = service.thumbnailAsync(early, file, MediaKind::image, "s:1", false);
    // Each request is seen in the queue before the next is made. Without these waits the arrival
    // order, and with it the expected render order, would be left to the threads.
    eventually([&] { return limiter.waiting(MediaWorkLimiter::Priority::background) == 1; });
    auto b = service.thumbnailAsync(joined, file, MediaKind::image, "s:1", false);
    eventually([&] { return limiter.waiting(MediaWorkLimiter::Priority::background) == 2; });
    auto c = service.thumbnailAsync(tile, file, MediaKind::image, "s:1", true);
    eventually([&] { return limiter.waiting(MediaWorkLimiter::Priority::visible) == 1; });
    // A tile joins the back-fill job of `joined`: promoted behind the tile's own job.
    auto d = service.thumbnailAsync(joined, file, MediaKind::image, "s:1", true);
    eventually([&] { return limiter.waiting(MediaWorkLimiter::Priority::visible) == 2; });
    limiter.release(permit);
    for (auto* f : {&a, &b, &c, &d}) EXPECT_TRUE(f->result().has_value());
    // The visible queue runs first: tile, which was there before, then the promoted joined. The
    // job asked for first, early, comes last. Four requests give three renders, because joined has
    // one job for its two askers.
    EXPECT_EQ(generations(), (std::vector<QUuid>{tile, joined, early}));
}

TEST_F(ThumbnailServiceTest, AnAskerThatLeavesBeforeThePermitCostsNoRender) {
    const auto file = image("c.png");
    const QUuid id = QUuid::createUuid();
    const QUuid permit = holdPermit();
    auto leaving = std::make_shared<CancellationToken>();
    auto staying = std::make_shared<CancellationToken>();
    auto first = service.thumbnailAsync(id, file, MediaKind::image, "s:1", false, leaving);
    auto second = service.thumbnailAsync(id, file, MediaKind::image, "s:1", false, staying);
    // Both askers must share the job before either cancels, so that the first cancellation leaves
    // a job that somebody still wants.
    eventually([&] { return service.subscribers(id) == 2; });
    leaving->cancel();
    // The first future may or may not have finished by now; only a finished one holding a
    // thumbnail is wrong. Testing isFinished() first also keeps result() from blocking.
    EXPECT_FALSE(first.isFinished() && first.result().has_value());
    staying->cancel();
    EXPECT_FALSE(first.result().has_value());
    EXPECT_FALSE(second.result().has_value());
    // The permit is still held here, so the job ends because its last asker left and not because
    // its turn came.
    eventually([&] { return service.jobCount() == 0; });
    limiter.release(permit);
    EXPECT_TRUE(generations().empty());
    // The abandoned job must not have taken the released permit, or later work would wait for ever
    // on a limiter of one.
    EXPECT_EQ(limiter.inUse(), 0);
    // The next asker starts afresh.
    EXPECT_EQ(service.thumbnail(id, file, MediaKind::image, "s:1", true), store.thumbnailURL(id));
    EXPECT_EQ(generations().size(), 1u);
}

// Forces the narrow moment in which an asker has joined a job that then completes before the asker
// takes its next step.
TEST_F(ThumbnailServiceTest, AnAskerWhoseJobEndsRightAfterItJoinedGetsTheThumbnail) {
    const auto file = image("j.png");
    const QUuid id = QUuid::createUuid();
    gate = std::make_unique<Gate>();
    std::atomic<int> joins{0};
    // The second asker, a visible one, lets the job finish and leave the table before going on.
    service.setAfterJoining([&](const QUuid&) {
        // The first join passes through untouched; the second opens the gate and waits until the
        // job has gone from the table.
        if (++joins != 2) return;
        gate->open();
        eventually([&] { return service.jobCount() == 0; });
    });
    auto first = service.thumbnailAsync(id, file, MediaKind::image, "s:1", false);
    // The first job must have reached the gate, past its permit, before the second asker comes.
    eventually([&] { return generations().size() == 1; });
    auto second = service.thumbnailAsync(id, file, MediaKind::image, "s:1", true);
    EXPECT_EQ(first.result(), store.thumbnailURL(id));
    EXPECT_EQ(second.result(), store.thumbnailURL(id));
    EXPECT_EQ(joins.load(), 2);
    // The second asker is visible and the job was a background one, so joining calls for a
    // promotion. With the job already over, the limiter must not keep a promotion for a ticket
    // that will never queue again.
    EXPECT_EQ(limiter.earlyPromotions(), 0u);
    EXPECT_EQ(limiter.inUse(), 0);
}

TEST_F(ThumbnailServiceTest, AVisibleAskerJoiningAJobThatGaveBackItsPermitLeavesNoPromotion) {
    // A picture that cannot be read: no thumbnail is known, so a later asker joins the job.
    const auto file = path("unreadable.png");
    writeBytes(file, "not a picture");
    const QUuid id = QUuid::createUuid();
    Gate leave;
    std::atomic<bool> released{false};
    // Holds the job after its render attempt, which keeps it in the table so that the second asker
    // can join it.
    service.setAfterGeneration([&](const QUuid&) {
        released = true;
        leave.pass();
    });
    auto first = service.thumbnailAsync(id, file, MediaKind::image, "s:1", false);
    eventually([&] { return released.load(); });
    // The job's permit is back with the limiter and the job is still in the table.
    auto second = service.thumbnailAsync(id, file, MediaKind::image, "s:1", true);
    eventually([&] { return service.subscribers(id) == 2; });
    leave.open();
    EXPECT_FALSE(first.result().has_value());
    EXPECT_FALSE(second.result().has_value());
    // A promotion recorded for a job that no longer needs a permit would stay behind in the
    // limiter.
    EXPECT_EQ(limiter.earlyPromotions(), 0u);
}

TEST_F(ThumbnailServiceTest, NoArtworkMarkerStopsAttemptsForThatKeyOnly) {
    const auto file = path("plain.mp3");
    ASSERT_TRUE(makeAudio(file));
    const QUuid id = QUuid::createUuid();
    // The first request finds no artwork and leaves a marker for this key; the second is answered
    // by the marker, so the count stays at one.
    EXPECT_FALSE(service.thumbnail(id, file, MediaKind::audio, "s:1", true));
    EXPECT_FALSE(service.thumbnail(id, file, MediaKind::audio, "s:1", true));
    EXPECT_EQ(generations().size(), 1u);
    // The marker belongs to s:1, so the changed key s:2 gets an attempt of its own.
    EXPECT_FALSE(service.thumbnail(id, file, MediaKind::audio, "s:2", true));
    EXPECT_EQ(generations().size(), 2u);
    // A failed image is tried again on the next request.
    const auto broken = path("broken.png");
    writeBytes(broken, "not a picture");
    const QUuid other = QUuid::createUuid();
    EXPECT_FALSE(service.thumbnail(other, broken, MediaKind::image, "s:1", true));
    EXPECT_FALSE(service.thumbnail(other, broken, MediaKind::image, "s:1", true));
    // Two attempts for the audio file, one for each key, plus two for the broken image, which
    // leaves no marker.
    EXPECT_EQ(generations().size(), 4u);
}

// One id asked for under two keys: the second request cannot share the running job, since that job
// renders the older version.
TEST_F(ThumbnailServiceTest, ANewVersionWaitsForTheOldJobThenRenders) {
    const auto file = image("d.png");
    const QUuid id = QUuid::createUuid();
    gate = std::make_unique<Gate>();
    auto old = service.thumbnailAsync(id, file, MediaKind::image, "s:old", true);
    eventually([&] { return generations().size() == 1; });
    auto fresh = service.thumbnailAsync(id, file, MediaKind::image, "s:new", true);
    // The gate stays open, so the second render passes it without a further signal.
    gate->open();
    EXPECT_TRUE(old.result().has_value());
    EXPECT_EQ(fresh.result(), store.thumbnailURL(id));
    EXPECT_EQ(generations().size(), 2u);
    EXPECT_TRUE(store.thumbnailIsCurrent(id, "s:new"));
    // The store keeps one version for an id, so saving s:new ends the validity of s:old.
    EXPECT_FALSE(store.thumbnailIsCurrent(id, "s:old"));
}

TEST_F(ThumbnailServiceTest, CacheFolderRemovedWhileRunning) {
    const auto file = image("e.png");
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(service.thumbnail(id, file, MediaKind::image, "s:1", true));
    fs::remove_all(store.root());
    // The memory still says current; the tile fails to show the file and discards it.
    EXPECT_TRUE(service.thumbnail(id, file, MediaKind::image, "s:1", true));
    service.discardThumbnail(id, "s:1");
    const auto url = service.thumbnail(id, file, MediaKind::image, "s:1", true);
    ASSERT_TRUE(url);
    EXPECT_TRUE(fs::exists(*url));
    EXPECT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
    // The first request and the one after the discard each rendered; the one in between did not.
    EXPECT_EQ(generations().size(), 2u);
}

TEST_F(ThumbnailServiceTest, HooksOfIndexingRemoveAndRekey) {
    const auto file = image("f.png");
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(service.thumbnail(id, file, MediaKind::image, "s:1", true));
    // Calls go through the base interface, the way code that knows only ThumbnailHooks would make
    // them.
    ThumbnailHooks& hooks = service;
    // Rekeying keeps the picture and changes only the key it is valid for, so the request under
    // h:ab needs no second render.
    EXPECT_TRUE(hooks.rekeyThumbnail(id, "s:1", "h:ab"));
    EXPECT_EQ(service.thumbnail(id, file, MediaKind::image, "h:ab", true), store.thumbnailURL(id));
    EXPECT_EQ(generations().size(), 1u);
    hooks.removeThumbnail(id);
    EXPECT_FALSE(fs::exists(store.thumbnailURL(id)));
    EXPECT_TRUE(store.thumbnailIDsOnDisk().empty());
}

// What a picture listener saw of the picture, and whether the file was there then.
struct SeenPicture {
    int width = 0, height = 0, bands = 0;
    std::string pixels;
    bool fileThere = false;
};

// Reads in binary mode so that encoded bytes compare exactly; a file that cannot be opened gives
// an empty string.
std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

SeenPicture seen(const vips::VImage& picture, const fs::path& file) {
    // The file's presence is sampled during the call, which is what lets a test tell whether the
    // picture came before the file. An empty path counts as not there.
    SeenPicture s{picture.width(), picture.height(), picture.bands(), {}, fs::exists(file)};
    const auto* data = static_cast<const char*>(picture.data());
    // Takes one byte for each band of a pixel: 256 by 128 with 3 bands gives 98304 bytes. The cast
    // on the first factor makes the whole product std::size_t.
    if (data) s.pixels.assign(data, static_cast<std::size_t>(picture.width()) * picture.height() * picture.bands());
    return s;
}

TEST_F(ThumbnailServiceTest, APictureListenerHearsThePictureBeforeTheFileWhichStaysAsItWas) {
    // Sides that are multiples of the encoder's 32-pixel units: only those encode to the same
    // bytes each time (the padding of a partial unit varies from encode to encode).
    const auto file = path("early.png");
    // 256 is 8 units of 32 and 128 is 4, so the source has no partial unit on either side.
    savePicture(splitPicture(256, 128), file);
    const QUuid id = QUuid::createUuid();
    std::vector<SeenPicture> heard;
    const auto url = service.thumbnail(id, file, MediaKind::image, "s:1", true, {}, [&](const vips::VImage& picture) {
        heard.push_back(seen(picture, store.thumbnailURL(id)));
    });
    ASSERT_EQ(url, store.thumbnailURL(id));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_FALSE(heard[0].fileThere);
    // The picture as the renderer makes it, and the file byte for byte what a plain render writes.
    ThumbnailStore plainStore(path("PlainThumbnails"));
    // The reference render goes to a folder of its own, so it neither overwrites nor reuses what
    // the service saved.
    ThumbnailRenderer plain(plainStore);
    const auto expected = plain.imageThumbnail(file, plain.options().maxPixelSize);
    ASSERT_TRUE(expected);
    // The bare render is normalised first, because listeners receive the picture in that form.
    const SeenPicture made = seen(ThumbnailStore::normalised(*expected), {});
    EXPECT_EQ(heard[0].width, made.width);
    EXPECT_EQ(heard[0].height, made.height);
    EXPECT_EQ(heard[0].bands, 3);
    EXPECT_EQ(heard[0].pixels, made.pixels);
    // The same id and key are used, so that both the thumbnail and its sidecar can be compared
    // byte for byte.
    const auto plainColor = plain.renderThumbnail(file, MediaKind::image, id, "s:1");
    ASSERT_TRUE(plainColor);
    EXPECT_EQ(fileBytes(*url), fileBytes(plainStore.thumbnailURL(id)));
    EXPECT_EQ(fileBytes(store.sidecarURL(id)), fileBytes(plainStore.sidecarURL(id)));
    EXPECT_EQ(store.cachedDominantColor(id, "s:1"), plainColor);
    // Current now: answered from memory, and no picture is made again.
    heard.clear();
    EXPECT_EQ(service.thumbnail(id, file, MediaKind::image, "s:1", true, {}, [&](const vips::VImage& picture) {
        heard.push_back(seen(picture, {}));
    }), url);
    EXPECT_TRUE(heard.empty());
}

// A late joiner must not miss the picture: the job keeps it and hands it over on joining, while
// the file is still unsaved.
TEST_F(ThumbnailServiceTest, AnAskerJoiningAfterThePictureWasMadeHearsItAtOnce) {
    const auto file = image("joined.png");
    const QUuid id = QUuid::createUuid();
    Gate firstHeard;
    std::atomic<int> firstCalls{0}, secondCalls{0};
    // The first asker's listener holds the job until the second asker has heard the picture.
    auto first = service.thumbnailAsync(id, file, MediaKind::image, "s:1", true, {}, [&](const vips::VImage&) {
        ++firstCalls;
        firstHeard.pass();
    });
    eventually([&] { return firstCalls.load() == 1; });
    auto second = service.thumbnailAsync(id, file, MediaKind::image, "s:1", true, {}, [&](const vips::VImage& picture) {
        EXPECT_GT(picture.width(), 0);
        ++secondCalls;
    });
    // The first listener is still blocked here, so the second can only have been called
    // separately, not after the first returned.
    eventually([&] { return secondCalls.load() == 1; });
    // Saving comes after the listeners, so the blocked first listener also holds back the file.
    EXPECT_FALSE(fs::exists(store.thumbnailURL(id)));
    firstHeard.open();
    EXPECT_EQ(first.result(), store.thumbnailURL(id));
    EXPECT_EQ(second.result(), store.thumbnailURL(id));
    // Each listener hears the picture once; the second asker's arrival does not repeat it for the
    // first.
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(secondCalls.load(), 1);
    EXPECT_EQ(generations().size(), 1u);
}

TEST_F(ThumbnailServiceTest, AShownPictureIsEncodedAfterThePicturesStillAwaited) {
    // One permit: two tiles wait; the first one's picture is shown, its encoding queues behind the
    // second one's picture, which is made before the first file is saved.
    const auto fileA = image("first.png"), fileB = image("second.png");
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const QUuid permit = holdPermit();
    std::mutex seenMutex;
    std::vector<std::pair<QUuid, bool>> order;  // whose picture, and whether a's file was there
    // Makes a listener for one id. The id is captured by value because it is a parameter of this
    // outer lambda and would be gone when the picture arrives.
    const auto listener = [&](const QUuid& id) {
        return [&, id](const vips::VImage&) {
            std::lock_guard lock(seenMutex);
            order.emplace_back(id, fs::exists(store.thumbnailURL(a)));
        };
    };
    auto first = service.thumbnailAsync(a, fileA, MediaKind::image, "s:1", true, {}, listener(a));
    // Puts the first tile in the queue ahead of the second, as the expected order needs.
    eventually([&] { return limiter.waiting(MediaWorkLimiter::Priority::visible) == 1; });
    auto second = service.thumbnailAsync(b, fileB, MediaKind::image, "s:1", true, {}, listener(b));
    eventually([&] { return limiter.waiting(MediaWorkLimiter::Priority::visible) == 2; });
    limiter.release(permit);
    EXPECT_EQ(first.result(), store.thumbnailURL(a));
    EXPECT_EQ(second.result(), store.thumbnailURL(b));
    std::lock_guard lock(seenMutex);
    // The second entry is the telling one: b's picture was made while a's file did not yet exist,
    // so a's encoding had given way to it.
    EXPECT_EQ(order, (std::vector<std::pair<QUuid, bool>>{{a, false}, {b, false}}));
    EXPECT_TRUE(store.thumbnailIsCurrent(a, "s:1"));
    EXPECT_TRUE(store.thumbnailIsCurrent(b, "s:1"));
}

}  // namespace
}  // namespace vardel

namespace vardel {
namespace {

// The thumbnails' own disk (a small tmpfs) fills up: pictures are still made and handed to the
// askers that show them, the askers hear that no file was saved, the failure is logged a few times
// rather than once a picture and told once; when the disk has room again the pictures made
// meanwhile are made again and saved, without anyone asking.
TEST(ThumbnailSavingTest, AFullDiskKeepsThePicturesMadeAndSavesThemWhenSpaceReturns) {
    thumbnail_test::ensureVips();
    test::SmallTmpfs tmpfs("1m");
    // Mounting may not be possible where the tests run; the test is then skipped with the reason,
    // not failed.
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.problem();
    // The source pictures live outside the tmpfs, since that disk is full before they are written.
    QTemporaryDir sources;
    ASSERT_TRUE(sources.isValid());
    ThumbnailStore store(tmpfs.root() / "Thumbnails");
    MediaWorkLimiter limiter{2};
    ThumbnailService service{LibraryStore::openInMemory(), limiter, BookmarkLookupQueue::statusBookmarkLookups(), store};
    std::mutex mutex;
    std::vector<std::optional<ThumbnailSavingProblem>> told;
    service.setSavingObserver([&](const std::optional<ThumbnailSavingProblem>& problem) {
        std::lock_guard lock(mutex);
        told.push_back(problem);
    });
    std::atomic<int> retries{0};
    service.setAfterUnsavedRetry([&] { ++retries; });
    // A short interval between probes lets the return of free space be noticed within the test's
    // patience.
    service.setSavingProbeInterval(std::chrono::milliseconds(10));
    ScopedLogCapture log;
    // Filled before the first request, so that not one of the pictures can be saved.
    ASSERT_TRUE(tmpfs.fill());

    constexpr int count = 24;
    std::vector<QUuid> ids;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(std::filesystem::path(sources.path().toStdString()) / ("p" + std::to_string(i) + ".png"));
        thumbnail_test::savePicture(thumbnail_test::splitPicture(300, 200), files.back());
        ids.push_back(QUuid::createUuid());
    }
    for (int i = 0; i < count; ++i) {
        std::atomic<int> width{0};
        const auto url = service.thumbnail(ids[static_cast<std::size_t>(i)], files[static_cast<std::size_t>(i)],
                                           MediaKind::image, "s:1", true, {},
                                           [&width](const vips::VImage& picture) { width = picture.width(); });
        // The asker gets no path, because no file exists, even though its listener was given the
        // picture.
        EXPECT_EQ(url, std::nullopt);
        EXPECT_GT(width.load(), 0) << "the picture was not handed over";
        // The service remembers the id together with its key; this record is what allows a later
        // retry without an asker.
        EXPECT_TRUE(service.isUnsaved(ids[static_cast<std::size_t>(i)], "s:1"));
    }
    ASSERT_TRUE(store.savingProblem());
    EXPECT_EQ(store.savingProblem()->error, ENOSPC);
    EXPECT_EQ(service.unsavedCount(), static_cast<std::size_t>(count));
    std::size_t failureLines = 0;
    for (const auto& line : log.lines("FileSystem"))
        if (line.message.find("Failed to write thumbnail") != std::string::npos) ++failureLines;
    EXPECT_GE(failureLines, 1u);
    // 24 writes failed, so at most 6 lines shows that repeated failures are held back in the log.
    EXPECT_LE(failureLines, 6u) << "every failure was written";
    {
        std::lock_guard lock(mutex);
        // A single entry for 24 failures: the observer hears of the change into the failing state,
        // not of each write.
        EXPECT_EQ(told, (std::vector<std::optional<ThumbnailSavingProblem>>{ThumbnailSavingProblem{ENOSPC}}));
    }
    // While the disk is full, probing alone must not set off renders that could not be saved.
    EXPECT_EQ(retries.load(), 0);

    tmpfs.release();
    // Nothing is requested after the release, so the service's own probe has to start the retry
    // and empty the unsaved list.
    eventually([&] { return retries.load() > 0 && service.unsavedCount() == 0; });
    for (const QUuid& id : ids) EXPECT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 2u);
    // An empty problem is the message that saving works again; with the earlier stop it makes two
    // entries.
    EXPECT_EQ(told.back(), std::nullopt);
}

}  // namespace
}  // namespace vardel

namespace vardel {
namespace {

// The windows hear of a stop once however many writes fail, and of every stop after saving worked
// again; what they hear comes on the notice's thread, whichever thread the write ran on.
TEST(ThumbnailSavingNoticeTest, EachStopIsToldOnceWithItsSentence) {
    ThumbnailSavingNotice notice;
    QStringList stopped;
    int resumed = 0;
    // Connected without a context object, the lambdas run on the thread that emits the signal. The
    // unguarded list and counter therefore rely on the notice emitting on its own thread, here the
    // test's.
    QObject::connect(&notice, &ThumbnailSavingNotice::savingStopped, [&](const QString& message) { stopped << message; });
    QObject::connect(&notice, &ThumbnailSavingNotice::savingResumed, [&] { ++resumed; });
    std::thread writer([&] {
        notice.post(ThumbnailSavingProblem{ENOSPC});
        notice.post(ThumbnailSavingProblem{ENOSPC});
        notice.post(ThumbnailSavingProblem{EROFS});
    });
    // The join makes sure all three posts are queued before the events are processed.
    writer.join();
    QCoreApplication::processEvents();
    // The first post is told. The second repeats it, and the third brings another error during the
    // same stop, so neither is told again.
    ASSERT_EQ(stopped.size(), 1);
    EXPECT_EQ(stopped.front().toStdString(), ThumbnailSavingProblem{ENOSPC}.message());
    EXPECT_EQ(notice.problemMessage(), stopped.front());
    notice.post(std::nullopt);
    notice.post(std::nullopt);
    QCoreApplication::processEvents();
    // The second empty post finds saving already resumed and adds nothing.
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(notice.problemMessage(), std::nullopt);
    // The same error that was passed over during the first stop is told now, because saving had
    // resumed in between.
    notice.post(ThumbnailSavingProblem{EROFS});
    QCoreApplication::processEvents();
    ASSERT_EQ(stopped.size(), 2);
    EXPECT_TRUE(stopped.back().contains("read-only")) << stopped.back().toStdString();
}

}  // namespace
}  // namespace vardel
