// The recent projects' state: loading and reloading, search, selection, covers and counts, probes
// with their generations and batches, and the card actions, over the real library.
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/picker/picker_notifications.h"
#include "Vardel/picker/tests/picker_fixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

// Drives a recent projects model against the fixture's real library, with scripted folder probes,
// and checks what it publishes. Most tests create projects first, build the model with makeModel,
// call startObserving, and then settle until probe runs and cover loads have finished. Signal
// spies are placed before or after startObserving depending on whether the first load should
// count. Calls to the pasteboard and the file manager go through replaceable hooks, which record
// into the fixture's vectors instead of touching the desktop. Checks made without pumping in
// between show that a change is synchronous; those behind pumpUntil allow it to arrive through the
// event loop.
class RecentProjects : public PickerFixture {
public:
    std::unique_ptr<RecentProjectsViewModel> makeModel() {
        // The change sets of the test's own set-up arrive before the model listens.
        pumpFor(20);
        auto model = std::make_unique<RecentProjectsViewModel>(recentServices());
        // The hooks capture the fixture, so a model must not outlive its test. They are set before
        // the model is handed out, hence before any action can reach them.
        model->copyToPasteboard = [this](const QString& text) { pasteboard.push_back(text); };
        model->revealInFinder = [this](const std::filesystem::path& p) { revealed.push_back(p); };
        model->bookmarkVolumeIsMissing = [](const QByteArray& b) { return BookmarkResolver::system().bookmarkVolumeIsUnmounted(b); };
        return model;
    }
    // Waits for both kinds of background work, then pumps a little longer so that a late or
    // surplus signal still arrives before counts are checked. The ASSERT only leaves this helper:
    // after a timeout the calling test records a failure but carries on.
    void settle(RecentProjectsViewModel& model) {
        ASSERT_TRUE(pumpUntil([&] { return model.runningProbeRuns() == 0 && !model.isLoadingCovers(); }));
        pumpFor(80);
    }
    // Both vectors grow in call order and start empty in each test, because the framework builds a
    // new fixture for every one.
    std::vector<QString> pasteboard;
    std::vector<std::filesystem::path> revealed;
};

TEST_F(RecentProjects, ContentStatesFollowLoadingSearchAndTheLibrary) {
    auto model = makeModel();
    // Before startObserving the model cannot tell an empty library from an unread one, so it
    // reports loading. Observing reads the library at once: the next check sees empty without any
    // pumping.
    EXPECT_EQ(model->contentState(), RecentProjectsContentState::loading);
    model->startObserving();
    EXPECT_EQ(model->contentState(), RecentProjectsContentState::empty);
    // These projects are created while the model listens, so they can only appear through change
    // notification, which needs the event loop.
    makeProject("Sky One");
    makeProject("Meadow");
    ASSERT_TRUE(pumpUntil([&] { return model->projects().size() == 2; }));
    EXPECT_EQ(model->contentState(), RecentProjectsContentState::projects);
    // applySearch takes effect immediately, unlike setSearchText, so no wait is needed before the
    // state is read.
    model->applySearch("zzz");
    EXPECT_EQ(model->contentState(), RecentProjectsContentState::noMatches);
    settle(*model);
}

TEST_F(RecentProjects, SearchSettlesAfterThePauseAndClearingSkipsIt) {
    makeProject("Sky One");
    makeProject("Meadow");
    auto model = makeModel();
    model->startObserving();
    QSignalSpy queries(model.get(), &RecentProjectsViewModel::queryChanged);
    model->setSearchText("s");
    model->setSearchText("sk");
    model->setSearchText("sky");
    // Three keystrokes have arrived but the query is still the old one; only after the pause does
    // it become "sky", with one queryChanged for all three.
    EXPECT_EQ(model->query(), "");
    ASSERT_TRUE(pumpUntil([&] { return model->query() == "sky"; }, 2000));
    EXPECT_EQ(queries.count(), 1);
    ASSERT_EQ(model->shownProjects().size(), 1u);

    // A character typed and deleted within the pause changes nothing.
    model->setSearchText("skyx");
    model->setSearchText("sky");
    pumpFor(300);
    EXPECT_EQ(queries.count(), 1);

    // Selection hidden by a search goes, and does not come back with the full list.
    model->select(model->shownProjects().front()->id());
    model->setSearchText("meadow");
    model->applySearch("meadow");
    EXPECT_FALSE(model->selectedProjectID());
    model->setSearchText("");
    model->applySearch("");
    EXPECT_EQ(model->shownProjects().size(), 2u);
    EXPECT_FALSE(model->selectedProjectID());
    settle(*model);
}

