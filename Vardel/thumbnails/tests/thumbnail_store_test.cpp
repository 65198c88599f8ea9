/*
 * Runs a thumbnail store on real files in a temporary folder and checks which key stands for a
 * version of a media file, when a saved picture or marker counts as current for that key, and what
 * remains after a failed write. The tests typically save a picture through the store, then change
 * a file behind its back or ask with another key, and compare the answers with what is on disk.
 * The fixture gives each test its own folder and store, so no thumbnail carries over. The
 * disk-failure tests build another store on the same root with their own write function, which
 * returns ENOSPC when they choose.
 */
#include "Vardel/thumbnails/thumbnail_store.h"

#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#include "Vardel/store/schema/thumbnail_content_key.h"
#include "Vardel/imaging/plain_png.h"
#include "Vardel/support/app_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>

namespace vardel {
namespace {

using namespace thumbnail_test;
namespace fs = std::filesystem;

class ThumbnailStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureVips();
        ASSERT_TRUE(dir.isValid());
    }
    // Two levels below the temporary folder, neither of which exists at first, so the first write
    // has to create them.
    fs::path root() const { return fs::path(dir.path().toStdString()) / "Vardel" / "Thumbnails"; }
    // Draws random ids until one matches. The prefix must be upper-case hex digits, because the
    // text is upper-cased before the comparison; anything else would loop forever. Two digits take
    // about 256 draws on average.
    static QUuid idStartingWith(const char* prefix) {
        for (;;) {
            const QUuid id = QUuid::createUuid();
            if (id.toString(QUuid::WithoutBraces).toUpper().startsWith(prefix)) return id;
        }
    }

    // Declared before store, whose initialiser calls root() and so reads dir. Members are
    // destroyed in reverse, so the folder is deleted only after the store is gone.
    QTemporaryDir dir;
    ThumbnailStore store{root()};
    // Initialised before SetUp runs; splitPicture starts libvips itself, so this does not depend
    // on the call there.
    vips::VImage picture = splitPicture(64, 48);
};

TEST(ThumbnailContentKeyTest, KeysNameOneVersionOfAFile) {
    const QDateTime whole = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const QDateTime fraction = QDateTime::fromMSecsSinceEpoch(1700000000250, Qt::UTC);
    struct Case {
        std::optional<std::string> hash;
        std::optional<QDateTime> date;
        std::int64_t size;
        std::string key;
    };
    // A non-empty hash wins, then the date with the size, then the size alone; an empty hash
    // counts as none. 1700000000250 ms is 1700000000.25 s, so with size 42 the key is
    // "d:1700000000.25\|42", while a whole second still gets its ".0". A negative size is written
    // as it is.
    const std::vector<Case> cases{
        {std::string("abc123"), whole, 10, "h:abc123"},
        {std::string(""), whole, 10, "d:1700000000.0|10"},
        {std::nullopt, fraction, 42, "d:1700000000.25|42"},
        {std::nullopt, std::nullopt, 0, "s:0"},
        {std::string(""), std::nullopt, -5, "s:-5"},
    };
    for (const auto& c : cases) EXPECT_EQ(thumbnailContentKey(c.hash, c.date, c.size), c.key);
}

TEST_F(ThumbnailStoreTest, FilesLiveInUpperCaseShardFolders) {
    // A leading zero and a letter: a shard name that lost the zero or stayed in lower case would
    // fail here.
    const QUuid id = idStartingWith("0A");
    const std::string text = id.toString(QUuid::WithoutBraces).toUpper().toStdString();
    EXPECT_EQ(store.thumbnailURL(id), root() / "0A" / (text + ".heic"));
    EXPECT_EQ(store.sidecarURL(id), root() / "0A" / (text + ".key"));
    EXPECT_EQ(store.markerURL(id), root() / "0A" / (text + ".none"));
    // Building the store and asking for paths creates nothing on disk.
    EXPECT_FALSE(fs::exists(root()));
    ASSERT_TRUE(store.writeThumbnail(picture, id, "s:1"));
    EXPECT_EQ(readBytes(store.sidecarURL(id)), "v2|s:1");
    const vips::VImage back = vips::VImage::new_from_buffer(readBytes(store.thumbnailURL(id)), "");
    // The loader name tells what the bytes really are, whatever the file's ending says. Only its
    // start is compared, since libvips adds a suffix when it loads from a buffer.
    EXPECT_EQ(std::string(back.get_string("vips-loader")).rfind("heifload", 0), 0u);
    EXPECT_EQ(back.width(), 64);
}

