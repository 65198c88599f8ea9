#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "diagnostics/faultline/testing/report_capture.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/text_folding.h"

#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

using namespace vardel;
using vardel::testing::StoreTest;

namespace {

FetchRequest mediaRequest(std::optional<Predicate> predicate = std::nullopt) {
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = std::move(predicate);
    return r;
}

}  // namespace

TEST_P(StoreTest, ACountHonoursTheRequestsLimitAndOffset) {
    auto& view = store->viewContext();
    for (int i = 0; i < 5; ++i) newMedia(view, "m" + std::to_string(i) + ".png");
    view.save();
    struct Case {
        std::int64_t limit, offset, expected;
    };
    for (const Case c : {Case{0, 0, 5}, Case{1, 0, 1}, Case{3, 0, 3}, Case{9, 0, 5}, Case{0, 2, 3}, Case{2, 2, 2},
                         Case{2, 4, 1}, Case{1, 5, 0}}) {
        FetchRequest r = mediaRequest();
        r.fetchLimit = c.limit;
        r.fetchOffset = c.offset;
        EXPECT_EQ(view.count(r), c.expected) << "limit " << c.limit << " offset " << c.offset;
    }
    // With a predicate: the limit applies to the matching rows only.
    FetchRequest matching = mediaRequest(Predicate::compare("relativePath", CompareOp::beginsWith, std::string("m4")));
    matching.fetchLimit = 3;
    EXPECT_EQ(view.count(matching), 1);
}

