// The loopback test server answers as a real ComfyUI server does where the backend's behaviour
// depends on it: the first status message, the closing "executing" of every prompt to its own
// client, preview frames with and without metadata, /view's refusals, the Origin check of a
// loopback host, interrupts before 0.3.57, and one socket per client id.
#include "test_server.h"

#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_web_socket.h"
#include "comfyui-client/http_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace comfyui {
namespace {
namespace test_server_fidelity_test {

using E = ComfyUIProgressEvent;
using Json = nlohmann::json;
using V = AnyCodableValue;
using testing::TestServer;

V linkTo(const char* node, int output) { return V(V::Array{V(node), V(output)}); }

// A complete text-to-image prompt of small size. The seed sets the prompts of a test apart and
// also chooses an outcome, as -1 makes the server fail the prompt. Both conditionings come from
// the same text node.
ComfyUIGraph graph(std::int64_t seed, int steps = 2) {
    ComfyUIGraph g;
    g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V("sd_xl_base_1.0.safetensors")}}};
    g["5"] = {"EmptyLatentImage", {{"width", V(64)}, {"height", V(64)}, {"batch_size", V(1)}}};
    g["6"] = {"CLIPTextEncode", {{"text", V("a lighthouse")}, {"clip", linkTo("4", 1)}}};
    g["3"] = {"KSampler",
              {{"model", linkTo("4", 0)}, {"seed", V(seed)}, {"steps", V(steps)}, {"cfg", V(7.0)},
               {"sampler_name", V("euler")}, {"scheduler", V("normal")}, {"positive", linkTo("6", 0)},
               {"negative", linkTo("6", 0)}, {"latent_image", linkTo("5", 0)}, {"denoise", V(1.0)}}};
    g["8"] = {"VAEDecode", {{"samples", linkTo("3", 0)}, {"vae", linkTo("4", 2)}}};
    g["9"] = {"SaveImage", {{"images", linkTo("8", 0)}, {"filename_prefix", V("ComfyUI")}}};
    return g;
}

// Starting a Python process is slow, so the tests of this suite share one server, and each begins
// with a reset. A test that leaves a prompt running or queued must clear it away itself, as the
// version test does with a restart.
class TestServerFidelityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server().reset(); }
    static TestServer& server() { return *server_; }
    // Makes a new client with a new grant for each call, so no connection state carries over
    // between requests.
    ComfyUIClient client() const { return ComfyUIClient(server().endpoint(), std::make_shared<ComfyUIConnectionGrant>()); }

    // Returns the bare status code and discards the body. Refusals such as 403 come back as values
    // here, which lets the tests compare them directly.
    long status(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) const {
        HttpRequest request;
        request.url = server().url(path);
        request.headers = std::move(headers);
        request.timeout = std::chrono::seconds(20);
        return HttpClient::perform(request, [](const HttpResponseHead&) {}, [](std::string_view) {}).statusCode;
    }

    // Events of the stream until `done` says so (or the stream ends).
    static std::vector<E> until(ComfyUIEventStream& stream, const std::function<bool(const E&)>& done) {
        std::vector<E> events;
        while (auto event = stream.next()) {
            // The event is stored before it is tested, so the one that ended the wait is the last
            // in the result. If the last event does not satisfy the condition, the stream ended
            // first.
            events.push_back(*event);
            if (done(*event)) break;
        }
        return events;
    }

    static TestServer* server_;
};

TestServer* TestServerFidelityTest::server_ = nullptr;