TEST_F(ThumbnailStoreTest, OnlyAnExactSidecarIsCurrent) {
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnail(picture, id, "h:feed"));
    struct Case {
        const char* sidecar;  // nullptr: no sidecar
        bool current;
    };
    // The matching row comes first, so the key is remembered as verified when the second row
    // changes the sidecar. The false expected there means the store must notice the change on disk
    // and drop the key. The comparison is exact: one trailing newline is enough to fail it.
    const std::vector<Case> cases{{"v2|h:feed", true},  {"v2|h:feed\n", false}, {"v1|h:feed", false},
                                  {"v2|h:beef", false}, {"", false},            {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sidecar ? c.sidecar : "(none)");
        if (c.sidecar) writeBytes(store.sidecarURL(id), c.sidecar);
        else fs::remove(store.sidecarURL(id));
        EXPECT_EQ(store.thumbnailIsCurrent(id, "h:feed"), c.current);
        EXPECT_EQ(store.hasCurrentThumbnailFile(id, "h:feed"), c.current);
        EXPECT_EQ(store.verifiedThumbnailKeys().holds(id, "h:feed"), c.current);
    }
    // A picture that does not decode passes only the cheap check.
    writeBytes(store.sidecarURL(id), "v2|h:feed");
    // The last row left no verified key in memory, so the full check below cannot answer from an
    // earlier success.
    writeBytes(store.thumbnailURL(id), "not an image");
    EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "h:feed"));
    EXPECT_FALSE(store.thumbnailIsCurrent(id, "h:feed"));
}

// A picture is listed only together with its sidecar, while a marker is listed alone. A picture
// without a sidecar, or a sidecar without a picture, is left out.
TEST_F(ThumbnailStoreTest, ListingPairsImagesWithSidecarsOrMarkers) {
    const QUuid both = QUuid::createUuid(), marker = QUuid::createUuid(), imageOnly = QUuid::createUuid(),
                keyOnly = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnail(picture, both, "s:1"));
    store.writeNoThumbnailMarker(marker, "s:2");
    ASSERT_TRUE(store.writeThumbnail(picture, imageOnly, "s:3"));
    fs::remove(store.sidecarURL(imageOnly));
    ASSERT_TRUE(store.writeThumbnail(picture, keyOnly, "s:4"));
    fs::remove(store.thumbnailURL(keyOnly));
    // The stray files sit in a shard that is in use, so they must be passed over by name and
    // ending; the one in the root stands where shard folders are expected.
    const fs::path shard = store.thumbnailURL(both).parent_path();
    writeBytes(shard / "not-a-uuid.heic", "x");
    writeBytes(shard / (both.toString(QUuid::WithoutBraces).toUpper().toStdString() + ".png"), "x");
    writeBytes(root() / "stray-file", "x");
    EXPECT_EQ(store.thumbnailIDsOnDisk(), (std::set<QUuid>{both, marker}));
}

TEST_F(ThumbnailStoreTest, RekeyingKeepsThePictureAndItsColour) {
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnail(picture, id, "d:1.5|9"));
    const std::string before = readBytes(store.thumbnailURL(id));
    store.storeDominantColor(id, HSBColor{0.5, 0.2, 0.1}, "d:1.5|9");

    // Rekeying is refused when the old and new keys are equal, even though the sidecar matches.
    EXPECT_FALSE(store.rekeyThumbnail(id, "d:1.5|9", "d:1.5|9"));
    EXPECT_FALSE(store.rekeyThumbnail(id, "s:9", "h:aa"));  // sidecar names another key
    ASSERT_TRUE(store.rekeyThumbnail(id, "d:1.5|9", "h:aa"));
    EXPECT_EQ(readBytes(store.thumbnailURL(id)), before);
    EXPECT_TRUE(store.thumbnailIsCurrent(id, "h:aa"));
    EXPECT_TRUE(store.verifiedThumbnailKeys().holds(id, "h:aa"));
    // The colour moves with the picture and answers to the new key only; asking with the old key
    // finds nothing.
    EXPECT_EQ(store.cachedDominantColor(id, "h:aa"), (HSBColor{0.5, 0.2, 0.1}));
    EXPECT_FALSE(store.cachedDominantColor(id, "d:1.5|9").has_value());

    // Without a picture there is nothing to rekey, and the refusal must leave the sidecar naming
    // h:aa.
    fs::remove(store.thumbnailURL(id));
    EXPECT_FALSE(store.rekeyThumbnail(id, "h:aa", "h:bb"));
    EXPECT_EQ(readBytes(store.sidecarURL(id)), "v2|h:aa");
}

