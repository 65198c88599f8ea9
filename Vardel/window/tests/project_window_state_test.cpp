// A project window's state over the application's real services: its defaults, its observers, the
// query it delivers, and what it follows of the project.

#include "Vardel/window/project_window_state.h"

#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::pumpUntil;
using test::SignalCount;
using std::chrono::milliseconds;

class ProjectWindowStateTest : public test::WindowFixture {
protected:
    // The three records lie at the root, two folders deep and one folder deep. Tests pick them by
    // index: records[0] has no folder, records[1] is in "a/b". They are saved here so that windows
    // made later find them in the store.
    void SetUp() override {
        project = makeProject("P");
        records.push_back(newMedia(project, "top.png", "sunrise"));
        records.push_back(newMedia(project, "a/b/deep.png", "sunset"));
        records.push_back(newMedia(project, "a/inner.png"));
        view().save();
    }
    // Built anew for each call over the shared settings, so a check through it reads what the
    // window really stored and not a copy held by the test.
    WindowPreferences prefs() { return WindowPreferences{project->id(), &settings()}; }

    // Every query the window delivered.
    void follow(ProjectWindowState& window) {
        // The first query is delivered while the window is being made, before this connection
        // exists, so `delivered` starts empty and holds later deliveries only.
        QObject::connect(&window.queryModel(), &BrowsingQueryModel::changes,
                         [this](const BrowsingQuery& q) { delivered.push_back(q); });
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> records;
    std::vector<BrowsingQuery> delivered;
};

TEST_F(ProjectWindowStateTest, ANewWindowOfAProjectWithoutStoredChoices) {
    // Taken before the window exists, to be compared at the end: defaults must stay unwritten, or
    // they would look like choices the user made.
    const QStringList keysBefore = settings().allKeys();
    auto window = makeWindow(project->id());
    EXPECT_EQ(window->sortField(), MediaSortField::dateModified);
    EXPECT_FALSE(window->sortAscending());
    EXPECT_EQ(window->activePanel(), SidePanel::metadata);
    EXPECT_EQ(window->filterState(), MediaFilterState{});
    EXPECT_EQ(window->section(), AppSection::library);
    EXPECT_EQ(window->viewerZoom(), 1.0);
    EXPECT_EQ(window->mediaScalingMode(), MediaScalingMode::fit);
    EXPECT_TRUE(window->isGenerationFormShown());
    EXPECT_EQ(window->generatePanel(), GeneratePanelTab::form);
    EXPECT_EQ(window->browsingLayout(), BrowsingLayout::grid);
    EXPECT_EQ(window->gridTileSize(), 200);
    EXPECT_TRUE(window->isFilmstripVisible());
    EXPECT_FALSE(window->libraryScope());
    EXPECT_FALSE(window->selectedSubfolder());
    EXPECT_EQ(window->viewerStepRequest(), (ViewerStepRequest{0, true}));
    EXPECT_EQ(window->queryModel().current(), window->currentQuery()) << "the first query is delivered at once";
    EXPECT_FALSE(window->refreshCoordinator());
    // Making a window writes nothing to the settings.
    EXPECT_EQ(settings().allKeys(), keysBefore);
}

TEST_F(ProjectWindowStateTest, AWindowRestoresItsProjectsChoices) {
    // The choices are stored before the window is made, because it reads them while it is being
    // made.
    prefs().setSortField(MediaSortField::name);
    prefs().setSortAscending(false);
    prefs().setActivePanel(SidePanel::filters);
    MediaFilterState filter;
    filter.ratings = {4, 5};
    prefs().setFilterState(filter);
    settings().setString("browsingLayout", "list");
    // The stored size is not used as it stands: 230 comes back as 240 below.
    settings().setValue("grid.tileSize", 230.0);
    settings().setBool("filmstrip.isVisible", false);

    auto window = makeWindow(project->id());
    EXPECT_EQ(window->sortField(), MediaSortField::name);
    EXPECT_FALSE(window->sortAscending());
    EXPECT_EQ(window->activePanel(), SidePanel::filters);
    EXPECT_EQ(window->filterState(), filter);
    EXPECT_EQ(window->browsingLayout(), BrowsingLayout::list);
    EXPECT_EQ(window->gridTileSize(), 240);
    EXPECT_FALSE(window->isFilmstripVisible());
    // The restored filter must already be in the first delivered query, or the window would first
    // show unfiltered items.
    EXPECT_EQ(window->queryModel().current().filterState, filter);

    // Another project's window keeps its own choices.
    auto otherProject = makeProject("Other");
    // Sort field and panel are stored under keys of their project, so the second window gets the
    // defaults although the first project has stored others.
    auto other = makeWindow(otherProject->id());
    EXPECT_EQ(other->sortField(), MediaSortField::dateModified);
    EXPECT_EQ(other->activePanel(), SidePanel::metadata);
}

TEST_F(ProjectWindowStateTest, SearchTelemetryCountsOnlyNewTextThatIsNotEmpty) {
    auto window = makeWindow(project->id());
    // Of these five texts two count: "cat" and "cats". The repeated "cat" is not new, the empty
    // text is no search, and "dogs" is set while the model says it is restoring.
    window->setSearchText("cat");
    window->setSearchText("cat");
    window->setSearchText("");
    window->setSearchText("cats");
    window->queryModel().isRestoring = true;
    window->setSearchText("dogs");
    window->queryModel().isRestoring = false;
    EXPECT_EQ(telemetry.features, (std::vector<TelemetryFeature>{TelemetryFeature::search, TelemetryFeature::search}));

    MediaFilterState filter;
    filter.models = {"m"};
    // The first assignment counts, the equal one and the empty one do not, so the total goes from
    // two to three.
    window->setFilterState(filter);
    window->setFilterState(filter);
    window->setFilterState({});
    EXPECT_EQ(telemetry.features.size(), 3u);
    EXPECT_EQ(telemetry.features.back(), TelemetryFeature::filter);
}

TEST_F(ProjectWindowStateTest, TypingIsDeliveredOnce200MillisecondsAfterTheLastKey) {
    auto window = makeWindow(project->id());
    follow(*window);
    // The keys come at 0, 50 and 100 ms, and the loop ends at 150. Counted from the last key the
    // delivery is due at 300: the next 149 ms reach 299, and one more brings it. Counted from the
    // first key it would have come at 200, inside that step.
    for (const char* text : {"s", "su", "sun"}) {
        window->setSearchText(text);
        clock->advance(milliseconds(50));
    }
    EXPECT_TRUE(delivered.empty());
    clock->advance(milliseconds(149));
    EXPECT_TRUE(delivered.empty());
    clock->advance(milliseconds(1));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].searchText, "sun");
    EXPECT_EQ(window->queryModel().current().searchText, "sun");

    // A sort change while a search waits is delivered at once, with the text, and nothing follows.
    window->setSearchText("sunr");
    // The sort change takes the waiting text along in its own delivery. The 500 ms that follow
    // would show a second delivery if the typing delay were still running.
    window->setSortField(MediaSortField::size);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].searchText, "sunr");
    EXPECT_EQ(delivered[1].sortField, MediaSortField::size);
    clock->advance(milliseconds(500));
    EXPECT_EQ(delivered.size(), 2u);

    // Typing and deleting back to the delivered text delivers nothing.
    window->setSearchText("sunri");
    // What counts is the text when the delay ends. It equals the delivered "sunr" again, so there
    // is nothing new to send.
    window->setSearchText("sunr");
    clock->advance(milliseconds(500));
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(ProjectWindowStateTest, ABatchDeliversOnlyItsFinalQueryOnce) {
    auto window = makeWindow(project->id());
    follow(*window);
    auto& model = window->queryModel();
    // While this is set, changes to the window are held back. Whoever sets it has to clear it and
    // then call hostQueryDidChange(), as done below, to have the final query delivered.
    model.isBatching = true;
    window->setLibraryScope(LibraryScope::all());
    window->setSelectedSubfolder("a");
    window->setSortAscending(true);
    // Well past the 200 ms typing delay, so the changes are shown to be held and not merely late.
    clock->advance(milliseconds(500));
    EXPECT_TRUE(delivered.empty());
    model.isBatching = false;
    model.hostQueryDidChange();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], window->currentQuery());
    model.hostQueryDidChange();
    EXPECT_EQ(delivered.size(), 1u) << "an unchanged query is not delivered again";
}

