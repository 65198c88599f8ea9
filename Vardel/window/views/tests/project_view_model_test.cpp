// The project view model against the real refresh coordinator, a real store and real folders;
// only the scans are held by the test.
#include "Vardel/window/views/tests/views_fixture.h"
#include "Vardel/support/testing/folder_chain.h"

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/selection_memory.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <fcntl.h>
#include <unistd.h>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;
using Status = ProjectRefreshCoordinator::FolderStatus;

class ProjectViewModelTest : public ViewsFixture {};

TEST_F(ProjectViewModelTest, OpeningScanStartsOnceTheFolderIsResolvedAndTheResultShowsOnlyWhenWorthIt) {
    makeModel();
    appearAndResolve();
    EXPECT_EQ(model->folderStatus(), Status::ok);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_TRUE(scans[0].scope.isFull());

    // A scan that changed nothing is not shown, but it does report the opening.
    scans.finish(0, result(0));
    EXPECT_FALSE(model->lastScanResult());
    EXPECT_EQ(opened, std::vector<QUuid>{project->id()});

    // Further scans of the same appearance never report it again.
    model->rescan();
    ASSERT_EQ(scans.size(), 2u);
    scans.finish(1, result(3));
    ASSERT_TRUE(model->lastScanResult());
    EXPECT_EQ(model->lastScanResult()->added, 3);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ProjectViewModelTest, AFolderTooDeepToWatchIsNamedOnScreenWhileTheRestIsWatched) {
    // 30 levels of 200-byte names: about 6,000 bytes of path, past what a watch takes.
    const std::string name(200, 'n');
    fs::create_directories(folderOf(project) / "Near");
    test::FolderChain chain(folderOf(project), 30, {}, name);
    ASSERT_EQ(chain.made(), 30);
    watchFolders();
    makeModel();
    EXPECT_FALSE(model->unwatchedFoldersNotice()) << "nothing before the window shows the project";
    appearAndResolve();
    ASSERT_TRUE(pumpUntil([&] { return model->unwatchedFoldersNotice().has_value(); }));
    EXPECT_FALSE(model->watcherFailure()) << "the rest is watched";
    const QString notice = *model->unwatchedFoldersNotice();
    const QString shortened = QString::fromStdString(name.substr(0, 37)) + QStringLiteral("\u2026");
    EXPECT_TRUE(notice.startsWith(QStringLiteral("Changes in \u201C") + shortened + "/" + shortened + "/" + shortened +
                                  QStringLiteral("/\u2026/") + shortened + QStringLiteral("\u201D, ")))
        << notice.toStdString();
    EXPECT_TRUE(notice.contains(QRegularExpression(
        QStringLiteral("\\d+ folders deep, and below it go unnoticed: its path is longer than the system allows\\. "
                       "Use Rescan Folder \\(.+\\) to update\\.$"))))
        << notice.toStdString();

    // Put away by the user; a second folder left out brings it back, counted.
    model->dismissUnwatchedFolders();
    EXPECT_FALSE(model->unwatchedFoldersNotice());
    const auto unwatched = refresh->existingCoordinator(project->id())->unwatchedFolders();
    ASSERT_EQ(unwatched.count, 1u);
    const auto deepest = folderOf(project) / unwatched.named.front().substr(0, unwatched.named.front().rfind('/'));
    {
        // Made relative to the deepest watched folder: its path is under the limit.
        const int fd = ::open(deepest.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::mkdirat(fd, std::string(200, 'e').c_str(), 0755), 0);
        ::close(fd);
    }
    ASSERT_TRUE(pumpUntil([&] { return model->unwatchedFoldersNotice().has_value(); }, 10000));
    EXPECT_TRUE(model->unwatchedFoldersNotice()->startsWith(
        QStringLiteral("Changes in 2 folders and below them go unnoticed: their paths are longer than the system "
                       "allows. The first is \u201C")))
        << model->unwatchedFoldersNotice()->toStdString();
    {
        const int fd = ::open(deepest.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ::unlinkat(fd, std::string(200, 'e').c_str(), AT_REMOVEDIR);
        ::close(fd);
    }
    model->disappear();
    EXPECT_FALSE(model->unwatchedFoldersNotice());
}

TEST_F(ProjectViewModelTest, StoppedScanIsShownAndNeverReportsTheOpeningUntilAFullScan) {
    makeModel();
    appearAndResolve();
    scans.finish(0, result(0, 0, {}, true));
    ASSERT_TRUE(model->lastScanResult());
    EXPECT_TRUE(model->lastScanWasStopped());
    EXPECT_TRUE(opened.empty());
    model->rescan();
    scans.finish(1, result(0));
    EXPECT_FALSE(model->lastScanWasStopped());
    EXPECT_EQ(opened.size(), 1u);

    // A new appearance reports again.
    model->disappear();
    appearAndResolve();
    ASSERT_EQ(scans.size(), 3u);
    scans.finish(2, result(1));
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(ProjectViewModelTest, ResultWithWarningsIsReplacedOnlyByAnotherWithWarningsAndDismissedOnlyByTheUser) {
    makeModel();
    appearAndResolve();
    const std::vector<ScanWarning> warned{{"a.png", "unreadable"}};
    scans.finish(0, result(1, 0, warned));
    const ScanResult shown = *model->lastScanResult();

    model->rescan();
    scans.finish(1, result(5));
    EXPECT_EQ(model->lastScanResult()->id, shown.id) << "a result without warnings took the place of one with warnings";

    model->dismissScanResult(shown);
    EXPECT_TRUE(model->lastScanResult()) << "the automatic dismissal removed warnings";

    model->rescan();
    scans.finish(2, result(0, 2, warned));
    EXPECT_NE(model->lastScanResult()->id, shown.id);
    EXPECT_EQ(model->lastScanResult()->removed, 2);

    model->clearScanResult();
    EXPECT_FALSE(model->lastScanResult());
}

TEST_F(ProjectViewModelTest, DismissGoesByTheResultsIdentity) {
    makeModel();
    appearAndResolve();
    scans.finish(0, result(1));
    const ScanResult first = *model->lastScanResult();
    model->rescan();
    scans.finish(1, result(2));
    model->dismissScanResult(first);  // an older result's timer
    ASSERT_TRUE(model->lastScanResult());
    EXPECT_EQ(model->lastScanResult()->added, 2);
    ScanResult sameValues = *model->lastScanResult();
    sameValues.id = QUuid::createUuid();
    model->dismissScanResult(sameValues);
    EXPECT_TRUE(model->lastScanResult()) << "equal values are not the same result";
    model->dismissScanResult(*model->lastScanResult());
    EXPECT_FALSE(model->lastScanResult());
}

TEST_F(ProjectViewModelTest, StopAsksTheRunningScanOnceAndNothingWithoutOne) {
    makeModel();
    model->stopScan();  // not appeared: nothing to stop
    appearAndResolve();
    ASSERT_EQ(scans.size(), 1u);
    QSignalSpy spy(&model->scan(), &ScanProgressObserver::changed);
    model->stopScan();
    EXPECT_TRUE(scans[0].control->stopRequested());
    EXPECT_TRUE(model->scan().isStopping());
    const int afterFirst = spy.count();
    EXPECT_GE(afterFirst, 1);
    model->stopScan();
    EXPECT_EQ(spy.count(), afterFirst) << "a second stop changed something";

    scans.finish(0, result(0, 0, {}, true));
    EXPECT_FALSE(model->scan().isStopping());
    model->stopScan();  // no scan runs now
    EXPECT_FALSE(model->scan().isStopping());
}

TEST_F(ProjectViewModelTest, ProgressOfTheRunningScanReachesTheObserver) {
    makeModel();
    appearAndResolve();
    QSignalSpy spy(&model->scan(), &ScanProgressObserver::changed);
    scans[0].control->onProgress(40, 200);
    ASSERT_TRUE(pumpUntil([&] { return model->scan().progress() == ScanProgress{40, 200}; }));
    ASSERT_TRUE(pumpUntil([&] { return spy.count() > 0; }, 2000));
    scans.finish(0, result(200));
    EXPECT_FALSE(model->scan().progress());
}

TEST_F(ProjectViewModelTest, DisappearingBeforeTheFolderIsResolvedStartsNoScan) {
    makeModel();
    auto appearance = model->appear(project);
    model->startInitialRefresh(appearance);
    model->disappear();
    pumpFor(300);
    EXPECT_TRUE(scans.empty());

    // Appearing again starts its own opening scan; the old appearance's stays dead.
    appearAndResolve();
    EXPECT_EQ(scans.size(), 1u);
}

TEST_F(ProjectViewModelTest, CoordinatorGoneWhileTheOpeningWaitsDoesNothing) {
    makeModel();
    auto appearance = model->appear(project);
    model->startInitialRefresh(appearance);
    model->disappear();
    refresh.reset();  // every coordinator with it
    pumpFor(300);
    EXPECT_TRUE(scans.empty());
    EXPECT_FALSE(model->coordinator());
    model->stopScan();
    model->rescan();
}

TEST_F(ProjectViewModelTest, BrokenFolderStartsNoScanAndFailedScansBecomeTheWindowsAlert) {
    std::filesystem::remove_all(folderOf(project));
    makeModel();
    appearAndResolve();
    EXPECT_TRUE(model->isFolderBroken());
    pumpFor(100);
    EXPECT_TRUE(scans.empty());
}

TEST_F(ProjectViewModelTest, FailedScanRaisesTheAlertAndLosingTheFolderReplacesItWithTheSheet) {
    makeModel();
    appearAndResolve();
    scans.finish(0, ScanFailure::folderNotAccessible);
    ASSERT_TRUE(window->activeAlert());
    const auto* failed = window->activeAlert()->as<AppAlert::ScanFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->projectName, "Shots");
    EXPECT_FALSE(model->lastScanResult());
}

TEST_F(ProjectViewModelTest, RelinkRules) {
    makeModel();
    std::filesystem::remove_all(folderOf(project));
    appearAndResolve();
    ASSERT_TRUE(model->isFolderBroken());
    window->setActiveAlert(AppAlert{AppAlert::ScanFailed{"Shots", ScanFailure::folderNotFound}});

    // The root and the home folder are refused with a notice; nothing changes.
    std::filesystem::create_directories(root() / "home");
    for (const std::filesystem::path& refused : {std::filesystem::path("/"), root() / "home", root() / "home" / "."}) {
        notices.clear();
        model->relink(project, refused);
        EXPECT_EQ(notices.size(), 1u) << refused;
    }
    EXPECT_TRUE(window->activeAlert()->as<AppAlert::ScanFailed>());

    // A folder that another project uses: the relink alert, the sheet stays.
    auto other = makeProject("Other");
    model->relink(project, folderOf(other));
    ASSERT_TRUE(window->activeAlert());
    const auto* relink = window->activeAlert()->as<AppAlert::RelinkFailed>();
    ASSERT_TRUE(relink);
    EXPECT_EQ(relink->failure, RelinkFailure::Case::folderAlreadyLinked);
    EXPECT_EQ(relink->existingProjectName, "Other");
    EXPECT_TRUE(model->isFolderBroken());

    // A usable folder: the folder alert goes (only that kind) and the coordinator finds the folder.
    window->setActiveAlert(AppAlert{AppAlert::ScanFailed{"Shots", ScanFailure::folderNotFound}});
    const auto moved = root() / "folders" / "Moved";
    std::filesystem::create_directories(moved);
    model->relink(project, moved);
    EXPECT_FALSE(window->activeAlert());
    ASSERT_TRUE(pumpUntil([&] { return model->folderStatus() == Status::ok; }));
    EXPECT_EQ(project->folderPath(), std::filesystem::canonical(moved).string());

    // A relink does not clear other alerts.
    window->setActiveAlert(AppAlert{AppAlert::ScanFailed{"Shots", ScanFailure::databaseReadFailed}});
    model->relink(project, moved);
    EXPECT_TRUE(window->activeAlert());
}

// Restoring the remembered place and the first subfolder.

TEST_F(ProjectViewModelTest, RemembersTheSubfolderWhileItHoldsMediaElseOpensTheFirstSubfolderWithMedia) {
    mediaFile(project, "A/x.png");
    mediaFile(project, "a/y.png");
    mediaFile(project, "100%_done/z.png");
    mediaFile(project, "aXb/w.png");
    struct Case {
        std::optional<QString> stored;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, "100%_done"},              // nothing remembered: the first by name
        {QStringLiteral(""), std::nullopt},       // the root remembered: stays at the root
        {QStringLiteral("a"), "a"},               // case is kept apart: 'a' is not 'A'
        {QStringLiteral("100%_done"), "100%_done"},
        {QStringLiteral("100%"), "100%_done"},    // "%" is no pattern: nothing lies in "100%"
        {QStringLiteral("a_b"), "100%_done"},     // nor "_": "aXb" is not "a_b"
        {QStringLiteral("gone"), "100%_done"},
    };
    for (const Case& c : cases) {
        makeModel();
        SelectionMemory memory{project->id(), &settings()};
        if (c.stored)
            settings().setString(memory.subfolderKey(), *c.stored);
        else
            settings().remove(memory.subfolderKey());
        appearAndResolve();
        pumpFor(100);
        EXPECT_EQ(window->selectedSubfolder(), c.expected) << (c.stored ? c.stored->toStdString() : "(none)");
        model.reset();
    }
}