TEST_F(ThumbnailStoreTest, ConditionalRemovalAndMarkers) {
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnail(picture, id, "s:1"));
    EXPECT_FALSE(store.removeThumbnail(id, "s:2"));
    EXPECT_TRUE(fs::exists(store.thumbnailURL(id)));
    // No sidecar but a verified key: only the memory is dropped.
    fs::remove(store.sidecarURL(id));
    // The return value tells whether something was dropped for this key, not whether a file went.
    // Without a sidecar the picture cannot be tied to s:1, so it stays; the second call finds
    // neither sidecar nor remembered key and returns false.
    EXPECT_TRUE(store.removeThumbnail(id, "s:1"));
    EXPECT_TRUE(fs::exists(store.thumbnailURL(id)));
    EXPECT_FALSE(store.verifiedThumbnailKeys().value(id).has_value());
    EXPECT_FALSE(store.removeThumbnail(id, "s:1"));

    ASSERT_TRUE(store.writeThumbnail(picture, id, "s:1"));
    EXPECT_TRUE(store.removeThumbnail(id, "s:1"));
    EXPECT_FALSE(fs::exists(store.thumbnailURL(id)));

    // Writing a marker removes the picture of the id first.
    ASSERT_TRUE(store.writeThumbnail(picture, id, "s:3"));
    store.writeNoThumbnailMarker(id, "s:4");
    EXPECT_FALSE(fs::exists(store.thumbnailURL(id)));
    EXPECT_FALSE(fs::exists(store.sidecarURL(id)));
    EXPECT_TRUE(store.noThumbnailMarkerIsCurrent(id, "s:4"));
    // A marker satisfies the file check as a picture does, which keeps a back-fill from picking
    // the same record again and again.
    EXPECT_TRUE(store.hasCurrentThumbnailFile(id, "s:4"));
    // With the memory emptied, the answer has to come from the marker file, which still names s:4
    // and so says nothing about s:5.
    store.noThumbnailKeys().removeAll();
    EXPECT_FALSE(store.noThumbnailMarkerIsCurrent(id, "s:5"));
    store.removeNoThumbnailMarker(id);
    EXPECT_FALSE(store.noThumbnailMarkerIsCurrent(id, "s:4"));
}

TEST_F(ThumbnailStoreTest, DominantColourIsADarkMutedAverage) {
    // Brightness ends between 0.05 for black and 0.25 for white and pure red, so even black is not
    // returned as zero. Pure red has full saturation and comes out at 0.7; white has none and
    // stays at 0.
    const auto black = ThumbnailStore::dominantColor(solidPicture(8, 8, {0, 0, 0}));
    ASSERT_TRUE(black);
    EXPECT_EQ(*black, (HSBColor{0, 0, 0.05}));
    const auto white = ThumbnailStore::dominantColor(solidPicture(8, 8, {255, 255, 255}));
    ASSERT_TRUE(white);
    EXPECT_DOUBLE_EQ(white->b, 0.25);
    EXPECT_DOUBLE_EQ(white->s, 0);
    const auto red = ThumbnailStore::dominantColor(solidPicture(8, 8, {255, 0, 0}));
    ASSERT_TRUE(red);
    EXPECT_DOUBLE_EQ(red->h, 0);
    EXPECT_DOUBLE_EQ(red->s, 0.7);
    EXPECT_DOUBLE_EQ(red->b, 0.25);
}

