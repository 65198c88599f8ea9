// The window side of the refresh coordinator against a real store, real bookmarks, the process's
// bookmark queues, the real folder watcher and real folders that vanish and come back. Scans are
// held by the test where requests must arrive while one runs; the last tests run the real scan
// and thumbnail services.
#ifdef VARDEL_HAVE_VIPS
#include "Vardel/thumbnails/tests/thumbnail_test_media.h"
#endif

#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_opened_marks.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/watching/project_removal_neighbours.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/watching/tests/held_scans.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/predicate.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using Reason = RefreshReason;
using Status = ProjectRefreshCoordinator::FolderStatus;

using test::pumpFor;
using test::pumpUntil;

// Checks how attached windows make the coordinator resolve, hold and watch a project folder, and
// how losing, replacing or regaining that folder leads to restarts and scans. SetUp creates the
// folder and a store record with its bookmark. Tests then attach windows, wait with pumpUntil
// because resolution is asynchronous, and end held scans by index. Coordinators and services are
// locals of the tests, so the fixture members they point at outlive them. Folder accesses are
// counted in a shared object outside the fixture, which is why many tests check that the count is
// back at 0 at the end.
class WindowSideTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Later checks compare whole paths, so symlinks in the temporary directory's path are
        // resolved first; otherwise the same folder could come back under another spelling than
        // root.
        base = fs::canonical(fs::path(dir.path().toStdString()));
        root = base / "Project";
        fs::create_directories(root);
        auto& context = library->viewContext();
        auto record = context.insert<ProjectEntity>();
        record->setName("Project");
        record->setFolderPath(root.string());
        std::error_code ec;
        const auto bookmark = BookmarkResolver::system().makeBookmark(root, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        record->setFolderBookmark(bookmark->toStdString());
        context.save();
        project = record->id();
    }

    // Leaves thumbnails unset, so scans here start no back-fill; BackfillRunTest adds the service
    // on top.
    ProjectRefreshCoordinator::Dependencies deps() {
        ProjectRefreshCoordinator::Dependencies d;
        d.scan = scans.starter();
        d.folderOperations = &tracker;
        d.folderWatcher = &watcher;
        d.context = &library->viewContext();
        d.openedMarks = &marks;
        d.mountEvents = &events;
        return d;
    }
    void finish(std::size_t index, ScanOutcome outcome) { scans.finish(index, std::move(outcome)); }
    // The folder in a result is where the scan found the project. Passing root confirms the held
    // folder, while another path makes the coordinator move to that one.
    ScanResult resultAt(const fs::path& folder) {
        ScanResult r;
        r.folderURL = folder;
        return r;
    }
    // Counted under the path as given: root and a symlink to it have separate counts.
    int accesses(const fs::path& folder) const { return ProjectBookmarkAccess::shared()->count(folder); }
    // Empty both when the record is missing and when it was never stamped.
    std::optional<QDateTime> lastOpened() {
        auto record = std::dynamic_pointer_cast<ProjectEntity>(
            library->viewContext().objectWithId(ProjectEntity::entityName, project));
        return record ? record->lastOpenedAt() : std::nullopt;
    }

    // Members are destroyed in reverse order, so being first keeps the folders on disk until the
    // store, watcher and scans are gone.
    QTemporaryDir dir;
    fs::path base, root;
    std::shared_ptr<LibraryStore> library = LibraryStore::openInMemory();
    QUuid project;
    FolderOperationTracker tracker;
    FolderWatcherService watcher;
    ProjectOpenedMarks marks;
    // A mount table of the test's own, so that mounts can be announced without root.
    fs::path mountInfo = fs::path(QDir::tempPath().toStdString()) /
                         ("vardel-mountinfo-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    // Takes mountInfo while being initialized, so it must stay declared after it. The file does
    // not exist yet; a test that announces a mount writes it first.
    MountActivationEvents events{mountInfo};
    test::HeldScans scans;
};

