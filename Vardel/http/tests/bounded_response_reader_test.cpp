#include "Vardel/http/bounded_response_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel {
namespace {

// A tiny HTTP/1.0 server on 127.0.0.1 (on a port the system picks) that reads each request whole,
// keeps it, answers its path with a canned reply and closes.
struct SeenRequest {
    std::string method, path, head, body;
};

class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<SeenRequest> seen() const {
        std::lock_guard guard(mutex_);
        return seen_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const auto headEnd = request.find("\r\n\r\n");
            SeenRequest r;
            r.method = request.substr(0, request.find(' '));
            const auto start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            r.path = path;
            if (headEnd != std::string::npos) {
                r.head = request.substr(0, headEnd);
                r.body = request.substr(headEnd + 4);
                std::string lower = r.head;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = lower.find("\r\ncontent-length:");
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
                while (r.body.size() < length) {
                    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    r.body.append(buf, static_cast<std::size_t>(n));
                }
            }
            {
                std::lock_guard guard(mutex_);
                seen_.push_back(r);
            }
            const auto it = replies_.find(path);
            if (it != replies_.end() && it->second == "stall") {
                // Headers, then silence until the client gives up.
                const std::string head = "HTTP/1.0 200 OK\r\n\r\nx";
                (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
                while (!stop_) {
                    pollfd c{client, POLLIN, 0};
                    if (::poll(&c, 1, 50) > 0) break;  // closed by the client
                }
            } else {
                const std::string reply = it != replies_.end() ? it->second : "HTTP/1.0 404 Not Found\r\n\r\n";
                std::size_t sent = 0;
                while (sent < reply.size()) {
                    const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    std::map<std::string, std::string> replies_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr std::int64_t limit = 1048576;

std::string withLength(std::size_t n) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'a');
}
std::string withoutLength(std::size_t n) { return "HTTP/1.0 200 OK\r\n\r\n" + std::string(n, 'b'); }

class BoundedResponseTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(reply.contentLength, 0);
    reply = get("/missing");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "nope");
}

TEST_F(BoundedResponseTest, TheOverallTimeOutEndsAStalledReply) {
    try {
        get("/stall", std::chrono::milliseconds(300));
        FAIL() << "a stalled reply must fail";
    } catch (const BoundedResponse::Failed& e) {
        EXPECT_EQ(e.curlCode(), 28);  // CURLE_OPERATION_TIMEDOUT
    }
}

TEST_F(BoundedResponseTest, CancellationAndRefusedSchemes) {
    std::atomic<bool> cancelled{true};
    EXPECT_THROW(BoundedResponse::data(BoundedRequest{server.url("/exact"), {}}, limit, &cancelled), BoundedResponse::Cancelled);
    EXPECT_THROW(BoundedResponse::data(BoundedRequest{"file:///etc/hostname", {}}, limit), BoundedResponse::Failed);
}

TEST_F(BoundedResponseTest, APostCarriesItsHeadersAndBodyWhole) {
    // Bodies of no bytes, of text with a NUL and line breaks, and of 3 MiB (past libcurl's own
    // buffer and its "Expect" threshold).
    // The literal's own length (17 bytes), not a count written beside it, which read past its end.
    using namespace std::string_literals;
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
        EXPECT_NE(seen.back().head.find("\r\nContent-Type: application/json"), std::string::npos);
        EXPECT_NE(seen.back().head.find("\r\nX-Key: s3cret"), std::string::npos);
        EXPECT_EQ(seen.back().body.size(), body.size());
        EXPECT_TRUE(seen.back().body == body);
    }
}

TEST_F(BoundedResponseTest, APostsReplyKeepsTheReadersBounds) {
    const BoundedRequest moved{server.url("/moved"), {}};
    EXPECT_EQ(BoundedResponse::post(moved, "x", limit).status, 302) << "redirects are not followed";
    EXPECT_EQ(server.seen().size(), 1u);
    const auto failing = BoundedResponse::post({server.url("/failing"), {}}, "x", limit);
    EXPECT_EQ(failing.status, 500);
    EXPECT_EQ(failing.body, "sick");
    EXPECT_THROW(BoundedResponse::post({server.url("/over"), {}}, "x", limit), BoundedResponse::TooLarge);
    EXPECT_THROW(BoundedResponse::post({server.url("/accepted"), {}}, "x", 1), BoundedResponse::TooLarge);
    try {
        BoundedResponse::post({server.url("/stall"), {"X-Key: s3cret"}, std::chrono::milliseconds(300)}, "x", limit);
        FAIL() << "a stalled reply must fail";
    } catch (const BoundedResponse::Failed& e) {
        EXPECT_EQ(e.curlCode(), 28);  // CURLE_OPERATION_TIMEDOUT
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
    std::atomic<bool> stopping{true};
    EXPECT_THROW(BoundedResponse::post({server.url("/accepted"), {}}, "x", limit, &stopping), BoundedResponse::Cancelled);
    EXPECT_THROW(BoundedResponse::post({"file:///etc/hostname", {}}, "x", limit), BoundedResponse::Failed);
}

TEST_F(BoundedResponseTest, StoppingEndsAPostWhileTheServerStalls) {
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
        while (server.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopping = true;
    });
    // The time-out is far off: only the stop ends the exchange.
    EXPECT_THROW(BoundedResponse::post({server.url("/stall"), {}, std::chrono::seconds(120)}, "x", limit, &stopping),
                 BoundedResponse::Cancelled);
    stopper.join();
}

}  // namespace
}  // namespace vardel
