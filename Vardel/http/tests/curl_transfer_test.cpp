/*
 * Runs CurlTransfer against a loopback server and checks what libcurl returns, what the handlers
 * receive and what the server recorded. A test fills in Options, builds the transfer, then calls
 * perform directly or through run, which gathers status, head and body. The server belongs to the
 * fixture, so its list of requests starts empty in each test but grows across the transfers within
 * one, and the expected counts depend on their order.
 */
#include "Vardel/http/curl_transfer.h"

#include "Vardel/http/tests/loopback_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vardel {
namespace {

using httptest::LoopbackServer;

class CurlTransferTest : public ::testing::Test {
protected:
    LoopbackServer server{{
        {"/ok", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX-Mark: one\r\n\r\nhello"},
        {"/moved", "HTTP/1.0 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n"},
        {"/stall", "stall"},
    }};

    CurlTransfer::Options options(const std::string& path) {
        CurlTransfer::Options o;
        o.url = server.url(path);
        return o;
    }

    struct Run {
        CURLcode code;
        long status;
        std::string head;
        std::string body;
    };
    // The handlers stored here refer to the local result, so the transfer must not be performed
    // again after run returns unless new handlers are set.
    static Run run(CurlTransfer& transfer) {
        Run r{};
        transfer.onHeaderLine([&r](std::string_view line) {
            r.head += line;
            return true;
        });
        transfer.onBody([&r](std::string_view piece) {
            r.body += piece;
            return true;
        });
        r.code = transfer.perform();
        // Read after perform, since the status is known only once a reply has come in.
        r.status = transfer.responseCode();
        return r;
    }
};

TEST_F(CurlTransferTest, HandsOnTheRawHeaderLinesAndTheBody) {
    CurlTransfer transfer(options("/ok"));
    ASSERT_TRUE(transfer.ready());
    const auto r = run(transfer);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    // The blank line that ends the head is delivered as a header line too.
    EXPECT_EQ(r.head, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nX-Mark: one\r\n\r\n");
    EXPECT_EQ(r.body, "hello");
}

TEST_F(CurlTransferTest, ARedirectIsAReplyUnlessTheCallerNamesWhereItMayGo) {
    {
        CurlTransfer transfer(options("/moved"));
        const auto r = run(transfer);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 302);
        // One request: the 302 was handed back and /ok was never asked for.
        EXPECT_EQ(server.seen().size(), 1u);
    }
    {
        auto followed = options("/moved");
        followed.redirectProtocols = "http";
        followed.maxRedirects = 2;
        CurlTransfer transfer(std::move(followed));
        const auto r = run(transfer);
        EXPECT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
        // The list still holds the request of the first block; following the redirect adds /moved
        // and /ok, which makes three.
        ASSERT_EQ(server.seen().size(), 3u);
        EXPECT_EQ(server.seen().back().path, "/ok");
    }
    {
        // A redirect to a scheme not named is refused, not followed.
        auto httpsOnly = options("/moved");
        httpsOnly.redirectProtocols = "https";
        httpsOnly.maxRedirects = 2;
        CurlTransfer transfer(std::move(httpsOnly));
        EXPECT_EQ(run(transfer).code, CURLE_UNSUPPORTED_PROTOCOL);
        // Only /moved was added, so the refusal came before any request for the http target.
        EXPECT_EQ(server.seen().size(), 4u);
    }
}

TEST_F(CurlTransferTest, SendsTheCallersHeadersAndDropsTheOnesNamedEmpty) {
    auto o = options("/ok");
    // libcurl sends an Accept line by default, so its absence below shows that the bare name
    // removed it.
    o.headers = {"X-Key: s3cret", "Accept:"};
    CurlTransfer transfer(std::move(o));
    ASSERT_EQ(run(transfer).code, CURLE_OK);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].head.find("\r\nX-Key: s3cret"), std::string::npos);
    EXPECT_EQ(seen[0].head.find("\r\nAccept:"), std::string::npos);
}

