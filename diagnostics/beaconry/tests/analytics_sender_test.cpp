/*
 * Drives the sending side end to end over HTTP on the loopback interface and then reads back what
 * arrived and what stayed on disk. A test points a sender or its backend at the receiver, hands it
 * signals, and waits for a request before it looks at one, because posting happens apart from the
 * calling thread. Undelivered signals go to a cache file of one JSON object per line, which a
 * later sender on the same path picks up. The last test puts the telemetry core on top and
 * compares a release run with a run under the test harness.
 */
#include "diagnostics/beaconry/analytics_sender.h"
#include "diagnostics/beaconry/telemetry_core.h"
#include "diagnostics/tests/loopback_receiver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace vardel {
namespace {

using testing::LoopbackReceiver;

// Owns a fresh directory for one test. Tests declare it before the senders that write below it, so
// it is destroyed after them and removes what they left.
class TempFolder {
public:
    // mkdtemp replaces the X characters in place, which is why the pattern is a local array and
    // not a pointer to a literal.
    TempFolder() {
        char pattern[] = "/tmp/beaconry-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // the destructor.
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened yields no lines, so a missing cache shows up as a failed size check
// in the caller.
std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The queue and cache bounds stay at their defaults here; the test of the bounds sets its own on
// the returned copy.
AnalyticsClientConfiguration configuration(const std::string& endpoint, const std::filesystem::path& cache) {
    AnalyticsClientConfiguration c;
    c.appID = "APP";
    c.endpoint = endpoint;
    c.cacheFile = cache;
    c.defaultUser = "anonymous";
    c.metadataEnrichers = {usageHistoryRedaction};
    // Long enough that no retry comes while a test runs.
    c.firstRetryDelay = std::chrono::hours(1);
    return c;
}

TEST(AnalyticsSender, PostsAnonymousSignalsWithTheUsageHistoryOff) {
    TempFolder folder;
    LoopbackReceiver receiver;
    AnalyticsClientBackend backend(receiver.url("/v2/signals"), folder.path() / "Vardel" / "telemetrysignalcache");
    backend.start("APP-ID", false);
    // One key is a plain identifier and the other contains a dot. The backend passes both through
    // as they are, since the identifier rule is applied before a signal gets this far.
    backend.signal("firstLaunch", {{"activeDays", "0"}, {"Quorvane.storeEnvironment", "direct"}});
    ASSERT_TRUE(receiver.waitForRequests(1));
    backend.stop();
    const auto r = receiver.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v2/signals");
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at("appID"), "APP-ID");
    const auto& signal = body.at("signals").at(0);
    EXPECT_EQ(signal.at("type"), "firstLaunch");
    EXPECT_EQ(signal.at("clientUser"), "anonymous");
    EXPECT_EQ(signal.at("isTestMode"), false);
    const auto& payload = signal.at("payload");
    EXPECT_EQ(payload.at("activeDays"), "0");
    EXPECT_EQ(payload.at("Quorvane.storeEnvironment"), "direct");
    for (const auto& [k, v] : usageHistoryRedaction()) EXPECT_EQ(payload.at(k), "off") << k;
    // Two of the 8 entries are the parameters given above, which leaves six for the enricher. An
    // entry added or lost on the way changes the count.
    EXPECT_EQ(payload.size(), 8u);
}

// The first sender fails to deliver and leaves its signal on disk; the second, on the same path,
// delivers it. The inner scopes matter: each sender is gone before the cache file is examined.
TEST(AnalyticsSender, FollowsNoRedirectAndKeepsWhatWasNotDeliveredInAPrivateCache) {
    TempFolder folder;
    LoopbackReceiver receiver;
    // Status 307 asks a client to repeat the same POST at another address, so this is the redirect
    // that would carry the body along if it were followed.
    receiver.setStatus(307);
    const auto cache = folder.path() / "Vardel" / "telemetrysignalcache";
    {
        AnalyticsSender sender(configuration(receiver.url("/in"), cache));
        sender.signal("projectOpened", {{"images", "true"}});
        ASSERT_TRUE(receiver.waitForRequests(1));
        sender.terminate();
        // The refused signal still counts as queued after terminate, and the same one signal is
        // the single line found in the file below.
        EXPECT_EQ(sender.queuedCount(), 1u);
    }
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(receiver.requests()[0].target, "/in");
    ASSERT_EQ(lines(cache).size(), 1u);
    // Masking with perms::all drops the set-id and sticky bits, so the comparison is about read,
    // write and execute alone: the owner may read and write, nobody else anything.
    EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The next sender delivers what the cache holds and removes it.
    receiver.setStatus(200);
    {
        // No signal is handed to this sender, so the second request can only come from the cache.
        AnalyticsSender sender(configuration(receiver.url("/in"), cache));
        ASSERT_TRUE(receiver.waitForRequests(2));
        const auto body = nlohmann::json::parse(receiver.requests()[1].body);
        EXPECT_EQ(body.at("signals").at(0).at("type"), "projectOpened");
        // The request arrived; the sender learns of its success a moment later.
        for (int i = 0; i < 600 && sender.queuedCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The loop above gives up after 600 rounds of 100 ms, about a minute, so a signal that
        // never leaves the queue fails here instead of hanging the test.
        EXPECT_EQ(sender.queuedCount(), 0u);
    }
    // An emptied queue leaves no file at all, not an empty one.
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST(AnalyticsSender, TheCacheIsBoundedAndADeadEndpointHangsNothing) {
    TempFolder folder;
    const auto cache = folder.path() / "Vardel" / "telemetrysignalcache";
    auto c = configuration("http://127.0.0.1:" + std::to_string(testing::deadLoopbackPort()) + "/", cache);
    c.maxQueuedSignals = 5;
    {
        AnalyticsSender sender(c);
        for (int i = 0; i < 12; ++i) sender.signal("s" + std::to_string(i), {});
        sender.terminate();
    }
    // Twelve signals with room for five: s0 to s6 are dropped and s7 to s11 stay, oldest first.
    // The bound therefore costs the oldest signals, not the newest.
    const auto kept = lines(cache);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(kept.front()).at("type"), "s7");
    EXPECT_EQ(nlohmann::json::parse(kept.back()).at("type"), "s11");

    // By bytes as well; a file beyond the bound is not read but removed.
    c.cacheFile = folder.path() / "Vardel" / "second";
    // The count bound is raised far above the ten signals sent, so that a shortened file can only
    // be the work of the byte bound.
    c.maxQueuedSignals = 500;
    c.maxCacheBytes = 1000;
    {
        AnalyticsSender sender(c);
        for (int i = 0; i < 10; ++i) sender.signal("t" + std::to_string(i), {{"k", std::string(20, 'x')}});
        sender.terminate();
    }
    const auto size = std::filesystem::file_size(c.cacheFile);
    EXPECT_LE(size, 1000u);
    const auto second = lines(c.cacheFile);
    ASSERT_FALSE(second.empty());
    EXPECT_LT(second.size(), 10u);
    EXPECT_EQ(nlohmann::json::parse(second.back()).at("type"), "t9");
    // The added line is 1001 bytes with its newline, over the bound of 1000 whatever the file held
    // before. The temporary stream closes at the end of the statement, so the bytes are written
    // before the next sender opens the file.
    std::ofstream(c.cacheFile, std::ios::app) << std::string(1000, 'z') << "\n";
    {
        AnalyticsSender sender(c);
        // The well-formed lines ahead of the added one are given up too: the size decides about
        // the file as a whole.
        EXPECT_EQ(sender.queuedCount(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(c.cacheFile));
}

// Either an empty endpoint or an empty app ID is enough to keep the backend idle. The check is on
// the parent folder, so even creating the directory would fail the test.
TEST(AnalyticsSender, WithoutAnEndpointNothingRunsAndNothingIsKept) {
    TempFolder folder;
    LoopbackReceiver receiver;
    const auto cache = folder.path() / "Vardel" / "telemetrysignalcache";
    AnalyticsClientBackend backend("", cache);
    backend.start("APP", false);
    backend.signal("firstLaunch", {});
    backend.stop();
    AnalyticsClientBackend noApp(receiver.url(), cache);
    noApp.start("", false);
    noApp.signal("firstLaunch", {});
    noApp.stop();
    EXPECT_FALSE(std::filesystem::exists(cache.parent_path()));
    EXPECT_TRUE(receiver.requests().empty());
}

// The name passes validation, so silence in the harness run below cannot be put down to a refused
// event.
struct Signal final : TelemetryEvent {
    std::string name() const override { return "firstLaunch"; }
    TelemetryParameters parameters() const override { return {}; }
};

// CTest (and scripts/sanitize.sh) mark every test as a test run, and the program decides from that
// mark alone, so a build with an endpoint sends nothing from the test suite. The same core and
// sender, told of a release run, do post to the loopback endpoint: the receiver sees a post when one
// is made.
TEST(TelemetryUnderTheHarness, AConfiguredLoopbackEndpointGetsNothing) {
    ASSERT_NE(std::getenv("VARDEL_TEST_RUN"), nullptr) << "the test harness sets VARDEL_TEST_RUN for every test";
    TempFolder folder;
    LoopbackReceiver receiver;
    const auto cache = folder.path() / "Vardel" / "telemetrysignalcache";
    const std::string app = "0A1B2C3D-0000-4000-8000-00000000ABCD";
    {
        TelemetryCore release(std::make_shared<AnalyticsClientBackend>(receiver.url("/in"), cache),
                              TelemetryEnvironment{}, std::make_shared<MemoryDefaults>());
        release.start(app, false, false, TelemetryDistribution::direct);
        release.signal(Signal());
        ASSERT_TRUE(receiver.waitForRequests(1));
    }
    const std::size_t released = receiver.requests().size();
    {
        // As the program starts it.
        TelemetryCore harness(std::make_shared<AnalyticsClientBackend>(receiver.url("/in"), cache),
                              TelemetryEnvironment::current(), std::make_shared<MemoryDefaults>());
        // Two things mark this as a test run: the skip argument taken from the variable, and the
        // environment detected by current(). The run context checked below shows the second on its
        // own.
        harness.start(app, std::getenv("VARDEL_TEST_RUN") != nullptr, false, TelemetryDistribution::direct);
        harness.signal(Signal());
        EXPECT_EQ(harness.runContext(), TelemetryRunContext::testsOrPreview);
    }
    // Compared with the count after the release run, not with a fixed number, since
    // waitForRequests(1) only promises that at least one post had arrived.
    EXPECT_EQ(receiver.requests().size(), released);
}

}  // namespace
}  // namespace vardel