// Follows three prompts of one client, which succeed, fail and are interrupted, while a second
// client listens. Each of them must close with an Executed event carrying its own prompt id, and
// none of that may reach the second client.
TEST_F(TestServerFidelityTest, StatusComesFirstAndEveryPromptEndsWithExecutingNullToItsClientOnly) {
    auto mine = ComfyUIWebSocket("127.0.0.1", server().port(), false, "mine").connect();
    auto other = ComfyUIWebSocket("127.0.0.1", server().port(), false, "other").connect();
    auto first = mine->next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is<E::QueueRemaining>()) << "the status is sent at once";
    // Takes the second client's own status message and proves that its socket is registered before
    // any prompt is queued. Otherwise its later silence would prove nothing.
    ASSERT_TRUE(other->next());
    // A prompt that succeeds, one that fails (seed -1) and one that is interrupted.
    server().config({{"hold", true}});
    const std::string ok = client().queuePrompt(graph(1), "mine").promptID;
    const std::string failing = client().queuePrompt(graph(-1), "mine").promptID;
    std::string interrupted;
    for (const std::string& id : {ok, failing}) {
        if (id == ok) {
            // The first prompt is held until its executing message has been seen. The release then
            // lets it finish, and the failing prompt behind it gets its turn.
            until(*mine, [&](const E& e) { return e.is<E::Executing>() && e.as<E::Executing>()->promptID == ok; });
            server().post("/_test/release", Json::object());
        }
        // Matching on the prompt id matters, since the events of both prompts arrive one after the
        // other on the same stream.
        const auto events = until(*mine, [&](const E& e) { return e.is<E::Executed>() && e.as<E::Executed>()->promptID == id; });
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().is<E::Executed>()) << id;
        if (id == failing) {
            bool sawError = false;
            for (const auto& e : events) sawError = sawError || (e.is<E::Error>() && e.as<E::Error>()->promptID == failing);
            EXPECT_TRUE(sawError) << "the error comes before the closing executing";
        }
    }
    // The hold was released above, so it is set again for the third prompt, which has to be still
    // running when the interrupt arrives.
    server().reset();
    server().config({{"hold", true}});
    interrupted = client().queuePrompt(graph(2), "mine").promptID;
    // Waits for the prompt to start; an interrupt sent earlier would meet a queued prompt instead
    // of a running one.
    until(*mine, [&](const E& e) { return e.is<E::Executing>() && e.as<E::Executing>()->promptID == interrupted; });
    client().interrupt(interrupted);
    const auto events =
        until(*mine, [&](const E& e) { return e.is<E::Executed>() && e.as<E::Executed>()->promptID == interrupted; });
    // Guards the index below: with fewer than two events, size minus 2 would wrap round to a huge
    // number.
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[events.size() - 2].is<E::Error>()) << "interrupted, then the closing executing";
    // The other client heard only status messages.
    other->cancel();
    while (auto e = other->next()) EXPECT_TRUE(e->is<E::QueueRemaining>() || e->is<E::Disconnected>());
}

TEST_F(TestServerFidelityTest, PreviewsWithMetadataCarryAJSONHeaderFirst) {
    // Makes the server send previews in the form that puts a length and a JSON object before the
    // image.
    server().config({{"preview_metadata", true}});
    auto stream = ComfyUIWebSocket("127.0.0.1", server().port(), false, "previews").connect();
    // The server sends its status once it holds the socket; a prompt queued before that may run
    // its steps, previews and all, to no one.
    const auto first = stream->next();
    ASSERT_TRUE(first && first->is<E::QueueRemaining>());
    const std::string id = client().queuePrompt(graph(3), "previews").promptID;
    const auto events = until(*stream, [&](const E& e) { return e.is<E::Executed>() && e.as<E::Executed>()->promptID == id; });
    int previews = 0;
    for (const auto& e : events)
        if (const auto* p = e.as<E::Preview>()) {
            ++previews;
            // FF D8 opens every JPEG file. Had the JSON header been left in, the bytes would begin
            // with a brace or a length instead.
            EXPECT_TRUE(p->bytes.starts_with("\xFF\xD8")) << "the image, without the header";
        }
    // Without this count the loop would also pass if no preview had arrived at all.
    EXPECT_GE(previews, 1);
}

