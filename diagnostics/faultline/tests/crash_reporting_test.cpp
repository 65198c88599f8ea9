#include "diagnostics/faultline/crash_reporting.h"
#include "diagnostics/faultline/failure_reports.h"

#include <gtest/gtest.h>

#include <future>

namespace vardel {
namespace {

// Stands in for the crash-report client, which would post to a server: it records the calls the
// core makes, in order. The real client is tested against a loopback receiver elsewhere.
class RecordingBackend final : public CrashReportingBackend {
public:
    void start(const CrashReportingConfiguration& c) override { add("start " + c.dsn + " " + std::string(rawValue(c.environment)) + " " + std::string(rawValue(c.distribution))); }
    void stop() override { add("stop"); }
    void capture(const CrashError& e, const std::string& tag) override {
        add("capture " + e.domain + " " + std::to_string(e.code) + " " + e.description + " [" + tag + "]");
    }
    void addBreadcrumb(const std::string& m) override { add("breadcrumb " + m); }
    void discardPendingReports() override { add("discard"); }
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

const std::string dsn = "https://0123456789abcdef0123456789abcdef@o1.ingest.example.net/42";
const std::string domain = "ingest.example.net";

struct Fixture {
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
    CrashReportingEnvironment environment;
    std::unique_ptr<CrashReportingCore> core;
    CrashReportingCore& make() {
        core = std::make_unique<CrashReportingCore>(backend, environment, defaults, domain);
        return *core;
    }
};

TEST(CrashReportingDSN, OnlyHostsOfTheIngestionDomainOverHttps) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {dsn, true},
        {"https://k@INGEST.EXAMPLE.NET/1", true},
        {"https://k@O1.Ingest.Example.Net:443/1", true},
        {"https://k@evilingest.example.net/1", false},
        {"https://k@ingest.example.net.evil.org/1", false},
        {"https:///1", false},
        {"not a url", false},
        {"", false},
        {"http://k@o1.ingest.example.net/1", false},
        {"ftp://k@o1.ingest.example.net/1", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(CrashReportingCore::acceptsDSN(text, domain), ok) << text;
    EXPECT_FALSE(CrashReportingCore::acceptsDSN(dsn, ""));
    // Plain http only to a loopback receiver.
    EXPECT_TRUE(CrashReportingCore::acceptsDSN("http://k@127.0.0.1:8080/1", "127.0.0.1"));
}

TEST(CrashReportingStart, RefusedStartsStoreNothingForTheProcess) {
    struct Case {
        std::string dsn;
        bool underTests, isRunningTests, isPreview, isDebug;
    };
    const std::vector<Case> cases = {{dsn, true, false, false, false},
                                     {"https://k@elsewhere.org/1", false, false, false, false},
                                     {dsn, false, true, false, false},
                                     {dsn, false, false, true, false},
                                     {dsn, false, false, false, true}};
    for (const auto& c : cases) {
        Fixture f;
        f.environment.isRunningTests = c.isRunningTests;
        f.environment.isPreview = c.isPreview;
        f.environment.isDebugBuild = c.isDebug;
        auto& core = f.make();
        core.start(c.dsn, CrashReportingDistribution::direct, c.underTests);
        core.setEnabled(true);
        core.capture(CrashError{"d", 1, "x"}, "upscale");
        EXPECT_FALSE(core.configuration());
        EXPECT_FALSE(core.isRunning());
        EXPECT_EQ(f.backend->calls(), std::vector<std::string>{}) << c.dsn;
    }
}

TEST(CrashReportingSwitch, FollowsTheUserAtOnceAndForgetsRecordsWhenOff) {
    Fixture f;
    auto& core = f.make();
    EXPECT_TRUE(core.isEnabled());
    core.start(dsn, CrashReportingDistribution::direct, false);
    EXPECT_TRUE(core.isRunning());
    core.capture(ReportedFailure{ErrorReportCategory::projectSave, 134}.error(), "project_save");
    core.setEnabled(false);
    EXPECT_EQ(f.defaults->boolValue(crashReportingSwitchKey), false);
    core.capture(CrashError{"d", 1, "x"}, "upscale");
    core.addBreadcrumb("ignored");
    core.setEnabled(true);
    core.start(dsn, CrashReportingDistribution::appStore, false);  // running: no restart
    EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{
                                      "start " + dsn + " production direct",
                                      "capture app.vardel.failure 134 Vardel failure: project_save [project_save]",
                                      "stop", "discard", "start " + dsn + " production direct"}));
}

TEST(CrashReportingSwitch, OffAtStartKeepsTheConfigurationAndDeletesRecords) {
    Fixture f;
    f.defaults->setBool(crashReportingSwitchKey, false);
    auto& core = f.make();
    core.start(dsn, CrashReportingDistribution::direct, false);
    EXPECT_TRUE(core.configuration());
    EXPECT_FALSE(core.isRunning());
    core.setEnabled(true);
    EXPECT_TRUE(core.isRunning());
    EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{"discard", "start " + dsn + " production direct"}));

    // A value of another kind under the key counts as on.
    Fixture g;
    g.defaults->setString(crashReportingSwitchKey, "false");
    auto& other = g.make();
    EXPECT_TRUE(other.isEnabled());
    other.start(dsn, CrashReportingDistribution::direct, false);
    EXPECT_TRUE(other.isRunning());
}

