#include "test_server.h"

#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_connection_failure.h"
#include "comfyui-client/platform_errors.h"
#include "comfyui-client/comfyui_web_socket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace comfyui {
namespace {

using E = ComfyUIProgressEvent;
using Json = nlohmann::json;
using V = AnyCodableValue;
using testing::TestServer;

// A link is the two-element array of source node and output index, so linkTo("4", 1) becomes ["4",
// 1].
V linkTo(const char* node, int output) {
    return V(V::Array{V(node), V(output)});
}

// Node 4 feeds the sampler, the text encoder and the decoder, and node 6 serves as both positive
// and negative input. The tests rely on the sampler being node "3" with 3 steps, and they vary
// only the seed: 5 runs through, -1 makes the prompt fail.
ComfyUIGraph workflow(std::int64_t seed) {
    ComfyUIGraph g;
    g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V("sd_xl_base_1.0.safetensors")}}};
    g["5"] = {"EmptyLatentImage", {{"width", V(64)}, {"height", V(64)}, {"batch_size", V(1)}}};
    g["6"] = {"CLIPTextEncode", {{"text", V("a lighthouse")}, {"clip", linkTo("4", 1)}}};
    g["3"] = {"KSampler",
              {{"model", linkTo("4", 0)}, {"seed", V(seed)}, {"steps", V(3)}, {"cfg", V(7.0)},
               {"sampler_name", V("euler")}, {"scheduler", V("normal")}, {"positive", linkTo("6", 0)},
               {"negative", linkTo("6", 0)}, {"latent_image", linkTo("5", 0)}, {"denoise", V(1.0)}}};
    g["8"] = {"VAEDecode", {{"samples", linkTo("3", 0)}, {"vae", linkTo("4", 2)}}};
    g["9"] = {"SaveImage", {{"images", linkTo("8", 0)}, {"filename_prefix", V("ComfyUI")}}};
    return g;
}

// Turns three bytes at a time into four characters and pads a short tail with '='. The single byte
// 0xFF gives v = 0xFF0000, whose top two groups of six bits are 63 and 48, hence "/w==". An empty
// string skips the loop and both tail cases.
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the unsigned char casts, a byte such as 0xFF could sign-extend to -1 and
        // overwrite the bits of its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

class ComfyUIWebSocketServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server().reset(); }

    static TestServer& server() { return *server_; }
    ComfyUIWebSocket socket(const std::string& clientID = "client-ws") const {
        return ComfyUIWebSocket("127.0.0.1", server().port(), false, clientID);
    }
    // Every event up to the end of the stream.
    static std::vector<E> drain(ComfyUIEventStream& stream) {
        // Blocks until next() returns nullopt, so it suits only streams that the test expects to
        // end. A final Disconnected or Redirected is an ordinary event and is part of the result.
        std::vector<E> events;
        while (auto event = stream.next()) {
            events.push_back(std::move(*event));
        }
        return events;
    }
    // Waits for the server to record a closed socket and returns the close codes seen.
    Json closesAfter(std::size_t count) {
        // Polls for at most 1000 rounds of 20 ms, about 20 seconds, then returns what it has, so a
        // missing close shows up as a failed comparison in the caller.
        Json closes;
        for (int i = 0; i < 1000; ++i) {
            closes = server().state()["ws_closes"];
            if (closes.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return closes;
    }

    static TestServer* server_;
};

TestServer* ComfyUIWebSocketServerTest::server_ = nullptr;

TEST_F(ComfyUIWebSocketServerTest, FollowsAPromptFromStatusToItsEnd) {
    const std::string clientID = "client-run";
    // Connecting before the prompt is queued, and under the same client ID, lets the stream see
    // the run from its start.
    auto stream = socket(clientID).connect();
    EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));  // the status message at once

    const ComfyUIClient client(server().endpoint(), std::make_shared<ComfyUIConnectionGrant>());
    const std::string promptID = client.queuePrompt(workflow(5), clientID).promptID;
    std::vector<E> events;
    // Stops at Executed because the socket stays open after a prompt; reading on to the end of the
    // stream would block. The event is copied, not moved, since it is inspected right after.
    while (auto event = stream->next()) {
        events.push_back(*event);
        if (event->is<E::Executed>()) {
            break;
        }
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (E{E::Executed{promptID}}));
    bool sawSampler = false;
    bool sawLastStep = false;
    bool sawPreview = false;
    for (const E& event : events) {
        if (const auto* executing = event.as<E::Executing>()) {
            EXPECT_EQ(executing->promptID, promptID);
            sawSampler = sawSampler || executing->nodeID == "3";
        }
        if (const auto* progress = event.as<E::Progress>()) {
            EXPECT_EQ(progress->node, "3");
            EXPECT_EQ(progress->total, 3);
            sawLastStep = sawLastStep || progress->step == 3;
        }
        // FF D8 and FF D9 open and close a JPEG, so this check also proves that no frame header is
        // left before the picture and nothing trails it.
        if (const auto* preview = event.as<E::Preview>()) {
            EXPECT_TRUE(preview->bytes.starts_with("\xFF\xD8"));
            EXPECT_TRUE(preview->bytes.ends_with("\xFF\xD9"));
            sawPreview = true;
        }
    }
    EXPECT_TRUE(sawSampler);
    EXPECT_TRUE(sawLastStep);
    EXPECT_TRUE(sawPreview);

    // A failing prompt reports its error, then ends like every other with a null node.
    const std::string failing = client.queuePrompt(workflow(-1), clientID).promptID;
    std::optional<E> error;
    // The same stream goes on with the second prompt. The error is remembered and the loop reads
    // on to Executed, which shows that a failure doesn't close the stream.
    while (auto event = stream->next()) {
        if (event->is<E::Error>()) {
            error = event;
        }
        if (event->is<E::Executed>()) {
            EXPECT_EQ(event->as<E::Executed>()->promptID, failing);
            break;
        }
    }
    EXPECT_EQ(error, (E{E::Error{failing, "Sampler failed: the seed -1 is not allowed"}}));

    // The handshake carried no Origin header.
    const Json requests = server().state()["requests"];
    for (const Json& request : requests) {
        if (request["path"] == "/ws") {
            EXPECT_FALSE(request["headers"].contains("Origin"));
        }
    }
}

