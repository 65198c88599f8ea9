#include "Vardel/http/bounded_response_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace vardel {
namespace {

// A tiny HTTP/1.0 server on 127.0.0.1 that answers each path with a canned reply and closes.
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
            const auto start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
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

}  // namespace
}  // namespace vardel
