// The grid model over a real window state and library store: loading, newest-only applies, the
// GUI-thread load for unsaved edits, suspension, the rows it lends to the list, and the selection's
// display order.
#include "Vardel/browser/media_grid_view_model.h"

#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::pumpUntil;

class MediaGridModelTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        // Newest first by file date: c/3.png, then a/1.png, a/b/2.png, x.png.
        x = newMedia(project, "x.png", "harbour", 0);
        ab2 = newMedia(project, "a/b/2.png", "harbour", 1);
        a1 = newMedia(project, "a/1.png", "forest", 2);
        c3 = newMedia(project, "c/3.png", "forest", 3);
        view().save();
        drain();
        window = makeWindow(project->id());
        QObject::connect(&model, &MediaGridViewModel::changed, [this] { ++applied; });
    }

    void attachAndWait() {
        model.attach(*window, project);
        ASSERT_TRUE(pumpUntil([&] { return model.hasShownResult() && !model.isLoading(); }));
    }

    std::vector<std::string> groupPaths() const {
        std::vector<std::string> out;
        for (const auto& g : model.groups()) out.push_back(g.path);
        return out;
    }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> x, ab2, a1, c3;
    std::unique_ptr<ProjectWindowState> window;
    MediaGridViewModel model{clock};
    int applied = 0;
};

TEST_F(MediaGridModelTest, AttachLoadsTheWindowsQueryAndHandsTheOrderToTheSelection) {
    EXPECT_FALSE(model.hasShownResult());
    EXPECT_TRUE(model.groups().empty());
    EXPECT_EQ(model.reusableRows(BrowsingQuery{}), std::nullopt);
    attachAndWait();
    EXPECT_EQ(groupPaths(), (std::vector<std::string>{"c", "a", ""}));
    EXPECT_EQ(model.groups().back().name, "Root");
    EXPECT_EQ(model.subfolderGroups().size(), 2u);
    EXPECT_EQ(model.shownOrder(), (std::vector<QUuid>{x->id()}));
    EXPECT_EQ(window->selection().displayOrder(), model.shownOrder());
    EXPECT_EQ(model.shownVersion(), 1);
    EXPECT_FALSE(model.isNarrowed());
    // The window looks records up through the grid: only the base group's.
    ASSERT_TRUE(window->browserMediaLookup());
    EXPECT_EQ(window->browserMediaLookup()(x->id()), x);
    EXPECT_EQ(window->browserMediaLookup()(c3->id()), nullptr);

    // Into a folder: the subfolder group first, the folder's own media last.
    window->setSelectedSubfolder(std::string("a"));
    ASSERT_TRUE(pumpUntil([&] { return model.isShowingCurrentQuery() && !model.isLoading(); }));
    EXPECT_EQ(groupPaths(), (std::vector<std::string>{"a/b", "a"}));
    EXPECT_EQ(model.shownOrder(), (std::vector<QUuid>{a1->id()}));
    EXPECT_EQ(window->selection().displayOrder(), model.shownOrder());

    // A second attach replaces the project and reloads, without a second subscription.
    const int reloads = model.reloadCount();
    model.attach(*window, project);
    EXPECT_EQ(model.reloadCount(), reloads + 1);
    ASSERT_TRUE(pumpUntil([&] { return !model.isLoading(); }));
    window->setSearchText("harbour");
    clock->advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(pumpUntil([&] { return model.isShowingCurrentQuery() && !model.isLoading(); }));
    EXPECT_EQ(model.reloadCount(), reloads + 2);
    EXPECT_TRUE(model.isNarrowed());
    EXPECT_EQ(model.groups().size(), 1u);
    EXPECT_EQ(model.groups()[0].path, "search:");
}

