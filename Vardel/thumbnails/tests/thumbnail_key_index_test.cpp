/*
 * Checks that the store's answer to whether a thumbnail is current follows the files, whoever
 * changed them. The first three tests go through a ThumbnailStore on a temporary folder: they
 * publish a key, ask for it, change the files directly or through the store, and ask again. The
 * last two drive a ThumbnailKeyIndex of their own with a read callback that counts its calls,
 * which tells an answer from memory apart from a fresh read. Both of those need inotify.
 */
#include "Vardel/thumbnails/thumbnail_key_index.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/thumbnails/thumbnail_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace vardel {
namespace {

using namespace thumbnail_test;
namespace fs = std::filesystem;

// The cheap check answers from memory once it has seen an id; every outside change made before a
// check must still be seen by it.
class ThumbnailKeyIndexTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    fs::path base() const { return fs::path(dir.path().toStdString()); }
    fs::path root() const { return base() / "Vardel" / "Thumbnails"; }

    // Declared before the store, whose initializer calls root() and so reads dir. Members are
    // built in this order and destroyed in reverse, so the store is gone before the folder is
    // deleted.
    QTemporaryDir dir;
    ThumbnailStore store{root()};
};

TEST_F(ThumbnailKeyIndexTest, OutsideChangesAreSeenByTheNextCheck) {
    struct Case {
        const char* what;
        std::function<void(ThumbnailStore&, const QUuid&)> change;
        bool current;
    };
    // The new file is written beside the sidecar and then renamed over it, so the sidecar is
    // replaced whole instead of being written to, unlike the in-place cases below.
    const auto replaceSidecar = [](ThumbnailStore& s, const QUuid& id) {
        const fs::path other = s.sidecarURL(id).parent_path() / "replacement";
        writeBytes(other, "v2|h:bb");
        fs::rename(other, s.sidecarURL(id));
    };
    const std::vector<Case> cases{
        {"nothing", [](ThumbnailStore&, const QUuid&) {}, true},
        {"sidecar of another version written in place",
         [](ThumbnailStore& s, const QUuid& id) { writeBytes(s.sidecarURL(id), "v1|h:aa"); }, false},
        {"line break appended", [](ThumbnailStore& s, const QUuid& id) { writeBytes(s.sidecarURL(id), "v2|h:aa\n"); },
         false},
        {"sidecar removed", [](ThumbnailStore& s, const QUuid& id) { fs::remove(s.sidecarURL(id)); }, false},
        {"image removed", [](ThumbnailStore& s, const QUuid& id) { fs::remove(s.thumbnailURL(id)); }, false},
        {"sidecar of another key renamed into place", replaceSidecar, false},
        {"shard folder moved away",
         [](ThumbnailStore& s, const QUuid& id) {
             // The image still exists after this, but under a sibling folder, so its expected path
             // no longer leads to it.
             const fs::path shard = s.thumbnailURL(id).parent_path();
             fs::rename(shard, shard.parent_path() / "moved");
         },
         false},
        {"thumbnail folder removed", [&](ThumbnailStore&, const QUuid&) { fs::remove_all(root()); }, false},
        {"thumbnail folder moved away",
         [&](ThumbnailStore&, const QUuid&) { fs::rename(root(), base() / "Vardel" / "Old"); }, false},
        {"its parent folder moved away",
         [&](ThumbnailStore&, const QUuid&) { fs::rename(base() / "Vardel", base() / "Elsewhere"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base() / "Elsewhere");
        // Also clears Vardel/Old, which an earlier case leaves behind; Elsewhere lies outside this
        // folder and so needs its own removal above.
        fs::remove_all(base() / "Vardel");
        const QUuid id = QUuid::createUuid();
        ASSERT_TRUE(store.writeThumbnailData("not decoded by the cheap check", id, "h:aa"));
        EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "h:aa"));
        // Asked twice so that the change below meets an id the index has already answered for, not
        // one it would read for the first time anyway.
        EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "h:aa"));
        c.change(store, id);
        EXPECT_EQ(store.hasCurrentThumbnailFile(id, "h:aa"), c.current);
        // And the answer stays right once the index has read the files again.
        EXPECT_EQ(store.hasCurrentThumbnailFile(id, "h:aa"), c.current);
        // A write after the change is current again.
        ASSERT_TRUE(store.writeThumbnailData("x", id, "h:cc"));
        // A new key, so that an answer still held for h:aa would show in either line: false here
        // or true in the next.
        EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "h:cc"));
        EXPECT_FALSE(store.hasCurrentThumbnailFile(id, "h:aa"));
    }
}

