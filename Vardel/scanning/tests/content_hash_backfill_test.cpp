// The content-hash back-fill against a real store file and real files.
#include "Vardel/scanning/background_priority.h"
#include "Vardel/scanning/content_hash_backfill.h"
#include "Vardel/support/file_digest.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// Records every thumbnail move; the thumbnail service does the real moves.
struct RecordingThumbnails : ThumbnailHooks {
    // Guards the list while a move is appended, because a pass can run on another thread than the
    // test.
    std::mutex m;
    std::vector<std::tuple<QUuid, std::string, std::string>> moves;
    // Lets a test act right after a move was recorded, for example to cancel a pass at a chosen
    // move.
    std::function<void()> afterMove;
    void removeThumbnail(const QUuid&) override {}
    bool rekeyThumbnail(const QUuid& id, const std::string& from, const std::string& to) override {
        {
            std::lock_guard lock(m);
            moves.emplace_back(id, from, to);
        }
        // Runs after the lock is released, so the hook may take the mutex itself, and it already
        // sees the new move in the list.
        if (afterMove) afterMove();
        return true;
    }
};

// Gives each test its own temporary folder with a store file and one saved project whose root is a
// subfolder, which leaves room beside the project for files that lie outside it.
class ContentHashBackfillTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        root = base / "Project";
        fs::create_directories(root / "sub");
        dbPath = base / "Vardel.sqlite";
        StoreOptions options;
        // Keeps the test that holds a lock on the database short: a blocked save gives up after
        // about 100 ms.
        options.busyTimeoutMilliseconds = 100;
        store = LibraryStore::openFile(dbPath, options);
        auto context = store->newBackgroundContext();
        auto project = context->insert<ProjectEntity>();
        project->setName("Renders");
        project->setFolderPath(root.string());
        context->save();
        projectId = project->id();
    }

    // A file and its record (without hash), with the record's date and size taken from the file.
    QUuid add(const std::string& relative, const std::string& contents, bool writeFile = true) {
        // Normalizing turns "../outside.png" into the real file beside the project root, so the
        // stat below finds it. The record still stores the path as it was given.
        fs::path file = (root / relative).lexically_normal();
        if (writeFile) {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << contents;
        }
        auto context = store->newBackgroundContext();
        // The project is looked up again by id because objects belong to the context they were
        // read in, and this one is new.
        auto project = std::static_pointer_cast<ProjectEntity>(context->objectWithId(ProjectEntity::entityName, projectId));
        auto media = context->insert<MediaEntity>();
        media->setProject(project);
        media->setRelativePath(relative);
        media->setCreatedAt(QDateTime::currentDateTimeUtc());
        struct stat st {};
        // With writeFile false, the file may exist already and its date and size are still taken.
        // If there is none, the record keeps neither.
        if (::stat(file.c_str(), &st) == 0) {
            std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            // Both the exact nanoseconds and the millisecond date are set, as a scan would leave
            // them, so that a later comparison with the file finds it unchanged.
            media->setFileDateNanoseconds(ns);
            media->setFileDate(QDateTime::fromMSecsSinceEpoch(ns / 1'000'000, Qt::UTC));
            media->setFileSize(st.st_size);
        }
        context->save();
        return media->id();
    }
    // Reads through a new context, so the answer is what was saved and not what another context
    // holds. A missing record also gives no hash, so an absent value alone does not prove that the
    // record exists.
    std::optional<std::string> hashOf(const QUuid& id) {
        auto context = store->newBackgroundContext();
        auto media = std::static_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, id));
        return media ? media->fileHash() : std::nullopt;
    }
    // The limiter is passed by address and the hooks capture the fixture, so a pass must not
    // outlive the test. The hooks look up the fixture's functions when they are called, which lets
    // a test set or clear them after building the pass.
    ContentHashBackfill backfill(std::size_t batchSize = 300) {
        ContentHashBackfill::Options options;
        options.store = store;
        options.limiter = &limiter;
        options.thumbnails = thumbnails;
        options.batchSize = batchSize;
        options.afterHash = [this](const HashBackfillItem& item) {
            if (afterHash) afterHash(item);
        };
        options.beforeStore = [this] {
            if (beforeStore) beforeStore();
        };
        return ContentHashBackfill(options);
    }

    QTemporaryDir dir;
    fs::path base, root, dbPath;
    std::shared_ptr<LibraryStore> store;
    QUuid projectId;
    MediaWorkLimiter limiter{2};
    std::shared_ptr<RecordingThumbnails> thumbnails = std::make_shared<RecordingThumbnails>();
    std::function<void(const HashBackfillItem&)> afterHash;
    std::function<void()> beforeStore;
};

