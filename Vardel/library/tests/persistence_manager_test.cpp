/*
 * Runs the persistence manager against real SQLite files in a temporary folder and checks what it
 * does at launch: create a store, refuse a newer or damaged one, move it aside for recovery, and
 * repair incomplete rows in the background. Several tests first write the file with a plain
 * connection in its own block, so that it is closed again before the manager opens it. A second
 * manager on the same path then stands for the next launch.
 */
#include "Vardel/library/persistence_manager.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "diagnostics/faultline/testing/report_capture.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace vardel;

namespace {

class PersistenceManagerTest : public ::testing::Test {
protected:
    // Delivers events still queued by a test while the fixture's members exist.
    void TearDown() override { QCoreApplication::processEvents(); }
    std::filesystem::path path() const { return std::filesystem::path(dir.path().toStdString()) / "Vardel" / "Vardel.sqlite"; }

    QTemporaryDir dir;
    vardel::testing::ReportCapture capture;
    std::vector<std::pair<std::string, std::int64_t>> reports() const { return capture.reports(); }
};

// An incomplete record is left without media type and searchable text, which are the two gaps the
// backfill passes look for.
void addMedia(ObjectContext& context, const std::string& path, bool complete) {
    auto m = context.insert<MediaEntity>();
    MediaMetadata md;
    md.relativePath = path;
    md.prompt = "A Cat";
    m->apply(md);
    if (complete) {
        m->setMediaType(std::string("image"));
        m->updateSearchableText();
    }
}

}  // namespace

TEST_F(PersistenceManagerTest, NoFileYetCreatesTheStore) {
    EXPECT_FALSE(PersistenceManager::isStoreFromNewerVersion(path()));
    PersistenceManager manager(false, path());
    ASSERT_TRUE(manager.container());
    EXPECT_FALSE(manager.loadError());
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(LibraryStore::storedSchemaVersion(path()), currentSchemaVersion());
    EXPECT_TRUE(reports().empty());
}

TEST_F(PersistenceManagerTest, NewerStoreIsRefusedAndKeptThroughRecovery) {
    std::filesystem::create_directories(path().parent_path());
    {
        SqliteConnection c(path().string(), {});
        // One version above the current one is the smallest case that must be refused. The row
        // lets the test prove later that recovery kept the data.
        c.execute(fmt::format("CREATE TABLE media (x); INSERT INTO media VALUES ('precious'); PRAGMA user_version = {}",
                              currentSchemaVersion() + 1));
    }
    ScopedLogCapture logs;
    PersistenceManager manager(false, path());
    ASSERT_TRUE(manager.loadError());
    EXPECT_TRUE(manager.loadErrorIsNewerStore());
    EXPECT_EQ(manager.loadError()->code(), 134100);
    EXPECT_EQ(manager.loadError()->domain(), StoreError::Domain::store);
    EXPECT_EQ(manager.loadError()->localizedDescription(), "The library was written by a newer version of Vardel.");
    EXPECT_FALSE(manager.container());
    ASSERT_EQ(logs.lines("CoreData").size(), 1u);
    // The log masks the detail, while the report carries just a name and the numeric code.
    EXPECT_EQ(logs.lines("CoreData")[0].message, "Failed to load persistent store: <private>");
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::int64_t>>{{"project_load", 134100}}));

    manager.destroyStoreForRecovery();
    ASSERT_TRUE(manager.movedAsideStoreURL());
    EXPECT_FALSE(std::filesystem::exists(path()));
    SqliteConnection kept(manager.movedAsideStoreURL()->string(), {});
    EXPECT_EQ(kept.scalarInt("PRAGMA user_version"), currentSchemaVersion() + 1);
    EXPECT_EQ(kept.scalarInt("SELECT count(*) FROM media"), 1);
    // The next launch starts with an empty store at the same place.
    PersistenceManager next(false, path());
    EXPECT_FALSE(next.loadError());
}

TEST_F(PersistenceManagerTest, DamagedFilesGoToTheRecoveryPath) {
    // SQLite itself opens a zero-length file as a new, empty database. The manager must report it
    // as corrupt instead, or a truncated library would silently turn into an empty one.
    for (const std::string& content : {std::string(), std::string("not a database at all, just text")}) {
        std::filesystem::create_directories(path().parent_path());
        { std::ofstream(path().string(), std::ios::binary) << content; }
        PersistenceManager manager(false, path());
        ASSERT_TRUE(manager.loadError());
        EXPECT_FALSE(manager.loadErrorIsNewerStore());
        EXPECT_EQ(manager.loadError()->code(), StoreError::corruptFileCode);
        manager.destroyStoreForRecovery();
        ASSERT_TRUE(manager.movedAsideStoreURL());
        EXPECT_EQ(std::filesystem::file_size(*manager.movedAsideStoreURL()), content.size());
        PersistenceManager next(false, path());
        EXPECT_FALSE(next.loadError());
        // The store is closed before its folder is deleted, and the next round starts without a
        // folder.
        next.container()->close();
        std::filesystem::remove_all(path().parent_path());
    }
}