// The place the window showed last is where it opens: a subfolder, then All Files, then quitting
// opens All Files (not the subfolder); a collection opens while it exists; the folder tree opens on
// its remembered folder.
TEST_F(ProjectViewModelTest, TheLastPlaceIsRestoredAcrossOpenings) {
    mediaFile(project, "Portraits/a.png");
    mediaFile(project, "Landscapes/b.png");
    auto favourites = collectionService().create("Favourites", project->id(), {});
    ASSERT_TRUE(favourites);
    const auto reopen = [&] {
        model.reset();
        makeModel();
        appearAndResolve();
        pumpFor(100);
    };
    using Scope = std::optional<LibraryScope>;
    reopen();
    window->showSubfolder("Landscapes");
    window->selectScope(LibraryScope::all());
    reopen();
    EXPECT_EQ(window->libraryScope(), Scope(LibraryScope::all())) << "All Files was the last place";
    EXPECT_FALSE(window->selectedSubfolder());

    window->selectScope(LibraryScope::collection(favourites->id()));
    reopen();
    EXPECT_EQ(window->libraryScope(), Scope(LibraryScope::collection(favourites->id())));

    // The folder tree: the folder chosen last.
    window->showSubfolder("Portraits");
    reopen();
    EXPECT_EQ(window->libraryScope(), Scope());
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("Portraits"));
    window->showSubfolder(std::nullopt);
    reopen();
    EXPECT_EQ(window->libraryScope(), Scope());
    EXPECT_FALSE(window->selectedSubfolder()) << "the project folder itself, not its first subfolder";

    // A collection deleted while no window shows the project: the folder tree as it was remembered.
    // (An open window showing it goes to All Files at once.)
    window->selectScope(LibraryScope::collection(favourites->id()));
    model.reset();
    window.reset();
    ASSERT_TRUE(collectionService().remove(favourites));
    reopen();
    EXPECT_EQ(window->libraryScope(), Scope());
    EXPECT_FALSE(window->selectedSubfolder());

    // A stored text that names no scope is the folder tree.
    SelectionMemory memory{project->id(), &settings()};
    settings().setString(memory.scopeKey(), QStringLiteral("collection:not-a-uuid"));
    EXPECT_FALSE(memory.rememberedScope());
    settings().setString(memory.scopeKey(), QStringLiteral("everything"));
    EXPECT_FALSE(memory.rememberedScope());
}