TEST_F(WindowSideTest, TheFirstWindowResolvesTheFolderAndTheLastReleasesIt) {
    ProjectRefreshCoordinator c(project, deps());
    std::vector<Status> seen;
    c.onFolderChanged([&] { seen.push_back(c.folderStatus()); });
    c.attachWindow();
    // Attached before anything is pumped, so the second window arrives while the first one's
    // resolution is still pending.
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::ok; }));
    // A second resolution could land after the status is already ok; this gives it time to show up
    // as an access count of 2.
    pumpFor(50);
    EXPECT_EQ(c.resolvedFolderURL(), root);
    EXPECT_EQ(c.resolvedFolderPath(), root.string());
    EXPECT_EQ(c.resolvedFolderIdentity(), FolderIdentity::forPath(root));
    EXPECT_EQ(accesses(root), 1);  // one resolution for two windows
    EXPECT_TRUE(c.isWatching());
    EXPECT_TRUE(watcher.isWatching(project));
    // No scan is running, yet an attached window alone keeps the coordinator from being idle.
    EXPECT_FALSE(c.isIdle());

    // A scan started now uses the held folder.
    c.refresh(Reason::opened, ScanScope::full());
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].control->heldFolderURL, root);
    EXPECT_EQ(scans[0].control->heldFolderIdentity, FolderIdentity::forPath(root));
    finish(0, resultAt(root));

    c.detachWindow();
    EXPECT_EQ(c.folderStatus(), Status::ok);
    EXPECT_TRUE(c.isWatching());
    // Takes the window count from 1 to 0. The folder, the watch and the access are given up within
    // the call, so the checks follow without pumping.
    c.detachWindow();
    EXPECT_EQ(c.folderStatus(), Status::unknown);
    EXPECT_FALSE(c.resolvedFolderURL().has_value());
    EXPECT_FALSE(watcher.isWatching(project));
    EXPECT_EQ(accesses(root), 0);
    EXPECT_TRUE(c.isIdle());
    c.detachWindow();  // one too many: nothing
    EXPECT_EQ(c.attachedWindows(), 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), Status::unknown);
}

TEST_F(WindowSideTest, AResolutionThatFinishesAfterItsWindowLeftGivesItsAccessBack) {
    ProjectRefreshCoordinator c(project, deps());
    c.attachWindow();
    c.detachWindow();  // before the resolution came back
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::ok; }));
    // Both resolutions get time to land. The one begun for the departed window must return its
    // access, leaving 1 rather than 2.
    pumpFor(100);
    EXPECT_EQ(accesses(root), 1);
    c.detachWindow();
    EXPECT_EQ(accesses(root), 0);
}

TEST_F(WindowSideTest, OutsideChangesAndAReplacedFolderReachTheCoordinatorThroughTheWatcher) {
    ProjectRefreshCoordinator c(project, deps());
    int relinked = 0;
    c.onRelinked([&] { ++relinked; });
    c.attachWindow();
    // The watch has to be in place before the file is written, because a file that appears earlier
    // raises no event.
    ASSERT_TRUE(pumpUntil([&] { return c.isWatching(); }));

    std::ofstream(root / "new.png") << "x";
    ASSERT_TRUE(pumpUntil([&] { return !scans.empty(); }));
    EXPECT_EQ(scans[0].scope, ScanScope::partial({"new.png"}, {}));
    finish(0, resultAt(root));

    // The folder deleted and made again: a restart finds the new folder, watches it, tells the
    // window and scans everything.
    fs::remove_all(root);
    fs::create_directories(root);
    // Deleting and recreating raises several events, so the wait accepts two or more scans; the
    // second has to be the full one.
    ASSERT_TRUE(pumpUntil([&] { return scans.size() >= 2; }));
    EXPECT_TRUE(scans[1].scope.isFull());
    EXPECT_EQ(relinked, 1);
    EXPECT_EQ(c.folderStatus(), Status::ok);
    // The path reads the same before and after, so the identity is computed afresh from the
    // recreated folder for this comparison.
    EXPECT_EQ(c.resolvedFolderIdentity(), FolderIdentity::forPath(root));
    // The restart took access to the new folder and gave back the old one; a leak would show as 2.
    EXPECT_EQ(accesses(root), 1);
    finish(1, resultAt(root));
    // An inotify watch follows the directory it was placed on, not the path. A watch left on the
    // deleted folder would miss this file, so scan 2 shows that the new one is watched.
    std::ofstream(root / "again.png") << "y";
    ASSERT_TRUE(pumpUntil([&] { return scans.size() >= 3; }));
    EXPECT_EQ(scans[2].scope, ScanScope::partial({"again.png"}, {}));
    finish(2, resultAt(root));
    c.detachWindow();
    EXPECT_EQ(accesses(root), 0);
}