TEST_P(StoreTest, ValuesRoundTripIncludingAwkwardTextAndNumbers) {
    auto& view = store->viewContext();
    auto project = view.insert<ProjectEntity>();
    project->setName("% _ ' \" [ *");
    auto media = newMedia(view, "a/%_'\"[*.png", project);
    media->setPrompt("50% off_ 'quoted' \"double\" [x] *");
    media->setGuidanceScale(std::numeric_limits<double>::quiet_NaN());
    media->setDenoise(std::numeric_limits<double>::infinity());
    media->setUpscaleScale(-std::numeric_limits<double>::infinity());
    media->setRating(std::numeric_limits<std::int16_t>::min());
    media->setFileSize(std::numeric_limits<std::int64_t>::max());
    media->setFileDateNanoseconds(1700000000123456789);
    const QUuid id = media->id();
    EXPECT_TRUE(project->folderBookmark().empty());
    view.save();

    auto other = store->newBackgroundContext();
    auto fetched = other->fetchFirst<MediaEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(id)));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->relativePath(), "a/%_'\"[*.png");
    EXPECT_EQ(fetched->prompt(), "50% off_ 'quoted' \"double\" [x] *");
    EXPECT_TRUE(std::isnan(fetched->guidanceScale()));
    EXPECT_EQ(fetched->denoise(), std::numeric_limits<double>::infinity());
    ASSERT_TRUE(fetched->upscaleScale().has_value());
    EXPECT_EQ(*fetched->upscaleScale(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(fetched->rating(), std::numeric_limits<std::int16_t>::min());
    EXPECT_EQ(fetched->fileSize(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(fetched->fileDateNanoseconds(), 1700000000123456789);
    EXPECT_EQ(fetched->project()->name(), "% _ ' \" [ *");
    EXPECT_EQ(fetched->project()->folderBookmark(), "");
    // Fetching twice gives the same identity.
    EXPECT_EQ(other->fetch(mediaRequest()).front()->id(), id);
}

TEST_P(StoreTest, SavesWriteOnlyChangedColumnsSoConcurrentEditsMerge) {
    auto& view = store->viewContext();
    newMedia(view, "x.png");
    view.save();
    auto a = store->newBackgroundContext();
    auto b = store->newBackgroundContext();
    auto ma = a->fetch<MediaEntity>(mediaRequest()).front();
    auto mb = b->fetch<MediaEntity>(mediaRequest()).front();
    ma->setRating(4);
    mb->setPrompt("edited");
    a->save();
    b->save();
    auto c = store->newBackgroundContext();
    auto merged = c->fetch<MediaEntity>(mediaRequest()).front();
    EXPECT_EQ(merged->rating(), 4);
    EXPECT_EQ(merged->prompt(), "edited");
}

// Fetching a record that is held again: what another context stored arrives, what this context
// changed and has not saved stays, and the committed value under it is the stored one.
TEST_P(StoreTest, ARefetchOfAHeldRecordTakesStoredValuesAndKeepsUnsavedOnes) {
    auto& view = store->viewContext();
    auto held = newMedia(view, "x.png");
    held->setPrompt("first");
    held->setModel("model A");
    view.save();
    auto other = store->newBackgroundContext();
    auto theirs = other->fetch<MediaEntity>(mediaRequest()).front();
    theirs->setPrompt("second");
    theirs->setModel("model B");
    other->save();
    held->setModel("mine");  // unsaved here
    auto again = view.fetch<MediaEntity>(mediaRequest());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again.front(), held);  // the same record
    EXPECT_EQ(held->prompt(), "second");
    EXPECT_EQ(held->model(), "mine");
    // A fetch that reads the same values changes nothing; the rollback returns to the stored value.
    view.fetch<MediaEntity>(mediaRequest());
    EXPECT_EQ(held->model(), "mine");
    view.rollback();
    EXPECT_EQ(held->model(), "model B");
    EXPECT_EQ(held->prompt(), "second");
}

// A record's stored values follow its saves, rollbacks and refetches whether or not it was changed
// in between: a rollback returns to the last save, and a key marked for rewriting keeps this
// context's value over a refetch until the rollback takes the stored one.
TEST_P(StoreTest, StoredValuesFollowSavesRollbacksAndRefetches) {
    auto& view = store->viewContext();
    auto held = newMedia(view, "x.png");
    held->setPrompt("one");
    view.save();
    held->setPrompt("two");
    view.save();
    const auto savedModel = held->model();
    held->setPrompt("three");
    held->setModel("local");
    view.rollback();
    EXPECT_EQ(held->prompt(), "two");
    EXPECT_EQ(held->model(), savedModel);
    EXPECT_FALSE(view.hasChanges());

    held->rewriteOnSave("prompt");
    auto other = store->newBackgroundContext();
    auto theirs = other->fetch<MediaEntity>(mediaRequest()).front();
    theirs->setPrompt("theirs");
    theirs->setModel("their model");
    other->save();
    view.fetch<MediaEntity>(mediaRequest());
    EXPECT_EQ(held->prompt(), "two");
    EXPECT_EQ(held->model(), "their model");
    view.rollback();
    EXPECT_EQ(held->prompt(), "theirs");

    // Unchanged records take every stored value of a refetch.
    theirs->setPrompt("fourth");
    other->save();
    view.fetch<MediaEntity>(mediaRequest());
    EXPECT_EQ(held->prompt(), "fourth");
    EXPECT_FALSE(view.hasChanges());
}

TEST_P(StoreTest, ChangeNotificationArrivesOnTheGuiThreadAfterCommit) {
    std::vector<ChangeSet> received;
    Qt::HANDLE receivingThread = nullptr;
    QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(), [&](const ChangeSet& c) {
        received.push_back(c);
        receivingThread = QThread::currentThreadId();
    });
    QUuid mediaId;
    store->performBackgroundTask([&](ObjectContext& context) {
             auto m = newMedia(context, "bg.png");
             mediaId = m->id();
             context.save();
             m->setRating(3);
             context.save();
         })
        .waitForFinished();
    EXPECT_TRUE(received.empty()) << "delivery is queued to the GUI thread";
    QCoreApplication::processEvents();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(receivingThread, QCoreApplication::instance()->thread()->currentThreadId());
    EXPECT_EQ(received[0].entities.at("MediaEntity").inserted, std::vector<QUuid>{mediaId});
    const auto& updated = received[1].entities.at("MediaEntity").updated;
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].second, std::vector<std::string>{"rating"});
    // The view context merged the background save.
    auto inView = store->viewContext().objectWithId("MediaEntity", mediaId);
    ASSERT_TRUE(inView);
    EXPECT_EQ(std::static_pointer_cast<MediaEntity>(inView)->rating(), 3);
}

