/*
 * Checks when the telemetry core talks to its backend and what it says, by comparing the recorded
 * calls with an expected list in order. The core gets its environment, defaults and backend from
 * outside, so a test can pose as a release, debug or store run. Where a store answer is pending,
 * the test holds it back through a promise, and destroying the core is the point after which the
 * outcome can be read. The last two tests leave the recorder aside: one checks the removal of a
 * real cache file, the other the pure rules that derive environment and context.
 */
#include "diagnostics/beaconry/analytics_sender.h"
#include "diagnostics/beaconry/telemetry_core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace vardel {
namespace {
namespace telemetry_core_test {

// Stands in for the analytics sender, which would post to a server: it records what the core
// asks of it, in order. The real sender is tested against a loopback receiver beside this.
class RecordingBackend final : public TelemetryBackend {
public:
    void start(const std::string& appID, bool testMode) override { add("start " + appID + (testMode ? " test" : " live")); }
    void signal(const std::string& name, const std::map<std::string, std::string>& parameters) override {
        std::string s = "signal " + name;
        // The map is walked in ascending byte order, so the recorded text is predictable: a key
        // starting with an upper-case letter, such as Quorvane.storeEnvironment, comes before the
        // lower-case ones.
        for (const auto& [k, v] : parameters) s += " " + k + "=" + v;
        add(s);
    }
    void stop() override { add("stop"); }
    // Returns a copy made under the lock, so a test can compare it even while another thread
    // records.
    std::vector<std::string> calls() {
        std::lock_guard g(m_);
        return calls_;
    }

private:
    void add(std::string s) {
        std::lock_guard g(m_);
        calls_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> calls_;
};

// Carries whatever name and parameters a test gives it, including invalid ones, so the refusal
// seen in the results is the core's doing.
struct Event final : TelemetryEvent {
    std::string n;
    TelemetryParameters p;
    Event(std::string name, TelemetryParameters parameters = {}) : n(std::move(name)), p(std::move(parameters)) {}
    std::string name() const override { return n; }
    TelemetryParameters parameters() const override { return p; }
};

const std::string appID = "0A1B2C3D-0000-4000-8000-00000000ABCD";

// A default environment has no test, debug or receipt mark set and counts as production, so tests
// start from it and set just what they need.
TelemetryEnvironment release() { return TelemetryEnvironment{}; }

// The core sits behind a pointer so that a test can destroy it early with reset() and still read
// the backend and defaults, which the fixture shares with it.
struct Fixture {
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    std::unique_ptr<TelemetryCore> core;
    explicit Fixture(TelemetryEnvironment e = release()) {
        core = std::make_unique<TelemetryCore>(backend, std::move(e), defaults);
    }
};

// Only a stored boolean false switches telemetry off. The string "no" is not read as a boolean, so
// it has the same effect as an absent key.
TEST(TelemetrySwitch, AbsentOrNotABooleanMeansOn) {
    Fixture f;
    EXPECT_TRUE(f.core->isEnabled());
    f.defaults->setString(telemetrySwitchKey, "no");
    EXPECT_TRUE(f.core->isEnabled());
    f.defaults->setBool(telemetrySwitchKey, false);
    EXPECT_FALSE(f.core->isEnabled());
}

TEST(TelemetryStart, ADirectReleaseSendsAtOnceTaggedDirect) {
    Fixture f;
    // Signals before start are dropped, not held: "early" is missing from the calls expected
    // below.
    f.core->signal(Event("early"));
    f.core->start(appID, false, false, TelemetryDistribution::direct);
    // The space makes "bad key" an invalid key. It costs only that pair, while the upper-case
    // first letter of "Refused" below costs the whole signal.
    f.core->signal(Event("firstLaunch", {{"activeDays", TelemetryValue::range("0")}, {"bad key", TelemetryValue::flag(true)}}));
    f.core->signal(Event("Refused"));
    EXPECT_EQ(f.core->storeEnvironment(), TelemetryStoreEnvironment::direct);
    EXPECT_EQ(f.core->runContext(), TelemetryRunContext::production);
    EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{
                                      "start " + appID + " live",
                                      "signal firstLaunch Quorvane.storeEnvironment=direct activeDays=0"}));
}

// Runs that send nothing on their own, together with the two ways in which a debug build is
// allowed to send after all. An empty call list means that the backend is not even started.
TEST(TelemetryStart, SilentRuns) {
    struct Case {
        bool skip, tests, debug, allowDebug, launchArgument;
        std::vector<std::string> calls;
        TelemetryStoreEnvironment store;
        TelemetryRunContext context;
    };
    // A skipped start leaves the store environment unknown although the context reads production.
    // A debug build stays silent until either allowDebug or the launch argument is set, and then
    // the backend starts in test mode.
    const std::vector<Case> cases = {
        {true, false, false, false, false, {}, TelemetryStoreEnvironment::unknown, TelemetryRunContext::production},
        {false, true, false, false, false, {}, TelemetryStoreEnvironment::xcode, TelemetryRunContext::testsOrPreview},
        {false, false, true, false, false, {}, TelemetryStoreEnvironment::xcode, TelemetryRunContext::debug},
        {false, false, true, true, false, {"start " + appID + " test", "signal x Quorvane.storeEnvironment=xcode"},
         TelemetryStoreEnvironment::xcode, TelemetryRunContext::debug},
        {false, false, true, false, true, {"start " + appID + " test", "signal x Quorvane.storeEnvironment=xcode"},
         TelemetryStoreEnvironment::xcode, TelemetryRunContext::debug},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        TelemetryEnvironment e;
        e.isRunningTests = c.tests;
        e.isDebugBuild = c.debug;
        e.hasTestModeLaunchArgument = c.launchArgument;
        Fixture f(e);
        f.core->start(appID, c.skip, c.allowDebug, TelemetryDistribution::direct);
        f.core->signal(Event("x"));
        // Switching on a switch that is already on must neither wake a silent run nor start a
        // running one twice; the expected lists hold at most one start.
        f.core->setEnabled(true);
        // The index is printed on failure because the rows carry no names.
        EXPECT_EQ(f.backend->calls(), c.calls) << i;
        EXPECT_EQ(f.core->storeEnvironment(), c.store) << i;
        EXPECT_EQ(f.core->runContext(), c.context) << i;
    }
}

// The receipt alone selects test mode, whatever the distribution. The distribution decides only
// the store tag: direct stays direct, while the app store variant becomes sandbox.
TEST(TelemetryStart, ATestDistributionReceiptRunsTheSenderInTestMode) {
    for (auto distribution : {TelemetryDistribution::direct, TelemetryDistribution::appStore}) {
        TelemetryEnvironment e;
        e.receipt = TelemetryReceiptKind::testFlight;
        Fixture f(e);
        f.core->start(appID, false, false, distribution);
        EXPECT_EQ(f.core->runContext(), TelemetryRunContext::testFlight);
        EXPECT_EQ(f.core->storeEnvironment(), distribution == TelemetryDistribution::direct
                                                  ? TelemetryStoreEnvironment::direct
                                                  : TelemetryStoreEnvironment::sandbox);
        f.core.reset();
        EXPECT_EQ(f.backend->calls().at(0), "start " + appID + " test");
    }
}

// A fixture whose store check answers when the test says so. The promise is declared before the
// fixture because the initializer of f already takes its future. A test has to set the reply
// before the core goes, since destroying the core waits for that answer.
struct Verifying {
    std::promise<std::optional<bool>> reply;
    Fixture f;
    Verifying() : f([this] {
        TelemetryEnvironment e;
        e.receipt = TelemetryReceiptKind::needsStoreCheck;
        // A shared future can be copied along with the lambda that holds it and read more than
        // once; a plain future allows neither.
        auto answer = reply.get_future().share();
        // Blocks until the test calls set_value, which keeps the core in its verifying state for
        // as long as the test needs.
        e.sandboxCheck = [answer] { return answer.get(); };
        return e;
    }()) {}
};

// The core holds 50 signals while it waits. Of n0 to n50 the last finds no room and is dropped, so
// the earliest ones survive, unlike in the sender's queue, which drops its oldest.
TEST(TelemetryVerification, HoldsFiftySignalsAndSendsThemInOrderOnASandboxAnswer) {
    Verifying v;
    v.f.core->start(appID, false, false, TelemetryDistribution::appStore);
    for (int i = 0; i < 51; ++i) v.f.core->signal(Event("held", {{"n", TelemetryValue::label("n" + std::to_string(i))}}));
    // Not even start has reached the backend, because test mode depends on the answer still to
    // come.
    EXPECT_TRUE(v.f.backend->calls().empty());
    v.reply.set_value(true);
    // Waits until the answer is applied, so the calls read next are complete.
    v.f.core.reset();
    const auto calls = v.f.backend->calls();
    ASSERT_EQ(calls.size(), 51u);
    EXPECT_EQ(calls[0], "start " + appID + " test");
    // Index 0 is the start call, so signal i is found at i + 1: n0 at 1 and n49 at 50, which gives
    // the 51 calls counted above. The sandbox tag shows that the held signals were labelled after
    // the answer.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(calls[static_cast<std::size_t>(i) + 1], "signal held Quorvane.storeEnvironment=sandbox n=n" + std::to_string(i));
}

TEST(TelemetryVerification, AnAbsentAnswerSilencesTheRun) {
    Verifying v;
    v.f.core->start(appID, false, false, TelemetryDistribution::appStore);
    v.f.core->signal(Event("held"));
    // An empty optional means that the check gave no answer, which differs from false: the held
    // signal is discarded and the backend never started.
    v.reply.set_value(std::nullopt);
    // Letting the core go waits for the answer to be applied.
    v.f.core.reset();
    EXPECT_TRUE(v.f.backend->calls().empty());
}

TEST(TelemetryVerification, SwitchingOffWhileVerifyingDropsTheHeldSignals) {
    Verifying v;
    v.f.core->start(appID, false, false, TelemetryDistribution::appStore);
    v.f.core->signal(Event("held"));
    // The backend is told to stop although it was never started. That call matters, because
    // stopping is also what clears a cache left by an earlier run.
    v.f.core->setEnabled(false);
    // The answer comes after the switch went off and must not revive the run: neither a start nor
    // the held signal follows the stop.
    v.reply.set_value(false);
    v.f.core.reset();
    EXPECT_EQ(v.f.backend->calls(), std::vector<std::string>{"stop"});
}

// Switching on again starts the backend anew with the same app ID and mode. The signal given while
// off is not replayed.
TEST(TelemetrySwitch, OffStopsAndOnStartsAfresh) {
    Fixture f;
    f.core->start(appID, false, false, TelemetryDistribution::direct);
    f.core->setEnabled(false);
    f.core->signal(Event("dropped"));
    f.core->setEnabled(true);
    f.core->signal(Event("sent"));
    EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{"start " + appID + " live", "stop", "start " + appID + " live",
                                                            "signal sent Quorvane.storeEnvironment=direct"}));
    // The choice is written to the defaults as a boolean, the only form that the switch reads as a
    // choice.
    EXPECT_EQ(f.defaults->boolValue(telemetrySwitchKey), true);
}

