// The start window's launch restore, stepped through a fake clock over the real application state
// and settings.
#include "Vardel/shell/launch_restore.h"

#include "Vardel/shell/tests/shell_fixture.h"

#include <deque>

namespace vardel {
namespace {

class FakeClock : public RestoreClock {
public:
    void after(std::chrono::milliseconds delay, QObject*, std::function<void()> callback) override {
        waited += delay;
        pending.push_back(std::move(callback));
    }
    // Runs the next wait's callback; false when nothing waits.
    bool step() {
        if (pending.empty()) return false;
        auto next = std::move(pending.front());
        pending.pop_front();
        next();
        return true;
    }
    std::deque<std::function<void()>> pending;
    std::chrono::milliseconds waited{0};
};

class LaunchRestoreTest : public test::ShellFixture {
public:
    LaunchRestore& restore() {
        if (!restore_) {
            PickerRestoreHooks hooks;
            hooks.isReadyForSelection = [this] { return ready; };
            hooks.setReadyForSelection = [this](bool r) { ready = r; };
            hooks.isScanFailedAlertShowing = [this] { return scanAlert; };
            hooks.openProject = [this](const QUuid& id, bool pending) { opened.emplace_back(id, pending); };
            hooks.dismissPicker = [this] { ++dismissed; };
            hooks.projectWindowInventory = [this] { return windows; };
            restore_ = std::make_unique<LaunchRestore>(state(), settings(), hooks, clock);
            QObject::connect(restore_.get(), &LaunchRestore::decided,
                             [this](const LaunchRestoreAction& a) { decisions.push_back(a); });
        }
        return *restore_;
    }
    void rememberLastProject(const QUuid& id) { settings().setString(AppState::lastOpenProjectIDKey, uuidText(id)); }
    void runClock() {
        while (clock.step()) {
        }
    }