TEST_P(StoreTest, AClosedStoreDeliversNoChangeSetToItsViewContextOrFeed) {
    ObjectContext& view = store->viewContext();
    auto held = newMedia(view, "held.png");
    view.save();
    QPointer<MediaChangeFeed> feed(&MediaChangeFeed::of(*store));
    int summaries = 0;
    QObject listener;
    QObject::connect(feed.data(), &MediaChangeFeed::summaryPublished, &listener, [&] { ++summaries; });
    QCoreApplication::processEvents();
    summaries = 0;

    // One change set is queued for the GUI thread before the store closes, one comes after.
    auto background = store->newBackgroundContext();
    std::static_pointer_cast<MediaEntity>(background->objectWithId(MediaEntity::entityName, held->id()))->setRating(4);
    background->save();
    store->close();
    EXPECT_TRUE(feed.isNull());
    newMedia(*background, "later.png");
    background->save();
    QCoreApplication::processEvents();
    EXPECT_EQ(summaries, 0);
    // The store itself goes on: a new view context reads what was saved.
    auto reopened = std::static_pointer_cast<MediaEntity>(store->viewContext().objectWithId(MediaEntity::entityName, held->id()));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->rating(), 4);
}

TEST_P(StoreTest, TheLastReferenceGoingOnAPoolThreadLeavesTheNotifierAndViewContextToTheirThread) {
    auto held = newMedia(store->viewContext(), "held.png");
    store->viewContext().save();
    QCoreApplication::processEvents();
    std::shared_ptr<ObjectContext> background = store->newBackgroundContext();
    StoreNotifier* notifier = &store->notifier();
    QPointer<StoreNotifier> guard(notifier);
    std::promise<void> delivering, released;
    std::shared_future<void> storeGone = released.get_future().share();
    std::optional<bool> aliveWhileDelivering;
    QObject listener;
    QObject::connect(notifier, &StoreNotifier::didSave, &listener, [&] {
        delivering.set_value();
        // The pool thread drops the store while this change set is being delivered.
        storeGone.wait();
        aliveWhileDelivering = !guard.isNull() && notifier->metaObject() == &StoreNotifier::staticMetaObject &&
                               held->managedObjectContext() != nullptr;
    });
    newMedia(*background, "a.png");
    background->save();
    store.reset();
    auto last = QtConcurrent::run([context = std::move(background), ready = delivering.get_future(), &released]() mutable {
        ready.wait();
        context.reset();
        released.set_value();
    });
    QCoreApplication::processEvents();
    last.waitForFinished();
    EXPECT_EQ(aliveWhileDelivering, true);
    // They go on their own thread once back in the event loop.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(held->managedObjectContext(), nullptr);
}

TEST_P(StoreTest, AViewContextLeftToAnEventLoopThatEndsFirstStillGoes) {
    // Unsaved: the view context holds the object until it goes.
    auto held = newMedia(store->viewContext(), "held.png");
    StoreNotifier* notifier = &store->notifier();
    QPointer<StoreNotifier> guard(notifier);
    // A thread of its own: a pool task not yet started would be run here by waitForFinished().
    std::thread([last = std::move(store)]() mutable { last.reset(); }).join();
    ASSERT_NE(held->managedObjectContext(), nullptr) << "the view context goes on its own thread";
    // The loop ends without running the queued deletion, as when the program quits.
    QCoreApplication::removePostedEvents(notifier, QEvent::MetaCall);
    EXPECT_EQ(held->managedObjectContext(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_P(StoreTest, DeletingAProjectTakesEverythingOfItAndReportsTheMedia) {
    auto& view = store->viewContext();
    auto project = view.insert<ProjectEntity>();
    project->setName("p");
    auto media = newMedia(view, "m.png", project);
    auto tag = view.insert<TagEntity>();
    tag->setName("t");
    media->addTagsObject(tag);
    auto collection = view.insert<CollectionEntity>();
    collection->setName("c");
    collection->setRelatedObject("project", project);
    collection->addRelated("media", media);
    auto saved = view.insert<SavedViewEntity>();
    saved->setName("s");
    saved->setRelatedObject("project", project);
    auto history = view.insert<GenerationHistoryEntity>();
    GenerationRecord record;
    record.createdAt = QDateTime::currentDateTimeUtc();
    record.status = "completed";
    history->update(record);
    history->setRelatedObject("project", project);
    view.save();
    const QUuid mediaId = media->id();
    QCoreApplication::processEvents();

    std::vector<ChangeSet> received;
    QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(),
                     [&](const ChangeSet& c) { received.push_back(c); });
    view.deleteObject(project);
    view.save();
    QCoreApplication::processEvents();

    for (const char* entity : {"MediaEntity", "CollectionEntity", "SavedViewEntity", "GenerationHistoryEntity"}) {
        FetchRequest r;
        r.entityName = entity;
        EXPECT_EQ(view.count(r), 0) << entity;
    }
    FetchRequest tags;
    tags.entityName = "TagEntity";
    EXPECT_EQ(view.count(tags), 1) << "tags belong to no project";
    EXPECT_EQ(store->viewContext().connection().scalarInt("SELECT count(*) FROM media_tags"), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].entities.at("MediaEntity").deleted, std::vector<QUuid>{mediaId});
    EXPECT_EQ(received[0].entities.at("MediaEntity").deletedOwners,
              (std::vector<std::pair<QUuid, QUuid>>{{mediaId, project->id()}}));
    EXPECT_TRUE(media->isDeleted());
}

TEST_P(StoreTest, FailedSaveIsReportedRolledBackAndTheContextStaysUsable) {
    auto& view = store->viewContext();
    vardel::testing::ReportCapture reports;
    ScopedLogCapture logs;
    EXPECT_TRUE(saveIfChanged(view, "Core Data"));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(reports.reports().empty());

    auto broken = view.insert<MediaEntity>();  // createdAt is required and missing
    broken->setRelativePath("/home/user/secret prompt.png");
    EXPECT_TRUE(view.hasChanges("MediaEntity"));
    EXPECT_FALSE(view.hasChanges("TagEntity"));
    EXPECT_FALSE(saveIfChanged(view, "Core Data"));
    const auto errors = logs.lines("CoreData");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LogLevel::error);
    EXPECT_EQ(errors[0].message, "Core Data: failed to save context: <private>");
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0], (std::pair<std::string, std::int64_t>{"project_save", 1570}));
    EXPECT_FALSE(view.hasChanges());

    newMedia(view, "fine.png");
    EXPECT_TRUE(saveIfChanged(view, "Core Data"));
    EXPECT_EQ(view.count(mediaRequest()), 1);
}

