/*
 * Runs thumbnail backfill passes over an in-memory library and pictures in a temporary folder,
 * then checks what reached the thumbnail store. Records name files relative to the project folder,
 * and a thumbnail counts as current when its stored key is "s:" followed by the record's file
 * size. A backfill call does its work before it returns, so results are checked straight after it;
 * a test that must act during a pass uses a second thread or the service's hooks. A shared counter
 * of generation attempts tells work that was done from work that was skipped.
 */
#include "Vardel/thumbnails/thumbnail_service.h"

#include "Vardel/thumbnails/thumbnail_backfill.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vardel {
namespace {

using namespace thumbnail_test;
namespace fs = std::filesystem;

// Members are built in the order they are declared: the folder and store paths need the temporary
// directory, and the service takes the library, limiter and store. Keep the service after them, so
// that it is also destroyed first.
class ThumbnailBackfillTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureVips();
        ASSERT_TRUE(dir.isValid());
        fs::create_directories(folder / "sub");
        // Counts attempts, not successes: a record whose file is missing still adds one.
        service.setBeforeGeneration([this](const QUuid&) { ++renders; });
        auto& context = library->viewContext();
        auto record = context.insert<ProjectEntity>();
        record->setName("Project");
        std::error_code ec;
        // The bookmark is made from a folder that already exists, and the project record keeps it
        // as the way to find its files.
        const auto bookmark = BookmarkResolver::system().makeBookmark(folder, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        record->setFolderBookmark(bookmark->toStdString());
        project = record;
        context.save();
    }

    // The size is whatever the test passes, not the size of the file on disk. It serves to give
    // each record a predictable key: size 7 is looked up as "s:7". No file needs to exist at the
    // path.
    QUuid addMedia(const std::string& relativePath, const std::string& type, std::int64_t size) {
        auto& context = library->viewContext();
        auto media = context.insert<MediaEntity>();
        media->setRelativePath(relativePath);
        media->setCreatedAt(QDateTime::currentDateTimeUtc());
        media->setMediaType(type);
        media->setFileSize(size);
        media->setProject(project);
        context.save();
        return media->id();
    }
    // Removes the record alone; a thumbnail already written for the id stays behind for a sweep to
    // find.
    void deleteMedia(const QUuid& id) {
        auto& context = library->viewContext();
        context.deleteObject(context.objectWithId(MediaEntity::entityName, id));
        context.save();
    }

    QTemporaryDir dir;
    fs::path folder = fs::path(dir.path().toStdString()) / "project";
    ThumbnailStore store{fs::path(dir.path().toStdString()) / "Thumbnails"};
    // Two permits, so a test that holds both makes background work queue.
    MediaWorkLimiter limiter{2};
    std::shared_ptr<LibraryStore> library = LibraryStore::openInMemory();
    ThumbnailService service{library, limiter, BookmarkLookupQueue::statusBookmarkLookups(), store};
    std::shared_ptr<ProjectEntity> project;
    std::atomic<int> renders{0};
};

TEST_F(ThumbnailBackfillTest, SweepMakesWhatIsMissingAndCleansWhatIsGone) {
    savePicture(splitPicture(900, 300), folder / "a.png");
    savePicture(splitPicture(300, 900), folder / "sub" / "b.jpg");
    ASSERT_TRUE(makeAudio(folder / "song.mp3"));
    savePicture(splitPicture(50, 50), fs::path(dir.path().toStdString()) / "outside.png");
    const QUuid a = addMedia("a.png", "image", 1);
    const QUuid b = addMedia("sub/b.jpg", "image", 2);
    const QUuid song = addMedia("song.mp3", "audio", 3);
    // The picture exists, so a missing thumbnail here means the path leading out of the project
    // folder was turned down, not that the file wasn't found.
    const QUuid escape = addMedia("../outside.png", "image", 4);
    const QUuid missing = addMedia("missing.png", "image", 5);
    // Thumbnails of records the library no longer has.
    const QUuid gone = addMedia("a.png", "image", 6);
    // The key matches the record's size, so the later removal can only be due to the record being
    // gone, not to a stale key.
    ASSERT_TRUE(store.writeThumbnail(splitPicture(10, 10), gone, "s:6"));
    deleteMedia(gone);

    service.backfill(project->id(), {}, true);
    EXPECT_FALSE(service.hasBackfill(project->id()));
    EXPECT_TRUE(store.thumbnailIsCurrent(a, "s:1"));
    EXPECT_TRUE(store.thumbnailIsCurrent(b, "s:2"));
    // Audio with no picture to show leaves a marker, which also puts its id among those on disk
    // below.
    EXPECT_TRUE(store.noThumbnailMarkerIsCurrent(song, "s:3"));
    EXPECT_FALSE(fs::exists(store.thumbnailURL(escape)));
    EXPECT_FALSE(fs::exists(store.thumbnailURL(missing)));
    EXPECT_FALSE(fs::exists(store.thumbnailURL(gone)));
    EXPECT_EQ(store.thumbnailIDsOnDisk(), (std::set<QUuid>{a, b, song}));
    EXPECT_EQ(renders.load(), 4);  // a, b, song, missing

    // A second sweep finds nothing to do but the file that is still missing.
    service.backfill(project->id(), {}, true);
    // 4 + 1: the song's marker spares it a second try, while the missing file left no marker and
    // is tried again.
    EXPECT_EQ(renders.load(), 5);
}

