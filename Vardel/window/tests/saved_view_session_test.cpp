// Saved views of project windows over the real saved-view service and store.

#include "Vardel/window/saved_view_session.h"

#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::SignalCount;

class SavedViewSessionTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        media = newMedia(project, "m.png");
        view().save();
        window = makeWindow(project->id());
    }
    WindowPreferences prefs() { return WindowPreferences{project->id(), &settings()}; }

    QUuid makeView(const std::string& name, const std::string& search, MediaSortField field, bool ascending,
                   const MediaFilterState& filter = {}) {
        auto saved = savedViewService().createSavedView(name, SavedViewQuery{search, field, ascending, filter},
                                                        project->id());
        EXPECT_TRUE(saved);
        return saved->id();
    }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> media;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(SavedViewSessionTest, OpeningViewsOneAfterAnotherReturnsToTheQueryFromBeforeTheFirst) {
    MediaFilterState mine;
    mine.models = {"own"};
    window->setSearchText("mine");
    window->setFilterState(mine);
    window->sortBy(MediaSortField::size);
    MediaFilterState filterA;
    filterA.ratings = {5};
    const QUuid a = makeView("A", "alpha", MediaSortField::rating, true, filterA);
    const QUuid b = makeView("B", "beta", MediaSortField::name, false);
    telemetry.features.clear();

    std::vector<BrowsingQuery> delivered;
    QObject::connect(&window->queryModel(), &BrowsingQueryModel::changes,
                     [&](const BrowsingQuery& q) { delivered.push_back(q); });
    window->selection().setOpenMedia(media);
    window->openSavedView(a);
    EXPECT_FALSE(window->selection().selectedMedia());
    EXPECT_EQ(window->libraryScope(), LibraryScope::all());
    EXPECT_EQ(window->searchText(), "alpha");
    EXPECT_EQ(window->filterState(), filterA);
    EXPECT_EQ(window->sortField(), MediaSortField::rating);
    EXPECT_TRUE(window->sortAscending());
    ASSERT_EQ(delivered.size(), 1u) << "one query, the view's";
    EXPECT_EQ(delivered[0].searchText, "alpha");
    EXPECT_TRUE(telemetry.features.empty()) << "a view's query is not a use of search or filter";
    ASSERT_TRUE(window->openSavedViewEntity());
    EXPECT_EQ(window->openSavedViewEntity()->name(), "A");

    // The project's stored sort and filter stay the user's own while a view is open.
    window->setSortField(MediaSortField::dateAdded);
    EXPECT_EQ(window->queryModel().current().sortField, MediaSortField::dateAdded);
    EXPECT_EQ(prefs().sortField(), MediaSortField::size);
    EXPECT_EQ(prefs().filterState(), mine);

    window->openSavedView(b);
    EXPECT_EQ(window->searchText(), "beta");
    window->selectScope(LibraryScope::collection(QUuid::createUuid()));
    EXPECT_FALSE(window->savedViews().openID());
    EXPECT_FALSE(window->savedViews().returnQuery());
    EXPECT_EQ(window->searchText(), "mine");
    EXPECT_EQ(window->filterState(), mine);
    EXPECT_EQ(window->sortField(), MediaSortField::size);
    EXPECT_FALSE(window->sortAscending());
}

TEST_F(SavedViewSessionTest, ChangesMadeInsideAViewAreNotKeptWhenAnotherScopeIsChosen) {
    const QUuid a = makeView("A", "alpha", MediaSortField::rating, true);
    window->openSavedView(a);
    window->sortBy(MediaSortField::name);
    window->selectScope(LibraryScope::all());
    EXPECT_EQ(window->sortField(), MediaSortField::dateModified);
    EXPECT_FALSE(window->sortAscending());
    EXPECT_TRUE(window->searchText().empty());
}

TEST_F(SavedViewSessionTest, ClearingTheScopeDirectlyKeepsTheViewsQueryAsTheProjectsOwn) {
    const QUuid a = makeView("A", "alpha", MediaSortField::rating, true);
    window->openSavedView(a);
    MediaFilterState stashedFilter;
    stashedFilter.samplers = {"euler"};
    window->setFilterState(stashedFilter);
    window->queryModel().clearSearchAndFilters();
    window->setLibraryScope(std::nullopt);
    EXPECT_FALSE(window->savedViews().openID());
    EXPECT_EQ(window->sortField(), MediaSortField::rating) << "the view's query stays";
    EXPECT_EQ(prefs().sortField(), MediaSortField::rating);
    EXPECT_TRUE(prefs().sortAscending());
    EXPECT_EQ(prefs().filterState(), stashedFilter) << "the stashed query's filter is stored";
}

