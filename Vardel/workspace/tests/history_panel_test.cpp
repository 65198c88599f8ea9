// The history model over a real store: loading newest first, search, the reload after a burst of
// saves of the project's rows (and only those), deferred loads, midnight, clearing and removing.
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/tests/history_fixture.h"

namespace vardel::test {
namespace {

// Runs the history model against the fixture's store with a clock that moves when a test advances
// it. The same clock drives the model's timers and its idea of the present, so one advance can
// both fire a reload and cross midnight. A save reaches the model when events are processed, and
// the reload it causes waits for the clock; tests therefore save, deliver and then advance, in
// that order. Tests count loads to tell a reload from a regrouping of the rows already held.
class HistoryPanelTest : public HistoryFixture {
protected:
    HistoryPanelTest() {
        HistoryPanelViewModel::Dependencies d;
        d.historyService = &history;
        d.notifier = &library->notifier();
        d.timers = clock;
        // Wall time is the start plus what the clock has advanced, so timers and dates cannot
        // drift apart.
        d.now = [this] { return start.addMSecs(clock->now().count()); };
        d.calendar.zone = berlin();
        d.calendar.firstDayOfWeek = Qt::Monday;
        d.calendar.locale = QLocale(QLocale::English, QLocale::UnitedStates);
        model = std::make_unique<HistoryPanelViewModel>(d);
    }
    // Earlier saves' notices arrive first: the model starts from the rows written so far.
    void bind() {
        deliver();
        // The model gets a question to ask, not a value, so a test can change sectionShown after
        // binding.
        model->bind(project, [this] { return sectionShown; });
    }
    static void deliver() {
        // Handling one event may post another, so a single pass might leave some waiting.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // Reads the shown rows, after search and grouping, so the order can differ from that of
    // entries(). A row without a prompt appears as an empty string.
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& e : model->shownEntries()) out.push_back(e->promptSummary().value_or(""));
        return out;
    }