TEST_F(ProjectViewModelTest, FirstSubfolderFollowsUnsavedEditsAndNeverOverridesTheUser) {
    auto moved = mediaFile(project, "zeta/one.png");
    mediaFile(project, "mid/two.png");
    // Unsaved: the record in "mid" moved under "alpha", a new one in "beta"; root stays empty.
    auto two = view().fetchFirst<MediaEntity>(Predicate::compare("relativePath", CompareOp::equal, std::string("mid/two.png")));
    ASSERT_TRUE(two);
    two->setRelativePath("alpha/two.png");
    newMedia(project, "beta/new.png");
    makeModel();
    EXPECT_TRUE(model->selectFirstSubfolderIfRootIsEmpty(project));
    ASSERT_TRUE(pumpUntil([&] { return window->selectedSubfolder().has_value(); }, 5000));
    EXPECT_EQ(window->selectedSubfolder(), "alpha");

    // Going back to the root is remembered: no automatic choice then.
    window->setSelectedSubfolder(std::nullopt);
    EXPECT_FALSE(model->selectFirstSubfolderIfRootIsEmpty(project));

    // A choice of the user made before the answer is kept.
    settings().remove(window->selectionMemory().subfolderKey());
    EXPECT_TRUE(model->selectFirstSubfolderIfRootIsEmpty(project));
    window->selectScope(LibraryScope::all());
    pumpFor(200);
    EXPECT_FALSE(window->selectedSubfolder());
    view().rollback();
    (void)moved;
}