TEST_F(ThumbnailStoreTest, AFailedWriteNeverLeavesACurrentThumbnail) {
    // The disk fills up after some bytes: first while writing the picture, then the sidecar.
    for (const std::size_t budget : {std::size_t{100}, std::size_t{0}}) {
        SCOPED_TRACE(budget);
        // These are captured by reference, so they are declared before the store that calls the
        // function.
        std::atomic<std::size_t> left{budget};
        std::atomic<bool> armed{false};
        ThumbnailStore full(root(), [&](int fd, const void* data, std::size_t size) -> ssize_t {
            if (!armed) return ::write(fd, data, size);
            if (left == 0) {
                errno = ENOSPC;
                return -1;
            }
            // A short write, as on a disk that is filling up: with 100 bytes left the first call
            // takes 100, and the call for the rest gets ENOSPC.
            const std::size_t n = std::min(size, left.load());
            left -= n;
            return ::write(fd, data, n);
        });
        const QUuid id = QUuid::createUuid();
        // Written while the disk still works, so an older picture and sidecar exist that must not
        // pass for s:new after the failure.
        ASSERT_TRUE(full.writeThumbnail(picture, id, "s:old"));
        if (budget == 0) {
            // The picture gets through, the sidecar does not.
            const auto bytes = ThumbnailStore::encodeHEIC(picture);
            ASSERT_TRUE(bytes);
            // Exactly the size of the encoded picture, so its last byte uses up the budget and the
            // next write, the sidecar's, fails. This relies on the same picture encoding to the
            // same length again.
            left = bytes->size();
        }
        armed = true;
        EXPECT_FALSE(full.writeThumbnail(picture, id, "s:new"));
        EXPECT_FALSE(full.thumbnailIsCurrent(id, "s:new"));
        EXPECT_FALSE(full.hasCurrentThumbnailFile(id, "s:new"));
        EXPECT_FALSE(full.verifiedThumbnailKeys().holds(id, "s:new"));
        // No temporary file is left behind.
        for (const auto& entry : fs::directory_iterator(full.thumbnailURL(id).parent_path()))
            EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos) << entry.path();
        // The failure must leave nothing that blocks a later write for the same id.
        armed = false;
        EXPECT_TRUE(full.writeThumbnail(picture, id, "s:new"));
        EXPECT_TRUE(full.thumbnailIsCurrent(id, "s:new"));
    }
}

// A disk that refuses thumbnails: the failure is logged a few times, not once a picture, the
// store knows why it cannot save and tells its observer once when saving stops and once when it
// starts again, after a write or a probe that gets through.
TEST_F(ThumbnailStoreTest, AFullDiskIsToldOnceFoldedInTheLogAndClearedByAProbe) {
    std::atomic<int> refused{0};
    std::atomic<bool> full{true};
    ThumbnailStore refusing(root(), [&](int fd, const void* data, std::size_t size) -> ssize_t {
        if (full) {
            ++refused;
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    });
    std::vector<std::optional<ThumbnailSavingProblem>> told;
    refusing.setSavingObserver([&](const std::optional<ThumbnailSavingProblem>& problem) { told.push_back(problem); });
    EXPECT_FALSE(refusing.savingProblem());
    ScopedLogCapture log;
    constexpr int pictures = 200;
    for (int i = 0; i < pictures; ++i) EXPECT_FALSE(refusing.writeThumbnail(picture, QUuid::createUuid(), "s:1"));
    // One refused call per picture: the store neither retries a failed write nor goes on to the
    // sidecar.
    EXPECT_EQ(refused.load(), pictures);
    ASSERT_TRUE(refusing.savingProblem());
    EXPECT_EQ(refusing.savingProblem()->error, ENOSPC);
    EXPECT_EQ(refusing.savingProblem()->reason(), "Not enough disk space.");
    // A single entry after 200 failures: setting the observer told nothing, and repeats of the
    // same error add nothing.
    EXPECT_EQ(told, (std::vector<std::optional<ThumbnailSavingProblem>>{ThumbnailSavingProblem{ENOSPC}}));
    std::size_t failureLines = 0;
    for (const auto& line : log.lines("FileSystem"))
        if (line.message.find("Failed to write thumbnail: No space left on device") != std::string::npos) ++failureLines;
    EXPECT_GE(failureLines, 1u);
    EXPECT_LE(failureLines, 6u) << "every failure was written";

    // The probe fails while the disk is full and leaves nothing behind.
    EXPECT_FALSE(refusing.probeSaving());
    EXPECT_TRUE(refusing.savingProblem());
    // Shard folders may remain from the failed writes, so only a plain file in the root would
    // betray a leftover of the probe.
    for (const auto& entry : fs::directory_iterator(root())) EXPECT_TRUE(entry.is_directory()) << entry.path();
    full = false;
    EXPECT_TRUE(refusing.probeSaving());
    EXPECT_FALSE(refusing.savingProblem());
    // The problem, then its end as an empty optional; the failed probe in between told nothing
    // new.
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(told.back(), std::nullopt);
    for (const auto& entry : fs::directory_iterator(root())) EXPECT_TRUE(entry.is_directory()) << entry.path();

    // Full again, then a thumbnail saved: that clears it as well.
    full = true;
    EXPECT_FALSE(refusing.writeThumbnail(picture, QUuid::createUuid(), "s:1"));
    full = false;
    const QUuid id = QUuid::createUuid();
    EXPECT_TRUE(refusing.writeThumbnail(picture, id, "s:1"));
    EXPECT_TRUE(refusing.thumbnailIsCurrent(id, "s:1"));
    EXPECT_FALSE(refusing.savingProblem());
    // Two rounds of stop and start make four calls, so a new failure after a recovery is told
    // again.
    EXPECT_EQ(told.size(), 4u);
}

// Only what keeps every later thumbnail out is a saving problem; each has its sentence.
TEST(ThumbnailSavingProblemTest, ReasonsNameTheCause) {
    struct Case {
        int error;
        const char* reason;
    };
    for (const Case& c : {Case{ENOSPC, "Not enough disk space."}, Case{EDQUOT, "Not enough disk space."},
                          Case{EROFS, "The disk is read-only."}, Case{EACCES, "Permission denied."},
                          Case{EIO, "Input/output error."}}) {
        EXPECT_EQ(ThumbnailSavingProblem{c.error}.reason(), c.reason);
        // Only the start of the message is fixed; more text may follow the reason.
        EXPECT_EQ(ThumbnailSavingProblem{c.error}.message().rfind(std::string("Thumbnails can't be saved: ") + c.reason, 0), 0u);
    }
}

TEST_F(ThumbnailStoreTest, SurvivesItsFolderBeingRemoved) {
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnail(picture, id, "s:1"));
    // The write left s:1 remembered as verified, so the checks below fail if the store trusts its
    // memory without looking at the disk. The next write must create the folders anew.
    fs::remove_all(root());
    EXPECT_FALSE(store.thumbnailIsCurrent(id, "s:1"));
    EXPECT_TRUE(store.thumbnailIDsOnDisk().empty());
    ASSERT_TRUE(store.writeThumbnail(picture, id, "s:1"));
    EXPECT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
}