TEST_F(WindowSideTest, AVanishedFolderIsRecoveredWhenTheApplicationBecomesActiveOrAVolumeIsMounted) {
    // The folder's own events would restart the coordinator; this test drives the recovery itself.
    watcher.debounceInterval = std::chrono::minutes(10);
    // Gone before the first window attaches, so the very first resolution already fails.
    fs::remove_all(root);
    ProjectRefreshCoordinator c(project, deps());
    int relinked = 0;
    c.onRelinked([&] { ++relinked; });
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::broken; }));
    EXPECT_FALSE(c.isWatching());

    // Activation while the folder is still missing: still broken, nothing scanned.
    events.applicationBecameActive();
    // A fixed wait, since there is no change to wait for: it gives a failing attempt time to end
    // before the status is read.
    pumpFor(200);
    EXPECT_EQ(c.folderStatus(), Status::broken);
    EXPECT_TRUE(scans.empty());

    fs::create_directories(root);
    // The same call as before, but the folder exists now: the status goes to ok, the window is
    // told once and one full scan starts.
    events.applicationBecameActive();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::ok; }));
    pumpFor(50);
    EXPECT_EQ(relinked, 1);
    EXPECT_TRUE(c.isWatching());
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_TRUE(scans[0].scope.isFull());
    finish(0, resultAt(root));
    // Activations while the folder is fine change nothing.
    events.applicationBecameActive();
    pumpFor(100);
    EXPECT_EQ(scans.size(), 1u);

    // Gone again: a failed scan's probe marks it broken; a new mount brings it back.
    fs::remove_all(root);
    // The status is still ok at this point, as the long debounce holds back the watcher's events.
    // Only the failure of this scan makes the coordinator look at the folder again.
    c.refresh(Reason::manual, ScanScope::full());
    ASSERT_EQ(scans.size(), 2u);
    finish(1, ScanFailure::folderNotFound);
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::broken; }));
    EXPECT_FALSE(c.isWatching());
    // A broken folder gives its access back even though the window is still attached.
    EXPECT_EQ(accesses(root), 0);
    fs::create_directories(root);
    // The announced mount point has nothing to do with the project's path: a new mount anywhere is
    // enough to try a broken folder again. The temporary stream closes at the end of the
    // statement, so the line is on disk before the table is read.
    std::ofstream(mountInfo) << "36 25 8:1 / /media/usb rw,relatime shared:1 - vfat /dev/sdb1 rw\n";
    events.mountTableChanged();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::ok; }));
    // One relink for the activation and one for the mount.
    EXPECT_EQ(relinked, 2);
    ASSERT_TRUE(pumpUntil([&] { return scans.size() == 3; }));
    finish(2, resultAt(root));
    // The same table read again announces nothing.
    events.mountTableChanged();
    pumpFor(50);
    c.detachWindow();
    EXPECT_EQ(accesses(root), 0);
    std::error_code ec;
    // This file lies outside the fixture's temporary directory, so it is not removed along with
    // it. The error code keeps a failed removal from throwing.
    fs::remove(mountInfo, ec);
}