// Five files with a batch size of 2 leave a last batch that is not full, so the count of 5 also
// shows that the remainder is written.
TEST_F(ContentHashBackfillTest, FillsHashesInBatchesAndRekeysThumbnails) {
    std::vector<QUuid> ids;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        std::string path = "sub/img" + std::to_string(i) + ".png";
        ids.push_back(add(path, "contents " + std::to_string(i)));
        paths.push_back(path);
    }
    auto pass = backfill(2);
    EXPECT_EQ(pass.runPass(projectId, root, paths), 5);
    // The expected hash is computed from the file itself, independently of the pass.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(hashOf(ids[i]), sha256Hex(root / paths[i])) << paths[i];
    ASSERT_EQ(thumbnails->moves.size(), 5u);
    const auto& [id, from, to] = thumbnails->moves[0];
    EXPECT_EQ(id, ids[0]);
    EXPECT_NE(from, to);
    // The new thumbnail key contains the content hash, which is why storing a hash has to move the
    // thumbnail.
    EXPECT_NE(to.find(*hashOf(ids[0])), std::string::npos);

    // A second pass finds nothing left to hash.
    EXPECT_EQ(pass.runPass(projectId, root, paths), 0);
    // Still five moves: a record that already has its hash is not hashed again, and its thumbnail
    // stays where it is.
    EXPECT_EQ(thumbnails->moves.size(), 5u);
}

TEST_F(ContentHashBackfillTest, PathsLeavingTheProjectAreNeverHashed) {
    std::ofstream(base / "outside.png") << "secret";
    // The link lies inside the project but leads to its parent, so "link/outside.png" looks
    // harmless as text and leaves the project only once links are resolved.
    fs::create_symlink(base, root / "link");
    // Both records get the date and size of the real outside file, because add() normalizes the
    // dots and stat follows links. A missing file or a stale date therefore cannot be the reason
    // why they get no hash; only their paths can.
    QUuid dotted = add("../outside.png", "", false);
    QUuid linked = add("link/outside.png", "", false);
    QUuid inside = add("in.png", "fine");
    auto pass = backfill();
    EXPECT_EQ(pass.runPass(projectId, root, {"../outside.png", "link/outside.png", "in.png"}), 1);
    EXPECT_FALSE(hashOf(dotted).has_value());
    EXPECT_FALSE(hashOf(linked).has_value());
    EXPECT_TRUE(hashOf(inside).has_value());
}

TEST_F(ContentHashBackfillTest, AFileRewrittenWhileHashedKeepsNoHash) {
    QUuid changed = add("a.png", "first");
    QUuid kept = add("b.png", "second");
    afterHash = [this](const HashBackfillItem& item) {
        // Runs once the old contents are hashed but before the hash is stored. The size goes from
        // 5 to 17 bytes, so the change shows even if the file system's clock gives both writes the
        // same time. The temporary stream closes the file at the end of the statement.
        if (item.path == "a.png") std::ofstream(root / "a.png", std::ios::binary) << "rewritten, longer";
    };
    auto pass = backfill();
    // Only b.png counts; a rewritten file costs its own hash but does not stop the rest of the
    // pass.
    EXPECT_EQ(pass.runPass(projectId, root, {"a.png", "b.png"}), 1);
    EXPECT_FALSE(hashOf(changed).has_value());
    EXPECT_TRUE(hashOf(kept).has_value());
}

TEST_F(ContentHashBackfillTest, RecordsChangedSinceTheyWereReadAreDropped) {
    QUuid moved = add("a.png", "x");
    QUuid resized = add("b.png", "y");
    QUuid hashed = add("c.png", "z");
    auto context = store->newBackgroundContext();
    // The items keep the path, size and hash state of this moment. The records are changed
    // afterwards, so the write has to compare them again and cannot rely on what was read here.
    auto items = ContentHashBackfill::readBackfillItems(projectId, {"a.png", "b.png", "c.png"}, *context);
    ASSERT_EQ(items.size(), 3u);
    {
        auto change = store->newBackgroundContext();
        // One record for each reason to drop a result: another path, another size, and a hash that
        // someone else stored meanwhile.
        std::static_pointer_cast<MediaEntity>(change->objectWithId(MediaEntity::entityName, moved))->setRelativePath("d.png");
        std::static_pointer_cast<MediaEntity>(change->objectWithId(MediaEntity::entityName, resized))->setFileSize(99);
        std::static_pointer_cast<MediaEntity>(change->objectWithId(MediaEntity::entityName, hashed))->setFileHash(std::string(64, 'a'));
        change->save();
    }
    auto pass = backfill();
    std::vector<std::pair<HashBackfillItem, std::string>> results;
    // The offered hash differs from the stored one ("b" against "a"), so an overwrite would show
    // in the checks below.
    for (const auto& item : items) results.emplace_back(item, std::string(64, 'b'));
    EXPECT_EQ(pass.storeHashes(results), 0);
    EXPECT_FALSE(hashOf(moved).has_value());
    EXPECT_FALSE(hashOf(resized).has_value());
    EXPECT_EQ(hashOf(hashed), std::string(64, 'a'));
    // Dropped results must not move thumbnails either, since their records keep the keys they had.
    EXPECT_TRUE(thumbnails->moves.empty());
}