TEST_F(RecentProjects, ArrowsMoveInTheGridWithoutWrapping) {
    for (int i = 0; i < 10; ++i) makeProject("P" + std::to_string(i));
    // Stored before the model is built, so that index 0 to 9 in the shown list matches P0 to P9
    // and the table below can use plain positions.
    settings().setString("picker.sort", "name");
    auto model = makeModel();
    model->startObserving();
    const auto at = [&](int i) { return model->shownProjects()[std::size_t(i)]->id(); };
    struct Case {
        int from;
        SelectionMove move;
        int to;  // -1: unchanged
    };
    // With four columns the rows are 0-3, 4-7 and 8-9. Down from 5 gives 9, but down from 6 would
    // give 10, which does not exist, so the selection stays at 6 and does not jump to the last
    // item. Right from 9 and left from 0 stay put for the same reason.
    const Case cases[] = {{6, SelectionMove::down, -1}, {5, SelectionMove::down, 9}, {9, SelectionMove::right, -1},
                          {0, SelectionMove::left, -1}, {4, SelectionMove::up, 0},   {1, SelectionMove::right, 2}};
    for (const auto& c : cases) {
        model->select(at(c.from));
        model->moveSelection(c.move, 4);
        EXPECT_EQ(model->selectedProjectID(), at(c.to < 0 ? c.from : c.to)) << c.from;
    }
    // With nothing selected there is no place to move from, so even a move to the left picks the
    // first project.
    model->setSelectedProjectID(std::nullopt);
    model->moveSelection(SelectionMove::left, 4);
    EXPECT_EQ(model->selectedProjectID(), at(0));
    // The list moves by one row whatever the columns, and ignores left and right.
    model->setViewMode(ProjectPickerViewMode::list);
    // From 0 the selection goes to 1; the grid rule would have gone to 4 with the same column
    // argument.
    model->moveSelection(SelectionMove::down, 4);
    EXPECT_EQ(model->selectedProjectID(), at(1));
    model->moveSelection(SelectionMove::right, 4);
    EXPECT_EQ(model->selectedProjectID(), at(1));
    // Changing the sort keeps the selection and scrolls to it.
    model->setSort(ProjectPickerSort::lastOpened);
    EXPECT_EQ(model->scrollTargetID(), model->selectedProjectID());
    // A second model built from the same services already starts in list mode, so the choice is
    // kept outside the model that made it.
    EXPECT_EQ(RecentProjectsViewModel(recentServices()).viewMode(), ProjectPickerViewMode::list);
    settle(*model);
}

TEST_F(RecentProjects, CoversAreTheThreeNewestAndAStaleLoadIsDropped) {
    const QUuid ten = makeProject("Ten");
    const QUuid empty = makeProject("Empty");
    addMedia(ten, 10);
    auto model = makeModel();
    model->startObserving();
    settle(*model);
    ASSERT_EQ(model->itemCounts().value(ten), 10);
    // The default of -1 separates a project counted as having no items from one that has no count
    // at all.
    EXPECT_EQ(model->itemCounts().value(empty, -1), 0);
    const auto covers = model->covers(ten);
    ASSERT_EQ(covers.size(), 3u);
    // Newest first: of image-0 to image-9 the covers are 9, 8 and 7.
    EXPECT_EQ(covers[0].relativePath, "image-9.png");
    EXPECT_EQ(covers[2].relativePath, "image-7.png");
    EXPECT_TRUE(model->covers(empty).empty());

    // Two loads in a row: only the second one publishes.
    QSignalSpy published(model.get(), &RecentProjectsViewModel::coversChanged);
    model->loadCovers();
    model->loadCovers();
    // Settling past the end of the loading matters here: a result of the first load that slipped
    // through would raise the count to 2.
    settle(*model);
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(model->cardInfo(*project(ten)).summary, "10 items");
}