TEST_F(WindowSideTest, AFolderOnAFileSystemMountedAgainIsRecoveredThroughTheKernelsMountNotice) {
    const fs::path volume = base / "volume";
    fs::create_directories(volume);
    if (::mount("vardel-test", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    const fs::path folder = volume / "Renders";
    fs::create_directories(folder);
    {
        std::error_code ec;
        // Replaces the bookmark from SetUp and has to be made while the volume is mounted, as the
        // folder is gone after the unmount below.
        const auto bookmark = BookmarkResolver::system().makeBookmark(folder, ec);
        ASSERT_TRUE(bookmark) << ec.message();
        auto record = std::dynamic_pointer_cast<ProjectEntity>(
            library->viewContext().objectWithId(ProjectEntity::entityName, project));
        record->setFolderBookmark(bookmark->toStdString());
        record->setFolderPath(folder.string());
        library->viewContext().save();
    }
    // Unmounted before any coordinator exists, so the first resolution finds the folder missing.
    ASSERT_EQ(::umount(volume.c_str()), 0);

    MountActivationEvents system;  // the real mount table
    ASSERT_TRUE(system.isWatchingMountTable());
    // Swaps in the events object that follows the kernel's table; the fixture's own reads a
    // private file and would not notice this mount.
    auto d = deps();
    d.mountEvents = &system;
    ProjectRefreshCoordinator c(project, d);
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::broken; }));

    ASSERT_EQ(::mount("vardel-test", volume.c_str(), "tmpfs", 0, "size=1m"), 0);
    // A new tmpfs is empty, so the folder has to be made again. The test does not pump in between,
    // so it exists before the main event loop runs again.
    fs::create_directories(folder);
    // Kept in a variable instead of asserted here: a failed ASSERT leaves the test at once and
    // would skip the unmount, with the tmpfs still sitting inside the temporary directory.
    const bool recovered = pumpUntil([&] { return c.folderStatus() == Status::ok; }, 10000);
    c.detachWindow();
    ::umount2(volume.c_str(), MNT_DETACH);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(scans.size(), 1u);
}

TEST_F(WindowSideTest, AFailedWatchIsShownAndARetryThatWorksScansEverything) {
    bool full = true;
    // Stands in for the system call and reads full by reference, so clearing the flag later lets
    // the same watcher succeed.
    watcher.setAddWatch([&](int fd, const char* p, std::uint32_t mask) {
        if (full) {
            // inotify_add_watch reports an exhausted watch limit as ENOSPC; with the -1 it is what
            // becomes watchLimitReached below.
            errno = ENOSPC;
            return -1;
        }
        return InotifyWatchSet::systemAddWatch()(fd, p, mask);
    });
    ProjectRefreshCoordinator c(project, deps());
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::ok; }));
    pumpFor(20);
    EXPECT_EQ(c.watcherFailure(), WatcherFailure::watchLimitReached);  // named, the root itself found no room
    EXPECT_EQ(c.folderStatus(), Status::ok);  // shown, not fatal

    c.retryWatching();  // still failing: no scan
    EXPECT_TRUE(c.watcherFailure().has_value());
    EXPECT_TRUE(scans.empty());
    full = false;
    // The retry clears the failure and starts the scan within the call. The scan is full because
    // changes made while nothing was watched raised no events.
    c.retryWatching();
    EXPECT_FALSE(c.watcherFailure().has_value());
    EXPECT_TRUE(watcher.isWatching(project));
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_TRUE(scans[0].scope.isFull());
    finish(0, resultAt(root));
    c.retryWatching();  // nothing to retry
    EXPECT_EQ(scans.size(), 1u);
    c.detachWindow();
}

