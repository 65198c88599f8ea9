// The refresh coordinator's requests and scans. Scans are held open by the test so that requests
// can arrive while one runs.
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/watching/tests/held_scans.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using Reason = RefreshReason;

using test::pumpFor;
using test::pumpUntil;

// Turns refresh requests into scans and callbacks with no window, store or folder watcher behind
// the coordinator. A test builds its coordinator from deps(), whose scan function appends a record
// to scans and leaves the scan open. The test then ends scans by index with finish(); an index is
// the order of starting and stays valid, since records are only appended. The coordinator reaches
// tracker, scans and activeDays through the fixture, so it has to be gone before they are, which
// holds for the coordinators made inside a test body.
class CoordinatorTest : public ::testing::Test {
protected:
    // Returned by value, so a test can change one dependency on its own copy before building the
    // coordinator.
    ProjectRefreshCoordinator::Dependencies deps() {
        ProjectRefreshCoordinator::Dependencies d;
        d.scan = scans.starter();
        d.folderOperations = &tracker;
        // Counts calls rather than distinct days: three manual refreshes on one day give 3.
        d.noteActiveDay = [this] { ++activeDays; };
        return d;
    }
    // The event loop is pumped before this returns, so callbacks and a follow-up scan can be
    // checked on the next line.
    void finish(std::size_t index, ScanOutcome outcome) { scans.finish(index, std::move(outcome)); }
    // The added count doubles as a tag: with a different number for each scan, the number a waiter
    // receives tells which scan answered it.
    static ScanResult result(int added, bool stopped = false) {
        ScanResult r;
        r.added = added;
        r.wasStopped = stopped;
        return r;
    }
    // Throws std::bad_variant_access if the outcome holds a ScanFailure, so it fits only callbacks
    // that expect a result.
    static int added(const ScanOutcome& o) { return std::get<ScanResult>(o).added; }

    FolderOperationTracker tracker;
    test::HeldScans scans;
    int activeDays = 0;
    QUuid project = QUuid::createUuid();
};

TEST_F(CoordinatorTest, RequestsDuringAScanFoldIntoOneFollowUpAndWaitersGetItsOutcome) {
    ProjectRefreshCoordinator c(project, deps());
    std::vector<int> first, second;
    c.refresh(Reason::opened, ScanScope::full(), [&](const ScanOutcome& o) { first.push_back(added(o)); });
    ASSERT_EQ(scans.size(), 1u);
    // Covered by the running full scan.
    c.refresh(Reason::opened, ScanScope::partial({"a.png"}, {}), [&](const ScanOutcome& o) { first.push_back(added(o)); });
    // Unlike the opened request for the same path, a folder change is not taken as answered by the
    // running scan: its a.png turns up in the follow-up's scope.
    c.refresh(Reason::folderChanged, ScanScope::partial({"a.png"}, {}));
    c.refresh(Reason::generation, ScanScope::partial({"b.png"}, {}), [&](const ScanOutcome& o) { second.push_back(added(o)); });
    c.refresh(Reason::manual, ScanScope::partial({}, {}));  // empty: nothing
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_EQ(activeDays, 0);  // an empty manual request counts nothing

    // Answers both opened requests with 1. The generation request keeps waiting until the
    // follow-up, which merges a.png and b.png, ends with 2.
    finish(0, result(1));
    EXPECT_EQ(first, (std::vector<int>{1, 1}));
    EXPECT_TRUE(second.empty());
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[1].scope, ScanScope::partial({"a.png", "b.png"}, {}));
    finish(1, result(2));
    EXPECT_EQ(second, (std::vector<int>{2}));
    EXPECT_FALSE(c.isScanning());
    EXPECT_EQ(scans.size(), 2u);
}

TEST_F(CoordinatorTest, AStopDropsAManualFollowUpButNotAWaitedOne) {
    ProjectRefreshCoordinator c(project, deps());
    c.refresh(Reason::manual, ScanScope::full());
    c.refresh(Reason::manual, ScanScope::full());
    // Stopping is a request to the running scan through its control; the scan counts as running
    // until finish() ends it.
    c.stopScan();
    EXPECT_TRUE(c.isStoppingScan());
    EXPECT_TRUE(scans[0].control->stopRequested());
    finish(0, result(0, true));
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_TRUE(c.followUpReasons().empty());

    c.refresh(Reason::manual, ScanScope::full());
    std::optional<int> got;
    c.refresh(Reason::generation, ScanScope::partial({"x.png"}, {}), [&](const ScanOutcome& o) { got = added(o); });
    c.stopScan();
    finish(1, result(0, true));
    ASSERT_EQ(scans.size(), 3u);  // a waiter keeps the follow-up
    finish(2, result(7));
    EXPECT_EQ(got, 7);
    // The three manual requests each counted, including the one whose follow-up was dropped; the
    // generation request added nothing.
    EXPECT_EQ(activeDays, 3);
}