TEST_F(MediaGridModelTest, OfTwoQuickQueriesOnlyTheNewestIsApplied) {
    attachAndWait();
    applied = 0;
    const int version = model.shownVersion();
    window->setSelectedSubfolder(std::string("a"));
    window->setSelectedSubfolder(std::string("c"));
    ASSERT_TRUE(pumpUntil([&] { return model.isShowingCurrentQuery() && !model.isLoading(); }));
    QThreadPool::globalInstance()->waitForDone();
    drain();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(model.shownVersion(), version + 1);
    EXPECT_EQ(groupPaths(), (std::vector<std::string>{"c"}));
}

TEST_F(MediaGridModelTest, AGuiThreadLoadForUnsavedEditsBeatsARunningBackgroundLoad) {
    attachAndWait();
    window->setSelectedSubfolder(std::string("a"));  // a background load starts
    ASSERT_TRUE(model.isLoading());
    x->setRating(4);  // an unsaved edit: the next load runs here, on the GUI thread
    window->setSelectedSubfolder(std::nullopt);
    EXPECT_FALSE(model.isLoading());  // applied before returning
    EXPECT_EQ(model.shownOrder(), (std::vector<QUuid>{x->id()}));
    const int version = model.shownVersion();
    QThreadPool::globalInstance()->waitForDone();
    drain();
    EXPECT_EQ(model.shownVersion(), version);  // the background result was dropped
    EXPECT_EQ(groupPaths(), (std::vector<std::string>{"c", "a", ""}));
    // Unsaved edits: the list must fetch for itself.
    EXPECT_EQ(model.reusableRows(window->queryModel().current()), std::nullopt);
    view().rollback();
}

TEST_F(MediaGridModelTest, WhileSuspendedQueriesAndChangesWaitForResume) {
    attachAndWait();
    model.setSuspended(true);
    const int reloads = model.reloadCount();
    window->setSelectedSubfolder(std::string("c"));
    drain();
    EXPECT_EQ(model.reloadCount(), reloads);
    EXPECT_FALSE(model.isShowingCurrentQuery());
    model.resume();
    ASSERT_TRUE(pumpUntil([&] { return model.isShowingCurrentQuery() && !model.isLoading(); }));
    EXPECT_EQ(model.reloadCount(), reloads + 1);
    EXPECT_EQ(groupPaths(), (std::vector<std::string>{"c"}));

    // A library change while suspended: nothing until resume, which reloads for it.
    model.setSuspended(true);
    newMedia(project, "c/4.png", "", 10);
    view().save();
    drain();
    clock->advance(std::chrono::seconds(1));
    drain();
    EXPECT_EQ(model.reloadCount(), reloads + 1);
    model.resume();
    ASSERT_TRUE(pumpUntil([&] { return !model.isLoading() && model.shownRows().size() == 2; }));
    EXPECT_EQ(model.reloadCount(), reloads + 2);

    // Resumed with nothing new: no reload, the order handed to the selection again.
    model.setSuspended(true);
    window->selection().setDisplayOrder({});
    model.resume();
    EXPECT_EQ(model.reloadCount(), reloads + 2);
    EXPECT_EQ(window->selection().displayOrder(), model.shownOrder());
}

TEST_F(MediaGridModelTest, AnEmptyGridShowsTheFirstSavedRecordsAtOnceThenCoalescesAsBefore) {
    auto fresh = makeProject("Fresh");
    view().save();
    drain();
    auto freshWindow = makeWindow(fresh->id());
    MediaGridViewModel grid{clock};
    grid.attach(*freshWindow, fresh);
    ASSERT_TRUE(pumpUntil([&] { return grid.hasShownResult() && !grid.isLoading(); }));
    EXPECT_TRUE(grid.shownRows().empty());

    // The first records: shown without the clock moving on.
    newMedia(fresh, "first.png", "", 1);
    newMedia(fresh, "second.png", "", 2);
    view().save();
    ASSERT_TRUE(pumpUntil([&] { return !grid.isLoading() && grid.shownRows().size() == 2; }));
    const int reloads = grid.reloadCount();

    // Once it shows records, later saves wait for the burst to end as they always did.
    newMedia(fresh, "third.png", "", 3);
    view().save();
    drain();
    EXPECT_EQ(grid.shownRows().size(), 2u);
    EXPECT_EQ(grid.reloadCount(), reloads);
    clock->advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(pumpUntil([&] { return !grid.isLoading() && grid.shownRows().size() == 3; }));
    // The first save's change was taken by the early load: it costs no second load.
    EXPECT_EQ(grid.reloadCount(), reloads + 1);

    // Changes of another project do not load an empty grid.
    auto other = makeProject("Other");
    view().save();
    drain();
    auto otherWindow = makeWindow(other->id());
    MediaGridViewModel otherGrid{clock};
    otherGrid.attach(*otherWindow, other);
    ASSERT_TRUE(pumpUntil([&] { return otherGrid.hasShownResult() && !otherGrid.isLoading(); }));
    const int otherReloads = otherGrid.reloadCount();
    newMedia(fresh, "fourth.png", "", 4);
    view().save();
    drain();
    EXPECT_EQ(otherGrid.reloadCount(), otherReloads);
}