TEST_P(StoreTest, FullDiskIsReportedAndLeavesThePreviousStateIntact) {
    auto& view = store->viewContext();
    newMedia(view, "kept.png")->setPrompt("before");
    view.save();
    QCoreApplication::processEvents();
    int published = 0;
    const auto subscription = QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(),
                                               [&](const ChangeSet&) { ++published; });
    auto& connection = view.connection();
    const auto pages = connection.scalarInt("PRAGMA page_count");
    connection.scalarInt(("PRAGMA max_page_count = " + std::to_string(pages)).c_str());
    for (int i = 0; i < 200; ++i) newMedia(view, "big" + std::to_string(i) + ".png")->setPrompt(std::string(4000, 'x'));
    try {
        view.save();
        FAIL() << "expected SQLITE_FULL";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.sqliteCode(), SQLITE_FULL);
        EXPECT_NE(e.localizedDescription().find("full"), std::string::npos);
    }
    EXPECT_TRUE(view.hasChanges()) << "save() keeps the changes for a retry";
    QCoreApplication::processEvents();
    EXPECT_EQ(published, 0) << "nothing is published for a failed save";
    auto reader = store->newBackgroundContext();
    EXPECT_EQ(reader->count(mediaRequest()), 1);
    EXPECT_EQ(reader->fetch<MediaEntity>(mediaRequest()).front()->prompt(), "before");
    view.rollback();
    connection.scalarInt("PRAGMA max_page_count = 1073741823");
    newMedia(view, "after.png");
    view.save();
    EXPECT_EQ(reader->count(mediaRequest()), 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(published, 1);
    QObject::disconnect(subscription);
}

TEST_P(StoreTest, FetchFirstLogsOnlyStoreErrors) {
    auto& view = store->viewContext();
    newMedia(view, "a.png");
    newMedia(view, "b.png");
    view.save();
    ScopedLogCapture logs;
    EXPECT_FALSE(view.fetchFirst<MediaEntity>(Predicate::compare("relativePath", CompareOp::equal, std::string("c.png"))));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(view.fetchFirst<MediaEntity>(Predicate::compare("relativePath", CompareOp::contains, std::string(".png"))));
    EXPECT_FALSE(view.fetchFirst<MediaEntity>(Predicate::compare("noSuchKey", CompareOp::equal, std::int64_t{1})));
    const auto lines = logs.lines("CoreData");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].message, "Failed to fetch MediaEntity: <private>");
}

INSTANTIATE_TEST_SUITE_P(Store, StoreTest, ::testing::Values(false, true), vardel::testing::storeKind);