TEST_F(ProjectWindowStateTest, SearchAndFilterPutAsideComeBackWhenTheViewerIsLeft) {
    auto window = makeWindow(project->id());
    auto& model = window->queryModel();
    MediaFilterState filter;
    filter.ratings = {5};
    window->setSearchText("sun");
    window->setFilterState(filter);
    // This puts "sun" and the rating filter aside. The second call below finds a query already put
    // aside and leaves it, so "second" is dropped and a later restore brings back what the user
    // had first.
    model.clearSearchAndFilters();
    window->setSearchText("second");
    model.clearSearchAndFilters();
    EXPECT_TRUE(window->searchText().empty());
    EXPECT_TRUE(window->filterState().isEmpty());
    EXPECT_EQ(model.current().searchText, "") << "the cleared query is delivered at once";
    ASSERT_TRUE(model.stashedQuery());
    EXPECT_EQ(model.stashedQuery()->searchText, "sun") << "the first query put aside wins";

    // Leaving the viewer restores them.
    window->selection().setOpenMedia(records[0]);
    window->selection().setSelectedMedia(nullptr);
    EXPECT_EQ(window->searchText(), "sun");
    EXPECT_EQ(window->filterState(), filter);
    EXPECT_EQ(model.current().searchText, "sun");
    EXPECT_FALSE(model.stashedQuery());
    // The three entries are "sun", the rating filter and "second". Restoring sets the text and
    // filter through the same window, yet adds no entry.
    EXPECT_EQ(telemetry.features, (std::vector<TelemetryFeature>{TelemetryFeature::search, TelemetryFeature::filter,
                                                                 TelemetryFeature::search}))
        << "clearing and restoring are not uses of search or filter";

    // Searched again since: the new search stays and the stash goes.
    model.clearSearchAndFilters();
    window->setSearchText("typed");
    model.restoreStashedQuery();
    EXPECT_EQ(window->searchText(), "typed");
    EXPECT_TRUE(window->filterState().isEmpty());
    EXPECT_FALSE(model.stashedQuery());
}

