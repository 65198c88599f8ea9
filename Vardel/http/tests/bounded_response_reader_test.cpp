/*
 * Checks BoundedResponse's data and post calls against a loopback server with canned replies. Each
 * test gets a fresh server from the fixture, asks for a path whose reply shows one behaviour, and
 * looks at the returned status and body or at the type of the exception. The POST tests also read
 * back what the server recorded, to see what really went over the wire. Replies are held to a
 * limit of 1 MiB unless a test passes a smaller one.
 */
#include "Vardel/http/bounded_response_reader.h"

#include "Vardel/http/tests/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vardel {
namespace {

using httptest::LoopbackServer;

constexpr std::int64_t limit = 1048576;

// Announces exactly the n bytes it sends, so a reader can judge the size from the head alone.
std::string withLength(std::size_t n) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'a');
}
// Names no length, so the body ends when the server closes and an excess shows only by counting
// the bytes that arrive.
std::string withoutLength(std::size_t n) { return "HTTP/1.0 200 OK\r\n\r\n" + std::string(n, 'b'); }

class BoundedResponseTest : public ::testing::Test {
protected:
    // The 2 MiB path announces 2097152 bytes but sends five, so only the announced length can make
    // that reply too large. The reply "stall" is a keyword for the server, which then sends a head
    // and one byte and goes quiet.
    LoopbackServer server{{
        {"/exact", withLength(limit)},
        {"/over", withLength(limit + 1)},
        {"/exact-unannounced", withoutLength(limit)},
        {"/over-unannounced", withoutLength(limit + 1)},
        {"/announces-2MiB", "HTTP/1.0 200 OK\r\nContent-Length: 2097152\r\n\r\nshort"},
        {"/empty", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"/missing", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
        {"/stall", "stall"},
        {"/accepted", "HTTP/1.0 202 Accepted\r\nContent-Length: 2\r\n\r\nok"},
        {"/moved", "HTTP/1.0 302 Found\r\nLocation: /accepted\r\nContent-Length: 0\r\n\r\n"},
        {"/failing", "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nsick"},
    }};
    BoundedReply get(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return BoundedResponse::data({server.url(path), {}, timeout}, limit);
    }
};

TEST_F(BoundedResponseTest, AReplyOfExactlyTheLimitIsRead) {
    // The limit is inclusive: 1048576 bytes pass with and without an announced length, while the
    // next test refuses 1048577.
    for (const char* path : {"/exact", "/exact-unannounced"}) {
        SCOPED_TRACE(path);
        const auto reply = get(path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), static_cast<std::size_t>(limit));
    }
}

TEST_F(BoundedResponseTest, OneByteOverTheLimitIsRefused) {
    for (const char* path : {"/over", "/over-unannounced", "/announces-2MiB"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(get(path), BoundedResponse::TooLarge);
    }
}

TEST_F(BoundedResponseTest, EmptyAndErrorRepliesComeBackForTheCallerToJudge) {
    auto reply = get("/empty");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
    // Zero here is an announced length, taken from the Content-Length line of the reply.
    EXPECT_EQ(reply.contentLength, 0);
    reply = get("/missing");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "nope");
}

TEST_F(BoundedResponseTest, TheOverallTimeOutEndsAStalledReply) {
    try {
        get("/stall", std::chrono::milliseconds(300));
        // FAIL records the failure and returns without throwing, so the catch below sees only what
        // the reader throws.
        FAIL() << "a stalled reply must fail";
    } catch (const BoundedResponse::Failed& e) {
        EXPECT_EQ(e.curlCode(), 28);  // CURLE_OPERATION_TIMEDOUT
    }
}

TEST_F(BoundedResponseTest, CancellationAndRefusedSchemes) {
    // The flag is already set before the call, so the request has to be given up although the
    // server would answer it in full.
    std::atomic<bool> cancelled{true};
    EXPECT_THROW(BoundedResponse::data(BoundedRequest{server.url("/exact"), {}}, limit, &cancelled), BoundedResponse::Cancelled);
    EXPECT_THROW(BoundedResponse::data(BoundedRequest{"file:///etc/hostname", {}}, limit), BoundedResponse::Failed);
}