TEST(LibraryStoreFile, NewerStoreIsRefusedWithoutBeingChanged) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    {
        SqliteConnection c(path.string(), {});
        c.execute("CREATE TABLE future (x); PRAGMA user_version = 99");
    }
    try {
        LibraryStore::openFile(path);
        FAIL() << "expected a refusal";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.code(), 134100);
        EXPECT_EQ(e.domain(), StoreError::Domain::store);
        EXPECT_EQ(e.localizedDescription(), "The library was written by a newer version of Vardel.");
    }
    EXPECT_EQ(LibraryStore::storedSchemaVersion(path), 99);
    SqliteConnection c(path.string(), {});
    EXPECT_EQ(c.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'media'"), 0);
}

TEST(LibraryStoreFile, OlderStoresMigrateStepByStepAndKeepTheirRecords) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    {
        SqliteConnection c(path.string(), {});
        c.execute(std::string(schemaMigrations().at(0)));
        c.execute("PRAGMA user_version = 1; INSERT INTO tag (id, name) VALUES (randomblob(16), 'kept')");
    }
    auto store = LibraryStore::openFile(path);
    EXPECT_EQ(store->viewContext().connection().scalarInt("PRAGMA user_version"), currentSchemaVersion());
    EXPECT_EQ(store->viewContext().connection().scalarInt(
                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'media_browse'"),
              1);
    FetchRequest tags;
    tags.entityName = "TagEntity";
    EXPECT_EQ(store->viewContext().count(tags), 1);
    {
        auto mode = store->viewContext().connection().prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.columnText(0), "wal");
    }
    EXPECT_EQ(store->viewContext().connection().scalarInt("PRAGMA foreign_keys"), 1);

    // A store whose name-ordered indexes were built by another collation version gets them rebuilt.
    store->viewContext().connection().execute("UPDATE store_info SET value = 'stale' WHERE key = 'collationVersion'");
    store.reset();
    store = LibraryStore::openFile(path);
    auto version = store->viewContext().connection().prepare("SELECT value FROM store_info WHERE key = 'collationVersion'");
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.columnText(0), standardCollationVersion());
}

TEST(LibraryStoreFile, DamagedFilesAreRefusedAsCorrupt) {
    QTemporaryDir dir;
    const auto base = std::filesystem::path(dir.path().toStdString());
    // A real store, then cut short.
    const auto good = base / "good.sqlite";
    {
        auto store = LibraryStore::openFile(good);
        auto& view = store->viewContext();
        for (int i = 0; i < 300; ++i) {
            auto m = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = std::to_string(i) + ".png";
            md.prompt = std::string(500, 'p');
            m->apply(md);
        }
        view.save();
        view.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const auto truncated = base / "truncated.sqlite";
    std::filesystem::copy_file(good, truncated);
    std::filesystem::resize_file(truncated, std::filesystem::file_size(good) / 2);
    const auto empty = base / "empty.sqlite";
    { std::ofstream(empty.string()); }
    const auto garbage = base / "garbage.sqlite";
    { std::ofstream(garbage.string()) << std::string(5000, '\x5a'); }
    for (const auto& path : {truncated, empty, garbage}) {
        try {
            LibraryStore::openFile(path);
            ADD_FAILURE() << path << " opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.code(), StoreError::corruptFileCode) << path << ": " << e.what();
        }
    }
    EXPECT_NO_THROW(LibraryStore::openFile(good));
}

TEST(LibraryStoreFile, DatabaseLockedByAnotherProcessGivesAClearErrorAndLosesNothing) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    auto store = LibraryStore::openFile(path, StoreOptions{200});
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO tag (id, name) VALUES (x'00', 'lock');", nullptr, nullptr, nullptr);
        char c = 'l';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    auto& view = store->viewContext();
    auto media = view.insert<MediaEntity>();
    MediaMetadata md;
    md.relativePath = "waiting.png";
    media->apply(md);
    try {
        view.save();
        ADD_FAILURE() << "expected SQLITE_BUSY";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.sqliteCode(), SQLITE_BUSY);
        EXPECT_NE(e.localizedDescription().find("locked by another process"), std::string::npos);
    }
    EXPECT_TRUE(view.hasChanges());
    (void)!write(toChild[1], &c, 1);
    int status = 0;
    waitpid(child, &status, 0);
    view.save();
    auto reader = store->newBackgroundContext();
    EXPECT_EQ(reader->count(mediaRequest()), 1);
    close(toParent[0]);
    close(toParent[1]);
    close(toChild[0]);
    close(toChild[1]);
}

