/*
 * Drives a BrowsingResultLoader from the outside: loads are started on the test's thread, the
 * event loop is turned until they finish, and rows and failures are collected in two vectors. One
 * group of tests covers what a load publishes, such as only the newest result, an empty one or a
 * failure. The other covers changes: after observeMediaChanges(), saved edits gather in
 * pendingChange(), and needsReload() decides whether the shown rows can stay. Delays run on a
 * manual clock, so a test advances time itself instead of sleeping.
 */
#include "Vardel/browsing/browsing_result_loader.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

#include <fstream>
#include <future>

namespace vardel {
namespace {

using namespace std::chrono_literals;
using BrowsingQueries::MediaRow;
using testing::BrowsingStoreTest;
using testing::drainEvents;
using testing::waitUntil;

using Rows = std::vector<MediaRow>;

class BrowsingResultLoaderTest : public BrowsingStoreTest {
protected:
    void SetUp() override {
        BrowsingStoreTest::SetUp();
        auto& c = view();
        project = newProject(c, "P");
        for (int i = 0; i < 10; ++i) media.push_back(newMedia(c, project, "m" + std::to_string(i) + ".png", i));
        c.save();
        // Delivers the notifications of this save now, so that a loader which starts observing
        // later does not take them for changes.
        drainEvents();
    }

    // The reader for load(). It is static and uses only its arguments, because the loader may run
    // it off the GUI thread with a project and context of that thread.
    static Rows grid(const BrowsingQuery& q, ProjectEntity& p, ObjectContext& c) {
        return BrowsingQueries::gridRows(q, p, c);
    }

    void load(const BrowsingQuery& q, bool synchronously = false) {
        loader.load(q, *project, synchronously, false, &grid, [this](Rows r) { applied.push_back(std::move(r)); },
                    [this](const std::string& f) { failures.push_back(f); });
    }

    // Looks at the last published rows only, which are the ones a browser would be showing.
    bool shownContains(const QUuid& id) const {
        if (applied.empty()) return false;
        for (const auto& r : applied.back())
            if (r.id == id) return true;
        return false;
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> media;
    // Must be declared before the loader, whose initializer uses it.
    std::shared_ptr<ManualFeedClock> clock = std::make_shared<ManualFeedClock>();
    BrowsingResultLoader<Rows> loader{clock};
    std::vector<Rows> applied;
    std::vector<std::string> failures;
};

// The second load replaces the first before any event is handled. One result arrives, the single
// row for "m3", and not the ten rows of the first query.
TEST_F(BrowsingResultLoaderTest, OnlyTheNewestOfQuickLoadsIsApplied) {
    BrowsingQuery first;
    BrowsingQuery second;
    second.searchText = "m3";
    load(first);
    load(second);
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));
    ASSERT_EQ(applied.size(), 1u);
    ASSERT_EQ(applied[0].size(), 1u);
    EXPECT_EQ(applied[0][0].relativePath, "m3.png");
    EXPECT_EQ(loader.shownQuery(), second);
    EXPECT_TRUE(failures.empty());
}

// An unsaved edit exists only in the view context, where a background context reading the store
// would miss it. The loader therefore reads on the spot, even though no synchronous load was asked
// for.
TEST_F(BrowsingResultLoaderTest, UnsavedMainContextEditsLoadSynchronously) {
    media[0]->setRating(3);
    load(BrowsingQuery{});
    // Published before returning: no event loop turn needed.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].size(), 10u);
    EXPECT_FALSE(loader.isLoading());
    view().rollback();
}

TEST_F(BrowsingResultLoaderTest, ProjectDeletedDuringALoadGivesNoRowsNotAFailure) {
    const QUuid pid = project->id();
    std::promise<void> deleted;
    // A shared future can be copied into the reader, which waits on it from another thread.
    std::shared_future<void> gate = deleted.get_future().share();
    loader.load(BrowsingQuery{}, *project, false, false,
                [gate](const BrowsingQuery& q, ProjectEntity& p, ObjectContext& c) {
                    gate.wait();  // the project goes away after it was looked up
                    return BrowsingQueries::gridRows(q, p, c);
                },
                [this](Rows r) { applied.push_back(std::move(r)); },
                [this](const std::string& f) { failures.push_back(f); });
    // The order matters: the reader is held at the gate, the deletion is saved and waited for, and
    // only then is the gate opened. Were the reader to run on this thread, it would block here
    // forever.
    store->performBackgroundTask([pid](ObjectContext& c) {
        c.deleteObject(c.objectWithId(ProjectEntity::entityName, pid));
        c.save();
    }).waitForFinished();
    deleted.set_value();
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));
    EXPECT_TRUE(failures.empty());
    // One empty result is published, so the browser clears its rows instead of keeping those of a
    // project that is gone.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(applied[0].empty());
}