TEST_F(CurlTransferTest, APostSendsItsBodyWhole) {
    using namespace std::string_literals;
    // The second body is five bytes with a NUL in the middle, which fails if any step treats it as
    // a C string.
    for (const std::string& body : {""s, "a\0b\r\n"s}) {
        SCOPED_TRACE(body.size());
        CurlTransfer transfer(options("/ok"));
        transfer.postBody(body);
        ASSERT_EQ(run(transfer).code, CURLE_OK);
        const auto seen = server.seen();
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_TRUE(seen.back().body == body);
    }
}

TEST_F(CurlTransferTest, EachHandlerEndsTheTransferByAnsweringFalse) {
    {
        CurlTransfer transfer(options("/ok"));
        std::string body;
        // Refuses the third line of the head, after the status line and Content-Length have been
        // accepted.
        transfer.onHeaderLine([](std::string_view line) { return !line.starts_with("X-Mark"); });
        transfer.onBody([&body](std::string_view piece) {
            body += piece;
            return true;
        });
        EXPECT_EQ(transfer.perform(), CURLE_WRITE_ERROR);
        EXPECT_EQ(body, "") << "no body after the head was refused";
    }
    {
        CurlTransfer transfer(options("/ok"));
        transfer.onBody([](std::string_view) { return false; });
        EXPECT_EQ(transfer.perform(), CURLE_WRITE_ERROR);
    }
    {
        // The server sends its head and then nothing: only the progress handler ends the wait.
        CurlTransfer transfer(options("/stall"));
        int calls = 0;
        // Answers true on calls 1 and 2 and false on call 3; the count checked below also shows
        // that no call follows the refusal.
        transfer.onProgress([&calls](std::int64_t, std::int64_t) { return ++calls < 3; });
        const CURLcode code = transfer.perform();
        EXPECT_EQ(code, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(calls, 3);
        EXPECT_FALSE(transfer.failureText(code).empty());
    }
}

TEST_F(CurlTransferTest, TheTimeOutsEndAStalledReply) {
    auto total = options("/stall");
    // Only the overall limit is set, so it alone can end this wait. No handlers are set either,
    // and the byte that arrives is accepted and dropped.
    total.totalTimeout = std::chrono::milliseconds(300);
    CurlTransfer overall(std::move(total));
    EXPECT_EQ(overall.perform(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_NE(std::string(overall.errorBuffer()), "");

    auto stalled = options("/stall");
    // The server sends one byte and falls silent, so the rate drops below one byte a second and
    // the transfer ends without any overall limit.
    stalled.stallTimeout = std::chrono::seconds(1);
    CurlTransfer slow(std::move(stalled));
    EXPECT_EQ(slow.perform(), CURLE_OPERATION_TIMEDOUT);
}

TEST_F(CurlTransferTest, SpeaksOnlyTheSchemesNamed) {
    CurlTransfer::Options file;
    // The default protocols allow http and https only, so a file address is refused even though
    // libcurl itself may support it.
    file.url = "file:///etc/hostname";
    CurlTransfer local(std::move(file));
    EXPECT_EQ(local.perform(), CURLE_UNSUPPORTED_PROTOCOL);

    auto httpsOnly = options("/ok");
    httpsOnly.protocols = "https";
    CurlTransfer plain(std::move(httpsOnly));
    EXPECT_EQ(plain.perform(), CURLE_UNSUPPORTED_PROTOCOL);
    // The https-only transfer was refused by its scheme before any request reached the server.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(CurlTransferTest, BypassingTheProxyIgnoresTheEnvironment) {
    // A proxy on a port nothing listens on: a transfer through it cannot connect.
    const char* before = std::getenv("http_proxy");
    // Copied into a string because setenv may replace the storage that getenv's pointer refers to.
    const std::string saved = before ? before : "";
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("NO_PROXY", "", 1);
    // The first transfer shows that the variable takes effect; without that, the success of the
    // second would prove nothing.
    CurlTransfer through(options("/ok"));
    const CURLcode viaProxy = through.perform();
    auto o = options("/ok");
    o.bypassProxy = true;
    CurlTransfer direct(std::move(o));
    const auto r = run(direct);
    // The proxy variable is put back before the checks, so a failing expectation cannot leave it
    // set for later tests.
    if (before) ::setenv("http_proxy", saved.c_str(), 1); else ::unsetenv("http_proxy");
    ::unsetenv("NO_PROXY");
    EXPECT_EQ(viaProxy, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "hello");
}

}  // namespace
}  // namespace vardel