// The view context keeps the large cache for browsing; every background connection (many may be
// open at once) keeps a small cache of its own. No connection maps the file unless asked to.
TEST(LibraryStoreFile, BackgroundConnectionsKeepASmallCacheAndTheViewContextALargeOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    StoreOptions options;
    options.backgroundCacheKilobytes = 2048;
    options.mainCacheKilobytes = 32768;
    options.mainMmapBytes = 1 << 24;
    options.backgroundMmapBytes = 1 << 23;
    auto store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite", options);
    auto background = store->newBackgroundContext();
    EXPECT_EQ(background->connection().scalarInt("PRAGMA cache_size"), -2048);
    EXPECT_EQ(background->connection().scalarInt("PRAGMA mmap_size"), 1 << 23);
    EXPECT_EQ(store->openConnection()->scalarInt("PRAGMA cache_size"), -2048);
    EXPECT_EQ(store->viewContext().connection().scalarInt("PRAGMA cache_size"), -32768);
    EXPECT_EQ(store->viewContext().connection().scalarInt("PRAGMA mmap_size"), 1 << 24);

    // The defaults: 64 MiB for the view, a cache of a few MiB for background connections, and
    // every page read with read(2).
    QTemporaryDir other;
    auto standard = LibraryStore::openFile(std::filesystem::path(other.path().toStdString()) / "Vardel.sqlite");
    EXPECT_EQ(standard->viewContext().connection().scalarInt("PRAGMA cache_size"), -65536);
    EXPECT_EQ(standard->viewContext().connection().scalarInt("PRAGMA mmap_size"), 0);
    auto work = standard->newBackgroundContext();
    EXPECT_EQ(work->connection().scalarInt("PRAGMA cache_size"), -StoreOptions{}.backgroundCacheKilobytes);
    EXPECT_EQ(work->connection().scalarInt("PRAGMA mmap_size"), 0);
}

TEST(LibraryStoreFile, LargeStoresGetPlannerStatisticsWhenOpened) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    auto statisticsRows = [](LibraryStore& store) {
        auto c = store.openConnection();
        if (!c->scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'")) return std::int64_t{0};
        return c->scalarInt("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'media'");
    };
    {
        auto store = LibraryStore::openFile(path);
        auto& context = store->viewContext();
        for (std::int64_t i = 0; i < LibraryStore::plannerStatisticsThreshold - 1; ++i) {
            auto media = context.insert<MediaEntity>();
            MediaMetadata m;
            m.relativePath = "img" + std::to_string(i) + ".png";
            m.mediaType = "image";
            media->apply(m);
        }
        context.save();
    }
    // Below the threshold nothing is gathered on open.
    EXPECT_EQ(statisticsRows(*LibraryStore::openFile(path)), 0);
    {
        auto store = LibraryStore::openFile(path);
        auto media = store->viewContext().insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = "last.png";
        media->apply(m);
        store->viewContext().save();
    }
    auto store = LibraryStore::openFile(path);
    EXPECT_GT(statisticsRows(*store), 0);
    // Gathering again replaces the statistics rather than failing on the existing table.
    EXPECT_TRUE(store->updatePlannerStatistics());
    EXPECT_GT(statisticsRows(*store), 0);
}