TEST_F(BoundedResponseTest, APostCarriesItsHeadersAndBodyWhole) {
    // Bodies of no bytes, of text with a NUL and line breaks, and of 3 MiB (past libcurl's own
    // buffer and its "Expect" threshold).
    // The literal's own length (17 bytes), not a count written beside it, which read past its end.
    using namespace std::string_literals;
    // The s suffix keeps the NUL and what follows it; a plain literal would be cut there, to 7 of
    // its 17 bytes.
    const std::string bodies[] = {"", "{\"a\":1}\0\r\n\r\nafter"s, std::string(3 << 20, 'z')};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.size());
        const BoundedRequest request{server.url("/accepted"), {"Content-Type: application/json", "X-Key: s3cret"}};
        const auto reply = BoundedResponse::post(request, body, limit);
        EXPECT_EQ(reply.status, 202);
        EXPECT_EQ(reply.body, "ok");
        const auto seen = server.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().path, "/accepted");
        // The leading line break ties the match to the start of a header line.
        EXPECT_NE(seen.back().head.find("\r\nContent-Type: application/json"), std::string::npos);
        EXPECT_NE(seen.back().head.find("\r\nX-Key: s3cret"), std::string::npos);
        EXPECT_EQ(seen.back().body.size(), body.size());
        // EXPECT_TRUE keeps a mismatch from printing both bodies, which can be 3 MiB each.
        EXPECT_TRUE(seen.back().body == body);
    }
}

TEST_F(BoundedResponseTest, APostsReplyKeepsTheReadersBounds) {
    const BoundedRequest moved{server.url("/moved"), {}};
    EXPECT_EQ(BoundedResponse::post(moved, "x", limit).status, 302) << "redirects are not followed";
    // Had the redirect been followed, the request for /accepted would be a second entry.
    EXPECT_EQ(server.seen().size(), 1u);
    const auto failing = BoundedResponse::post({server.url("/failing"), {}}, "x", limit);
    EXPECT_EQ(failing.status, 500);
    EXPECT_EQ(failing.body, "sick");
    EXPECT_THROW(BoundedResponse::post({server.url("/over"), {}}, "x", limit), BoundedResponse::TooLarge);
    // The reply "ok" has two bytes, one more than this call's limit of 1.
    EXPECT_THROW(BoundedResponse::post({server.url("/accepted"), {}}, "x", 1), BoundedResponse::TooLarge);
    try {
        BoundedResponse::post({server.url("/stall"), {"X-Key: s3cret"}, std::chrono::milliseconds(300)}, "x", limit);
        FAIL() << "a stalled reply must fail";
    } catch (const BoundedResponse::Failed& e) {
        EXPECT_EQ(e.curlCode(), 28);  // CURLE_OPERATION_TIMEDOUT
        // The error text may end up in a log or on screen, so it must not carry a request header's
        // value.
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
    std::atomic<bool> stopping{true};
    EXPECT_THROW(BoundedResponse::post({server.url("/accepted"), {}}, "x", limit, &stopping), BoundedResponse::Cancelled);
    EXPECT_THROW(BoundedResponse::post({"file:///etc/hostname", {}}, "x", limit), BoundedResponse::Failed);
}

TEST_F(BoundedResponseTest, StoppingEndsAPostWhileTheServerStalls) {
    std::atomic<bool> stopping{false};
    // The server records a request before it begins to stall, so a non-empty list means the POST
    // has arrived and the flag is raised in mid-exchange, not before it.
    std::thread stopper([&] {
        while (server.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopping = true;
    });
    // The time-out is far off: only the stop ends the exchange.
    EXPECT_THROW(BoundedResponse::post({server.url("/stall"), {}, std::chrono::seconds(120)}, "x", limit, &stopping),
                 BoundedResponse::Cancelled);
    // EXPECT_THROW also catches exceptions of the wrong type, so the join is reached then too;
    // destroying a thread that is still joinable would end the program.
    stopper.join();
}

}  // namespace
}  // namespace vardel
