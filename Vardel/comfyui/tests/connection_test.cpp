// Connecting to the loopback test server: the check, the published state and model lists, the
// failure report, settings that change or stop permitting the connection, the event stream that
// does not open or is redirected.
#include "Vardel/comfyui/tests/comfyui_fixture.h"
#include "diagnostics/faultline/failure_reports.h"
#include "diagnostics/faultline/testing/report_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vardel::test {
namespace {

// Every test gets a fixture of its own, so a fault set on one test's server does not reach the
// next.
class ConnectionTest : public ComfyUIFixture {};

// A plain connect end to end: the version reaches the status, the stream is confirmed, and the
// lists hold what the test server's node classes offer.
TEST_F(ConnectionTest, ConnectingPublishesTheVersionAndTheSevenModelLists) {
    // Must exist before the connect, since the log lines looked for below are written during it.
    ScopedLogCapture logs;
    server->config({{"version", "0.3.57"}});
    ASSERT_TRUE(connectNow()) << service->connectionStatus().message;
    EXPECT_EQ(service->connectionStatus(), Status::connected("0.3.57"));
    // Confirmed means that an event other than a disconnect or a redirect has come in on the
    // stream; an answer over HTTP alone would leave it at opening.
    EXPECT_EQ(service->socketState(), ComfyUIService::SocketState::confirmed);
    EXPECT_TRUE(service->permittedClient());
    EXPECT_EQ(service->availableCheckpoints(),
              (std::vector<std::string>{"sd_xl_base_1.0.safetensors", "v1-5-pruned-emaonly.safetensors"}));
    EXPECT_EQ(service->availableSamplers(), (std::vector<std::string>{"euler", "euler_ancestral", "dpmpp_2m"}));
    EXPECT_EQ(service->availableSchedulers(), (std::vector<std::string>{"normal", "karras"}));
    // The test server has no UNETLoader, DualCLIPLoader or VAELoader: empty, and no failure.
    EXPECT_TRUE(service->availableDiffusionModels().empty());
    EXPECT_TRUE(service->availableClipModels().empty());
    EXPECT_TRUE(service->availableVAEs().empty());
    EXPECT_TRUE(service->failedModelLists().empty());
    bool foundLine = false;
    for (const auto& line : logs.lines("ComfyUI")) foundLine = foundLine || line.message == "Found 2 checkpoints";
    EXPECT_TRUE(foundLine);
}

// One connect meets both a list that fails and a list in the newer form, then a second connect
// shows that the failure does not stick.
TEST_F(ConnectionTest, AFailedListIsToldApartFromAnEmptyOneAndTheNewerComboFormIsRead) {
    // This one node class feeds two lists, so a single failed request marks both samplers and
    // schedulers as failed.
    server->fault({{"path", "/object_info/KSampler"}, {"kind", "status"}, {"status", 500}});
    // In the newer form the first element is the word "COMBO" and the names sit under "options" in
    // the second, where the older form has the names themselves first.
    const Json unet = {{"UNETLoader",
                        {{"input", {{"required",
                                     {{"unet_name", Json::array({"COMBO", {{"options", {"flux1-dev.safetensors"}}}})},
                                      {"weight_dtype", Json::array({"COMBO", {{"options", {"default", "fp8_e4m3fn"}}}})}}}}}}}};
    server->fault({{"path", "/object_info/UNETLoader"}, {"kind", "status"}, {"status", 200},
                   {"content_type", "application/json"}, {"body", unet.dump()}});
    ASSERT_TRUE(connectNow());
    EXPECT_EQ(service->failedModelLists(), (std::set<ModelListKind>{ModelListKind::sampler, ModelListKind::scheduler}));
    EXPECT_TRUE(service->availableSamplers().empty());
    EXPECT_EQ(service->availableDiffusionModels(), (std::vector<std::string>{"flux1-dev.safetensors"}));
    EXPECT_EQ(service->availableWeightDtypes(), (std::vector<std::string>{"default", "fp8_e4m3fn"}));
    // The failed request leaves the other lists loaded.
    EXPECT_EQ(service->availableCheckpoints().size(), 2u);

    // The next load that succeeds clears the failures.
    server->reset();
    ASSERT_TRUE(connectNow());
    EXPECT_TRUE(service->failedModelLists().empty());
    EXPECT_EQ(service->availableSamplers().size(), 3u);
}

// Three sizes around the bound of 10,000 names: far above it, exactly at it and one past it.
TEST_F(ConnectionTest, HugeModelListsKeepTheirFirstNamesSayHowManyTheServerListsAndAreShared) {
    ScopedLogCapture logs;
    server->fault({{"path", "/object_info/CheckpointLoaderSimple"}, {"kind", "many_choices"},
                   {"node", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", 120'000}}}});
    server->fault({{"path", "/object_info/KSampler"}, {"kind", "many_choices"}, {"node", "KSampler"},
                   {"inputs", {{"sampler_name", 10'000}, {"scheduler", 10'001}}}, {"combo", true}});
    ASSERT_TRUE(connectNow());
    EXPECT_EQ(service->availableCheckpoints().size(), ComfyUIService::maximumListedNames);
    // Names count from zero, so the last of the 10,000 kept ends in 0009999.
    EXPECT_EQ(service->availableCheckpoints().back(), "ckpt_name-0009999.safetensors");
    EXPECT_EQ(service->availableSamplers().size(), 10'000u);
    EXPECT_EQ(service->availableSchedulers().size(), 10'000u);

    // Kept to the end of the test, where it is compared with the value that a later connect
    // publishes.
    const auto lists = service->modelLists();
    EXPECT_EQ(lists, service->modelLists()) << "every reader shares the one value";
    const auto checkpoint = ParameterType::of(ParameterType::Kind::checkpoint);
    const auto sampler = ParameterType::of(ParameterType::Kind::sampler);
    const auto scheduler = ParameterType::of(ParameterType::Kind::scheduler);
    EXPECT_EQ(lists->cutNote(checkpoint), "The server lists 120,000 checkpoints; Vardel shows the first 10,000");
    EXPECT_EQ(lists->cutNote(scheduler), "The server lists 10,001 schedulers; Vardel shows the first 10,000");
    EXPECT_EQ(lists->cutNote(sampler), std::nullopt) << "exactly the bound is no cut";
    // With 120,000 names the highest number is 0119999. It is not among the kept names yet still
    // counts as offered, while 0120000 is one past the end.
    EXPECT_TRUE(lists->offers(checkpoint, "ckpt_name-0119999.safetensors")) << "past the kept names";
    EXPECT_FALSE(lists->offers(checkpoint, "ckpt_name-0120000.safetensors"));
    // The schedulers number 10,001, so 0010000 is the single name that was cut.
    EXPECT_TRUE(lists->offers(scheduler, "scheduler-0010000.safetensors"));

    // A chosen name past the kept ones is on the server; one the server does not list is not.
    const WorkflowTemplate& sdxl = WorkflowTemplate::textToImageSDXL();
    // The id is looked up by type, so the test does not depend on what the template calls its
    // checkpoint parameter.
    std::string checkpointID;
    for (const auto& p : sdxl.parameters)
        if (p.type.kind() == ParameterType::Kind::checkpoint) checkpointID = p.id;
    ASSERT_FALSE(checkpointID.empty());
    GenerationValues values{{checkpointID, comfyui::AnyCodableValue(std::string("ckpt_name-0119999.safetensors"))}};
    // Validation goes by what the server offers and not by the names kept for display, so the same
    // field passes here and fails with a name that the server lacks.
    EXPECT_EQ(sdxl.validationErrors(values, *lists).count(checkpointID), 0u);
    values.insert_or_assign(checkpointID, comfyui::AnyCodableValue(std::string("missing.safetensors")));
    EXPECT_EQ(sdxl.validationErrors(values, *lists).count(checkpointID), 1u);

    std::vector<std::string> said;
    for (const auto& line : logs.lines("ComfyUI"))
        if (line.message.starts_with("The server lists")) said.push_back(line.message);
    std::sort(said.begin(), said.end());  // the seven lists arrive in any order
    // Two lines and not three: the samplers sit exactly at the bound and are not announced.
    EXPECT_EQ(said, (std::vector<std::string>{"The server lists 10,001 schedulers; Vardel shows the first 10,000",
                                              "The server lists 120,000 checkpoints; Vardel shows the first 10,000"}));

    // The next refresh replaces the value whole: the held one stays as it was.
    server->reset();
    ASSERT_TRUE(connectNow());
    // The published value is a new one, and the checks below show that the old one still has its
    // 10,000 names.
    EXPECT_NE(service->modelLists(), lists);
    EXPECT_TRUE(service->modelLists()->cutLists.empty());
    EXPECT_EQ(lists->availableCheckpoints.size(), 10'000u);
}

TEST_F(ConnectionTest, SettingsThatNameNoServerFailWithTheirOwnText) {
    struct Case {
        std::optional<QString> host;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "Host not configured"},
        {QStringLiteral("bad host!"), comfyui::ComfyUIEndpoint::Failure(comfyui::ComfyUIEndpoint::Failure::Case::invalidHost).errorDescription()},
    };
    for (const auto& c : cases) {
        // Removed in each round, so the first case runs with no host at all, not with the one from
        // SetUp.
        settings->remove("comfyUI.host");
        if (c.host) settings->setString("comfyUI.host", *c.host);
        EXPECT_FALSE(connectNow());
        EXPECT_EQ(service->connectionStatus(), Status::error(c.expected));
        std::optional<Status> tested;
        // The test path must give the same text as a real connect, for each case.
        service->testConnection([&](Status s) { tested = s; });
        ASSERT_TRUE(pumpUntil([&] { return tested.has_value(); }));
        EXPECT_EQ(*tested, Status::error(c.expected));
    }
}

// Follows the reporting flag through a full cycle: two failures give one report, a success clears
// the flag, and the next failure reports again.
TEST_F(ConnectionTest, AServerThatIsNotThereIsReportedOnceUntilACheckSucceeds) {
    vardel::testing::ReportCapture capture;
    const auto reportCount = [&] {
        int n = 0;
        // Counts by tag, so other reports captured meanwhile do not disturb the number.
        for (const auto& [tag, code] : capture.reports()) n += tag == "comfyui_connection";
        return n;
    };
    // The settings hold this number, so the restarted server must come back on the same port for
    // the connect to reach it.
    const int port = server->port();
    server->stop();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(connectNow());
        EXPECT_EQ(service->connectionStatus().kind, Status::Kind::error);
        ASSERT_TRUE(service->connectionStatus().detail) << "the technical description goes with the classified text";
        EXPECT_NE(service->connectionStatus().message, *service->connectionStatus().detail);
    }
    EXPECT_EQ(reportCount(), 1);
    EXPECT_TRUE(service->reportedConnectionFailure());
    server->restart();
    ASSERT_EQ(server->port(), port);
    ASSERT_TRUE(connectNow());
    EXPECT_FALSE(service->reportedConnectionFailure());
    // Disconnecting before the server stops keeps the end of the stream from being taken for a
    // lost connection, which would start a reconnect and change the status checked below.
    service->disconnect();
    server->stop();
    std::optional<Status> tested;
    service->testConnection([&](Status s) { tested = s; });
    ASSERT_TRUE(pumpUntil([&] { return tested.has_value(); }));
    EXPECT_EQ(tested->kind, Status::Kind::error);
    // The second report comes from testConnection, so it shares the flag with connect.
    EXPECT_EQ(reportCount(), 2);
    EXPECT_EQ(service->connectionStatus(), Status::disconnected()) << "a test changes no published state";
    EXPECT_FALSE(service->permittedClient());
}

TEST_F(ConnectionTest, SettingsChangedWhileTheCheckRunsFailTheAttempt) {
    // The slow answer leaves the check in flight while the port is changed below.
    server->fault({{"path", "/system_stats"}, {"kind", "slow"}, {"seconds", 0.5}});
    bool finished = false;
    service->connect([&] { finished = true; });
    // settingsDidChange() is not called, so the attempt has to notice the change by itself when
    // the check returns.
    settings->setInteger("comfyUI.port", server->port() + 1);
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
    EXPECT_EQ(service->connectionStatus(), Status::error(ComfyUIService::settingsChangedText));
    EXPECT_FALSE(service->permittedClient());
}

// The slow check keeps the first attempt unfinished when the second starts.
TEST_F(ConnectionTest, OfTwoQuickConnectsTheSecondDecides) {
    server->fault({{"path", "/system_stats"}, {"kind", "slow"}, {"seconds", 0.3}});
    int finished = 0;
    service->connect([&] { ++finished; });
    service->connect([&] { ++finished; });
    // Both callbacks must run: a superseded attempt still tells its caller that it is over.
    ASSERT_TRUE(pumpUntil([&] { return finished == 2; }));
    EXPECT_EQ(service->connectionStatus().kind, Status::Kind::connected);
    EXPECT_EQ(requestsTo("/ws").size(), 1u) << "the superseded attempt opened no stream";
}

TEST_F(ConnectionTest, TurningTLSOnKeepsALoopbackConnectionAndDisconnectClosesIt) {
    ASSERT_TRUE(connectNow());
    settings->setBool("comfyUI.useTLS", true);
    service->settingsDidChange();
    EXPECT_EQ(service->connectionStatus().kind, Status::Kind::connected);
    EXPECT_TRUE(service->permittedClient());
    // Fetched before the disconnect, because permittedClient() is empty afterwards and the
    // revocation could no longer be seen.
    const auto grant = service->permittedClient()->grant();
    service->disconnect();
    EXPECT_EQ(service->connectionStatus(), Status::disconnected());
    EXPECT_FALSE(service->permittedClient());
    EXPECT_TRUE(grant->isRevoked());
    // Polled, since the server learns of the closing some time after disconnect() returns.
    ASSERT_TRUE(pumpUntil([&] { return server->state()["sockets"].empty(); })) << "the stream is closed too";
}

TEST_F(ConnectionTest, AServerWhoseWebSocketIsRefusedGivesTheProxyTextAndNoReconnect) {
    // The HTTP check succeeds and just the stream is refused. As the attempt is still waiting for
    // that stream, its end settles the wait with an error instead of starting a reconnect.
    server->nextWebSocket({{"kind", "refuse"}, {"status", 404}});
    EXPECT_FALSE(connectNow());
    EXPECT_EQ(service->connectionStatus(), Status::error(ComfyUIService::webSocketDoesNotOpenText));
    EXPECT_FALSE(service->isReconnecting());
}

// The socket is accepted but sends nothing, so the stream stays at opening and only the deadline
// can end the wait.
TEST_F(ConnectionTest, AStreamThatNeverSpeaksGivesTheProxyTextAtItsDeadline) {
    server->nextWebSocket({{"kind", "silent"}});
    bool finished = false;
    service->connect([&] { finished = true; });
    ASSERT_TRUE(pumpUntil([&] { return server->state()["sockets"].size() == 1; }));
    // Real time passes here while the manual clock stands still, so the attempt must still be
    // pending.
    pumpFor(100);
    EXPECT_FALSE(finished);
    EXPECT_EQ(service->connectionStatus().kind, Status::Kind::connecting);
    // Eleven steps of 900 ms make 9,900 ms; the 100 ms below complete the ten seconds.
    advance(std::chrono::milliseconds(9'900), std::chrono::milliseconds(900));
    EXPECT_FALSE(finished) << "not before ten seconds";
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
    EXPECT_EQ(service->connectionStatus(), Status::error(ComfyUIService::webSocketDoesNotOpenText));
    // Settling the wait after the deadline closes the stream before the error is set, so no socket
    // is left behind.
    ASSERT_TRUE(pumpUntil([&] { return server->state()["sockets"].empty(); })) << "the half-open stream is closed";
    EXPECT_FALSE(service->isReconnecting());
}

TEST_F(ConnectionTest, ARedirectedStreamEndsDisconnectedWithTheRedirectText) {
    // The redirect is remembered when its event arrives and acted on when the stream ends: first
    // the disconnect, then the error status, so the text is what remains visible.
    server->fault({{"path", "/ws"}, {"kind", "redirect"}, {"status", 302}, {"location", "http://192.168.1.9:8188/ws"}});
    EXPECT_FALSE(connectNow());
    EXPECT_EQ(service->connectionStatus().kind, Status::Kind::error);
    // Searched for and not compared whole, as the message may say more than the address.
    EXPECT_NE(service->connectionStatus().message.find("The server redirected to http://192.168.1.9:8188/ws"),
              std::string::npos)
        << service->connectionStatus().message;
    EXPECT_FALSE(service->permittedClient());
    EXPECT_FALSE(service->isReconnecting());
}

TEST_F(ConnectionTest, ADisconnectWhileTheStreamIsAwaitedEndsTheAttemptAtOnce) {
    server->nextWebSocket({{"kind", "silent"}});
    std::optional<bool> result;
    // Called directly and not through connect(), because its callback carries the result that is
    // checked below.
    service->establishConnection([&](bool connected) { result = connected; });
    ASSERT_TRUE(pumpUntil([&] { return server->state()["sockets"].size() == 1; }));
    // The clock is not advanced in this test, so the deadline cannot be what ends the attempt.
    service->disconnect();
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); })) << "no wait for the stream's deadline";
    EXPECT_FALSE(*result);
    // The proxy text would show here if the wait had ended as a stream that did not open.
    EXPECT_EQ(service->connectionStatus(), Status::disconnected()) << "the disconnect decides the status";
}

}  // namespace
}  // namespace vardel::test