    std::shared_ptr<ManualFeedClock> clock = std::make_shared<ManualFeedClock>();
    // One minute before midnight, so the date change is a short advance away.
    QDateTime start = at(2025, 3, 12, 23, 59);
    bool sectionShown = true;
    // Declared last and so destroyed first, while the clock and the fixture's library and service
    // that it points to still exist.
    std::unique_ptr<HistoryPanelViewModel> model;
};

TEST_F(HistoryPanelTest, LoadsTheProjectsRowsNewestFirst) {
    addRow({.createdAt = at(2025, 3, 12, 9), .prompt = std::string("old")});
    addRow({.createdAt = at(2025, 3, 12, 11), .prompt = std::string("new")});
    // Its time lies between the other two, so it would land in the middle of the list if the
    // project filter let it through.
    addRow({.createdAt = at(2025, 3, 12, 10), .prompt = std::string("other project")}, other);
    bind();
    EXPECT_EQ(prompts(), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(model->loads(), 1);
}

// The jobs of one press share their creation time: the one that ended last comes first, one that
// never ended after them; a row whose date cannot be read comes where the store sorts it, first.
TEST_F(HistoryPanelTest, EqualCreationTimesComeByTheirEndNewestFirst) {
    const QDateTime pressed = at(2025, 3, 12, 9);
    addRow({.createdAt = pressed, .prompt = std::string("ended first"), .completedAt = pressed.addSecs(20)});
    addRow({.createdAt = pressed, .prompt = std::string("never ended")});
    addRow({.createdAt = pressed, .prompt = std::string("ended last"), .completedAt = pressed.addSecs(60)});
    // It ended at 23:00, after all the others, and still comes last: the end time decides only
    // between equal creation times.
    addRow({.createdAt = at(2025, 3, 12, 8), .prompt = std::string("earlier"), .completedAt = at(2025, 3, 12, 23)});
    addRow({.createdAt = at(2025, 3, 12, 10), .prompt = std::string("later")});
    addRow({.prompt = std::string("undated")});
    bind();
    EXPECT_EQ(model->entries().size(), 6u);
    std::vector<std::string> loaded;
    for (const auto& e : model->entries()) loaded.push_back(e->promptSummary().value_or(""));
    EXPECT_EQ(loaded, (std::vector<std::string>{"undated", "later", "ended last", "ended first", "never ended", "earlier"}));
    // The sidebar puts the undated row last, under "Earlier".
    EXPECT_EQ(prompts(), (std::vector<std::string>{"later", "ended last", "ended first", "never ended", "earlier", "undated"}));
}

TEST_F(HistoryPanelTest, SearchTermsIgnoreCaseDiacriticsAndOrder) {
    struct Case {
        std::string query;
        std::vector<std::string> expected;
        bool searching;
    };
    addRow({.createdAt = at(2025, 3, 12, 9), .prompt = std::string("a dog chasing a CAT")});
    addRow({.createdAt = at(2025, 3, 12, 8), .prompt = std::string("a dog")});
    addRow({.createdAt = at(2025, 3, 12, 7), .prompt = std::string("Crème brûlée on a table")});
    addRow({.createdAt = at(2025, 3, 12, 6), .prompt = std::nullopt});
    bind();
    // Terms are split at any white space, tabs included, and a row must contain each of them: "cat
    // Dog" drops the row that has just a dog. A blank query shows everything and doesn't count as
    // searching.
    const Case cases[] = {
        {"   ", {"a dog chasing a CAT", "a dog", "Crème brûlée on a table", ""}, false},
        {"cat  Dog", {"a dog chasing a CAT"}, true},
        {"creme BRULEE", {"Crème brûlée on a table"}, true},
        {"table\tcrème", {"Crème brûlée on a table"}, true},
        {"zebra", {}, true},
    };
    for (const auto& c : cases) {
        model->setSearchText(c.query);
        EXPECT_EQ(prompts(), c.expected) << c.query;
        EXPECT_EQ(model->isSearching(), c.searching) << c.query;
    }
    int regroups = 0;
    // Connected after the table, so the count starts at zero; setting the same text a second time
    // must not regroup.
    QObject::connect(model.get(), &HistoryPanelViewModel::groupsChanged, [&] { ++regroups; });
    model->setSearchText("dog");
    model->setSearchText("dog");
    EXPECT_EQ(regroups, 1);
}

TEST_F(HistoryPanelTest, OneReloadPerBurstOfRelevantSaves) {
    bind();
    ASSERT_EQ(model->loads(), 1);
    for (int i = 0; i < 3; ++i) {
        addRow({.createdAt = at(2025, 3, 12, 9, i)});
        deliver();
        // Shorter than the reload delay, so each new save pushes the reload back before it can
        // fire.
        clock->advance(std::chrono::milliseconds(100));
    }
    // The saves came at 0, 100 and 200 ms and the clock now stands at 300. The reload is due at
    // 200 + 300 = 500, so 199 ms more stops at 499 and the last millisecond triggers it.
    EXPECT_EQ(model->loads(), 1);
    // The last save was 100 ms ago: the reload comes 300 ms after it.
    clock->advance(std::chrono::milliseconds(199));
    EXPECT_EQ(model->loads(), 1);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(model->loads(), 2);
    EXPECT_EQ(model->entries().size(), 3u);
}

TEST_F(HistoryPanelTest, IrrelevantSavesDoNotReload) {
    auto mine = addRow({.createdAt = at(2025, 3, 12, 9)});
    bind();
    // A row of another project, and an edit of an existing row of this one.
    addRow({.createdAt = at(2025, 3, 12, 9)}, other);
    mine->setStatus("failed");
    context().save();
    deliver();
    // Well past the reload delay, so a reload that had been scheduled by mistake would have run by
    // now.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(model->loads(), 1);
}

TEST_F(HistoryPanelTest, DeletionElsewhereReloadsEvenWithTheProjectCleared) {
    auto row = addRow({.createdAt = at(2025, 3, 12, 9)});
    bind();
    // Another context deletes the row after clearing its project: the change set still names it.
    auto elsewhere = library->newBackgroundContext();
    auto copy = elsewhere->objectWithId(GenerationHistoryEntity::entityName, row->id());
    ASSERT_TRUE(copy);
    // The relation is gone by the time of the save, so the project has to be recognised from what
    // the row held before.
    copy->setRelatedObject("project", nullptr);
    elsewhere->deleteObject(copy);
    elsewhere->save();
    // Read after the save, which is what fills it.
    const ChangeSet& saved = elsewhere->lastSavedChanges();
    EXPECT_TRUE(HistoryPanelViewModel::isRelevantChange(saved, project->id()));
    EXPECT_FALSE(HistoryPanelViewModel::isRelevantChange(saved, other->id()));
    deliver();
    // The full delay in one step is enough, as no later save restarts the wait.
    clock->advance(HistoryPanelViewModel::reloadDelay);
    EXPECT_EQ(model->loads(), 2);
    EXPECT_TRUE(model->entries().empty());
}

TEST_F(HistoryPanelTest, LoadsWaitForTheSection) {
    // Set before binding, because bind is what would otherwise load at once.
    sectionShown = false;
    addRow({.createdAt = at(2025, 3, 12, 9)});
    bind();
    EXPECT_EQ(model->loads(), 0);
    // The load is remembered and not dropped, so the section can catch up when it appears.
    EXPECT_TRUE(model->needsRefresh());
    sectionShown = true;
    // Changing the flag tells the model nothing; it takes this call to ask again and do the
    // postponed load.
    model->refresh();
    EXPECT_EQ(model->loads(), 1);
    EXPECT_FALSE(model->needsRefresh());
}

TEST_F(HistoryPanelTest, MidnightMovesTodayToYesterdayWithoutReloading) {
    addRow({.createdAt = at(2025, 3, 12, 21)});
    bind();
    ASSERT_EQ(model->groups().front().group.kind(), GenerateHistoryDateGroup::Kind::today);
    // From 23:59:00 this reaches 00:00:01 on 13 March, just past the date change. The load count
    // stays at 1 because the rows held are regrouped.
    clock->advance(std::chrono::seconds(61));
    EXPECT_EQ(model->groups().front().group.kind(), GenerateHistoryDateGroup::Kind::yesterday);
    EXPECT_EQ(model->loads(), 1);
}

TEST_F(HistoryPanelTest, ClearTakesTheRequestedRowsOnly) {
    addRow({.createdAt = at(2025, 3, 12, 9), .prompt = std::string("cat")});
    addRow({.createdAt = at(2025, 3, 12, 8), .prompt = std::string("dog")});
    bind();
    model->setSearchText("cat");
    model->requestClearAll();
    ASSERT_TRUE(model->pendingClear());
    EXPECT_EQ(model->pendingClear()->entries.size(), 2u);  // the search hides one, the request has both
    // A copy, because confirming clears the pending request and a reference into it would dangle.
    const auto request = *model->pendingClear();
    auto late = addRow({.createdAt = at(2025, 3, 12, 10), .prompt = std::string("late")});
    deliver();
    clock->advance(HistoryPanelViewModel::reloadDelay);
    // By now the late row has been loaded as well, but the request lists the two rows it was made
    // with, and those are what is deleted.
    model->confirmClear(request);
    EXPECT_FALSE(model->pendingClear());
    model->setSearchText("");
    EXPECT_EQ(prompts(), (std::vector<std::string>{"late"}));
    // Asks the service too, so that the rows are known to be gone from the store and not just from
    // the list.
    EXPECT_EQ(history.entries(*project).size(), 1u);
}

TEST_F(HistoryPanelTest, ClearWithNothingLoadedAsksNothing) {
    bind();
    // With no rows there is no request, and so nothing for the user to confirm.
    model->requestClearAll();
    EXPECT_FALSE(model->pendingClear());
}

TEST_F(HistoryPanelTest, RemovingARowDeletedElsewhereChangesNothing) {
    auto row = addRow({.createdAt = at(2025, 3, 12, 9)});
    addRow({.createdAt = at(2025, 3, 12, 8)});
    bind();
    // No events are delivered after this, so the model has not heard of the deletion when it is
    // asked below.
    context().deleteObject(row);
    context().save();
    // Deleted, still listed until the reload, and never grouped.
    EXPECT_EQ(model->entries().size(), 2u);
    // Comes to 1: the deleted row is left out of the groups although entries() still holds it.
    EXPECT_EQ(model->shownEntries().size(), 2u - 0u - 1u);
    // The row is already gone from the store, so this just drops it from the list; the other row
    // must survive in both places.
    model->remove(row);
    EXPECT_EQ(model->entries().size(), 1u);
    EXPECT_EQ(history.entries(*project).size(), 1u);
}

}  // namespace
}  // namespace vardel::test