TEST_F(RecentProjects, TenProbeResultsPublishOneChangeAndEveryFolderIsProbedOnce) {
    std::vector<QUuid> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(makeProject("F" + std::to_string(i)));
    for (const QUuid& id : ids) probes.set(id, notMounted("Archive"));
    prober.setWidth(10);
    auto model = makeModel();
    // Attached before observing starts, so the very first publication of probe results is counted
    // as well.
    QSignalSpy changes(model.get(), &RecentProjectsViewModel::cardStatusChanged);
    model->startObserving();
    EXPECT_TRUE(model->lastFullProbe());
    settle(*model);
    // Ten answers but one signal: results are gathered and published together, not one by one.
    EXPECT_EQ(changes.count(), 1);
    for (const QUuid& id : ids) {
        EXPECT_EQ(model->cardStatus().value(id).folder, FolderState::notConnected);
        EXPECT_EQ(probes.calls(id), 1);
    }
    EXPECT_EQ(model->cardInfo(*project(ids[0])).subtitleText(), QStringLiteral("On “Archive”"));
    // A changed probe of unchanged bookmarks probes nothing.
    model->probeFolders(RecentProjectsViewModel::ProbeScope::changed);
    // Read straight after the call, with no pumping, so it shows that no run was started, not that
    // one has already finished.
    EXPECT_EQ(model->runningProbeRuns(), 0);
}

TEST_F(RecentProjects, ALateResultIsDroppedAndAMarkBeatsARunningProbe) {
    const QUuid id = makeProject("Late");
    auto model = makeModel();
    probes.set(id, notMounted("First"));
    probes.hold(id);
    model->startObserving();  // run 1 answers not connected, held
    probes.set(id, broken());
    model->probeFolders(RecentProjectsViewModel::ProbeScope::all);  // run 2 answers broken, held
    // One release for each held probe. Both have to be let go before settle can see the running
    // count reach zero.
    probes.release(id);
    probes.release(id);
    settle(*model);
    // Whichever answered first, the later run's answer stands.
    EXPECT_EQ(model->cardStatus().value(id).folder, FolderState::broken);

    // A mark while a probe runs wins; the probe's later answer is dropped.
    probes.set(id, notMounted("Drive"));
    probes.hold(id);
    model->probeFolders(RecentProjectsViewModel::ProbeScope::all);
    // The mark is applied during the post itself, as the check below follows without pumping. The
    // held probe would answer not connected, so a result of broken at the end can only come from
    // the mark.
    PickerNotifications::shared().postProjectFolderUnreachable(id);
    EXPECT_EQ(model->cardStatus().value(id).folder, FolderState::broken);
    probes.release(id);
    settle(*model);
    EXPECT_EQ(model->cardStatus().value(id).folder, FolderState::broken);
    // One call for each of the three runs; the mark itself does not probe the folder.
    EXPECT_EQ(probes.calls(id), 3);
}