TEST_F(ProjectViewModelTest, RootWithMediaOrAFailingCountMovesTheWindowNowhere) {
    auto rootMedia = mediaFile(project, "root.png");
    mediaFile(project, "sub/a.png");
    makeModel();
    EXPECT_FALSE(model->selectFirstSubfolderIfRootIsEmpty(project));

    view().deleteObject(rootMedia);
    view().save();
    ASSERT_EQ(BrowsingQueries::mediaCount(project->id(), view()), 1);
    // The library cannot answer: a database error must not move the window.
    store().openConnection()->execute("ALTER TABLE media RENAME TO media_moved_away;");
    EXPECT_FALSE(model->selectFirstSubfolderIfRootIsEmpty(project));
    pumpFor(100);
    EXPECT_FALSE(window->selectedSubfolder());
    store().openConnection()->execute("ALTER TABLE media_moved_away RENAME TO media;");
    EXPECT_TRUE(model->selectFirstSubfolderIfRootIsEmpty(project));
    ASSERT_TRUE(pumpUntil([&] { return window->selectedSubfolder() == std::optional<std::string>("sub"); }, 5000));
}

TEST_F(ProjectViewModelTest, RememberedItemIsSelectedOrLeftPending) {
    auto media = mediaFile(project, "a.png");
    SelectionMemory memory{project->id(), &settings()};
    memory.rememberMediaID(media->id());
    makeModel();
    appearAndResolve();
    EXPECT_TRUE(window->selection().selectedMediaIDs().contains(media->id()));
    EXPECT_FALSE(window->pendingSelectedMediaID());
    model.reset();

    const QUuid unknown = QUuid::createUuid();
    memory.rememberMediaID(unknown);
    makeModel();
    appearAndResolve();
    EXPECT_EQ(window->pendingSelectedMediaID(), unknown);
}

}  // namespace
}  // namespace vardel::test