TEST_F(TestServerFidelityTest, ViewRefusesLikeTheRealServer) {
    // Creates the one file that the table can find; the other requests differ from the successful
    // one in a single respect.
    server().post("/_test/file", {{"filename", "kept.png"}, {"size", 8}});
    struct Case {
        const char* query;
        long status;
    };
    // The kind of refusal depends on the parameter. A file name that climbs up or is absolute
    // gives 400, as does an unknown type, while a subfolder that leaves the output folder gives
    // 403. The folder a/../.. shows that the path is judged after it is resolved, as it starts
    // harmlessly and still ends one level above.
    const Case cases[] = {
        {"filename=kept.png&type=output", 200},
        {"filename=../kept.png&type=output", 400},
        {"filename=%2Fetc%2Fpasswd&type=output", 400},
        {"filename=kept.png&subfolder=..%2F..%2Fetc&type=output", 403},
        {"filename=kept.png&subfolder=a%2F..%2F..&type=output", 403},
        {"filename=missing.png&type=output", 404},
        {"filename=kept.png&type=elsewhere", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(status(std::string("/view?") + c.query), c.status) << c.query;
}

TEST_F(TestServerFidelityTest, ALoopbackHostRefusesAForeignOrigin) {
    // The port belongs to the origin, so the server's own origin has to be written with it.
    const std::string host = "127.0.0.1:" + std::to_string(server().port());
    EXPECT_EQ(status("/system_stats", {{"Origin", "http://evil.example"}}), 403);
    EXPECT_EQ(status("/system_stats", {{"Origin", "http://" + host}}), 200);
    EXPECT_EQ(status("/system_stats"), 200);
    EXPECT_EQ(status("/system_stats", {{"Host", "studio.local:8188"}, {"Origin", "http://evil.example"}}), 200)
        << "only a loopback host is checked";
}

TEST_F(TestServerFidelityTest, ServersBefore0_3_57InterruptWhateverRuns) {
    // The same steps run against two reported versions. With 0.3.56, interrupting the queued
    // prompt stops the running one, which must then end as failed; with 0.3.57 the running prompt
    // must not fail.
    for (const auto& [version, interruptsRunning] : {std::pair{"0.3.56", true}, std::pair{"0.3.57", false}}) {
        SCOPED_TRACE(version);
        server().restart();  // nothing left running from the round before
        server().config({{"version", version}, {"hold", true}});
        // Confirms that the client sees the configured version before its behaviour is judged by
        // it.
        EXPECT_EQ(client().systemStats().system.comfyuiVersion, std::optional<std::string>(version));
        const std::string running = client().queuePrompt(graph(4), "c").promptID;
        // The hold keeps the first prompt running, so this second one stays in the queue behind
        // it.
        const std::string queued = client().queuePrompt(graph(5), "c").promptID;
        while (server().state()["running"] != running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Names the queued prompt on purpose: whether the running one is hit shows if the id was
        // respected.
        client().interrupt(queued);
        server().post("/_test/release", Json::object());
        ComfyUIHistoryEntry entry;
        // The history call throws until the finished prompt has an entry, so it is repeated up to
        // 500 times with pauses of 10 ms, about five seconds of waiting besides the requests
        // themselves.
        for (int i = 0; i < 500; ++i) {
            try {
                entry = client().history(running);
                break;
            } catch (const ComfyUIError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // One comparison serves both rounds: failed must be true for the older version and false
        // for the newer.
        EXPECT_EQ(entry.outcome().kind == ComfyUIHistoryOutcome::Kind::failed, interruptsRunning);
    }
    // The newer server left the queued prompt alone: it runs now, held, and would hold up every
    // prompt the next test of this shared server queues (a reset ends the hold only until that test
    // asks for one again).
    server().restart();
}

// The server files its sockets under the client id. A second connection with the same id takes
// over the entry, and the end of either connection removes it, even if the other is still open.
TEST_F(TestServerFidelityTest, OneSocketPerClientIdAndAnEndRemovesTheEntryWhicheverSocketHoldsIt) {
    auto old = ComfyUIWebSocket("127.0.0.1", server().port(), false, "same").connect();
    // Waiting for the status message fixes the order: the first socket is registered before the
    // second connects.
    ASSERT_TRUE(old->next());
    auto fresh = ComfyUIWebSocket("127.0.0.1", server().port(), false, "same").connect();
    ASSERT_TRUE(fresh->next());
    // Two connections are open, but the id is listed once.
    EXPECT_EQ(server().state()["sockets"], Json::array({"same"}));
    old->cancel();
    // Drains the cancelled stream to its end before the server is asked again.
    while (old->next()) {
    }
    // The server notices the closed connection a little later, so its state is polled up to 200
    // times, with about two seconds of pauses. The newer socket is still open all this time, so
    // its own end cannot be what empties the list.
    for (int i = 0; i < 200 && !server().state()["sockets"].empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server().state()["sockets"].empty()) << "the newer socket lost its entry: it hears nothing more";
}

}  // namespace test_server_fidelity_test
}  // namespace
}  // namespace comfyui