TEST_F(ProjectWindowStateTest, LeavingTheViewerDuringADeliveryRestoresOnceTheDeliveryEnds) {
    auto window = makeWindow(project->id());
    auto& model = window->queryModel();
    window->setSearchText("sun");
    // Lets the typing delay run out, so that no waiting search can mix with the deliveries checked
    // below.
    clock->advance(milliseconds(200));
    model.clearSearchAndFilters();
    window->selection().setOpenMedia(records[0]);
    bool closedDuringDelivery = false;
    QObject::connect(&model, &BrowsingQueryModel::changes, [&](const BrowsingQuery& q) {
        // The restore after the delivery sends another query that is still sorted by rating. The
        // flag keeps this slot from closing the viewer a second time; the sort check skips the
        // queries sent before the sort change.
        if (q.sortField != MediaSortField::rating || closedDuringDelivery) return;
        closedDuringDelivery = true;
        // Closing the viewer from inside the signal would change the query while listeners are
        // still being told of the old one. The model therefore only notes the restore in
        // `restoreAfterDelivery` and does it when the delivery is over.
        window->selection().setSelectedMedia(nullptr);
        EXPECT_TRUE(model.restoreAfterDelivery);
        EXPECT_TRUE(window->searchText().empty()) << "nothing is restored inside the delivery";
    });
    // The delivery and the restore that was put off both happen inside this call, so the results
    // can be checked right after it without moving the clock.
    window->setSortField(MediaSortField::rating);
    EXPECT_TRUE(closedDuringDelivery);
    EXPECT_FALSE(model.restoreAfterDelivery);
    EXPECT_EQ(window->searchText(), "sun");
    EXPECT_EQ(model.current().searchText, "sun");
}

TEST_F(ProjectWindowStateTest, WritingTheCurrentQueryChangesOnlySearchAndFilter) {
    auto window = makeWindow(project->id());
    // Each field is given a value other than the new window's own, so a field copied by mistake
    // would show. Scope, folder and sort must keep their defaults.
    BrowsingQuery q;
    q.searchText = "x";
    q.filterState.models = {"m"};
    q.subfolder = "a";
    q.scope = LibraryScope::all();
    q.sortField = MediaSortField::rating;
    q.sortAscending = true;
    window->setCurrentQuery(q);
    EXPECT_EQ(window->searchText(), "x");
    EXPECT_EQ(window->filterState(), q.filterState);
    EXPECT_FALSE(window->selectedSubfolder());
    EXPECT_FALSE(window->libraryScope());
    EXPECT_EQ(window->sortField(), MediaSortField::dateModified);
    EXPECT_FALSE(window->sortAscending());
}