TEST_F(ComfyUIWebSocketServerTest, MalformedMessagesAreIgnoredAndPreviewsDecoded) {
    const std::string png = "\x89PNG\r\n\x1A\npicture";
    // The length is given because the literal starts with a zero byte; without it the string would
    // be empty.
    const std::string header("\x00\x00\x00\x01\x00\x00\x00\x02", 8);
    // The first eight messages must yield nothing: malformed text, an unknown type, an "executed"
    // message with only a prompt ID, and two binary frames that begin with zeros. The valid
    // preview and status come last, so an event leaking from an earlier message would take the
    // place of one expected below.
    server().nextWebSocket({{"kind", "script"},
                            {"messages",
                             Json::array({{{"text", "not json"}},
                                          {{"text", "[1, 2]"}},
                                          {{"text", R"({"type": "progress"})"}},
                                          {{"text", R"({"type": "progress", "data": 5})"}},
                                          {{"text", R"({"type": "mystery", "data": {}})"}},
                                          {{"text", R"({"type": "executed", "data": {"prompt_id": "x"}})"}},
                                          {{"binary", base64(std::string(40, '\0'))}},
                                          {{"binary", base64(std::string(16, '\0') + "\xFF\xD8jpeg")}},
                                          {{"binary", base64(header + png)}},
                                          {{"text", R"({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 7}}}})"}}})}});
    auto stream = socket().connect();
    EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));
    EXPECT_EQ(stream->next(), (E{E::Preview{png}}));
    EXPECT_EQ(stream->next(), (E{E::QueueRemaining{7}}));
}

TEST_F(ComfyUIWebSocketServerTest, MessageSizeLimit) {
    // Exactly 10 MiB is accepted.
    server().nextWebSocket({{"kind", "binary_size"}, {"size", ComfyUIWebSocket::kMaxMessageBytes}});
    {
        auto stream = socket().connect();
        EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));
        const auto preview = stream->next();
        ASSERT_TRUE(preview && preview->is<E::Preview>());
        // 10 MiB is 10485760 bytes, so 10485752 remain once the 8 header bytes are taken off.
        EXPECT_EQ(preview->as<E::Preview>()->bytes.size(), ComfyUIWebSocket::kMaxMessageBytes - 8);
        EXPECT_EQ(stream->next(), (E{E::QueueRemaining{3}}));
    }
    // One byte more fails the receive and ends the stream.
    server().nextWebSocket({{"kind", "binary_size"}, {"size", ComfyUIWebSocket::kMaxMessageBytes + 1}});
    auto stream = socket().connect();
    EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));
    const std::vector<E> rest = drain(*stream);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest[0].is<E::Disconnected>());
}

TEST_F(ComfyUIWebSocketServerTest, HandshakeRedirectIsReportedNotFollowed) {
    const std::string target = "ws://127.0.0.1:" + std::to_string(server().port()) + "/redirect-target";
    server().fault({{"path", "/ws"}, {"kind", "redirect"}, {"status", 301}, {"location", target}});
    auto stream = socket().connect();
    // A redirected handshake never becomes a socket, so not even the opening status arrives; the
    // one event carries the Location value unchanged.
    EXPECT_EQ(drain(*stream), (std::vector<E>{E{E::Redirected{target}}}));
    const Json requests = server().state()["requests"];
    for (const Json& request : requests) {
        EXPECT_NE(request["path"], "/redirect-target");
    }
}