TEST(CrashReportingCapture, TagsFailingTheCheckAreSentAsInvalid) {
    const std::string forty(40, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"project_save", "project_save"}, {"", "invalid"},           {forty + "a", "invalid"},
        {"two words", "invalid"},         {"caf\xC3\xA9", "invalid"}, {forty, forty},
        {"a-b.c+d_e", "a-b.c+d_e"},        {"line\nbreak", "invalid"},
    };
    Fixture f;
    auto& core = f.make();
    core.start(dsn, CrashReportingDistribution::direct, false);
    for (const auto& [category, tag] : cases) core.capture(CrashError{"d", 0, "x"}, category);
    const auto calls = f.backend->calls();
    ASSERT_EQ(calls.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i + 1], "capture d 0 x [" + cases[i].second + "]");
}

TEST(CrashReportingBreadcrumb, OnlyCheckedTextsWhileRunning) {
    Fixture f;
    auto& core = f.make();
    core.addBreadcrumb("early");
    core.start(dsn, CrashReportingDistribution::direct, false);
    core.addBreadcrumb("opened.project");
    core.addBreadcrumb("has space");
    EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{"start " + dsn + " production direct", "breadcrumb opened.project"}));
}

TEST(CrashReportingStart, AStoreCheckDecidesTheEnvironmentName) {
    for (const std::optional<bool> answer : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        Fixture f;
        std::promise<std::optional<bool>> reply;
        auto future = reply.get_future().share();
        f.environment.receipt = CrashReportingEnvironment::Receipt::needsStoreCheck;
        f.environment.sandboxCheck = [future] { return future.get(); };
        auto& core = f.make();
        core.start(dsn, CrashReportingDistribution::direct, false);
        EXPECT_FALSE(core.isRunning());
        reply.set_value(answer);
        f.core.reset();  // waits for the check
        if (!answer) {
            EXPECT_TRUE(f.backend->calls().empty());
        } else {
            EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{"start " + dsn + (*answer ? " testflight" : " production") + " direct"}));
        }
    }
}

TEST(FailureReports, CategoriesAndTheErrorTheyMake) {
    const std::vector<std::string> raw = {"model_load", "generation", "out_of_memory", "comfyui_connection",
                                          "project_save", "project_load", "upscale"};
    ASSERT_EQ(allErrorReportCategories.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(rawValue(allErrorReportCategories[i]), raw[i]);
        EXPECT_EQ(errorReportCategoryFromRaw(raw[i]), allErrorReportCategories[i]);
    }
    for (const char* wrong : {"Model_Load", "model-load", "PROJECT_SAVE", "upscale ", ""})
        EXPECT_FALSE(errorReportCategoryFromRaw(wrong)) << wrong;
    const CrashError e = ReportedFailure{ErrorReportCategory::comfyUIConnection, 0}.error();
    EXPECT_EQ(e.domain, "app.vardel.failure");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.description, "Vardel failure: comfyui_connection");
    for (std::int64_t code : {std::int64_t(-1), INT64_MIN, INT64_MAX})
        EXPECT_EQ((ReportedFailure{ErrorReportCategory::upscale, code}.error().code), code);
}

TEST(CrashReportingEnvironmentNames, ParseOnlyExactly) {
    EXPECT_EQ(crashReportingEnvironmentNameFromRaw("testflight"), CrashReportingEnvironmentName::testflight);
    EXPECT_FALSE(crashReportingEnvironmentNameFromRaw("testFlight"));
    EXPECT_EQ(crashReportingDistributionFromRaw("appStore"), CrashReportingDistribution::appStore);
    EXPECT_FALSE(crashReportingDistributionFromRaw("appstore"));
}

}  // namespace
}  // namespace vardel