TEST_F(ContentHashBackfillTest, ARecordAScanRewritesBetweenTheCheckAndTheSaveGetsNoHash) {
    QUuid rewritten = add("a.png", "first");
    QUuid kept = add("b.png", "second");
    auto context = store->newBackgroundContext();
    auto items = ContentHashBackfill::readBackfillItems(projectId, {"a.png", "b.png"}, *context);
    ASSERT_EQ(items.size(), 2u);
    std::vector<std::pair<HashBackfillItem, std::string>> results;
    // Hashed while both files still have their first contents, so these results are right until
    // the hook below rewrites a.png.
    for (const auto& item : items) results.emplace_back(item, sha256Hex(root / item.path).value());
    // The hashes are checked against their records and put in; then a scan commits the rewritten
    // file's new size and date before the back-fill saves.
    beforeStore = [&] {
        std::ofstream(root / "a.png", std::ios::binary) << "rewritten, longer";
        auto scan = store->newBackgroundContext();
        auto record = std::static_pointer_cast<MediaEntity>(scan->objectWithId(MediaEntity::entityName, rewritten));
        record->setFileSize(static_cast<std::int64_t>(fs::file_size(root / "a.png")));
        // One nanosecond is enough to make the date differ from the one the item was read with.
        // The value is present because add() found the file.
        record->setFileDateNanoseconds(*record->fileDateNanoseconds() + 1);
        scan->save();
    };
    auto pass = backfill();
    EXPECT_EQ(pass.storeHashes(results), 1);
    EXPECT_FALSE(hashOf(rewritten).has_value());
    // Relies on the items coming in path order, which makes index 1 b.png and the first recorded
    // move that of a.png.
    EXPECT_EQ(hashOf(kept), results[1].second);
    // The rewritten record's thumbnail went to the hash key with the others, and came back.
    ASSERT_EQ(thumbnails->moves.size(), 3u);
    // Moves 0 and 1 take both thumbnails to their hash keys. Move 2 is the way back, so its source
    // is the target of move 0 and its target the source of move 0.
    EXPECT_EQ(std::get<0>(thumbnails->moves[2]), rewritten);
    EXPECT_EQ(std::get<1>(thumbnails->moves[2]), std::get<2>(thumbnails->moves[0]));
    EXPECT_EQ(std::get<2>(thumbnails->moves[2]), std::get<1>(thumbnails->moves[0]));
}

TEST_F(ContentHashBackfillTest, AFailedSaveMovesTheThumbnailsBack) {
    QUuid id = add("a.png", "x");
    auto context = store->newBackgroundContext();
    auto items = ContentHashBackfill::readBackfillItems(projectId, {"a.png"}, *context);
    ASSERT_EQ(items.size(), 1u);

    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &blocker), SQLITE_OK);
    // A second connection holds the write lock for the whole call, so the save cannot commit and
    // fails once the busy timeout has passed.
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto pass = backfill();
    EXPECT_EQ(pass.storeHashes({{items[0], std::string(64, 'c')}}), 0);
    // The lock is released before the checks, which read the store again through a new context.
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);

    EXPECT_FALSE(hashOf(id).has_value());
    // One move to the hash key and one back: thumbnails are moved before the save, so a failed
    // save has to undo them, or the record would look for its thumbnail under the old key and miss
    // it.
    ASSERT_EQ(thumbnails->moves.size(), 2u);
    EXPECT_EQ(std::get<1>(thumbnails->moves[1]), std::get<2>(thumbnails->moves[0]));
    EXPECT_EQ(std::get<2>(thumbnails->moves[1]), std::get<1>(thumbnails->moves[0]));
}