TEST_F(ThumbnailKeyIndexTest, MarkersAndOwnChangesStayInStep) {
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnailData("x", id, "s:1"));
    EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "s:1"));
    ASSERT_TRUE(store.rekeyThumbnail(id, "s:1", "h:ab"));
    EXPECT_FALSE(store.hasCurrentThumbnailFile(id, "s:1"));
    EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "h:ab"));

    // A marker written from outside is current for its key; its removal is seen as well.
    fs::remove(store.thumbnailURL(id));
    writeBytes(store.markerURL(id), "v2|s:9");
    EXPECT_TRUE(store.noThumbnailMarkerIsCurrent(id, "s:9"));
    // The image was removed above, so this is true on the strength of the marker alone.
    EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "s:9"));
    // Empties the marker keys held in memory, so that the two answers below have to come from the
    // files.
    store.noThumbnailKeys().removeAll();
    fs::remove(store.markerURL(id));
    EXPECT_FALSE(store.noThumbnailMarkerIsCurrent(id, "s:9"));
    EXPECT_FALSE(store.hasCurrentThumbnailFile(id, "s:9"));

    store.writeNoThumbnailMarker(id, "s:2");
    EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "s:2"));
    store.removeNoThumbnailMarker(id);
    EXPECT_FALSE(store.hasCurrentThumbnailFile(id, "s:2"));
    ASSERT_TRUE(store.writeThumbnailData("x", id, "s:3"));
    store.removeThumbnail(id);
    EXPECT_FALSE(store.hasCurrentThumbnailFile(id, "s:3"));
}

TEST_F(ThumbnailKeyIndexTest, ChecksDuringWritesNeverKeepAnOlderVersion) {
    // Writers publish new keys while checkers read the same ids; once the writers are done, every
    // check must see the last key, never one an index entry kept from a read that raced a write.
    std::vector<QUuid> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(QUuid::createUuid());
    std::atomic<bool> writing{true};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t)
        checkers.emplace_back([&] {
            while (writing)
                for (const auto& id : ids) store.hasCurrentThumbnailFile(id, "s:0");
        });
    for (int round = 0; round < 60; ++round)
        for (const auto& id : ids) ASSERT_TRUE(store.writeThumbnailData("x", id, "s:" + std::to_string(round % 3)));
    // Written while the checkers still run, as the flag falls only afterwards, so this last write
    // can be raced too.
    for (const auto& id : ids) ASSERT_TRUE(store.writeThumbnailData("x", id, "s:last"));
    writing = false;
    for (auto& t : checkers) t.join();
    for (const auto& id : ids) {
        EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "s:last"));
        // Round 57 was the last to write s:0 (57 % 3 is 0), so true here would mean an answer
        // three writes old.
        EXPECT_FALSE(store.hasCurrentThumbnailFile(id, "s:0"));
    }
}

TEST_F(ThumbnailKeyIndexTest, KeepsEntriesOnlyWithinItsLimitAndWhileWatching) {
    ASSERT_TRUE(store.keyIndex().isWatching()) << "inotify is not available";
    ThumbnailKeyIndex index(root(), 3);
    fs::create_directories(root() / "AB");
    int reads = 0;
    const auto read = [&] {
        ++reads;
        // No file is read here: the callback makes up the contents, and the counter shows how
        // often the index had to ask for them.
        return ThumbnailKeyIndex::Files{std::string("v2|s:1"), std::nullopt, true};
    };
    std::vector<QUuid> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(QUuid::createUuid());
    for (const auto& id : ids) index.files(id, "AB", read);
    // Five ids pass through an index limited to three. The check is a bound, not an exact count,
    // so how many are dropped at once is left open, but the newest id must survive, as the next
    // lookup shows.
    EXPECT_LE(index.count(), 3u);
    reads = 0;
    index.files(ids.back(), "AB", read);
    EXPECT_EQ(reads, 0);
    // A shard that does not exist cannot be watched: nothing of it is kept.
    const QUuid elsewhere = QUuid::createUuid();
    index.files(elsewhere, "CD", read);
    index.files(elsewhere, "CD", read);
    EXPECT_EQ(reads, 2);
    index.clear();
    EXPECT_EQ(index.count(), 0u);
}

TEST_F(ThumbnailKeyIndexTest, AReloadAfterOwnWritesRefreshesOnlyIdsLookedUpBefore) {
    ASSERT_TRUE(store.keyIndex().isWatching()) << "inotify is not available";
    ThumbnailKeyIndex index(root());
    fs::create_directories(root() / "AB");
    std::string sidecar = "v2|s:1";
    int reads = 0;
    const auto read = [&] {
        ++reads;
        return ThumbnailKeyIndex::Files{sidecar, std::nullopt, true};
    };
    const QUuid looked = QUuid::createUuid();
    const QUuid written = QUuid::createUuid();
    index.files(looked, "AB", read);
    ASSERT_EQ(index.count(), 1u);

    sidecar = "v2|s:2";
    reads = 0;
    // The first id has an entry, so its reload calls read once; the second has none, so its reload
    // neither reads nor adds an entry.
    index.reload(looked, "AB", read);
    index.reload(written, "AB", read);
    EXPECT_EQ(reads, 1);  // only the id looked up is read again
    EXPECT_EQ(index.count(), 1u);
    EXPECT_EQ(index.files(looked, "AB", read).sidecar, "v2|s:2");
    EXPECT_EQ(reads, 1);  // answered from memory
    // The other is read when it is first looked up, with what its files hold then.
    EXPECT_EQ(index.files(written, "AB", read).sidecar, "v2|s:2");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(index.count(), 2u);
}

}  // namespace
}  // namespace vardel