TEST_F(ProjectWindowStateTest, ObserversStoreTheProjectsChoicesAndAnnounceEveryAssignment) {
    auto window = makeWindow(project->id());
    // Counts from here on. take() returns the count and starts again from zero, so each check
    // covers the calls since the last one.
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    window->setSortField(MediaSortField::rating);
    window->setSortAscending(true);
    window->setActivePanel(SidePanel::duplicates);
    // Having no panel is itself a choice and is stored as such, while the last panel stays at
    // duplicates.
    window->setActivePanel(std::nullopt);
    window->setBrowsingLayoutValue(BrowsingLayout::list);
    EXPECT_EQ(prefs().sortField(), MediaSortField::rating);
    EXPECT_TRUE(prefs().sortAscending());
    EXPECT_EQ(prefs().activePanel(), std::nullopt);
    EXPECT_EQ(prefs().lastPanel(), SidePanel::duplicates) << "no panel is not remembered as the last one";
    EXPECT_EQ(settings().stringValue("browsingLayout"), QStringLiteral("list"));
    // One announcement for each of the five assignments above.
    EXPECT_EQ(changed.take(), 5);
    window->setSortAscending(true);
    EXPECT_EQ(changed.take(), 1) << "an equal value is announced too";

    // A scope of none while no view is open stores nothing.
    settings().remove(prefs().key("sortField"));
    window->setLibraryScope(std::nullopt);
    EXPECT_FALSE(settings().contains(prefs().key("sortField")));
}

TEST_F(ProjectWindowStateTest, AnOpenItemsFolderIsRememberedOnlyUnderALibraryScope) {
    auto window = makeWindow(project->id());
    // A reference to the window's own memory, so the checks below see what later calls put there.
    const auto& memory = window->selectionMemory();
    window->selection().setOpenMedia(records[1]);
    EXPECT_EQ(memory.rememberedMediaID(nullptr), records[1]->id());
    EXPECT_FALSE(memory.rememberedSubfolder(nullptr)) << "the folder tree remembers only what it browses";

    window->selectScope(LibraryScope::all());
    // The same item as before, opened now that a scope is set. What is remembered is the folder
    // part of "a/b/deep.png", that is "a/b" without the file name.
    window->selection().setOpenMedia(records[1]);
    EXPECT_EQ(memory.rememberedSubfolder(nullptr), "a/b");
    window->selection().setOpenMedia(records[0]);
    EXPECT_FALSE(memory.rememberedSubfolder(nullptr)) << "an item at the root remembers the root";
    // Closing the item also forgets it, so the memory does not keep pointing to an item the user
    // has left.
    window->selection().setOpenMedia(nullptr);
    EXPECT_FALSE(memory.rememberedMediaID(nullptr));

    // Browsing a folder stores it directly, without an item being opened.
    window->showSubfolder("a");
    EXPECT_EQ(memory.rememberedSubfolder(nullptr), "a");
}

TEST_F(ProjectWindowStateTest, ASelectionClearsTheSidebarFolderAndAnnounces) {
    auto window = makeWindow(project->id());
    // Set before the counter is made, so that its own announcement is not counted.
    window->setSelectedFolderPath("a");
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    window->selection().setSelectedMediaIDs({});
    EXPECT_EQ(window->selectedFolderPath(), "a") << "an empty selection keeps the folder";
    window->selection().select(records[0]->id());
    EXPECT_FALSE(window->selectedFolderPath());
    // Only a lower bound: the test does not fix how many announcements the selection and the
    // cleared folder make together.
    EXPECT_GE(changed.count, 2);
    window->setSelectedFolderPath("a");
    window->setSelectedSubfolder("a");
    EXPECT_FALSE(window->selectedFolderPath()) << "browsing a folder clears the sidebar folder";
}