TEST_F(SavedViewSessionTest, DeletingTheOpenViewInAnotherWindowShowsAllMediaWithTheReturnQuery) {
    window->setSearchText("before");
    const QUuid a = makeView("A", "alpha", MediaSortField::rating, true);
    window->openSavedView(a);
    window->selectScope(LibraryScope::collection(QUuid::createUuid()));
    window->openSavedView(a);
    auto second = makeWindow(project->id());
    second->savedViews().deleteView(a);
    EXPECT_FALSE(window->savedViews().openID());
    EXPECT_EQ(window->libraryScope(), LibraryScope::all());
    EXPECT_EQ(window->searchText(), "before");
    EXPECT_FALSE(window->openSavedViewEntity());
    EXPECT_FALSE(second->savedViews().find(a));
}

TEST_F(SavedViewSessionTest, ViewsOfAnotherProjectAreNeverOpened) {
    auto otherProject = makeProject("Other");
    auto saved = savedViewService().createSavedView("Theirs", SavedViewQuery{"x", MediaSortField::name, true, {}},
                                                    otherProject->id());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(window->savedViews().belongsToProject(saved->id()));
    EXPECT_FALSE(window->savedViews().belongsToProject(QUuid::createUuid()));
    window->openSavedView(saved->id());
    window->savedViews().open(saved->id());
    EXPECT_FALSE(window->savedViews().openID());
    EXPECT_FALSE(window->libraryScope());
    EXPECT_TRUE(window->searchText().empty());
}

TEST_F(SavedViewSessionTest, PromptsSavesAndRenames) {
    auto& session = window->savedViews();
    SignalCount shown(&session, &SavedViewSession::shownChange);
    session.beginSavePrompt();
    ASSERT_TRUE(window->savedViewPrompt());
    EXPECT_EQ(window->savedViewPrompt()->identity(), "save");
    EXPECT_FALSE(session.save("   \n"));
    EXPECT_TRUE(session.prompt() && session.prompt()->isSave()) << "a failed save keeps the prompt";

    window->setSearchText("kept");
    const auto id = session.save("  Kept  ");
    ASSERT_TRUE(id);
    EXPECT_FALSE(session.prompt());
    EXPECT_FALSE(session.openID()) << "saving does not open the view";
    const auto stored = session.find(*id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name(), "Kept");
    EXPECT_EQ(SavedViewQuery::of(*stored).searchText, "kept");

    session.beginRenamePrompt(*id);
    ASSERT_TRUE(session.prompt() && session.prompt()->rename());
    EXPECT_EQ(session.prompt()->rename()->currentName, "Kept");
    EXPECT_EQ(session.prompt()->identity(), "rename-" + id->toString(QUuid::WithoutBraces).toUpper());
    shown.take();
    EXPECT_TRUE(session.rename(*id, "Kept")) << "the present name: true without writing";
    EXPECT_EQ(shown.take(), 2);
    EXPECT_FALSE(session.rename(*id, " "));
    EXPECT_FALSE(session.rename(QUuid::createUuid(), "X"));
    EXPECT_TRUE(session.rename(*id, "Renamed"));
    EXPECT_EQ(session.find(*id)->name(), "Renamed");

    window->setSearchText("updated");
    EXPECT_EQ(session.saveCurrentQuery(*id), "Renamed");
    EXPECT_EQ(SavedViewQuery::of(*session.find(*id)).searchText, "updated");
    EXPECT_FALSE(session.saveCurrentQuery(QUuid::createUuid()));

    session.beginRenamePrompt(QUuid::createUuid());
    EXPECT_FALSE(session.prompt()) << "no prompt for a missing view";
    session.beginSavePrompt();
    session.cancelPrompt();
    EXPECT_FALSE(session.prompt());
}

TEST_F(SavedViewSessionTest, AQueryIsWorthSavingOnlyWithASearchOrAFilterOutsideTheViewer) {
    EXPECT_FALSE(window->isQueryNarrowed());
    window->sortBy(MediaSortField::rating);
    window->selectScope(LibraryScope::all());
    EXPECT_FALSE(window->isQueryNarrowed()) << "scope and sort do not count";
    window->setSearchText("x");
    EXPECT_TRUE(window->isQueryNarrowed());
    window->selection().setOpenMedia(media);
    EXPECT_FALSE(window->isQueryNarrowed()) << "not while an item is open";
    window->selection().setOpenMedia(nullptr);
    window->showSection(AppSection::generate);
    EXPECT_FALSE(window->isQueryNarrowed());
}

}  // namespace
}  // namespace vardel