TEST_F(RecentProjects, AMarkOfAFolderOnAMissingVolumeSaysNotConnected) {
    const QUuid id = makeProject("Away");
    auto p = project(id);
    // Saved before makeModel, whose initial pumping lets this change pass before the model
    // listens.
    p->setFolderBookmark(bookmarkOnMissingVolume("Archive", "Set").toStdString());
    projects().context().save();
    probes.set(id, notMounted("Archive"));
    auto model = makeModel();
    model->startObserving();
    settle(*model);
    // Already not connected: a mark changes nothing.
    QSignalSpy changes(model.get(), &RecentProjectsViewModel::cardStatusChanged);
    model->markFolderUnreachable(id);
    EXPECT_EQ(changes.count(), 0);
    // From another state the mark reads the bookmark's volume.
    probes.set(id, broken());
    // Moves the card to broken first, since a mark on a card that is already not connected is
    // ignored.
    model->probeFolders(RecentProjectsViewModel::ProbeScope::all);
    settle(*model);
    model->markFolderUnreachable(id);
    // The scripted probe named the volume "Archive", while this name carries the test prefix. It
    // therefore comes from the bookmark and is not left over from the earlier probe.
    EXPECT_EQ(model->cardStatus().value(id), (ProjectCardStatus{FolderState::notConnected, false, QStringLiteral("vardel-test-Archive")}));
}

TEST_F(RecentProjects, ActivationProbesUnavailableFoldersUntilThirtySecondsPassed) {
    const QUuid good = makeProject("Good");
    const QUuid gone = makeProject("Gone");
    probes.set(gone, broken());
    auto model = makeModel();
    QDateTime clock(QDate(2025, 1, 1), QTime(9, 0));
    // Replaced before observing starts, so the time of the first full probe is also taken from the
    // test's clock.
    model->now = [&clock] { return clock; };
    model->startObserving();
    settle(*model);
    ASSERT_EQ(probes.calls(good), 1);
    // At 09:00:10 only the folder known to be broken is probed again: one more call for Gone, none
    // for Good.
    clock = clock.addSecs(10);
    model->folderAccessChanged(RecentProjectsViewModel::ProbeScope::unavailable);
    settle(*model);
    EXPECT_EQ(probes.calls(good), 1);
    EXPECT_EQ(probes.calls(gone), 2);
    // Now 09:00:40, which is 40 seconds after the full probe. The same request for unavailable
    // folders now widens to the available one too, so Good gets its second call.
    clock = clock.addSecs(30);
    model->folderAccessChanged(RecentProjectsViewModel::ProbeScope::unavailable);
    settle(*model);
    EXPECT_EQ(probes.calls(good), 2);
}

TEST_F(RecentProjects, ARenewedBookmarkIsSavedOnceAndItsSaveStartsNoReload) {
    const QUuid id = makeProject("Moved");
    auto p = project(id);
    const std::filesystem::path oldFolder(*p->folderPath());
    const std::filesystem::path newFolder = oldFolder.parent_path() / "Moved renamed";
    // The folder moves on disk while the stored bookmark stays as it was. The probe has to follow
    // the bookmark to the new place, and the project's path must then change with it.
    std::filesystem::rename(oldFolder, newFolder);
    auto model = makeModel();
    model->startObserving();
    // Attached after the initial load, so only reloads caused by the renewed bookmark are counted.
    QSignalSpy reloads(model.get(), &RecentProjectsViewModel::projectsChanged);
    settle(*model);
    pumpFor(400);  // longer than the save debounce
    EXPECT_EQ(model->cardStatus().value(id).folder, FolderState::ok);
    EXPECT_EQ(*project(id)->folderPath(), canonicalFolderPath(newFolder));
    EXPECT_FALSE(project(id)->hasChanges());
    // One explicit reload after the save; the save itself reloads nothing more.
    EXPECT_EQ(reloads.count(), 1);
    // The reload after the renewal does not probe the folder again, which could otherwise go round
    // in a loop of renewing and reloading.
    EXPECT_EQ(probes.calls(id), 1);
}