TEST_F(WindowSideTest, ARestartWithAFolderThatCannotBeFoundFailsEveryWaiter) {
    ProjectRefreshCoordinator c(project, deps());
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::ok; }));
    std::vector<ScanOutcome> got;
    c.refresh(Reason::generation, ScanScope::partial({"a.png"}, {}), [&](const ScanOutcome& o) { got.push_back(o); });
    // Scan 0 runs for a.png, so this one waits for a follow-up. The restart thus meets both kinds
    // of waiter, one on a running scan and one on a pending request.
    c.refresh(Reason::generation, ScanScope::partial({"b.png"}, {}), [&](const ScanOutcome& o) { got.push_back(o); });
    ASSERT_EQ(scans.size(), 1u);
    fs::remove_all(root);
    // The old scan is cancelled and the status falls back to unknown at once, while the folder is
    // looked up again in the background.
    c.restart(Reason::relinked);
    EXPECT_TRUE(c.isRestarting());
    EXPECT_EQ(c.folderStatus(), Status::unknown);
    EXPECT_TRUE(scans[0].cancellation->isCancelled());
    c.refresh(Reason::manual, ScanScope::full());  // gathers while restarting
    ASSERT_TRUE(pumpUntil([&] { return c.folderStatus() == Status::broken; }));
    // Each waiter is called exactly once, and the manual request gathered in the meantime is
    // dropped with them instead of starting a scan.
    ASSERT_EQ(got.size(), 2u);
    for (const auto& o : got) EXPECT_EQ(std::get<ScanFailure>(o), ScanFailure::folderNotFound);
    EXPECT_FALSE(c.isRestarting());
    EXPECT_TRUE(c.followUpReasons().empty());
    finish(0, resultAt(root));  // the superseded scan changes nothing
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_EQ(accesses(root), 0);
}

TEST_F(WindowSideTest, AFolderReportedAtANewPathIsAdoptedAndWatchedThere) {
    const fs::path link = base / "Link";
    // A second path to the same folder, so the reported path differs while the files stay where
    // they are.
    fs::create_directory_symlink(root, link);
    ProjectRefreshCoordinator c(project, deps());
    c.attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c.isWatching(); }));
    c.refresh(Reason::opened, ScanScope::full());
    finish(0, resultAt(link));
    EXPECT_EQ(c.resolvedFolderURL(), link);
    EXPECT_EQ(c.resolvedFolderPath(), root.string());  // the record's path
    // The identity held for root is not carried over to the adopted path, so the next scan's
    // control has none either.
    EXPECT_FALSE(c.resolvedFolderIdentity().has_value());
    // The access moves with the path: root goes from 1 to 0 and link from 0 to 1.
    EXPECT_EQ(accesses(root), 0);
    EXPECT_EQ(accesses(link), 1);
    EXPECT_TRUE(watcher.isWatching(project));
    c.refresh(Reason::manual, ScanScope::full());
    EXPECT_FALSE(scans[1].control->heldFolderIdentity.has_value());
    // As a plain path this is unequal to link, so the coordinator has to recognize the folder it
    // already holds; the count stays at 1.
    finish(1, resultAt(link / "."));  // the same folder again: nothing changes
    EXPECT_EQ(accesses(link), 1);
    c.detachWindow();
    EXPECT_EQ(accesses(link), 0);
}

TEST_F(WindowSideTest, TheLastOpenedDateIsStampedOnceWhenTheFolderIsUsable) {
    ProjectRefreshService service(deps());
    // Leaves a mark for the project. The date is written later, once a window is attached and the
    // folder is ok.
    service.projectOpened(project);
    EXPECT_FALSE(lastOpened().has_value());  // no window yet
    auto c = service.coordinator(project);
    c->attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c->folderStatus() == Status::ok; }));
    ASSERT_TRUE(pumpUntil([&] { return lastOpened().has_value(); }));
    const auto stamped = lastOpened();
    // The stamp used up the mark, so a repeated call leaves the date as it was.
    c->recordOpened();  // no new mark: nothing
    EXPECT_EQ(lastOpened(), stamped);
    EXPECT_FALSE(marks.isMarked(project));
    // With the folder already ok the new mark is used up within the call, so none is left to check
    // for.
    service.projectOpened(project);  // opened again while the window shows it
    EXPECT_FALSE(marks.isMarked(project));
    // Not strictly greater, because both stamps can fall within the same clock tick.
    EXPECT_GE(*lastOpened(), *stamped);
    c->detachWindow();
    // Forgotten although the test still holds c: the registry lets go of a coordinator for being
    // idle, not for being unreferenced.
    EXPECT_EQ(service.existingCoordinator(project), nullptr);
}