TEST_F(MediaGridModelTest, TheBurstAfterTheFirstRecordsCostsNoLoadAndALoadingEmptyGridStillShowsThem) {
    auto fresh = makeProject("Fresh");
    view().save();
    drain();
    auto freshWindow = makeWindow(fresh->id());
    MediaGridViewModel grid{clock};
    grid.attach(*freshWindow, fresh);
    ASSERT_TRUE(pumpUntil([&] { return grid.hasShownResult() && !grid.isLoading(); }));
    newMedia(fresh, "first.png", "", 1);
    view().save();
    ASSERT_TRUE(pumpUntil([&] { return !grid.isLoading() && grid.shownRows().size() == 1; }));
    const int reloads = grid.reloadCount();

    // The burst's coalesced event comes later and brings nothing the shown rows lack: no load.
    clock->advance(std::chrono::milliseconds(250));
    drain();
    EXPECT_FALSE(grid.isLoading());
    EXPECT_EQ(grid.reloadCount(), reloads);
    EXPECT_EQ(grid.shownRows().size(), 1u);

    // A change that came meanwhile still loads once its burst ends.
    newMedia(fresh, "second.png", "", 2);
    view().save();
    drain();
    EXPECT_EQ(grid.shownRows().size(), 1u);
    clock->advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(pumpUntil([&] { return !grid.isLoading() && grid.shownRows().size() == 2; }));
    EXPECT_EQ(grid.reloadCount(), reloads + 1);

    // An empty grid whose first load is still running when the first records are saved: that load
    // may have read the project before the save, so its end looks again; the records are shown
    // without the clock moving on.
    auto other = makeProject("Other");
    view().save();
    drain();
    auto otherWindow = makeWindow(other->id());
    MediaGridViewModel loading{clock};
    loading.attach(*otherWindow, other);
    ASSERT_TRUE(loading.isLoading());
    newMedia(other, "early.png", "", 3);
    view().save();
    ASSERT_TRUE(pumpUntil([&] { return !loading.isLoading() && loading.shownRows().size() == 1; }));
}

TEST_F(MediaGridModelTest, TheListBorrowsTheRowsDirectlyInItsFolder) {
    attachAndWait();
    // At the top: the files directly in the project.
    auto top = model.reusableRows(window->queryModel().current());
    ASSERT_TRUE(top.has_value());
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ((*top)[0].id, x->id());
    // Another query than the one shown: none.
    BrowsingQuery folder;
    folder.subfolder = "a";
    EXPECT_EQ(model.reusableRows(folder), std::nullopt);

    window->setSelectedSubfolder(std::string("a"));
    ASSERT_TRUE(pumpUntil([&] { return model.isShowingCurrentQuery() && !model.isLoading(); }));
    auto inA = model.reusableRows(window->queryModel().current());
    ASSERT_TRUE(inA.has_value());
    ASSERT_EQ(inA->size(), 1u);
    EXPECT_EQ((*inA)[0].id, a1->id());  // a/b/2.png is in a deeper folder
}

}  // namespace
}  // namespace vardel