TEST_F(PersistenceManagerTest, InMemoryIgnoresTheNewerRuleAndUsesDevNull) {
    std::filesystem::create_directories(path().parent_path());
    {
        SqliteConnection c(path().string(), {});
        // Version 99 would be refused if this file were opened, so a clean load shows that an
        // in-memory manager does not look at the path it was given.
        c.execute("PRAGMA user_version = 99");
    }
    PersistenceManager manager(true, path());
    EXPECT_FALSE(manager.loadError());
    EXPECT_EQ(manager.storeURL(), "/dev/null");
    ASSERT_TRUE(manager.container());
    EXPECT_TRUE(manager.container()->isInMemory());
    EXPECT_TRUE(manager.startLaunchPasses(true).empty()) << "never in a test host";
}

TEST_F(PersistenceManagerTest, LaunchPassesRepairAndStayQuietWhenIdle) {
    PersistenceManager manager(false, path());
    auto store = manager.container();
    auto& view = store->viewContext();
    addMedia(view, "done.png", true);
    view.save();
    // Notifications from the view's own save are delivered before the counter is connected;
    // otherwise they could be counted as work done by the passes.
    QCoreApplication::processEvents();

    int saves = 0;
    QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(), [&](const ChangeSet&) { ++saves; });
    {
        ScopedLogCapture logs;
        for (auto& f : manager.startLaunchPasses(false)) f.waitForFinished();
        QCoreApplication::processEvents();
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_EQ(saves, 0);
    }

    addMedia(view, "x/Old.png", false);
    auto a = view.insert<TagEntity>();
    a->setName("Cat");
    auto b = view.insert<TagEntity>();
    b->setName("cat");
    view.save();
    QCoreApplication::processEvents();
    saves = 0;
    ScopedLogCapture logs;
    // The passes are called directly and one after another, which fixes the order of the log
    // lines. Each gets its own context and saves once, hence three saves in total.
    PersistenceManager::backfillSearchableText(*store->newBackgroundContext());
    PersistenceManager::backfillMediaType(*store->newBackgroundContext());
    PersistenceManager::mergeCaseDuplicateTags(*store->newBackgroundContext());
    QCoreApplication::processEvents();
    std::vector<std::string> messages;
    for (const auto& l : logs.lines("CoreData"))
        if (l.level == LogLevel::info) messages.push_back(l.message);
    // The complete record "done.png" is not counted, and "Cat" and "cat" differ just in case, so
    // each pass has exactly one thing to repair.
    EXPECT_EQ(messages, (std::vector<std::string>{"Backfilling searchableText for 1 entities",
                                                  "Backfilling mediaType for 1 entities", "Merged 1 case-duplicate tags"}));
    EXPECT_EQ(saves, 3);
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = Predicate::orOf({Predicate::isNull("searchableText"), Predicate::isNull("mediaType")});
    EXPECT_EQ(view.count(r), 0);
}

TEST(PersistenceManagerPaths, DefaultStoreFollowsXdgDataHome) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/tmp/xdg-test-data");
    EXPECT_EQ(PersistenceManager::defaultStoreURL(), "/tmp/xdg-test-data/Vardel/Vardel.sqlite");
    // qgetenv gives an empty array for an unset variable, so empty is put back as unset.
    if (saved.isEmpty()) qunsetenv("XDG_DATA_HOME");
    else qputenv("XDG_DATA_HOME", saved);
}

namespace vardel {
namespace {

// A page damaged on disk that no query met yet is found by the launch passes' check.
TEST(PersistenceManagerDamage, TheLaunchPassesFindDamageNoQueryMet) {
    QTemporaryDir dir;
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel" / "Vardel.sqlite";
    {
        PersistenceManager manager(false, path);
        auto& view = manager.container()->viewContext();
        // Enough rows to spread the media_facets tree over several leaf pages; the query below
        // takes the second one.
        for (int i = 0; i < 3000; ++i) {
            auto m = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "image-" + std::to_string(i) + ".png";
            md.mediaType = "image";
            m->apply(md);
        }
        view.save();
    }
    std::int64_t page = 0;
    {
        // Reopened once, so that the planner's statistics exist and the next opening reads no media.
        PersistenceManager manager(false, path);
        SqliteConnection c(path.string(), {});
        // Moves the write-ahead log into the main file and empties it. A newer copy of the page
        // left in the log would be read instead and hide the damage.
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        auto s = c.prepare("SELECT pageno FROM dbstat WHERE name = 'media_facets' AND pagetype = 'leaf' LIMIT 1 OFFSET 1");
        ASSERT_TRUE(s.step());
        page = s.columnInt(0);
    }
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite counts pages from 1, so page 3 starts at byte (3 - 1) * 4096 = 8192.
        file.seekp((page - 1) * 4096);
        file.write(std::string(4096, '\x33').data(), 4096);
    }
    PersistenceManager manager(false, path);
    ASSERT_FALSE(manager.loadError());
    // Opening does not touch the broken page, so the damage has to be found by the passes that
    // follow, which also leave the repair marker on disk.
    EXPECT_FALSE(manager.container()->isDamaged());
    const auto passes = manager.startLaunchPasses(false);
    EXPECT_EQ(passes.size(), 4u);
    for (auto f : passes) f.waitForFinished();
    EXPECT_TRUE(manager.container()->isDamaged());
    EXPECT_TRUE(std::filesystem::exists(LibraryStore::repairMarkerPath(path)));
}

}  // namespace
}  // namespace vardel