TEST_F(WindowSideTest, ReconciliationRequestsBecomeFullRescans) {
    ProjectRefreshService service(deps());
    auto request = service.reconciliationRequest();
    request(project);
    EXPECT_TRUE(scans.empty());  // delivered on the GUI thread's next turn
    ASSERT_TRUE(pumpUntil([&] { return !scans.empty(); }));
    EXPECT_TRUE(scans[0].scope.isFull());
    // The request created this coordinator itself, and its running scan keeps it registered with
    // no window attached.
    auto c = service.existingCoordinator(project);
    ASSERT_NE(c, nullptr);
    c.reset();
    finish(0, ScanResult());
    EXPECT_EQ(service.existingCoordinator(project), nullptr);
}

#ifdef VARDEL_HAVE_VIPS
// Adds a real thumbnail service whose work can be paused. Before each generation the hook raises
// renders and then waits while hold is true, so a test sets hold, waits for renders to rise, acts
// on a run known to be in progress and then clears hold. Both are atomic because the hook must run
// off the main thread, which keeps pumping meanwhile.
class BackfillRunTest : public WindowSideTest {
protected:
    void SetUp() override {
        thumbnail_test::ensureVips();
        WindowSideTest::SetUp();
        thumbnails.setBeforeGeneration([this](const QUuid&) {
            ++renders;
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    // A failed ASSERT can leave a test with hold still set; clearing it here ends the hook's wait
    // before the members are destroyed.
    void TearDown() override { hold = false; }
    // Saves the picture before the record, which takes its size from the file. The stored path is
    // relative to root, as in the scan scopes.
    QUuid addPicture(const std::string& name) {
        thumbnail_test::savePicture(thumbnail_test::splitPicture(64, 32), root / name);
        auto& context = library->viewContext();
        auto media = context.insert<MediaEntity>();
        media->setRelativePath(name);
        media->setCreatedAt(QDateTime::currentDateTimeUtc());
        media->setMediaType(std::string("image"));
        media->setFileSize(static_cast<std::int64_t>(fs::file_size(root / name)));
        media->setProject(std::dynamic_pointer_cast<ProjectEntity>(context.objectWithId(ProjectEntity::entityName, project)));
        context.save();
        return media->id();
    }
    // Hides the base function, which is not virtual, so the call inside must be qualified or it
    // would recurse without end.
    ProjectRefreshCoordinator::Dependencies deps() {
        auto d = WindowSideTest::deps();
        d.thumbnails = &thumbnails;
        return d;
    }
    // The candidates are the media ids for which the coordinator starts a back-fill when the scan
    // ends.
    ScanResult withCandidates(std::set<QUuid> ids) {
        ScanResult r = resultAt(root);
        r.thumbnailCandidates = std::move(ids);
        return r;
    }

    // Beside the project folder, not in it, so written thumbnails are not seen as changes to the
    // project.
    ThumbnailStore thumbnailStore{fs::path(dir.path().toStdString()) / "Thumbnails"};
    MediaWorkLimiter limiter{2};
    // Built from limiter and thumbnailStore, so it has to stay declared after both.
    ThumbnailService thumbnails{library, limiter, BookmarkLookupQueue::statusBookmarkLookups(), thumbnailStore};
    std::atomic<bool> hold{false};
    std::atomic<int> renders{0};
};

TEST_F(BackfillRunTest, AWindowsRunEndsWithTheWindowAndAGenerationsRunOutlivesIt) {
    const QUuid a = addPicture("a.png");
    ProjectRefreshService service(deps());
    auto c = service.coordinator(project);
    c->attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c->folderStatus() == Status::ok; }));