TEST_F(RecentProjects, RevisionsAndOtherSavesReloadButUntrackedChangesDoNot) {
    const QUuid id = makeProject("Watched");
    auto model = makeModel();
    model->startObserving();
    settle(*model);
    QSignalSpy reloads(model.get(), &RecentProjectsViewModel::projectsChanged);
    auto p = project(id);
    // The last selected subfolder does not show in the list, so saving it must leave the model
    // alone. The wait that follows gives an unwanted reload time to appear.
    p->setLastSelectedSubfolder(std::string("sub"));
    projects().context().save();
    pumpFor(400);
    EXPECT_EQ(reloads.count(), 0);
    ASSERT_TRUE(projects().rename(p, "Watched again"));
    ASSERT_TRUE(pumpUntil([&] { return reloads.count() == 1; }, 2000));
    EXPECT_EQ(model->projects().front()->name(), "Watched again");
    await(state().removeProject(id, projects(), settings()));
    ASSERT_TRUE(pumpUntil([&] { return model->projects().empty(); }, 2000));
    // The status entry goes with its project, so nothing is left under an id that no longer
    // exists.
    EXPECT_TRUE(model->cardStatus().isEmpty());
    settle(*model);
}

TEST_F(RecentProjects, ActionsSelectFirstAndActOnTheirProject) {
    const QUuid id = makeProject("Acted");
    const QUuid other = makeProject("Other");
    auto model = makeModel();
    model->startObserving();
    settle(*model);
    auto p = project(id);
    model->perform(ProjectCardAction::copyPath, p);
    EXPECT_EQ(model->selectedProjectID(), id);
    ASSERT_EQ(pasteboard.size(), 1u);
    EXPECT_EQ(pasteboard.front().toStdString(), *p->folderPath());
    model->perform(ProjectCardAction::showInFinder, project(other));
    EXPECT_EQ(model->selectedProjectID(), other);
    // Revealing needs the event loop before the hook is called, whereas copying the path above was
    // done within perform.
    ASSERT_TRUE(pumpUntil([&] { return revealed.size() == 1; }));
    EXPECT_EQ(revealed.front(), std::filesystem::path(*project(other)->folderPath()));
    model->perform(ProjectCardAction::open, p);
    EXPECT_EQ(state().pendingProjectToOpen(), id);
    // Opening only leaves the id in the shared state. It is cleared here so the remaining actions
    // start with no project waiting to be opened.
    state().setPendingProjectToOpen(std::nullopt);
    model->perform(ProjectCardAction::pin, p);
    EXPECT_TRUE(project(id)->isPinned());

    // Rename: blank keeps the sheet, the current name closes it, a removed project closes it.
    model->perform(ProjectCardAction::rename, p);
    ASSERT_TRUE(model->renameTarget());
    EXPECT_FALSE(model->selectedProjectActions());  // blocked while the sheet is open
    EXPECT_FALSE(model->commitRename("   "));
    EXPECT_TRUE(model->renameTarget());
    EXPECT_TRUE(model->renameFailed());
    EXPECT_TRUE(model->commitRename("Acted"));
    EXPECT_FALSE(model->renameTarget());

    // Removal: the confirmation goes before the removal runs; a second confirmation does nothing.
    model->removeSelection();
    ASSERT_EQ(model->removeConfirmationProjectID(), id);
    EXPECT_EQ(model->removeConfirmationMessage(), "This will remove \"Acted\" from Vardel. Your files will not be deleted.");
    auto removal = model->confirmRemove();
    EXPECT_FALSE(model->removeConfirmationProjectID());
    // The first confirmation already cleared the pending id, so this one gets nothing back and no
    // second removal starts.
    EXPECT_FALSE(model->confirmRemove());
    ASSERT_TRUE(removal);
    await(*removal);
    ASSERT_TRUE(pumpUntil([&] { return model->projects().size() == 1; }, 2000));
    // Removal takes the project out of the library only; its folder stays on disk.
    EXPECT_TRUE(std::filesystem::exists(root() / "folders" / "Acted"));
    settle(*model);
}