namespace {

// A library file of a few thousand records, written out completely (no journal beside it).
void writeLibrary(const std::filesystem::path& path, int records) {
    auto store = LibraryStore::openFile(path);
    auto& view = store->viewContext();
    for (int i = 0; i < records; ++i) {
        auto m = view.insert<MediaEntity>();
        MediaMetadata md;
        md.relativePath = "folder/image-" + std::to_string(i) + ".png";
        md.mediaType = "image";
        md.prompt = "a lighthouse at dusk, " + std::to_string(i);
        m->apply(md);
    }
    view.save();
    view.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    store->close();
    store.reset();
    // The planner's statistics are gathered at the next opening; from then on an opening reads
    // the schema and the store's own facts, never the media or their indexes.
    auto again = LibraryStore::openFile(path);
    again->openConnection()->execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A leaf page of the named table or index (the third, or the only one).
std::int64_t pageOf(const std::filesystem::path& path, const std::string& name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 "
                       "OFFSET min(2, (SELECT count(*) - 1 FROM dbstat WHERE name = ?1 AND pagetype = 'leaf'))",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const std::int64_t page = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return page;
}

// Overwrites one page with bytes that are no b-tree page, as a failing disk or a stray write does.
std::string damagePage(const std::filesystem::path& path, std::int64_t page) {
    std::string noise(4096, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * 4096);
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    return noise;
}

std::string pageBytes(const std::filesystem::path& path, std::int64_t page) {
    std::ifstream file(path, std::ios::binary);
    file.seekg((page - 1) * 4096);
    std::string bytes(4096, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A damaged page found by a query marks the store damaged and asks its next opening to repair it:
// damage to an index is rebuilt from the tables (the damaged file kept aside, unchanged), damage
// to a table cannot be, and the file is refused as corrupt where it lies. Damage the opening
// itself meets is repaired at once.
TEST(LibraryStoreFile, DamagedPagesAreFoundByQueriesAndRepairedWhereTheTablesHoldEverything) {
    struct Case {
        const char* damaged;
        const char* query;
        bool repairable;
    };
    const Case cases[] = {
        {"media_facets", "SELECT count(rating) FROM media INDEXED BY media_facets WHERE project IS NULL", true},
        {"media", "SELECT count(prompt) FROM media NOT INDEXED", false},
    };
    constexpr int records = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damaged);
        QTemporaryDir dir;
        const auto folder = std::filesystem::path(dir.path().toStdString());
        const auto path = folder / "Vardel.sqlite";
        writeLibrary(path, records);
        const std::int64_t page = pageOf(path, c.damaged);
        ASSERT_GT(page, 1);
        const std::string noise = damagePage(path, page);
        {
            auto store = LibraryStore::openFile(path);
            EXPECT_FALSE(store->isDamaged());
            EXPECT_FALSE(store->setAsideDamagedFile());
            QStringList told;
            QObject::connect(&store->notifier(), &StoreNotifier::damaged,
                             [&told](const QString& message) { told << message; });
            auto reader = store->newBackgroundContext();
            try {
                reader->connection().scalarInt(c.query);
                ADD_FAILURE() << "the damaged page was read without an error";
            } catch (const SqliteError& e) {
                EXPECT_EQ(e.code(), SQLITE_CORRUPT) << e.what();
            }
            EXPECT_TRUE(store->isDamaged());
            ASSERT_TRUE(store->damage());
            EXPECT_NE(store->damage()->find("malformed"), std::string::npos) << *store->damage();
            EXPECT_TRUE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
            // A second failure tells no one again.
            EXPECT_THROW(reader->connection().scalarInt(c.query), SqliteError);
            QCoreApplication::processEvents();
            EXPECT_EQ(told.size(), 1);
        }
        if (c.repairable) {
            auto store = LibraryStore::openFile(path);
            ASSERT_TRUE(store->setAsideDamagedFile());
            EXPECT_EQ(store->setAsideDamagedFile()->parent_path(), folder);
            EXPECT_EQ(pageBytes(*store->setAsideDamagedFile(), page), noise) << "the damaged file was changed";
            EXPECT_FALSE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
            auto reader = store->newBackgroundContext();
            EXPECT_EQ(reader->connection().scalarInt(c.query), records);
            EXPECT_EQ(reader->count(mediaRequest()), records);
            EXPECT_TRUE(store->checkIntegrity());
            EXPECT_FALSE(store->isDamaged());
        } else {
            try {
                LibraryStore::openFile(path);
                ADD_FAILURE() << "a store with a damaged table opened";
            } catch (const StoreError& e) {
                EXPECT_EQ(e.code(), StoreError::corruptFileCode) << e.what();
            }
            // Nothing moved, nothing left behind but the file, its mark and what SQLite keeps.
            EXPECT_EQ(pageBytes(path, page), noise);
            for (const std::string& name : namesIn(folder))
                EXPECT_TRUE(name.rfind("Vardel.sqlite", 0) == 0 && name.find(".rebuild-") == std::string::npos &&
                            name.find(".damaged-") == std::string::npos)
                    << name;
        }
    }

    // An index the opening itself reads: the store's facts are looked up by their key.
    QTemporaryDir dir;
    const auto folder = std::filesystem::path(dir.path().toStdString());
    const auto path = folder / "Vardel.sqlite";
    writeLibrary(path, records);
    const std::int64_t page = pageOf(path, "sqlite_autoindex_store_info_1");
    ASSERT_GT(page, 1);
    const std::string noise = damagePage(path, page);
    auto store = LibraryStore::openFile(path);
    ASSERT_TRUE(store->setAsideDamagedFile());
    EXPECT_EQ(pageBytes(*store->setAsideDamagedFile(), page), noise);
    EXPECT_FALSE(store->isDamaged());
    EXPECT_FALSE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
    EXPECT_EQ(store->newBackgroundContext()->connection().scalarInt("SELECT count(*) FROM media"), records);
    EXPECT_TRUE(store->checkIntegrity());
}

// Damage that no query met yet is found by the whole-file check, which then marks the store.
TEST(LibraryStoreFile, TheIntegrityCheckFindsDamageNoQueryMetYet) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    writeLibrary(path, 3000);
    {
        auto store = LibraryStore::openFile(path);
        EXPECT_TRUE(store->checkIntegrity());
        EXPECT_FALSE(store->isDamaged());
    }
    damagePage(path, pageOf(path, "media_facets"));
    auto store = LibraryStore::openFile(path);
    EXPECT_FALSE(store->isDamaged());
    EXPECT_FALSE(store->checkIntegrity());
    EXPECT_TRUE(store->isDamaged());
    EXPECT_TRUE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
}

// Another program cuts the library file short while the store is open (or the disk under it
// fails): the next reads that need the lost pages fail with the store's error and mark it damaged;
// the process goes on. Reads of a mapped page past the file's end would end it with SIGBUS.
TEST(LibraryStoreFile, AFileCutShortWhileOpenGivesTheStoresErrorNotACrash) {
    constexpr int records = 3000;
    for (const double kept : {0.0, 0.5}) {
        SCOPED_TRACE(kept);
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
        writeLibrary(path, records);
        auto store = LibraryStore::openFile(path);
        QStringList told;
        QObject::connect(&store->notifier(), &StoreNotifier::damaged, [&told](const QString& message) { told << message; });
        auto& view = store->viewContext();
        const auto ids = view.fetch<MediaEntity>(mediaRequest());
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(records));
        const QUuid first = ids.front()->id();
        const QUuid last = ids.back()->id();
        // A save since the last checkpoint: the log holds the newest pages and gives the size of
        // the library, whatever the size of its file.
        {
            auto added = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "folder/new.png";
            md.mediaType = "image";
            added->apply(md);
            view.save();
        }

        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(std::filesystem::file_size(path) * kept));