// A cancelled cycle (a quit) stops at once: a write being prepared saves the records it holds and
// moves no more thumbnails, the results not yet in a write are dropped, and what was written
// before stays. No thumbnail is left under a key its record does not have.
TEST_F(ContentHashBackfillTest, ACancelledCycleWritesNothingMore) {
    std::vector<QUuid> ids;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        paths.push_back("sub/img" + std::to_string(i) + ".png");
        ids.push_back(add(paths.back(), "contents " + std::to_string(i)));
    }
    const struct {
        const char* when;
        bool whileHashing;  // else at the first thumbnail move of the second write
        // With a batch size of 2, the first write holds files 0 and 1. Cancelling at the third
        // hash leaves just these, so 2. Cancelling at the third move, the first of the second
        // write, still saves file 2 but not file 3, so 3.
        int written;
    } cases[] = {{"while hashing the third file", true, 2}, {"while preparing the second write", false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        // The first case leaves hashes behind. They are cleared so that the second case has five
        // records to hash again.
        for (const QUuid& id : ids) {
            auto context = store->newBackgroundContext();
            auto media = std::static_pointer_cast<MediaEntity>(context->objectWithId(MediaEntity::entityName, id));
            media->setFileHash(std::nullopt);
            context->save();
        }
        thumbnails->moves.clear();
        auto cancellation = std::make_shared<CancellationToken>();
        // Atomic because the hook may be called from a thread other than the test's.
        std::atomic<int> hashed{0};
        afterHash = [&](const HashBackfillItem&) {
            // The count is raised before the case is tested, and comparing for equality cancels
            // once, at exactly the third file.
            if (++hashed == 3 && c.whileHashing) cancellation->cancel();
        };
        thumbnails->afterMove = [&] {
            if (thumbnails->moves.size() == 3 && !c.whileHashing) cancellation->cancel();
        };
        auto pass = backfill(2);
        EXPECT_EQ(pass.runPass(projectId, root, paths, cancellation), c.written);
        // Results are written in the order of the paths, so the records with a hash are the first
        // ones of the list.
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(hashOf(ids[i]).has_value(), static_cast<int>(i) < c.written) << paths[i];
        // Every thumbnail of a record left without a hash is back under its old key.
        for (std::size_t i = static_cast<std::size_t>(c.written); i < ids.size(); ++i) {
            // The first move of a record starts at its old key and the last one ends where the
            // thumbnail is now, so the two must match however many moves lie between. A record
            // whose thumbnail was not moved has nothing to compare.
            const auto first = std::find_if(thumbnails->moves.begin(), thumbnails->moves.end(),
                                            [&](const auto& m) { return std::get<0>(m) == ids[i]; });
            if (first == thumbnails->moves.end()) continue;
            const auto last = std::find_if(thumbnails->moves.rbegin(), thumbnails->moves.rend(),
                                           [&](const auto& m) { return std::get<0>(m) == ids[i]; });
            EXPECT_EQ(std::get<2>(*last), std::get<1>(*first)) << paths[i] << " left under its new key";
        }
        // The hooks refer to locals of this round, such as the counter and the token, so they are
        // cleared before those go out of scope.
        afterHash = nullptr;
        thumbnails->afterMove = nullptr;
    }
}

TEST_F(ContentHashBackfillTest, HashingWaitsForTheScanBracketOnALoweredThread) {
    QUuid id = add("a.png", "x");
    // Written on the thread that hashes and read here, hence atomic. The hook takes the values
    // because a priority belongs to the thread, and this one's would say nothing about the pass.
    std::atomic<int> nice{0}, ioClass{0};
    afterHash = [&](const HashBackfillItem&) {
        nice = currentThreadNice();
        ioClass = currentThreadIoClass();
    };
    auto pass = backfill();
    // Must come before the pass starts; otherwise the file could be hashed before there is a scan
    // to wait for.
    limiter.scanStarted();
    QFuture<int> running = pass.startPass(projectId, root, {"a.png"});
    // Wait until the pass is queued for its permit, then end the scan.
    for (int i = 0; i < 3000 && limiter.waiting(MediaWorkLimiter::Priority::deferred) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above gives up after about 30 seconds, so this tells a pass that is really queued
    // from one that never asked for a permit.
    EXPECT_EQ(limiter.waiting(MediaWorkLimiter::Priority::deferred), 1u);
    EXPECT_FALSE(hashOf(id).has_value());
    limiter.scanFinished();
    running.waitForFinished();
    EXPECT_EQ(running.result(), 1);
    EXPECT_TRUE(hashOf(id).has_value());
    // 19 is the weakest nice value on Linux, so hashing gives way to other work.
    EXPECT_EQ(nice.load(), 19);
    EXPECT_EQ(ioClass.load(), 3);
}

}  // namespace
}  // namespace vardel