TEST_F(CoordinatorTest, FolderOperationsHoldScansBackUntilTheyEnd) {
    ProjectRefreshCoordinator c(project, deps());
    FolderOperationTracker::Operation op{QUuid::createUuid(), project, FolderOperationTracker::Kind::moving, {"Batch"}};
    tracker.begin(op);
    c.refresh(Reason::fileOperation, ScanScope::partial({}, {"Batch"}));
    // Held back by overlap, not as a whole: Batch stays pending while other.png goes ahead in a
    // scan of its own.
    c.refresh(Reason::folderChanged, ScanScope::partial({"other.png"}, {}));
    ASSERT_EQ(scans.size(), 1u);  // the unrelated file scans at once
    EXPECT_EQ(scans[0].scope, ScanScope::partial({"other.png"}, {}));
    finish(0, result(0));
    EXPECT_EQ(scans.size(), 1u);  // the follow-up overlaps the operation
    tracker.end(op);
    pumpFor(50);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[1].scope, ScanScope::partial({}, {"Batch"}));
}

TEST_F(CoordinatorTest, ARestartIgnoresTheOldScanAndRescansEverything) {
    ProjectRefreshCoordinator c(project, deps());
    std::optional<int> got;
    // This waiter is carried over the restart. It must not see scan 0's value 1 and gets 5 from
    // scan 1, whose full scope takes in a.png.
    c.refresh(Reason::generation, ScanScope::partial({"a.png"}, {}), [&](const ScanOutcome& o) { got = added(o); });
    c.restart(Reason::relinked);
    EXPECT_TRUE(scans[0].cancellation->isCancelled());
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_TRUE(scans[1].scope.isFull());
    finish(0, result(1));  // superseded
    EXPECT_FALSE(got.has_value());
    finish(1, result(5));
    EXPECT_EQ(got, 5);
}

TEST_F(CoordinatorTest, ProgressOfAScanLeftBehindByARestartReachesNoOne) {
    // Declared outside the block so that the control and its callback can still be used once the
    // coordinator is destroyed.
    std::shared_ptr<ScanControl> old;
    // Joins at once, so the main thread is blocked during the call. A callback that waited for the
    // main thread would hang here, and its effect has to arrive through the event loop later.
    const auto report = [&](int completed) { std::thread([&] { old->onProgress(completed, 10); }).join(); };
    {
        ProjectRefreshCoordinator c(project, deps());
        c.refresh(Reason::manual, ScanScope::full());
        old = scans[0].control;
        // Reported from the scan's thread while it is the coordinator's scan: shown.
        report(1);
        ASSERT_TRUE(pumpUntil([&] { return c.scanProgress().has_value(); }));
        EXPECT_EQ(c.scanProgress()->completed, 1);
        c.restart(Reason::relinked);
        ASSERT_EQ(scans.size(), 2u);
        report(5);
        pumpFor(50);
        EXPECT_FALSE(c.scanProgress().has_value());
    }
    // The old scan outlives the coordinator and still reports from its thread.
    report(9);
    // There is no value to check: the pump gives anything still queued for the destroyed
    // coordinator the chance to run.
    pumpFor(50);
}

TEST_F(CoordinatorTest, RemovedProjectGivesFolderNotFound) {
    auto d = deps();
    d.projectAvailable = [](const QUuid&) { return false; };
    ProjectRefreshCoordinator c(project, d);
    std::optional<ScanOutcome> got;
    // The waiter is answered inside refresh() itself, as nothing is pumped before the check.
    c.refresh(Reason::generation, ScanScope::full(), [&](const ScanOutcome& o) { got = o; });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<ScanFailure>(*got), ScanFailure::folderNotFound);
    EXPECT_TRUE(scans.empty());
}

TEST_F(CoordinatorTest, TheRegistryForgetsIdleCoordinatorsAndNoCallbackComesAfterwards) {
    ProjectRefreshService service(deps());
    auto c = service.coordinator(project);
    EXPECT_EQ(service.coordinator(project), c);
    bool called = false;
    c->refresh(Reason::generation, ScanScope::full(), [&](const ScanOutcome&) { called = true; });
    std::weak_ptr<ProjectRefreshCoordinator> weak = c;
    // From here the coordinator lives on through what holds it for the running scan, and the end
    // of that scan must release it.
    c.reset();
    finish(0, result(1));
    EXPECT_TRUE(called);
    EXPECT_EQ(service.existingCoordinator(project), nullptr);
    EXPECT_TRUE(weak.expired());

    // A coordinator kept by the registry while its scan runs, then forgotten when it ends.
    auto d = service.coordinator(project);
    d->refresh(Reason::manual, ScanScope::full());
    d.reset();
    ASSERT_NE(service.existingCoordinator(project), nullptr);
    finish(1, result(0));
    EXPECT_EQ(service.existingCoordinator(project), nullptr);
    service.restartAfterRelink(project);  // no coordinator: nothing starts
    EXPECT_EQ(scans.size(), 2u);
}

TEST_F(CoordinatorTest, ACoordinatorGoneWhileItsScanRunsGetsNoCallback) {
    bool late = false;
    {
        ProjectRefreshCoordinator c(project, deps());
        c.onScanCompleted([&](const ScanOutcome&) { late = true; });
        c.refresh(Reason::manual, ScanScope::full());
    }
    // The promise belongs to the fixture, so the scan can still end after its coordinator is
    // destroyed; the continuation must then find no one to call.
    finish(0, result(1));
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace vardel
