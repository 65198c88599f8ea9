#pragma once

// Reads the reply to one HTTP GET, or to one POST of a body, into memory and gives up as soon as the
// reply is, or announces itself as, larger than the caller's limit. Redirects are not followed;
// only http and https are spoken; the whole exchange is bounded by an overall time-out. Status
// checks and parsing stay with the caller. Nothing of a request (its address, headers or body) is
// logged here, and failures carry libcurl's text only, so a key sent in a header stays unseen.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

struct BoundedRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{30000};  // the whole exchange
    std::chrono::milliseconds connectTimeout{10000};
    // The certificates the server is checked against instead of the system's; empty for the system's.
    std::string certificateAuthorityFile{};
};

struct BoundedReply {
    long status = 0;
    std::string body;
    std::optional<std::int64_t> contentLength;  // as announced
    std::string link;  // the "Link" header's value (paginated listings); empty without one
};

namespace BoundedResponse {

// The reply is, or announced itself as, larger than the limit.
class TooLarge : public std::runtime_error {
public:
    TooLarge() : std::runtime_error("The response is larger than allowed.") {}
};

// The request was cancelled by the caller.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("The request was cancelled.") {}
};

// The request or the transfer failed (connection, time-out, protocol); the message is libcurl's.
class Failed : public std::runtime_error {
public:
    Failed(int curlCode, const std::string& message) : std::runtime_error(message), curlCode_(curlCode) {}
    int curlCode() const { return curlCode_; }

private:
    int curlCode_;
};

inline constexpr std::size_t reserveLimit = 262144;         // 256 KiB
inline constexpr std::int64_t cancellationInterval = 262144;  // cancellation is polled this often

// Blocks the calling thread. A body of exactly the limit is accepted; one byte more throws TooLarge.
// cancelled, when given, is polled every 256 KiB received and while waiting.
BoundedReply data(const BoundedRequest& request, std::int64_t limit, const std::atomic<bool>* cancelled = nullptr);

// The same for a POST of body (sent as it stands; its type goes in the request's headers). The
// senders of usage signals and crash reports deliver through it.
BoundedReply post(const BoundedRequest& request, std::string_view body, std::int64_t limit,
                  const std::atomic<bool>* cancelled = nullptr);

}  // namespace BoundedResponse

}  // namespace vardel