TEST_F(ProjectWindowStateTest, TheRefreshCoordinatorsScanAndFolderStatusAreAnnounced) {
    // A project whose folder holds what its library holds (nothing), so that scans change no record.
    auto empty = makeProject("Empty");
    auto window = makeWindow(empty->id());
    auto& refresh = container->resolve<ProjectRefreshService>(services::projectRefreshService);
    // Held by the test as well as given to the window, so it outlives the window, which the last
    // part of this test needs.
    auto coordinator = refresh.coordinator(empty->id());
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    window->attachRefreshCoordinator(coordinator);
    // Attaching is itself announced once, before the coordinator has done anything. take() removes
    // that one from the count.
    EXPECT_EQ(changed.take(), 1);
    EXPECT_EQ(window->refreshCoordinator(), coordinator.get());

    // What the coordinator showed at each announcement.
    using Seen = std::pair<bool, ProjectRefreshCoordinator::FolderStatus>;
    std::vector<Seen> seen;
    // Reads the coordinator at the moment of the announcement, not afterwards, because a short
    // scan could be over by the time the test looks.
    QObject::connect(window.get(), &ProjectWindowState::changed,
                     [&] { seen.emplace_back(coordinator->isScanning(), coordinator->folderStatus()); });
    // Read before the coordinator is attached to a window, so the first recorded announcement has
    // something to be compared with.
    const Seen initial{coordinator->isScanning(), coordinator->folderStatus()};

    // The first window resolves the folder (its status becomes usable) and scans it.
    coordinator->attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return coordinator->folderStatus() == ProjectRefreshCoordinator::FolderStatus::ok; }));
    // The first scan must be over, and its announcements handled, before the manual one starts;
    // otherwise the last entry in `seen` could belong to either scan.
    ASSERT_TRUE(pumpUntil([&] { return !coordinator->isScanning(); }));
    drain();
    coordinator->refresh(ProjectRefreshCoordinator::Reason::manual, ScanScope::full());
    // Checked without waiting: refresh() has to set the flag before it returns.
    ASSERT_TRUE(coordinator->isScanning());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().first) << "a scan that starts is announced at once";
    ASSERT_TRUE(pumpUntil([&] { return !coordinator->isScanning(); }));
    drain();
    ASSERT_FALSE(seen.back().first) << "and so is its end";

    // Every announcement showed something new: a status or scanning flag published again unchanged
    // is not announced.
    Seen previous = initial;
    // Compares neighbours only. The same pair may come back later, as not scanning with a usable
    // folder does after the second scan.
    for (const auto& s : seen) {
        EXPECT_NE(s, previous);
        previous = s;
    }
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), Seen{false, ProjectRefreshCoordinator::FolderStatus::ok}) !=
                seen.end());

    // A window that is gone is not called.
    window.reset();
    coordinator->refresh(ProjectRefreshCoordinator::Reason::manual, ScanScope::full());
    ASSERT_TRUE(pumpUntil([&] { return !coordinator->isScanning(); }));
    // Balances attachWindow() above. The attachment was made on the coordinator directly, so
    // destroying the window did not end it.
    coordinator->detachWindow();
    drain();
}

TEST_F(ProjectWindowStateTest, MediaCountsAreMadeOncePerProjectAndFollowTheLibrary) {
    auto window = makeWindow(project->id());
    // The three records from SetUp. The second call must give the same number.
    EXPECT_EQ(window->mediaCount(*project), 3);
    EXPECT_EQ(window->mediaCount(*project), 3);
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    newMedia(project, "new.png");
    view().save();
    // The window learns of the save first, then the clock passes any wait before the recount, and
    // the second drain finishes what that set off. Without these steps the count could still be
    // the old 3.
    drain();
    clock->advance(milliseconds(1000));
    drain();
    EXPECT_EQ(window->mediaCount(*project), 4);
    EXPECT_GE(changed.count, 1);
}

TEST_F(ProjectWindowStateTest, TheSubModelsChangeSignalsAreTheWindowsOwn) {
    auto window = makeWindow(project->id());
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    // Only the sub-model is touched. The window has to pass its signal on, since listeners connect
    // to the window alone.
    window->savedViews().beginSavePrompt();
    EXPECT_EQ(changed.take(), 1);
    // Two selections inside one batch: the model holds its signal until the batch ends, so
    // listeners do not react to the state in between.
    window->selection().performBatch([&] {
        window->selection().select(records[0]->id());
        window->selection().select(records[1]->id());
    });
    EXPECT_EQ(changed.take(), 1) << "one selection batch, one announcement";
    window->collections().beginCreatePrompt();
    EXPECT_EQ(changed.take(), 1);
}

}  // namespace
}  // namespace vardel