    // Set before the scan ends; otherwise the single small picture could be done before the run is
    // looked at.
    hold = true;
    c->refresh(Reason::folderChanged, ScanScope::partial({"a.png"}, {}));
    // The scan was asked for by a folder change, so the back-fill it starts belongs to the window.
    finish(0, withCandidates({a}));
    ASSERT_TRUE(c->backfillRun().has_value());
    EXPECT_EQ(c->backfillRun()->owner, ProjectRefreshCoordinator::BackfillOwner::window);
    ASSERT_TRUE(pumpUntil([&] { return renders >= 1; }));
    c->detachWindow();  // cancels the window's run
    EXPECT_FALSE(c->backfillRun().has_value());
    hold = false;
    // The coordinator drops its run at once, but the render was paused in the hook, so the
    // service's side is waited for after the release.
    ASSERT_TRUE(pumpUntil([&] { return !thumbnails.hasBackfill(project); }));
    EXPECT_EQ(service.existingCoordinator(project), nullptr);

    // A generation's run keeps the coordinator after its window closed, until it ends.
    const QUuid b = addPicture("b.png");
    c = service.coordinator(project);
    c->attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c->folderStatus() == Status::ok; }));
    hold = true;
    std::optional<ScanOutcome> outcome;
    c->refresh(Reason::generation, ScanScope::partial({"b.png"}, {}), [&](const ScanOutcome& o) { outcome = o; });
    ASSERT_EQ(scans.size(), 2u);
    // The same kind of result as before, but a generation asked for this scan, so the run is owned
    // by the generation and survives the window's departure.
    finish(1, withCandidates({b}));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(c->backfillRun().has_value());
    EXPECT_EQ(c->backfillRun()->owner, ProjectRefreshCoordinator::BackfillOwner::generation);
    c->detachWindow();
    std::weak_ptr<ProjectRefreshCoordinator> weak = c;
    c.reset();
    // With no window, no scan and no reference from the test, the unfinished back-fill is what
    // keeps the coordinator registered.
    EXPECT_NE(service.existingCoordinator(project), nullptr);
    hold = false;
    ASSERT_TRUE(pumpUntil([&] { return service.existingCoordinator(project) == nullptr; }));
    EXPECT_TRUE(weak.expired());
    // The thumbnail was written after the window had closed, so the run was really finished and
    // not cancelled.
    EXPECT_TRUE(fs::exists(thumbnailStore.thumbnailURL(b)));
}

TEST_F(BackfillRunTest, RemovingAProjectCancelsItsScanItsPassesAndItsBackfill) {
    const QUuid a = addPicture("a.png");
    FolderScanService::Options scanOptions;
    // Shared with the thumbnail service, so the test can hold back deferred work through the one
    // limiter.
    scanOptions.limiter = &limiter;
    FolderScanService scanService(library, scanOptions);
    ProjectRefreshService refresh(deps());
    auto neighbours = std::make_shared<ProjectRemovalNeighbours>(
        ProjectRemovalNeighbours::Services{&refresh, &scanService, &thumbnails, nullptr, {}});
    ProjectService projects(library->viewContext(), BookmarkResolver::system(),
                            BookmarkLookupQueue::openingBookmarkLookups(), neighbours);

    auto c = refresh.coordinator(project);
    hold = true;
    c->refresh(Reason::generation, ScanScope::partial({"a.png"}, {}));
    finish(0, withCandidates({a}));
    ASSERT_TRUE(pumpUntil([&] { return renders >= 1; }));  // the generation's back-fill runs
    // Left open on purpose: the removal must find a running scan as well as a running back-fill.
    c->refresh(Reason::manual, ScanScope::full());
    ASSERT_EQ(scans.size(), 2u);
    // Opens a scan bracket by hand so that deferred work queues up. Without it the hash pass could
    // be over before the removal came to cancel it; scanFinished() below is its counterpart.
    limiter.scanStarted();
    scanService.scheduleHashBackfill({"a.png"}, project);
    ASSERT_TRUE(pumpUntil([&] { return limiter.waiting(MediaWorkLimiter::Priority::deferred) >= 1; }));

    // The scan and the hash pass are cancelled before the call returns, as the checks below do not
    // pump; the future finishes later.
    auto removal = projects.removeProject(project);
    EXPECT_TRUE(scans[1].cancellation->isCancelled());
    EXPECT_FALSE(scanService.hasHashBackfillPass(project));
    scanService.waitForBackgroundPasses();  // ends although the scan bracket is still held
    hold = false;
    limiter.scanFinished();
    ASSERT_TRUE(pumpUntil([&] { return removal.isFinished(); }));
    EXPECT_EQ(removal.result(), ProjectService::ProjectRemovalResult::removed);
    EXPECT_FALSE(thumbnails.hasBackfill(project));

    finish(1, ScanResult());  // the cancelled scan's empty result
    c.reset();
    ASSERT_TRUE(pumpUntil([&] { return refresh.existingCoordinator(project) == nullptr; }));
    // No follow-up scan may start for a project that has been removed.
    EXPECT_EQ(scans.size(), 2u);
}