        // The road of a click on a tile: the view context looks a record up by its id, and the
        // grid fetches its page. Pages may still be in the view's cache, so a record may be found;
        // what it must not do is end the process.
        for (const QUuid& id : {first, last}) {
            try {
                (void)view.objectWithId(MediaEntity::entityName, id);
            } catch (const StoreError&) {
            } catch (const SqliteError&) {
            }
        }
        try {
            (void)view.fetchValues(mediaRequest(), {"id", "relativePath", "prompt"});
        } catch (const StoreError&) {
        }
        // A connection with nothing cached reads the file and meets the missing pages (or, for a
        // file cut to nothing, an empty database).
        try {
            auto reader = store->newBackgroundContext();
            const auto read = reader->fetch<MediaEntity>(mediaRequest());
            ADD_FAILURE() << "a file cut short was read as whole: " << read.size() << " records";
        } catch (const StoreError& e) {
            EXPECT_TRUE(isSqliteDamage(e.sqliteCode()) || e.code() == StoreError::corruptFileCode) << e.what();
        }
        EXPECT_TRUE(store->isDamaged());
        EXPECT_TRUE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
        QCoreApplication::processEvents();
        EXPECT_EQ(told.size(), 1);
    }
}

// Reads of an emptied file may all be answered from the caches for a long time: the store looks at
// its file and tells the damage without waiting for a query to meet it.
TEST(LibraryStoreFile, AFileEmptiedWhileOpenIsToldWithoutAQuery) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    writeLibrary(path, 100);
    auto store = LibraryStore::openFile(path);
    QStringList told;
    QObject::connect(&store->notifier(), &StoreNotifier::damaged, [&told](const QString& message) { told << message; });
    EXPECT_EQ(store->viewContext().count(mediaRequest()), 100);
    std::filesystem::resize_file(path, 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (told.isEmpty() && std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told.front().contains("cut short")) << told.front().toStdString();
    EXPECT_TRUE(store->isDamaged());
    EXPECT_TRUE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
}