TEST_F(RecentProjects, RelinkAsksForAFolderAndOpensTheProjectOrSaysWhyNot) {
    const QUuid id = makeProject("Moved");
    const QUuid other = makeProject("Other");
    const std::string before = *project(id)->folderPath();
    auto model = makeModel();
    model->startObserving();
    settle(*model);
    std::optional<std::filesystem::path> answer;
    std::function<void(std::optional<std::filesystem::path>)> waiting;
    int asked = 0;
    // The hook keeps the callback instead of answering, so each test step decides when and how the
    // folder question is answered, as a dialog would.
    model->chooseRelinkLocation = [&](const ProjectEntity& asking, std::function<void(std::optional<std::filesystem::path>)> done) {
        ++asked;
        EXPECT_EQ(asking.id(), id);
        waiting = std::move(done);
    };
    // Cancelled: nothing changes.
    model->perform(ProjectCardAction::relink, project(id));
    // Must hold before the callback is used: calling an empty std::function throws.
    ASSERT_EQ(asked, 1);
    waiting(std::nullopt);
    EXPECT_FALSE(model->relinkFailedAlert());
    EXPECT_FALSE(state().pendingProjectToOpen());
    // Another project's folder: refused, naming it.
    model->perform(ProjectCardAction::relink, project(id));
    waiting(std::filesystem::path(*project(other)->folderPath()));
    ASSERT_TRUE(model->relinkFailedAlert());
    EXPECT_EQ(model->relinkFailedAlert()->failureCase(), RelinkFailure::Case::folderAlreadyLinked);
    EXPECT_EQ(model->relinkFailedAlert()->existingProjectName(), "Other");
    EXPECT_EQ(*project(id)->folderPath(), before);
    // Cleared so that the missing alert after the next relink says something about that relink.
    model->clearRelinkFailedAlert();
    // A new folder: relinked, and the project is the one to open.
    const auto fresh = root() / "folders" / "Found again";
    std::filesystem::create_directories(fresh);
    model->perform(ProjectCardAction::relink, project(id));
    waiting(fresh);
    EXPECT_FALSE(model->relinkFailedAlert());
    EXPECT_EQ(std::filesystem::path(*project(id)->folderPath()), fresh);
    EXPECT_EQ(state().pendingProjectToOpen(), id);
    // Cleared so that the last check can tell whether the late answer opened anything.
    state().setPendingProjectToOpen(std::nullopt);
    settle(*model);

    // An answer after the model is gone relinks nothing.
    const auto later = root() / "folders" / "Later";
    std::filesystem::create_directories(later);
    model->perform(ProjectCardAction::relink, project(id));
    // The stored callback now outlives its model. Calling it must neither touch the destroyed
    // object nor change the library, so the path stays at the folder chosen before.
    model.reset();
    waiting(later);
    EXPECT_EQ(std::filesystem::path(*project(id)->folderPath()), fresh);
    EXPECT_FALSE(state().pendingProjectToOpen());
}

TEST_F(RecentProjects, ShowInFileManagerOfAGoneFolderMarksItAndAlerts) {
    const QUuid id = makeProject("Vanished");
    auto model = makeModel();
    model->startObserving();
    settle(*model);
    // Deleted only after the first probe has settled, so the loss is discovered by the action
    // itself. It then marks the card, raises the alert and never calls the reveal hook.
    std::filesystem::remove_all(root() / "folders" / "Vanished");
    model->perform(ProjectCardAction::showInFinder, project(id));
    ASSERT_TRUE(pumpUntil([&] { return model->folderFailureAlert().has_value(); }));
    EXPECT_EQ(*model->folderFailureAlert(), ScanFailure::folderNotFound);
    EXPECT_EQ(model->cardStatus().value(id).folder, FolderState::broken);
    EXPECT_TRUE(revealed.empty());
    // The qualified name is needed because the variable being declared already hides the function
    // inside its own initializer.
    const auto sections = vardel::sections(model->menuState(*project(id)));
    EXPECT_EQ(sections.front(), (std::vector<ProjectCardAction>{ProjectCardAction::open, ProjectCardAction::relink}));
}

}  // namespace
}  // namespace vardel::test