TEST_F(ComfyUIWebSocketServerTest, CloseCodes) {
    // The consumer's cancellation while it waits closes with 1000 and ends without a final event.
    {
        auto stream = socket().connect();
        EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));
        std::stop_source stop;
        // The pause gives the main thread time to block in next(), so that the stop request hits a
        // waiting consumer.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        EXPECT_EQ(stream->next(stop.get_token()), std::nullopt);
        canceller.join();
        // Cancellation ends the stream for good: a later call without a token also returns nullopt
        // instead of waiting.
        EXPECT_EQ(stream->next(), std::nullopt);
    }
    EXPECT_EQ(closesAfter(1), Json::array({1000}));

    // A flood past the hard limit ends the stream with the overflow text and closes with 1001.
    server().reset();
    server().nextWebSocket({{"kind", "flood"}, {"count", 3000}});
    auto stream = socket().connect();
    EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));
    EXPECT_EQ(closesAfter(1), Json::array({1001}));  // the consumer has not read anything meanwhile
    const std::vector<E> events = drain(*stream);
    // What was buffered before the overflow is still delivered, from p0 up to p(kHardLimit - 1);
    // the later events are lost and a single Disconnected takes their place.
    ASSERT_EQ(events.size(), ComfyUIEventChannel::kHardLimit + 1);
    for (std::size_t i = 0; i < ComfyUIEventChannel::kHardLimit; ++i) {
        EXPECT_EQ(events[i], (E{E::Executed{"p" + std::to_string(i)}}));
    }
    EXPECT_EQ(events.back(), (E{E::Disconnected{ComfyUIEventChannel::kOverflowReason}}));
}

TEST_F(ComfyUIWebSocketServerTest, ProgressFloodIsCoalescedToTheNewestStep) {
    // The same 3000 messages that overflow the channel as Executed events must get through as
    // progress, since waiting steps are merged.
    server().nextWebSocket({{"kind", "flood"}, {"count", 3000}, {"progress", true}});
    auto stream = socket().connect();
    EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}}));
    std::optional<E> last;
    std::size_t received = 0;
    // Testing last first keeps the dereference off an empty optional, and the assertion in the
    // body makes sure that as<>() isn't null here.
    while (!last || last->as<E::Progress>()->step < 3000) {
        auto event = stream->next();
        ASSERT_TRUE(event && event->is<E::Progress>());
        last = event;
        ++received;
    }
    EXPECT_EQ(last, (E{E::Progress{"p", "3", 3000, 3000}}));
    // How many steps are merged depends on timing, so only the upper bound is fixed.
    EXPECT_LE(received, 3000u);
}

TEST_F(ComfyUIWebSocketServerTest, FaultsEndTheStreamWithADisconnect) {
    struct Case {
        const char* kind;
        // A null reason means that only the event type is checked, not its text.
        const char* reason;
    };
    const Case cases[] = {
        {"abrupt", "The network connection was lost."},
        {"server_close", "The server closed the connection."},
        {"bad_frame", nullptr},
    };
    for (const auto& c : cases) {
        server().nextWebSocket({{"kind", c.kind}});
        auto stream = socket().connect();
        EXPECT_EQ(stream->next(), (E{E::QueueRemaining{0}})) << c.kind;
        const std::vector<E> rest = drain(*stream);
        ASSERT_EQ(rest.size(), 1u) << c.kind;
        ASSERT_TRUE(rest[0].is<E::Disconnected>()) << c.kind;
        if (c.reason != nullptr) {
            EXPECT_EQ(rest[0].as<E::Disconnected>()->reason, c.reason) << c.kind;
        }
    }

    // No server at all.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind() pick a free one, getsockname() reads it back, and closing the
    // socket leaves a port on which nothing listens.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    auto absent = ComfyUIWebSocket("127.0.0.1", ntohs(address.sin_port), false, "c").connect();
    // A refused connection is reported as an event too; connect() itself doesn't throw.
    EXPECT_EQ(drain(*absent), (std::vector<E>{E{E::Disconnected{"Could not connect to the server."}}}));
}

}  // namespace
}  // namespace comfyui

namespace comfyui {
namespace {

// A server whose certificate nobody trusts: both the HTTP client and the event stream refuse it.
TEST(ComfyUITLSTest, UntrustedCertificatesAreRefused) {
    testing::TestServer server(true);
    if (!server.available()) {
        GTEST_SKIP() << "openssl could not make a test certificate";
    }
    const ComfyUIClient client(ComfyUIEndpoint::make("127.0.0.1", server.port(), true),
                               std::make_shared<ComfyUIConnectionGrant>());
    try {
        client.systemStats();
        ADD_FAILURE() << "expected a certificate failure";
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::Code::serverCertificateUntrusted) << error.what();
        EXPECT_EQ(ComfyUIConnectionFailure::classify(error), ComfyUIConnectionFailure::other);
    }

    auto stream = ComfyUIWebSocket("127.0.0.1", server.port(), true, "c").connect();
    std::vector<ComfyUIProgressEvent> events;
    while (auto event = stream->next()) {
        events.push_back(std::move(*event));
    }
    // The refusal comes before any message, so the stream holds the final event alone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].is<ComfyUIProgressEvent::Disconnected>());
}

}  // namespace
}  // namespace comfyui