TEST_F(BackfillRunTest, OpeningAProjectScansItHashesItsFilesAndMakesItsThumbnails) {
    const fs::path db = fs::path(dir.path().toStdString()) / "Vardel.sqlite";
    // The fixture's record lives in the in-memory library, so this store needs a project record of
    // its own for the same folder.
    auto fileStore = LibraryStore::openFile(db);
    QUuid fileProject;
    {
        auto& context = fileStore->viewContext();
        auto record = context.insert<ProjectEntity>();
        record->setName("Project");
        record->setFolderPath(root.string());
        std::error_code ec;
        record->setFolderBookmark(BookmarkResolver::system().makeBookmark(root, ec)->toStdString());
        context.save();
        fileProject = record->id();
    }
    thumbnail_test::savePicture(thumbnail_test::splitPicture(64, 32), root / "one.png");
    thumbnail_test::savePicture(thumbnail_test::splitPicture(32, 64), root / "two.jpg");

    FolderScanService::Options scanOptions;
    scanOptions.limiter = &limiter;
    FolderScanService scanService(fileStore, scanOptions);
    // A separate service on the file store. The pausing hook was set on the fixture's service, so
    // hold has no effect here.
    ThumbnailService fileThumbnails{fileStore, limiter, BookmarkLookupQueue::statusBookmarkLookups(), thumbnailStore};
    // Filled in by hand because deps() would bring in held scans and the in-memory library.
    ProjectRefreshCoordinator::Dependencies d;
    d.scan = [&](const QUuid& id, const ScanScope& scope, const std::shared_ptr<ScanControl>& control) {
        return scanService.scan(id, scope, control);
    };
    d.folderOperations = &tracker;
    d.folderWatcher = &watcher;
    d.context = &fileStore->viewContext();
    d.openedMarks = &marks;
    d.thumbnails = &fileThumbnails;
    ProjectRefreshService service(d);
    auto c = service.coordinator(fileProject);
    std::optional<ScanOutcome> outcome;
    c->onScanCompleted([&](const ScanOutcome& o) { outcome = o; });
    c->attachWindow();
    ASSERT_TRUE(pumpUntil([&] { return c->folderStatus() == Status::ok; }));
    c->refresh(Reason::opened, ScanScope::full());
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<ScanResult>(*outcome));
    EXPECT_EQ(std::get<ScanResult>(*outcome).added, 2);
    ASSERT_TRUE(pumpUntil([&] { return !c->backfillRun().has_value(); }));
    // The scan's outcome does not wait for the hashes, which background passes write; reading the
    // records earlier could find fileHash empty.
    scanService.waitForBackgroundPasses();

    // A fresh context reads what was saved to the store, not objects the view context already has
    // in memory.
    auto context = fileStore->newBackgroundContext();
    FetchRequest request;
    request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(fileProject));
    const auto records = context->fetch<MediaEntity>(request);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_TRUE(r->fileHash().has_value()) << r->relativePath();
        EXPECT_TRUE(fs::exists(thumbnailStore.thumbnailURL(r->id()))) << r->relativePath();
    }
    c->detachWindow();
}
#endif

}  // namespace
}  // namespace vardel
