#pragma once

// A real HTTP server on 127.0.0.1 for the senders' tests: it records every request it receives
// (method, target, headers, body) and answers each with the status it is set to.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardel::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
};

class LoopbackReceiver {
public:
    LoopbackReceiver();
    ~LoopbackReceiver();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // The status of later answers; a 3xx answer carries "Location: <url>/elsewhere".
    void setStatus(int status) { status_ = status; }

    std::vector<ReceivedRequest> requests() const;
    // Waits until at least n requests have arrived or the wait has gone on for a long while
    // (a guard against hanging, not a timing assertion); answers whether they arrived.
    bool waitForRequests(std::size_t n) const;

private:
    void serve();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> status_{200};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
std::uint16_t deadLoopbackPort();

}  // namespace vardel::testing
