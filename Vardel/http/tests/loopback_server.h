/*
 * Runs a small HTTP server on one background thread that serves one connection at a time. The
 * constructor binds and listens before it starts the thread, so a client may connect as soon as it
 * returns. For each connection the thread reads the request, records it under a mutex and only
 * then answers, so a test that has its reply finds the request in seen(). Waits for connections
 * and during stalls last at most 50 ms, after which the stop flag is looked at again.
 */
#pragma once

// A tiny HTTP/1.0 server for the tests of the transfers over libcurl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vardel::httptest {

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
        // Binding to port 0 let the system choose, so the real port has to be asked for before
        // url() can name it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because run uses the socket and the replies at once.
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // The flag has to be set before the join, or run would never leave its loop; the socket is
        // closed after it, since the thread still polls it until then.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy, so a test can look through it while the thread adds more.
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
            // One recv may bring part of the head, or the head and the start of the body, so it
            // reads until the blank line turns up.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const auto headEnd = request.find("\r\n\r\n");
            SeenRequest r;
            r.method = request.substr(0, request.find(' '));
            // For "GET /ok HTTP/1.1" start is 4 and the next space is at 7, which gives the three
            // characters "/ok".
            const auto start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            r.path = path;
            if (headEnd != std::string::npos) {
                r.head = request.substr(0, headEnd);
                r.body = request.substr(headEnd + 4);
                // Header names ignore case, so the search uses a lowered copy while the recorded
                // head keeps the client's spelling.
                std::string lower = r.head;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = lower.find("\r\ncontent-length:");
                // 17 is the length of the searched text with its line break and colon; stoul skips
                // the space after it and stops at the line's end.
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
                while (r.body.size() < length) {
                    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    r.body.append(buf, static_cast<std::size_t>(n));
                }
            }
            {
                // The lock covers the push alone, so seen() can be called while a stalled reply is
                // still open.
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
                // send may take only part of a large reply. A client that hangs up early makes it
                // fail, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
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

    // Not changed after the constructor, so the thread reads it without the mutex.
    std::map<std::string, std::string> replies_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vardel::httptest