TEST_F(ThumbnailStoreTest, CachesKeepTheirCountLimit) {
    ThumbnailCache<std::string> cache(3);
    std::vector<QUuid> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(QUuid::createUuid());
        cache.set(ids.back(), std::to_string(i));
    }
    // Five entries into a limit of three: the oldest is gone and the newest is kept.
    EXPECT_EQ(cache.count(), 3u);
    EXPECT_FALSE(cache.value(ids[0]));
    EXPECT_EQ(cache.value(ids[4]), "4");
    EXPECT_EQ(store.verifiedThumbnailKeys().countLimit(), 20000u);
    EXPECT_EQ(store.noThumbnailKeys().countLimit(), 20000u);
    EXPECT_EQ(store.dominantColorCache().countLimit(), 5000u);
}

TEST_F(ThumbnailStoreTest, TrimmingEmptiesEveryMemoryCacheAndTheKeptDecodeBuffers) {
    const QUuid id = QUuid::createUuid();
    ASSERT_TRUE(store.writeThumbnail(splitPicture(120, 80), id, "s:1"));
    ASSERT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
    store.storeDominantColor(id, HSBColor{0.5, 0.3, 0.2}, "s:1");
    ASSERT_TRUE(store.hasCurrentThumbnailFile(id, "s:1"));
    { ScratchBuffer decode(std::size_t{3} << 20); }  // a decode's buffer, kept for the next one
    ASSERT_GE(ScratchBuffer::keptBytes(), std::size_t{3} << 20);
    // Makes sure there is something to empty; otherwise the zeros below would prove nothing.
    ASSERT_GT(store.keyIndex().count() + store.verifiedThumbnailKeys().count() + store.dominantColorCache().count(), 0u);

    store.trimCaches();
    EXPECT_EQ(ScratchBuffer::keptBytes(), 0u);
    EXPECT_EQ(store.verifiedThumbnailKeys().count(), 0u);
    EXPECT_EQ(store.dominantColorCache().count(), 0u);
    EXPECT_EQ(store.keyIndex().count(), 0u);
    // What is on disk stays.
    EXPECT_TRUE(store.thumbnailIsCurrent(id, "s:1"));
}

}  // namespace
}  // namespace vardel