TEST(TelemetrySignal, TwentyValidPairsAndTheStoreEnvironment) {
    Fixture f;
    f.core->start(appID, false, false, TelemetryDistribution::direct);
    TelemetryParameters p;
    // Starting at 100 keeps the keys at three digits, p100 to p129, so their string order is also
    // their numeric order.
    for (int i = 0; i < 30; ++i) p.emplace("p" + std::to_string(100 + i), TelemetryValue::flag(true));
    f.core->signal(Event("wide", p));
    const std::string last = f.backend->calls().back();
    // Each pair contributes one equals sign: 20 parameters plus the store environment, which the
    // core adds outside the limit of 20. The last key kept is p119 and the first one cut is p120.
    EXPECT_EQ(std::count(last.begin(), last.end(), '='), 21);
    EXPECT_NE(last.find("p119=true"), std::string::npos);
    EXPECT_EQ(last.find("p120="), std::string::npos);
}

// A directory for a test that needs a real cache file, removed with its contents when the test
// ends.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/beaconry-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The backend has no endpoint and the core is never started, yet switching off still reaches the
// file from an earlier run. Only the file goes; its folder stays.
TEST(TelemetrySwitch, OffRemovesTheCacheEvenWhenTheSenderNeverRan) {
    TempFolder folder;
    const auto cache = folder.path() / "Vardel" / "telemetrysignalcache";
    std::filesystem::create_directories(cache.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the backend is created.
    std::ofstream(cache) << "{}\n";
    auto backend = std::make_shared<AnalyticsClientBackend>("", cache);
    TelemetryCore core(backend, release(), std::make_shared<MemoryDefaults>());
    core.setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_TRUE(std::filesystem::exists(cache.parent_path()));
}

TEST(TelemetryEnvironmentDetection, Table) {
    const auto with = [](std::map<std::string, std::string> vars) {
        return [vars = std::move(vars)](const char* name) -> const char* {
            const auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    };
    // The variable counts by being present; its value, empty here, does not matter.
    EXPECT_TRUE(TelemetryEnvironment::detect(with({{"VARDEL_TEST_RUN", ""}}), {}, false).isRunningTests);
    // This preview variable is set and still does not make the run a preview.
    EXPECT_FALSE(TelemetryEnvironment::detect(with({{"XCODE_RUNNING_FOR_PREVIEWS", "1"}}), {}, false).isPreview);
    EXPECT_TRUE(TelemetryEnvironment::detect(with({}), {"vardel", "-TelemetryTestMode"}, false).hasTestModeLaunchArgument);
    // The launch argument must match exactly, with a single dash.
    EXPECT_FALSE(TelemetryEnvironment::detect(with({}), {"vardel", "--TelemetryTestMode"}, false).hasTestModeLaunchArgument);
    const auto plain = TelemetryEnvironment::detect(with({}), {}, false);
    EXPECT_EQ(plain.receipt, TelemetryReceiptKind::production);
    EXPECT_EQ(initialStoreEnvironment(TelemetryDistribution::direct, plain), TelemetryStoreEnvironment::direct);
    EXPECT_EQ(derivedRunContext(plain), TelemetryRunContext::production);
    EXPECT_TRUE(TelemetryEnvironment::detect(with({}), {}, true).isDebugBuild);

    struct Case {
        bool tests, debug;
        TelemetryReceiptKind receipt;
        TelemetryDistribution distribution;
        TelemetryStoreEnvironment store;
        TelemetryRunContext context;
    };
    using R = TelemetryReceiptKind;
    using D = TelemetryDistribution;
    using S = TelemetryStoreEnvironment;
    using C = TelemetryRunContext;
    // A test or debug mark outranks the receipt: the first row would need a store check, yet it is
    // already settled as xcode and testsOrPreview. Without such a mark, a receipt that needs the
    // check leaves both results unknown.
    for (const Case& c : std::vector<Case>{
             {true, false, R::needsStoreCheck, D::appStore, S::xcode, C::testsOrPreview},
             {false, true, R::production, D::appStore, S::xcode, C::debug},
             {false, false, R::testFlight, D::direct, S::direct, C::testFlight},
             {false, false, R::testFlight, D::appStore, S::sandbox, C::testFlight},
             {false, false, R::production, D::appStore, S::production, C::production},
             {false, false, R::needsStoreCheck, D::direct, S::unknown, C::unknown}}) {
        TelemetryEnvironment e;
        e.isRunningTests = c.tests;
        e.isDebugBuild = c.debug;
        e.receipt = c.receipt;
        EXPECT_EQ(initialStoreEnvironment(c.distribution, e), c.store);
        EXPECT_EQ(derivedRunContext(e), c.context);
    }
    // Turning a raw string into a context and back must give the same string.
    for (const char* raw : {"production", "testFlight", "unknown", "debug", "testsOrPreview"})
        EXPECT_EQ(rawValue(*telemetryRunContextFromRaw(raw)), raw);
    // Raw names are matched with their letter case, and an unmatched one gives an empty optional
    // instead of a default.
    EXPECT_FALSE(telemetryRunContextFromRaw("TestFlight"));
    EXPECT_FALSE(telemetryStoreEnvironmentFromRaw("Direct"));
}

}  // namespace telemetry_core_test
}  // namespace
}  // namespace vardel
