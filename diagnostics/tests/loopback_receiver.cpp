#include "diagnostics/tests/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vardel::testing {

namespace {

int loopbackListener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

bool readRequest(int fd, ReceivedRequest& request) {
    std::string data;
    char buffer[65536];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            request.headers = data.substr(0, headerEnd);
            const auto lineEnd = request.headers.find("\r\n");
            const std::string first = request.headers.substr(0, lineEnd);
            const auto sp1 = first.find(' ');
            const auto sp2 = first.find(' ', sp1 + 1);
            request.method = first.substr(0, sp1);
            request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string lower = request.headers;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto at = lower.find("content-length:"); at != std::string::npos)
                contentLength = std::stoul(lower.substr(at + 15));
        }
        if (data.size() >= headerEnd + 4 + contentLength) {
            request.body = data.substr(headerEnd + 4, contentLength);
            return true;
        }
    }
}

}  // namespace

LoopbackReceiver::LoopbackReceiver() {
    listener_ = loopbackListener(port_);
    thread_ = std::thread([this] { serve(); });
}

LoopbackReceiver::~LoopbackReceiver() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::string LoopbackReceiver::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackReceiver::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ReceivedRequest request;
        if (readRequest(client, request)) {
            {
                std::lock_guard guard(mutex_);
                requests_.push_back(request);
            }
            arrived_.notify_all();
            const int status = status_;
            std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: 2\r\n";
            if (status >= 300 && status < 400) answer += "Location: " + url("/elsewhere") + "\r\n";
            answer += "Connection: close\r\n\r\nok";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }
}

std::vector<ReceivedRequest> LoopbackReceiver::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

bool LoopbackReceiver::waitForRequests(std::size_t n) const {
    std::unique_lock guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::seconds(60), [&] { return requests_.size() >= n; });
}

std::uint16_t deadLoopbackPort() {
    std::uint16_t port = 0;
    const int fd = loopbackListener(port);
    ::close(fd);
    return port;
}

}  // namespace vardel::testing