TEST_F(ThumbnailBackfillTest, ASweepKeepsAThumbnailMadeAfterItsListingVerified) {
    savePicture(splitPicture(400, 200), folder / "d.png");
    savePicture(splitPicture(200, 400), folder / "e.png");
    const QUuid d = addMedia("d.png", "image", 8);
    const QUuid e = addMedia("e.png", "image", 9);
    // Empty, as nothing has been written yet; the thumbnail for d is therefore unknown to the
    // listing handed to the sweep below.
    const std::set<QUuid> listing = store.thumbnailIDsOnDisk();
    // Made for a tile on screen after the listing was taken, and verified by the tile's check.
    ASSERT_TRUE(store.writeThumbnail(splitPicture(10, 10), d, "s:8"));
    ASSERT_TRUE(store.thumbnailIsCurrent(d, "s:8"));

    ThumbnailPendingBackfill sweep;
    sweep.sweep = true;
    const auto items = collectBackfillItems(library->viewContext(), project->id(), folder, sweep, listing, store);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().id, e);
    // Absence from an old listing must not make the sweep forget a key verified since.
    EXPECT_TRUE(store.verifiedThumbnailKeys().holds(d, "s:8"));
}

TEST_F(ThumbnailBackfillTest, StaleKeysArePickedOnlyWhenRequested) {
    savePicture(splitPicture(400, 200), folder / "c.png");
    const QUuid c = addMedia("c.png", "image", 7);
    ASSERT_TRUE(store.writeThumbnail(splitPicture(10, 10), c, "s:older"));
    service.backfill(project->id(), {}, true);
    // A sweep looks for records without a thumbnail; c has one, though under another key, so it is
    // left as it was.
    EXPECT_EQ(renders.load(), 0);
    EXPECT_FALSE(store.hasCurrentThumbnailFile(c, "s:7"));

    // Naming the id compares its key: "s:older" differs from "s:7", so the thumbnail is made
    // again.
    service.backfill(project->id(), {c}, false);
    EXPECT_EQ(renders.load(), 1);
    EXPECT_TRUE(store.thumbnailIsCurrent(c, "s:7"));
    // Current now: requesting it again makes nothing.
    service.backfill(project->id(), {c}, false);
    EXPECT_EQ(renders.load(), 1);
}

TEST_F(ThumbnailBackfillTest, EmptyRequestsAndUnknownProjectsEndAtOnce) {
    service.backfill(project->id(), {}, false);
    EXPECT_FALSE(service.hasBackfill(project->id()));
    // With no pass running, cancelling has nothing to wait for and must simply return.
    service.cancelBackfillAndWait(project->id(), std::chrono::seconds(5));
    const QUuid stranger = QUuid::createUuid();
    service.backfill(stranger, {QUuid::createUuid()}, true);
    EXPECT_FALSE(service.hasBackfill(stranger));
    EXPECT_EQ(renders.load(), 0);
}

TEST_F(ThumbnailBackfillTest, CancellingStopsThePassAndANewPassStartsAfresh) {
    for (int i = 0; i < 6; ++i) savePicture(splitPicture(64, 64), folder / ("p" + std::to_string(i) + ".png"));
    std::vector<QUuid> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(addMedia("p" + std::to_string(i) + ".png", "image", 10 + i));
    const QUuid permit = QUuid::createUuid();
    // Both permits are taken at visible priority, so the pass below stalls before its first
    // render.
    ASSERT_TRUE(limiter.acquire(MediaWorkLimiter::Priority::visible, permit));
    const QUuid other = QUuid::createUuid();
    ASSERT_TRUE(limiter.acquire(MediaWorkLimiter::Priority::visible, other));
    // The call blocks until the pass ends, hence a thread of its own. Waiting for two queued
    // background requests makes sure the cancel lands in the middle of the pass.
    std::thread caller([&] { service.backfill(project->id(), {}, true); });
    while (limiter.waiting(MediaWorkLimiter::Priority::background) < 2) std::this_thread::yield();
    // The permits are still held here, so the queued work can leave only by being cancelled, not
    // by getting its turn.
    service.cancelBackfillAndWait(project->id(), std::chrono::seconds(30));
    caller.join();
    EXPECT_FALSE(service.hasBackfill(project->id()));
    EXPECT_EQ(limiter.waiting(MediaWorkLimiter::Priority::background), 0u);
    limiter.release(permit);
    limiter.release(other);
    EXPECT_EQ(renders.load(), 0);

    // The cancelled pass must leave nothing behind that holds back the next: all six pictures,
    // keys "s:10" to "s:15", are made now.
    service.backfill(project->id(), {}, true);
    EXPECT_EQ(renders.load(), 6);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(store.thumbnailIsCurrent(ids[i], "s:" + std::to_string(10 + i)));
}