    FakeClock clock;
    bool ready = false;
    bool scanAlert = false;
    std::vector<std::pair<QUuid, bool>> opened;
    int dismissed = 0;
    std::vector<quint64> windows;
    std::vector<LaunchRestoreAction> decisions;
    std::unique_ptr<LaunchRestore> restore_;
    QUuid last = QUuid::createUuid();
};

TEST_F(LaunchRestoreTest, TheLastProjectReopensOnceTheLaunchWorkIsDone) {
    rememberLastProject(last);
    restore().pickerAppeared();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(opened.empty());  // waiting for the launch work
    clock.step();
    clock.step();
    state().isLaunchRestorationFinished = true;
    runClock();
    EXPECT_EQ(decisions, std::vector{LaunchRestoreAction::openLastProject(last)});
    EXPECT_EQ(opened, (std::vector<std::pair<QUuid, bool>>{{last, false}}));
    EXPECT_EQ(clock.waited, std::chrono::milliseconds(150));

    // A second appearance in the same run reopens nothing, but serves a pending request.
    restore().pickerAppeared();
    EXPECT_EQ(opened.size(), 1u);
    const QUuid pending = QUuid::createUuid();
    state().setPendingProjectToOpen(pending);
    state().setHasExternalOpenRequest(true);
    restore().pickerAppeared();
    EXPECT_FALSE(state().hasExternalOpenRequest());
    EXPECT_EQ(opened.back(), std::make_pair(pending, true));
}

TEST_F(LaunchRestoreTest, ALaunchWorkThatNeverEndsStillReopensAfterTwoSeconds) {
    rememberLastProject(last);
    restore().pickerAppeared();
    runClock();
    EXPECT_EQ(clock.waited, std::chrono::milliseconds(40 * 50));
    EXPECT_EQ(opened, (std::vector<std::pair<QUuid, bool>>{{last, false}}));
}

TEST_F(LaunchRestoreTest, TheOutcomesOfTheChecks) {
    struct Case {
        const char* name;
        std::function<void(LaunchRestoreTest&)> arrange;
        LaunchRestoreAction::Kind decision;
        bool reopened;
        int dismissedPickers;
    };
    const Case cases[] = {
        {"a project window is up", [](LaunchRestoreTest& t) { t.windows = {7}; }, LaunchRestoreAction::Kind::dismissPicker, false, 1},
        {"a window that closes itself does not count",
         [](LaunchRestoreTest& t) {
             t.windows = {7};
             t.state().selfClosingWindowNumbers.insert(7);
         },
         LaunchRestoreAction::Kind::openLastProject, true, 0},
        {"a requested window", [](LaunchRestoreTest& t) { t.state().addRequestedProjectWindow(QUuid::createUuid()); },
         LaunchRestoreAction::Kind::dismissPicker, false, 1},
        {"a scan failure is showing", [](LaunchRestoreTest& t) { t.scanAlert = true; }, LaunchRestoreAction::Kind::none, false, 0},
        {"reopening is switched off",
         [](LaunchRestoreTest& t) { t.settings().setBool(LaunchRestore::reopenLastProjectKey, false); },
         LaunchRestoreAction::Kind::openLastProject, false, 0},
        {"a non-Boolean switch counts as on",
         [](LaunchRestoreTest& t) { t.settings().setString(LaunchRestore::reopenLastProjectKey, "false"); },
         LaunchRestoreAction::Kind::openLastProject, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        container = std::make_unique<ServiceContainer>();
        config = ContainerConfig::forTests(root() / c.name);
        registerStandardServices(*container, config);
        restore_.reset();
        decisions.clear();
        opened.clear();
        dismissed = 0;
        windows.clear();
        scanAlert = false;
        rememberLastProject(last);
        state().isLaunchRestorationFinished = true;
        c.arrange(*this);
        restore().pickerAppeared();
        runClock();
        ASSERT_EQ(decisions.size(), 1u);
        EXPECT_EQ(decisions.front().kind, c.decision);
        EXPECT_EQ(!opened.empty(), c.reopened);
        EXPECT_EQ(dismissed, c.dismissedPickers);
    }
}

TEST_F(LaunchRestoreTest, OpenRequestsBeingResolvedAreWaitedForButNotForever) {
    rememberLastProject(last);
    state().isLaunchRestorationFinished = true;
    state().beginExternalOpen();
    restore().pickerAppeared();
    for (int i = 0; i < 5; ++i) clock.step();
    EXPECT_TRUE(decisions.empty());
    // The request brought a window: the picker goes.
    state().addRequestedProjectWindow(QUuid::createUuid());
    clock.step();
    EXPECT_EQ(decisions, std::vector{LaunchRestoreAction::dismissPicker()});

    // A request that never resolves: the decision is taken after the bounded wait.
    container = std::make_unique<ServiceContainer>();
    config = ContainerConfig::forTests(root() / "second");
    registerStandardServices(*container, config);
    restore_.reset();
    decisions.clear();
    clock.waited = {};
    rememberLastProject(last);
    state().isLaunchRestorationFinished = true;
    state().beginExternalOpen();
    restore().pickerAppeared();
    runClock();
    EXPECT_EQ(clock.waited, LaunchRestore::externalOpenWaitLimit * LaunchRestore::waitStep);
    EXPECT_EQ(decisions, std::vector{LaunchRestoreAction::openLastProject(last)});
}

TEST_F(LaunchRestoreTest, NothingHappensWithoutAUsableLastProject) {
    for (const QString& stored : {QString(), QString("not a uuid"), QString("{}")}) {
        if (!stored.isNull()) settings().setString(AppState::lastOpenProjectIDKey, stored);
        state().hasAttemptedLaunchRestore = false;
        restore().pickerAppeared();
        EXPECT_FALSE(restore().isDeciding());
        EXPECT_TRUE(clock.pending.empty());
    }
    settings().setInteger(AppState::lastOpenProjectIDKey, 5);
    state().hasAttemptedLaunchRestore = false;
    restore().pickerAppeared();
    EXPECT_TRUE(decisions.empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(LaunchRestoreTest, ACancelledDecisionEndsWithNothing) {
    rememberLastProject(last);
    restore().pickerAppeared();
    restore().cancel();
    runClock();
    EXPECT_EQ(decisions, std::vector{LaunchRestoreAction::none()});
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace vardel
