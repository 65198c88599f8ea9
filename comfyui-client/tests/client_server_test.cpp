/*
 * Runs ComfyUIClient against a test server over HTTP and checks the results, the errors, the files
 * on disk and the requests the server recorded. The suite shares one server, which is reset before
 * each test; the clients of a test share a fresh grant. A test that needs a special reply
 * registers a fault for a path first and then makes the call. Two helpers turn an expected
 * exception into a value whose details can be compared. Tests that interrupt work in progress
 * first poll until it has visibly begun.
 */
#include "test_server.h"

#include "comfyui-client/comfyui_client.h"
#include "comfyui-client/comfyui_connection_failure.h"
#include "comfyui-client/comfyui_prompt_rejection.h"
#include "comfyui-client/platform_errors.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace comfyui {
namespace {

using Json = nlohmann::json;
using V = AnyCodableValue;
using testing::TempDir;
using testing::TestServer;

// An input fed by another node is written as a two-element array of node id and output index:
// `linkTo("4", 1)` gives ["4", 1].
V linkTo(const char* node, int output) {
    return V(V::Array{V(node), V(output)});
}

// A small text-to-image graph keyed by node id. Node 4 supplies the model (output 0), the text
// encoder (1) and the decoder (2); node 3 samples, 8 decodes and 9 saves, so results appear under
// "9". Tests raise `steps` to lengthen a run and pass an unknown `checkpoint` to have the prompt
// rejected.
ComfyUIGraph workflow(std::int64_t seed = 7, int steps = 3, const char* checkpoint = "sd_xl_base_1.0.safetensors") {
    ComfyUIGraph g;
    g["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V(checkpoint)}}};
    g["5"] = {"EmptyLatentImage", {{"width", V(64)}, {"height", V(64)}, {"batch_size", V(1)}}};
    g["6"] = {"CLIPTextEncode", {{"text", V("a lighthouse")}, {"clip", linkTo("4", 1)}}};
    g["7"] = {"CLIPTextEncode", {{"text", V("")}, {"clip", linkTo("4", 1)}}};
    g["3"] = {"KSampler",
              {{"model", linkTo("4", 0)}, {"seed", V(seed)}, {"steps", V(steps)}, {"cfg", V(7.0)},
               {"sampler_name", V("euler")}, {"scheduler", V("normal")}, {"positive", linkTo("6", 0)},
               {"negative", linkTo("7", 0)}, {"latent_image", linkTo("5", 0)}, {"denoise", V(1.0)}}};
    g["8"] = {"VAEDecode", {{"samples", linkTo("3", 0)}, {"vae", linkTo("4", 2)}}};
    g["9"] = {"SaveImage", {{"images", linkTo("8", 0)}, {"filename_prefix", V("ComfyUI")}}};
    return g;
}

// Returns the expected error by value so that a test can check several of its properties. Another
// standard exception is recorded as a failure and rethrown. If nothing is thrown there is no error
// to return, so the helper records that and throws, which ends the test.
template <typename F>
ComfyUIError comfyErrorOf(F&& operation) {
    try {
        operation();
    } catch (const ComfyUIError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        throw;
    }
    ADD_FAILURE() << "expected a ComfyUIError";
    throw std::logic_error("no error");
}

// The counterpart for transfer failures. UrlError derives from std::exception, so its handler has
// to come first or the general one would take it.
template <typename F>
UrlError urlErrorOf(F&& operation) {
    try {
        operation();
    } catch (const UrlError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        throw;
    }
    ADD_FAILURE() << "expected a UrlError";
    throw std::logic_error("no error");
}

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
    // comparing two results proves little unless one is known to have content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the suite's server and the current test's grant, and offers the lookups that several tests
// need.
class ComfyUIClientServerTest : public ::testing::Test {
protected:
    // Started once for the suite, not per test. State that a test leaves on the server therefore
    // reaches the next one unless `reset` clears it.
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server().reset();
        // A revoked grant makes later requests fail, so one left over from the revocation test
        // would break the tests after it.
        grant_ = std::make_shared<ComfyUIConnectionGrant>();
    }

    static TestServer& server() { return *server_; }
    // Builds a new client per call. What the clients of one test have in common is `grant_`, so
    // revoking it affects them together.
    ComfyUIClient client(ComfyUIClient::Timeouts timeouts = {std::chrono::seconds(30), std::chrono::seconds(15)}) {
        return ComfyUIClient(server().endpoint(), grant_, timeouts);
    }
    Json requestsTo(const std::string& path) {
        Json found = Json::array();
        // The state is kept in a local because the loop walks a reference into it; looping over
        // `server().state()["requests"]` directly would leave that reference pointing into a
        // destroyed temporary.
        const Json state = server().state();
        for (const Json& request : state["requests"]) {
            // Exact comparison, so an empty result means that no request with this very path was
            // recorded.
            if (request["path"] == path) {
                found.push_back(request);
            }
        }
        return found;
    }
    // The finished prompt's history, asking until the server has recorded it.
    ComfyUIHistoryEntry finishedHistory(const std::string& promptID) {
        // Bounds the polling, so a prompt that does not finish fails the test after about a minute
        // instead of hanging the suite.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true) {
            try {
                return client().history(promptID);
            } catch (const ComfyUIError& error) {
                // An unknown prompt is the sign that it has not finished yet, so it leads to
                // another try. Other errors are rethrown at once, and this one too after the
                // deadline.
                if (error.errorCase() != ComfyUIError::Case::promptNotFound ||
                    std::chrono::steady_clock::now() > deadline) {
                    throw;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static TestServer* server_;
    std::shared_ptr<ComfyUIConnectionGrant> grant_;
};

TestServer* ComfyUIClientServerTest::server_ = nullptr;

TEST_F(ComfyUIClientServerTest, SystemStatsSendsNoOriginAndNoExtraHeaders) {
    const ComfyUISystemStats stats = client().systemStats();
    EXPECT_EQ(stats.system.os, "posix");
    EXPECT_EQ(stats.system.comfyuiVersion, "0.3.40");
    const Json requests = requestsTo("/system_stats");
    // ASSERT instead of EXPECT: the lines below index the first request, which must exist.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_FALSE(requests[0]["headers"].contains("Origin"));
    EXPECT_FALSE(requests[0]["headers"].contains("Authorization"));
}

// Takes one prompt through its whole course: queue, wait for the history, then download the image
// that the history names.
TEST_F(ComfyUIClientServerTest, PromptRunsToHistoryAndDownload) {
    const ComfyUIPromptResponse queued = client().queuePrompt(workflow(), "client-1");
    EXPECT_FALSE(queued.promptID.empty());
    EXPECT_GE(queued.number, 1);
    EXPECT_EQ(requestsTo("/prompt")[0]["headers"]["Content-Type"], "application/json");

    const ComfyUIHistoryEntry entry = finishedHistory(queued.promptID);
    EXPECT_EQ(entry.outcome(), ComfyUIHistoryOutcome::succeeded());
    // Stops here if node 9 reported nothing, because `at("9")` below would throw.
    ASSERT_TRUE(entry.outputs.contains("9"));
    const auto& image = entry.outputs.at("9").images->front();

    TempDir dir;
    const auto destination = dir.path() / "out.png";
    const std::int64_t written =
        client().downloadImage(image.filename, image.subfolder, image.type, destination, 1 << 30);
    // The server's own copy on disk is the reference for both the returned byte count and the
    // downloaded content.
    const std::string onServer = readFile(server().dataDir() / "output" / image.filename);
    EXPECT_EQ(written, static_cast<std::int64_t>(onServer.size()));
    EXPECT_EQ(readFile(destination), onServer);
    // Rules out that the comparison above matched two empty strings, which `readFile` would return
    // for two missing files.
    EXPECT_TRUE(onServer.starts_with("\x89PNG"));
}

// Three kinds of refusal: a 400 with node errors becomes `promptRejected`, a 500 with an HTML page
// stays an `httpError` classified as `other`, and a 404 from /system_stats counts as `notComfyUI`.
TEST_F(ComfyUIClientServerTest, RefusedPromptsAndErrorPages) {
    const ComfyUIError rejected = comfyErrorOf([&] { client().queuePrompt(workflow(7, 3, "missing.ckpt"), "c"); });
    ASSERT_EQ(rejected.errorCase(), ComfyUIError::Case::promptRejected);
    EXPECT_EQ(rejected.statusCode(), 400);
    // Must hold before the first element is read below.
    ASSERT_EQ(rejected.rejection()->nodeFailures.size(), 1u);
    EXPECT_EQ(rejected.rejection()->nodeFailures[0].nodeID, "4");
    const std::string text = rejected.errorDescription();
    // The start and the end of the text are checked separately, because the server's list of known
    // checkpoints stands between them.
    EXPECT_TRUE(text.starts_with("ComfyUI rejected the workflow:\n\u2022 CheckpointLoaderSimple (node 4), ckpt_name: "
                                 "Value not in list: ckpt_name: 'missing.ckpt' not in "))
        << text;
    EXPECT_TRUE(text.ends_with("\n(HTTP 400: Prompt outputs failed validation)")) << text;

    server().fault({{"path", "/prompt"}, {"kind", "status"}, {"status", 500},
                    {"body", "<html><body>Internal Server Error</body></html>"}, {"content_type", "text/html"}});
    const ComfyUIError html = comfyErrorOf([&] { client().queuePrompt(workflow(), "c"); });
    EXPECT_EQ(html.errorCase(), ComfyUIError::Case::httpError);
    EXPECT_EQ(html.statusCode(), 500);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(html), ComfyUIConnectionFailure::other);

    server().fault({{"path", "/system_stats"}, {"kind", "status"}, {"status", 404}, {"body", "Not Found"}});
    const ComfyUIError missing = comfyErrorOf([&] { client().systemStats(); });
    EXPECT_EQ(missing.statusCode(), 404);
    EXPECT_EQ(ComfyUIConnectionFailure::classify(missing), ComfyUIConnectionFailure::notComfyUI);
}

TEST_F(ComfyUIClientServerTest, UploadSendsTheExactMultipartBodyAndRenamesOnAClash) {
    // The length is explicit because the embedded zero byte would otherwise end the string. 20
    // covers the 19 bytes written here and the literal's closing zero. The CRLF and the dashes
    // inside the image resemble a multipart delimiter and have to arrive unchanged.
    const std::string image("\x89PNG\r\n\x1A\n\0\r\n--binary", 20);
    EXPECT_EQ(client().uploadImage(image, "vardel-start-1.png"), "vardel-start-1.png");
    const Json upload = server().state()["last_upload"];
    const std::string contentType = upload["content_type"];
    const std::string prefix = "multipart/form-data; boundary=ComfyUIBoundary-";
    ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
    // The client picks a new identifier per upload, so the test reads it from the recorded header
    // and builds the expected body around it.
    const std::string uuid = contentType.substr(prefix.size());
    ASSERT_EQ(uuid.size(), 36u);
    // Compares the identifier with its own upper-case copy; a lower-case letter in it would make
    // the two differ.
    EXPECT_EQ(uuid, [&] {
        std::string upper = uuid;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return upper;
    }());
    const std::string boundary = "ComfyUIBoundary-" + uuid;
    // Written out byte for byte: a CRLF ends each header line, an empty line comes before each
    // part's content, and the final boundary carries two extra dashes.
    const std::string expected = "--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"image\"; filename=\"vardel-start-1.png\"\r\n" +
                                 "Content-Type: image/png\r\n\r\n" + image + "\r\n--" + boundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n" + "--" + boundary +
                                 "--\r\n";
    // The recorded body, decoded from base64.
    const std::string b64 = upload["body_b64"];
    // Base64 decoding: each character adds 6 bits, and a byte is taken off as soon as 8 are there.
    // "TWE=" adds 19 and 22 (12 bits, giving 'M', 4 left), then 4 (10 bits, giving 'a', 2 left);
    // '=' ends the loop and the leftover bits are dropped.
    std::string body;
    {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        int bits = 0;
        unsigned value = 0;
        for (char c : b64) {
            if (c == '=') {
                break;
            }
            // Older bits shift out at the top of `value`. That does no harm, as fewer than 8
            // unread bits are held before each step and the rest is masked off.
            value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                body += static_cast<char>((value >> bits) & 0xFF);
            }
        }
    }
    EXPECT_EQ(body, expected);
    // The static builder must give the same bytes as the real upload when it gets the same
    // boundary.
    EXPECT_EQ(ComfyUIClient::multipartBody(image, "vardel-start-1.png", boundary), expected);
    EXPECT_EQ(readFile(server().dataDir() / "input" / "vardel-start-1.png"), image);

    // A second upload under the same name is stored under a new one. The client returns the
    // server's name, so callers must go on with the returned name and not the one they sent.
    EXPECT_EQ(client().uploadImage(image, "vardel-start-1.png"), "vardel-start-1 (1).png");
}

TEST_F(ComfyUIClientServerTest, UploadLimitAndReplies) {
    // The limit is inclusive: exactly `maxUploadBytes` goes through, one byte more does not.
    const std::string atLimit(ComfyUIClient::maxUploadBytes, 'x');
    EXPECT_EQ(client().uploadImage(atLimit, "big.png"), "big.png");
    // Clears the record of the first upload; without this the check for no upload requests below
    // would find it.
    server().reset();
    const std::string overLimit(ComfyUIClient::maxUploadBytes + 1, 'x');
    EXPECT_EQ(comfyErrorOf([&] { client().uploadImage(overLimit, "big.png"); }).errorCase(),
              ComfyUIError::Case::uploadTooLarge);
    // The refusal happens in the client, before anything is sent.
    EXPECT_TRUE(requestsTo("/upload/image").empty());

    server().fault({{"path", "/upload/image"}, {"kind", "status"}, {"status", 200},
                    {"body", R"({"name": "a.png", "subfolder": "x", "type": "input"})"}});
    // A subfolder in the reply is put in front of the name, joined by a slash.
    EXPECT_EQ(client().uploadImage("img", "a.png"), "x/a.png");
    server().fault({{"path", "/upload/image"}, {"kind", "status"}, {"status", 200},
                    {"body", R"({"name": "", "subfolder": "", "type": "input"})"}});
    // Status 200 is not enough: without a file name there is nothing to return, so the reply
    // counts as invalid.
    EXPECT_EQ(comfyErrorOf([&] { client().uploadImage("img", "a.png"); }).errorCase(),
              ComfyUIError::Case::invalidResponse);
}

TEST_F(ComfyUIClientServerTest, QueueDeleteAndInterrupt) {
    // Slows the steps down so that, with 400 of them, the first prompt is still running and the
    // second still waiting while the queue is examined.
    server().post("/_test/config", {{"step_delay", 0.25}});
    const auto first = client().queuePrompt(workflow(1, 400), "c");
    const auto second = client().queuePrompt(workflow(2, 400), "c");
    // The set joins running and pending prompts, so both ids are expected whichever state each has
    // reached.
    std::set<std::string> ids = client().queue();
    EXPECT_TRUE(ids.contains(first.promptID));
    EXPECT_TRUE(ids.contains(second.promptID));

    client().deleteQueuedPrompt(second.promptID);
    ids = client().queue();
    EXPECT_TRUE(ids.contains(first.promptID));
    EXPECT_FALSE(ids.contains(second.promptID));

    // Interrupting the running prompt ends it as failed with the interruption text.
    while (server().state()["running"] != first.promptID) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sent after the loop above has seen the prompt running; before that there would be no run to
    // interrupt.
    client().interrupt(first.promptID);
    const ComfyUIHistoryEntry entry = finishedHistory(first.promptID);
    // The interrupted prompt still gets a history entry, with the client's fixed text as the
    // reason for its failure.
    EXPECT_EQ(entry.outcome(), ComfyUIHistoryOutcome::failed(std::string(ComfyUIClient::interruptedMessage)));
    // The server outlives this test, so the short delay is set again.
    server().post("/_test/config", {{"step_delay", 0.01}});
    // The second prompt was deleted before it ran and so has no history.
    EXPECT_EQ(comfyErrorOf([&] { client().history(second.promptID); }).errorCase(),
              ComfyUIError::Case::promptNotFound);
}

TEST_F(ComfyUIClientServerTest, QueueReplyCaps) {
    // "A" stands in both lists, and the result is a set, so three entries give two ids.
    const Json base = {{"queue_running", Json::array({Json::array({1, "A"})})},
                       {"queue_pending", Json::array({Json::array({2, "B"}), Json::array({3, "A"})})}};
    // The reply has exactly the largest permitted size. Being chunked it announces no length, so
    // the client can enforce the cap only by counting what arrives.
    server().fault({{"path", "/queue"}, {"kind", "json_size"}, {"size", ComfyUIClient::largeReplyBytes},
                    {"chunked", true}, {"base", base}});
    EXPECT_EQ(client().queue(), (std::set<std::string>{"A", "B"}));

    server().fault({{"path", "/queue"}, {"kind", "json_size"}, {"size", ComfyUIClient::largeReplyBytes + 1},
                    {"chunked", true}, {"base", base}});
    EXPECT_EQ(comfyErrorOf([&] { client().queue(); }).errorCase(), ComfyUIError::Case::responseTooLarge);

    // The same size with an announced length: the check of the announcement has to accept the
    // exact cap as well.
    server().fault({{"path", "/queue"}, {"kind", "json_size"}, {"size", ComfyUIClient::largeReplyBytes},
                    {"chunked", false}, {"base", base}});
    EXPECT_EQ(client().queue().size(), 2u);

    // An announced length over the cap is refused before any body byte is read: the client hangs
    // up while the server still waits to send.
    server().fault({{"path", "/queue"}, {"kind", "announce"}, {"length", ComfyUIClient::largeReplyBytes + 1}});
    EXPECT_EQ(comfyErrorOf([&] { client().queue(); }).errorCase(), ComfyUIError::Case::responseTooLarge);
    Json notes;
    // The server writes its note on its own time, possibly after the client has already thrown.
    // The loop allows 250 rounds of 20 ms, about 5 seconds.
    for (int i = 0; i < 250 && !(notes = server().state()["notes"]).contains("announce"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(notes["announce"]["client_closed_before_body"], true);
}

// Reading the queue is lenient inside the object and strict about the object itself. A missing
// list, a list of the wrong type and an entry without a string id are passed over; a reply that is
// no object is refused. In the third case [1, 7] has a number for its id and [1] has none, which
// leaves "B".
TEST_F(ComfyUIClientServerTest, QueueReplyShapes) {
    struct Case {
        const char* body;
        std::set<std::string> ids;
    };
    const Case cases[] = {
        {R"({"queue_running": [[1, "A", {}]]})", {"A"}},
        {R"({"queue_running": [[1, "A"]], "queue_pending": [5]})", {"A"}},
        {R"({"queue_running": [[1, 7], [1], [2, "B"]], "queue_pending": "x"})", {"B"}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        server().fault({{"path", "/queue"}, {"kind", "status"}, {"status", 200}, {"body", c.body}});
        EXPECT_EQ(client().queue(), c.ids) << c.body;
    }
    server().fault({{"path", "/queue"}, {"kind", "status"}, {"status", 200}, {"body", "5"}});
    EXPECT_EQ(comfyErrorOf([&] { client().queue(); }).errorCase(), ComfyUIError::Case::invalidResponse);
}

// Bad ids and a well-formed but unknown one end in the same `promptNotFound`, so the error does
// not show whether a request was sent. The server's record does.
TEST_F(ComfyUIClientServerTest, IdentifiersStayInsideTheirPathSegment) {
    EXPECT_EQ(comfyErrorOf([&] { client().history("../queue"); }).errorCase(), ComfyUIError::Case::promptNotFound);
    EXPECT_EQ(comfyErrorOf([&] { client().history("unknown-id"); }).errorCase(), ComfyUIError::Case::promptNotFound);
    EXPECT_EQ(comfyErrorOf([&] { client().history("a/b"); }).errorCase(), ComfyUIError::Case::promptNotFound);
    EXPECT_EQ(comfyErrorOf([&] { client().history(""); }).errorCase(), ComfyUIError::Case::promptNotFound);
    // 65 letters: each character is acceptable, but the id is too long.
    EXPECT_EQ(comfyErrorOf([&] { client().history(std::string(65, 'a')); }).errorCase(),
              ComfyUIError::Case::promptNotFound);
    // "../queue" must not have been resolved into a request for /queue.
    EXPECT_TRUE(requestsTo("/queue").empty());
    // An id that is not an identifier is refused before any request; a well-formed one is asked for.
    bool sawUnsafe = false;
    bool sawWellFormed = false;
    const Json state = server().state();
    for (const Json& request : state["requests"]) {
        // The undecoded path is examined, since an escaped slash would show up as "%2F" here and
        // could be hidden in the decoded form.
        const std::string raw = request["raw_path"];
        sawUnsafe = sawUnsafe || raw.find("..") != std::string::npos || raw.find("%2F") != std::string::npos ||
                    raw == "/history/";
        sawWellFormed = sawWellFormed || raw == "/history/unknown-id";
    }
    EXPECT_FALSE(sawUnsafe);
    // Proves that the loop looked at real requests; with an empty record the check above would
    // pass too.
    EXPECT_TRUE(sawWellFormed);
}

// Ids that the server hands out are held to the identifier rule as well, because a prompt id
// becomes a path segment in later history requests. A status of 200 does not help a bad one.
TEST_F(ComfyUIClientServerTest, AQueuedPromptWhoseIdIsNoIdentifierIsRefused) {
    for (const char* id : {"../x", "a b", ""}) {
        server().fault({{"path", "/prompt"}, {"kind", "status"}, {"status", 200},
                        {"content_type", "application/json"},
                        {"body", Json{{"prompt_id", id}, {"number", 1}, {"node_errors", Json::object()}}.dump()}});
        EXPECT_EQ(comfyErrorOf([&] { client().queuePrompt(workflow(), "client"); }).errorCase(),
                  ComfyUIError::Case::invalidResponse)
            << id;
    }
}

TEST_F(ComfyUIClientServerTest, ObjectInfoReadsTheComboFormsOptions) {
    // In this form the type name comes first and the choices sit under "options" in the second
    // element. Missing options, or options that are no list, give an empty result instead of an
    // error.
    const Json info = {{"UNETLoader",
                        {{"input",
                          {{"required",
                            {{"unet_name", Json::array({"COMBO", {{"options", {"flux1-dev.safetensors", "b.gguf"}}}})},
                             {"weight_dtype", Json::array({"COMBO", Json::object()})},
                             {"other", Json::array({"COMBO", {{"options", "not a list"}}})}}}}}}}};
    server().fault({{"path", "/object_info/UNETLoader"}, {"kind", "status"}, {"status", 200},
                    {"content_type", "application/json"}, {"body", info.dump()}});
    EXPECT_EQ(client().objectInfo("UNETLoader", "unet_name"),
              (std::vector<std::string>{"flux1-dev.safetensors", "b.gguf"}));
    EXPECT_TRUE(client().objectInfo("UNETLoader", "weight_dtype").empty());
    EXPECT_TRUE(client().objectInfo("UNETLoader", "other").empty());
}

// Deeply nested arrays are placed where the reader of each reply looks for its data, so a reader
// that recursed into them could exhaust the stack. The expected result is a DecodingError with a
// fixed message.
TEST_F(ComfyUIClientServerTest, RepliesNestedAMillionLevelsDeepAreRefusedWithTheReason) {
    struct Case {
        const char* path;
        const char* prefix;  // where the deep arrays sit: where the reader of the reply looks
        const char* suffix;
        std::function<void(ComfyUIClient&)> call;
    };
    const std::vector<Case> cases = {
        {"/object_info/CheckpointLoaderSimple", R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":)",
         "}}}}", [](ComfyUIClient& c) { c.objectInfo("CheckpointLoaderSimple", "ckpt_name"); }},
        {"/history/p1", R"({"p1":{"outputs":{},"status":{"status_str":"success","completed":true,"messages":)", "}}}",
         [](ComfyUIClient& c) { c.history("p1"); }},
        {"/queue", R"({"queue_running":)", "}", [](ComfyUIClient& c) { c.queue(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The server is given the depth and the text on both sides, so the test need not build or
        // send the large body itself.
        server().fault(
            {{"path", c.path}, {"kind", "nested"}, {"depth", 1'000'000}, {"prefix", c.prefix}, {"suffix", c.suffix}});
        // A named client is needed because `call` takes a non-const reference, which cannot bind
        // to the temporary that `client()` returns.
        ComfyUIClient comfy = client();
        try {
            c.call(comfy);
            ADD_FAILURE() << "the reply was accepted";
        } catch (const DecodingError& error) {
            EXPECT_STREQ(error.what(), "The reply nests its values more than 64 levels deep.");
        }
    }
    // A refused reply to a prompt is read for its node errors only when it is shallow enough.
    EXPECT_FALSE(ComfyUIPromptRejection::parse(R"({"error": {"type": "x", "message": "m", "details": )" +
                                               std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}"));
    // The counterpart with shallow details: it is parsed, so the refusal above is due to the depth
    // and not to the shape of the error object.
    EXPECT_TRUE(ComfyUIPromptRejection::parse(R"({"error": {"type": "x", "message": "m", "details": [[]]}})"));
}

// Choices keep the server's order. A numeric input, an unknown input and an unknown node give an
// empty list, not an error.
TEST_F(ComfyUIClientServerTest, ObjectInfoChoices) {
    EXPECT_EQ(client().objectInfo("CheckpointLoaderSimple", "ckpt_name"),
              (std::vector<std::string>{"sd_xl_base_1.0.safetensors", "v1-5-pruned-emaonly.safetensors"}));
    EXPECT_TRUE(client().objectInfo("KSampler", "steps").empty());
    EXPECT_TRUE(client().objectInfo("KSampler", "no_such_input").empty());
    EXPECT_TRUE(client().objectInfo("NoSuchNode", "x").empty());
}

// Checks both reply forms with a list five times as long as the bound. The kept names are the
// first ones in order, while the check for a listed name still covers the part that was cut.
TEST_F(ComfyUIClientServerTest, AHugeListKeepsItsFirstChoicesAndStillKnowsEveryListedName) {
    for (const bool combo : {false, true}) {
        SCOPED_TRACE(combo ? "COMBO form" : "older form");
        // One fault serves both calls below, since the reply describes both inputs. The next round
        // replaces it with the other form.
        server().fault({{"path", "/object_info/CheckpointLoaderSimple"},
                        {"kind", "many_choices"},
                        {"node", "CheckpointLoaderSimple"},
                        {"inputs", {{"ckpt_name", 50'000}, {"other", 2}}},
                        {"combo", combo}});
        const ObjectInfoChoices choices = client().objectInfoChoices("CheckpointLoaderSimple", "ckpt_name", 10'000);
        // Counts what the server listed, not what was kept: 50,000 against 10,000 names.
        EXPECT_EQ(choices.listed, 50'000u);
        ASSERT_EQ(choices.names.size(), 10'000u);
        EXPECT_EQ(choices.names.front(), "ckpt_name-0000000.safetensors");
        EXPECT_EQ(choices.names.back(), "ckpt_name-0009999.safetensors");
        EXPECT_TRUE(choices.isCut());
        EXPECT_TRUE(choices.isListed("ckpt_name-0000000.safetensors"));
        // Numbering starts at 0, so 0049999 is the last of 50,000 names, far beyond the kept part,
        // and 0050000 is the first that was not listed.
        EXPECT_TRUE(choices.isListed("ckpt_name-0049999.safetensors"));
        EXPECT_FALSE(choices.isListed("ckpt_name-0050000.safetensors"));
        // The name belongs to the reply's other input and must not be mixed into this one's
        // choices.
        EXPECT_FALSE(choices.isListed("other-0000000.safetensors"));

        // A list within the bound is kept whole, with no hashes.
        const ObjectInfoChoices small = client().objectInfoChoices("CheckpointLoaderSimple", "other", 10'000);
        EXPECT_EQ(small.names, (std::vector<std::string>{"other-0000000.safetensors", "other-0000001.safetensors"}));
        EXPECT_EQ(small.listed, 2u);
        EXPECT_FALSE(small.isCut());
        EXPECT_TRUE(small.listedHashes.empty());
        EXPECT_TRUE(small.isListed("other-0000001.safetensors"));
        EXPECT_FALSE(small.isListed("other-0000002.safetensors"));
    }
}

// Calls the static decoders directly on JSON text, with no request involved. The whole reply is
// validated: a malformed node "M" has it refused even though "N" was asked for. An absent node is
// no error and gives no choices.
TEST_F(ComfyUIClientServerTest, ChoicesAreReadOnlyFromWellFormedDescriptions) {
    struct Case {
        const char* label;
        Json body;
        std::optional<std::vector<std::string>> names;  // none: refused as a decoding error
    };
    const Json good = {{"input", {{"required", {{"ckpt_name", Json::array({Json::array({"a", 7, "b"})})}}}}}};
    const std::vector<Case> cases = {
        {"non-string choices are passed over", {{"N", good}}, std::vector<std::string>{"a", "b"}},
        {"another node's bad shape is refused", {{"N", good}, {"M", {{"input", 3}}}}, std::nullopt},
        {"a specification that is no array", {{"N", {{"input", {{"required", {{"ckpt_name", "x"}}}}}}}}, std::nullopt},
        {"no such node", {{"M", good}}, std::vector<std::string>{}},
        {"not an object", Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // With a bound of 1 the two counts separate: for "a", 7, "b" two names are listed but
            // one is kept.
            const auto choices = ComfyUIClient::decodeObjectInfoChoices(c.body.dump(), "N", "ckpt_name", 1);
            ASSERT_TRUE(c.names) << "accepted";
            EXPECT_EQ(choices.listed, c.names->size());
            // `front()` on an empty vector is undefined, so the case without choices is left out
            // here.
            if (!c.names->empty()) {
                EXPECT_EQ(choices.names, std::vector<std::string>{c.names->front()});
            }
            // The unbounded decoder must return the full list for the same text.
            EXPECT_EQ(ComfyUIClient::decodeObjectInfo(c.body.dump(), "N", "ckpt_name"), *c.names);
        } catch (const DecodingError&) {
            // A refusal is right only where the case names no result. The decoders throw before
            // the remaining checks of the round are reached.
            EXPECT_FALSE(c.names) << "refused";
        }
    }
}

TEST_F(ComfyUIClientServerTest, RedirectsAreReportedNotFollowed) {
    const std::string target = server().url("/redirect-target");
    server().fault({{"path", "/system_stats"}, {"kind", "redirect"}, {"status", 301}, {"location", target}});
    const ComfyUIError error = comfyErrorOf([&] { client().systemStats(); });
    EXPECT_EQ(error.errorCase(), ComfyUIError::Case::redirected);
    // The error carries the redirect's target, so the caller can tell the user where the server
    // pointed.
    EXPECT_EQ(error.text(), target);
    // One request to the original path and none to the target: the redirect was neither repeated
    // nor followed.
    EXPECT_EQ(requestsTo("/system_stats").size(), 1u);
    EXPECT_TRUE(requestsTo("/redirect-target").empty());

    // The lenient check of /prompt still refuses a redirect.
    server().fault({{"path", "/prompt"}, {"kind", "redirect"}, {"status", 307}, {"location", target}});
    EXPECT_EQ(comfyErrorOf([&] { client().queuePrompt(workflow(), "c"); }).errorCase(), ComfyUIError::Case::redirected);
    EXPECT_TRUE(requestsTo("/redirect-target").empty());
}

// Takes one destination through a series of failures and checks what is left on disk. The order
// matters: the file written near the start must outlive the refusals that come before any body is
// stored.
TEST_F(ComfyUIClientServerTest, DownloadCapsAndFailuresLeaveNoFile) {
    server().post("/_test/file", {{"filename", "thousand.png"}, {"size", 1000}});
    TempDir dir;
    const auto destination = dir.path() / "dest.png";
    // The cap is inclusive: 1000 bytes pass with a cap of 1000, and below the same file is refused
    // with 999.
    EXPECT_EQ(client().downloadImage("thousand.png", "", "output", destination, 1000), 1000);
    EXPECT_EQ(std::filesystem::file_size(destination), 1000u);

    // Refused by its announced length: an older file of that name stays untouched.
    { std::ofstream(destination, std::ios::binary) << "older"; }
    EXPECT_EQ(comfyErrorOf([&] { client().downloadImage("thousand.png", "", "output", destination, 999); }).errorCase(),
              ComfyUIError::Case::responseTooLarge);
    EXPECT_EQ(readFile(destination), "older");

    EXPECT_EQ(comfyErrorOf([&] { client().downloadImage("missing.png", "", "output", destination, 1 << 20); })
                  .statusCode(),
              404);
    EXPECT_EQ(comfyErrorOf([&] { client().downloadImage("../secret", "", "output", destination, 1 << 20); })
                  .statusCode(),
              400);
    // A missing parent directory is not created; opening the file fails and surfaces as FileError.
    EXPECT_THROW(client().downloadImage("thousand.png", "", "output", dir.path() / "no" / "dir.png", 1 << 20), FileError);

    // Whatever the caller allows, one image stops at 200 MiB: an announced 200 MiB + 1 is refused.
    server().fault({{"path", "/view"}, {"kind", "announce"}, {"length", ComfyUIClient::maxImageBytes + 1}});
    // The caller allows 1 GiB here, so the refusal comes from the client's own bound: the smaller
    // of the two decides.
    EXPECT_EQ(comfyErrorOf([&] { client().downloadImage("x.png", "", "output", destination, std::int64_t{1} << 30); })
                  .errorCase(),
              ComfyUIError::Case::responseTooLarge);
    // Checked after the two failed requests as well, so it shows that the error replies did not
    // overwrite the older file either.
    EXPECT_EQ(readFile(destination), "older");

    // A body cut short after the first chunk was written leaves no file.
    std::filesystem::remove(destination);
    // Announces 1 MiB but sends 300 KiB. The older file was removed first, so a file found
    // afterwards could only come from this download.
    server().fault({{"path", "/view"}, {"kind", "cut"}, {"length", 1 << 20}, {"send", 300 * 1024}});
    const UrlError cut = urlErrorOf([&] { client().downloadImage("x.png", "", "output", destination, 1 << 30); });
    EXPECT_EQ(cut.code(), UrlError::Code::networkConnectionLost);
    EXPECT_FALSE(std::filesystem::exists(destination));
}

// Revokes the grant from the test's thread while another thread is downloading, then checks the
// error, the disk, the grant's count and how much the server sent.
TEST_F(ComfyUIClientServerTest, RevokingTheGrantStopsADownloadAndRemovesTheFile) {
    // 64 MiB in pieces of 256 KiB makes 256 pieces with a pause for each, which leaves time to
    // revoke in the middle.
    const std::int64_t total = 64 << 20;
    server().fault({{"path", "/view"}, {"kind", "slow_body"}, {"length", total}, {"chunk", 256 * 1024},
                    {"delay", 0.05}});
    TempDir dir;
    const auto destination = dir.path() / "big.png";
    // The async policy starts a thread at once; a deferred call would not begin before `get()`,
    // and the loop below would wait for nothing. The future is declared after `destination`, and
    // its destructor waits for the thread, so the captured references stay valid even if an ASSERT
    // leaves early.
    auto download = std::async(std::launch::async, [&] {
        return client().downloadImage("big.png", "", "output", destination, ComfyUIClient::maxImageBytes);
    });
    // Wait for the first 256 KiB chunk on disk, then revoke.
    while (!std::filesystem::exists(destination) || std::filesystem::file_size(destination) == 0) {
        // Paces the loop by 5 ms and ends the test if the download finishes or fails before data
        // is seen on disk; otherwise the loop could run forever.
        ASSERT_NE(download.wait_for(std::chrono::milliseconds(5)), std::future_status::ready);
    }
    grant_->revoke();
    // The revocation is reported as its own error case, distinct from a cancellation by the
    // caller.
    EXPECT_EQ(comfyErrorOf([&] { download.get(); }).errorCase(), ComfyUIError::Case::connectionRevoked);
    EXPECT_FALSE(std::filesystem::exists(destination));
    // The stopped request must have signed off from the grant, failure or not.
    EXPECT_EQ(grant_->runningCount(), 0u);
    Json notes;
    for (int i = 0; i < 250 && !(notes = server().state()["notes"]).contains("slow_body"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Less than the full length sent means that the transfer itself was broken off, not just its
    // result thrown away.
    EXPECT_LT(notes["slow_body"]["sent"].get<std::int64_t>(), total);
    // Every later request fails at once.
    EXPECT_EQ(comfyErrorOf([&] { client().systemStats(); }).errorCase(), ComfyUIError::Case::connectionRevoked);
}

// Goes through the ways a server can fail and the class each one gets for the user, then checks
// that normal service resumes.
TEST_F(ComfyUIClientServerTest, FaultsSurvived) {
    // Not running: a port that nothing listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one at `bind`.
    // `getsockname` reads it back, and closing the socket leaves a port where connections are
    // refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int freePort = ntohs(address.sin_port);
    close(probe);
    const ComfyUIClient absent(ComfyUIEndpoint::make("127.0.0.1", freePort, false), grant_);
    const UrlError refused = urlErrorOf([&] { absent.systemStats(); });
    EXPECT_EQ(ComfyUIConnectionFailure::classify(refused), ComfyUIConnectionFailure::notRunning);

    // Time-out.
    server().fault({{"path", "/system_stats"}, {"kind", "slow"}, {"seconds", 5}});
    // The second time-out governs this request: 600 ms against a reply held back for 5 seconds.
    const UrlError slow = urlErrorOf([&] { client({std::chrono::seconds(30), std::chrono::milliseconds(600)}).systemStats(); });
    EXPECT_EQ(ComfyUIConnectionFailure::classify(slow), ComfyUIConnectionFailure::timedOut);

    // Not JSON, or JSON of another shape.
    server().fault({{"path", "/system_stats"}, {"kind", "status"}, {"status", 200}, {"body", "hello"}});
    EXPECT_THROW(client().systemStats(), DecodingError);
    // Valid JSON without the expected "system" part fails in decoding just like plain text, and is
    // classified as a server that is not ComfyUI.
    server().fault({{"path", "/system_stats"}, {"kind", "status"}, {"status", 200}, {"body", R"({"devices": []})"}});
    try {
        client().systemStats();
        ADD_FAILURE() << "expected a decoding error";
    } catch (const DecodingError& error) {
        EXPECT_EQ(ComfyUIConnectionFailure::classify(error), ComfyUIConnectionFailure::notComfyUI);
    }

    // A body cut short, and a connection dropped without a reply.
    server().fault({{"path", "/system_stats"}, {"kind", "cut"}, {"length", 5000}, {"send", 100}});
    EXPECT_EQ(urlErrorOf([&] { client().systemStats(); }).code(), UrlError::Code::networkConnectionLost);
    server().fault({{"path", "/system_stats"}, {"kind", "drop"}});
    // A connection closed without a reply ends up in the same class as a refused one, unlike the
    // error page and the wrong JSON elsewhere in this suite.
    EXPECT_EQ(ComfyUIConnectionFailure::classify(urlErrorOf([&] { client().systemStats(); })),
              ComfyUIConnectionFailure::notRunning);

    // The server still answers afterwards.
    server().reset();
    EXPECT_EQ(client().systemStats().system.os, "posix");
}

// Cancels through the caller's stop token, where the revocation test goes through the grant.
TEST_F(ComfyUIClientServerTest, CallerCancellationEndsTheRequest) {
    server().fault({{"path", "/system_stats"}, {"kind", "slow"}, {"seconds", 10}});
    std::stop_source stop;
    auto request = std::async(std::launch::async, [&] { return client().systemStats(stop.get_token()); });
    // Waits until the server has recorded the request, so the stop hits one that is under way and
    // not one still to be sent.
    while (requestsTo("/system_stats").empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
    // The caller's own stop surfaces as CancellationError and not as a ComfyUIError.
    EXPECT_THROW(request.get(), CancellationError);
    // Cancelling one request leaves the grant valid for others, and the request no longer counts
    // as running.
    EXPECT_FALSE(grant_->isRevoked());
    EXPECT_EQ(grant_->runningCount(), 0u);
}

}  // namespace
}  // namespace comfyui