TEST_F(ThumbnailBackfillTest, ARequestArrivingAsAPassEndsIsServed) {
    savePicture(splitPicture(64, 64), folder / "first.png");
    savePicture(splitPicture(64, 64), folder / "late.png");
    const QUuid first = addMedia("first.png", "image", 21);
    const QUuid late = addMedia("late.png", "image", 22);
    std::thread caller;
    std::atomic<bool> once{false};
    // The first pass has found nothing left; before its caller hears of it, a request comes.
    service.setAfterBackfillPass([&](const QUuid&) {
        // Later passes call this hook too. Starting a second thread would assign over one that is
        // still joinable, which ends the process.
        if (once.exchange(true)) return;
        caller = std::thread([&] { service.backfill(project->id(), {late}, false); });
        // Holds the first pass at its end until the request has registered. The second condition
        // covers a request already served, which may no longer be listed as pending.
        while (!service.pendingBackfill(project->id()).count(late) && !store.thumbnailIsCurrent(late, "s:22"))
            std::this_thread::yield();
    });
    service.backfill(project->id(), {first}, false);
    caller.join();
    EXPECT_TRUE(store.thumbnailIsCurrent(first, "s:21"));
    EXPECT_TRUE(store.thumbnailIsCurrent(late, "s:22"));
    // One render for each picture: the late request neither gets lost nor repeats the first.
    EXPECT_EQ(renders.load(), 2);
    EXPECT_FALSE(service.hasBackfill(project->id()));
}

TEST_F(ThumbnailBackfillTest, APassGivesBackTheDecodeBuffersAndFileIndexItFilledWhenItEnds) {
    // Plain PNGs: their bytes and rows are decoded in buffers that are kept for the next files.
    savePicture(splitPicture(900, 600), folder / "a.png");
    savePicture(splitPicture(600, 900), folder / "b.png");
    const QUuid a = addMedia("a.png", "image", 31);
    const QUuid b = addMedia("b.png", "image", 32);
    // Kept buffers are shared beyond this fixture, so the test starts by dropping those left by
    // earlier work.
    ScratchBuffer::releaseKept();
    std::size_t keptAtTheEnd = 0;
    std::size_t indexedAtTheEnd = 0;
    service.setAfterBackfillPass([&](const QUuid&) {
        keptAtTheEnd = ScratchBuffer::keptBytes();
        indexedAtTheEnd = store.keyIndex().count();
    });

    // A picture asked for outside a pass leaves its buffers for the next one, and a check of its
    // files is remembered.
    const QUuid shown = QUuid::createUuid();
    // This id has no library record; the thumbnail is requested directly, which fills the buffers
    // without a pass.
    ASSERT_TRUE(service.thumbnail(shown, folder / "a.png", MediaKind::image, "s:9", true));
    ASSERT_GT(ScratchBuffer::keptBytes(), 0u);
    ASSERT_TRUE(store.hasCurrentThumbnailFile(shown, "s:9"));
    ASSERT_EQ(store.keyIndex().count(), 1u);

    service.backfill(project->id(), {a, b}, false);
    EXPECT_TRUE(store.thumbnailIsCurrent(a, "s:31"));
    EXPECT_TRUE(store.thumbnailIsCurrent(b, "s:32"));
    // One for the picture shown before the pass, then a and b.
    EXPECT_EQ(renders.load(), 3);
    EXPECT_EQ(keptAtTheEnd, 0u);
    EXPECT_EQ(ScratchBuffer::keptBytes(), 0u);
    // The entry remembered before the pass goes too, not just those the pass added.
    EXPECT_EQ(indexedAtTheEnd, 0u);
    // Forgotten, not lost: the next checks read the disk.
    EXPECT_TRUE(store.hasCurrentThumbnailFile(shown, "s:9"));
    EXPECT_TRUE(store.hasCurrentThumbnailFile(a, "s:31"));
    // The key of a does not fit b, so the check compares the stored key and not merely that a file
    // is there.
    EXPECT_FALSE(store.hasCurrentThumbnailFile(b, "s:31"));
}

}  // namespace
}  // namespace vardel