TEST_F(BrowsingResultLoaderTest, AnUnreadableStoreIsReportedAsAFailure) {
    // Overwrite the database file behind the store's back: new connections cannot read it.
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // 8192 bytes of plain text replace the content, header included, so SQLite no longer
        // recognizes the file as a database.
        out << std::string(8192, 'x');
    }
    // The write-ahead log may still hold committed pages that SQLite could read in place of the
    // overwritten ones, so it goes too, together with its index.
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    load(BrowsingQuery{});
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(failures.size(), 1u);
    // A failed load leaves no shown query, so nothing later can be compared with rows that never
    // arrived.
    EXPECT_FALSE(loader.shownQuery().has_value());
}

// The loader drops changes to keys that the shown query does not read, before they count as
// pending. A rating means nothing to an unfiltered date sort, while the file date decides the
// order.
TEST_F(BrowsingResultLoaderTest, ChangesTheQueryDoesNotReadNeverReachTheBrowser) {
    int actions = 0;
    loader.observeMediaChanges(*project, [&] { ++actions; });
    load(BrowsingQuery{});  // date sort, no rating filter
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));

    media[1]->setRating(5);
    view().save();
    drainEvents();
    // The manual clock stands still by itself. One second is longer than the loader's delay, so an
    // action that was due would have run by now.
    clock->advance(1s);
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(loader.pendingChange().isEmpty());

    media[1]->setFileDate(QDateTime::fromSecsSinceEpoch(1800000000, QTimeZone::utc()));
    view().save();
    drainEvents();
    clock->advance(1s);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(loader.pendingChange().changedKeys, std::set<std::string>{"fileDate"});
    // A sort key changed: reload.
    EXPECT_TRUE(loader.needsReload(BrowsingQuery{}, &view(), [&](const QUuid& id) { return shownContains(id); }));
    // Asking needsReload() also uses up the pending change, so the next question starts from
    // nothing.
    EXPECT_TRUE(loader.pendingChange().isEmpty());
}

// The query filters on rating, so every edit here reaches the loader, but it sorts by date, so a
// new rating never moves a row. What remains to be decided is membership and the number of media.
TEST_F(BrowsingResultLoaderTest, AbsorbsSmallChangesThatKeepMembershipAndOrder) {
    BrowsingQuery rated;
    rated.filterState.minimumRating = 3;
    for (auto& m : media) m->setRating(4);
    view().save();
    drainEvents();
    int actions = 0;
    loader.observeMediaChanges(*project, [&] { ++actions; });
    load(rated);
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));
    ASSERT_EQ(applied.back().size(), 10u);
    const auto isLoaded = [&](const QUuid& id) { return shownContains(id); };

    struct Case {
        const char* name;
        int count;       // media changed
        int newRating;   // rating they get
        bool reload;
    };
    // The filter asks for at least 3. Ratings of 5 and 3 pass, so up to eight such media are
    // absorbed; a rating of 1 fails and the row has to go. Nine media exceed the limit although
    // all of them still pass.
    const Case cases[] = {
        {"one medium stays in", 1, 5, false},
        {"eight media stay in", 8, 3, false},
        {"nine media are too many", 9, 5, true},
        {"one medium drops out", 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.count; ++i) media[static_cast<std::size_t>(i)]->setRating(static_cast<std::int16_t>(c.newRating));
        view().save();
        drainEvents();
        clock->advance(1s);
        EXPECT_EQ(loader.needsReload(rated, &view(), isLoaded), c.reload);
        // No case reloads the rows, so the ratings return to 4 to agree with the list loaded at
        // the start.
        for (auto& m : media) m->setRating(4);  // back to the shown state
        view().save();
        drainEvents();
        clock->advance(1s);
        // Called only to use up the change made by the reset, which would otherwise be merged into
        // the next case.
        loader.needsReload(rated, &view(), isLoaded);
    }
    // No change at all names no media: reload.
    EXPECT_TRUE(loader.needsReload(rated, &view(), isLoaded));
    // Another query than the shown one: reload.
    EXPECT_TRUE(loader.needsReload(BrowsingQuery{}, &view(), isLoaded));
    EXPECT_GT(actions, 0);
}

// Two situations reload even when every id is reported as shown: a new record, whose place in the
// rows is unknown, and a load that is still running.
TEST_F(BrowsingResultLoaderTest, InsertionsAndInFlightLoadsAlwaysReload) {
    loader.observeMediaChanges(*project, [] {});
    load(BrowsingQuery{});
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));
    newMedia(view(), project, "new.png");
    view().save();
    drainEvents();
    // The change is pending as soon as its notification is delivered. The clock has not moved, so
    // this does not depend on the delay.
    EXPECT_TRUE(loader.pendingChange().hasInsertionsOrDeletions);
    EXPECT_TRUE(loader.needsReload(BrowsingQuery{}, &view(), [](const QUuid&) { return true; }));

    load(BrowsingQuery{});
    EXPECT_TRUE(loader.isLoading());
    EXPECT_TRUE(loader.needsReload(BrowsingQuery{}, &view(), [](const QUuid&) { return true; }));
    // Lets the load finish, so that none is running when TearDown() releases the store.
    ASSERT_TRUE(waitUntil([&] { return !loader.isLoading(); }));
}

}  // namespace
}  // namespace vardel
