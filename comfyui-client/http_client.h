#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace comfyui {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Longest wait for the connection and, once connected, for the next byte either way.
    std::chrono::milliseconds timeout{60'000};
};

struct HttpResponseHead {
    long statusCode = 0;
    // The announced body length; absent when the reply does not announce one.
    std::optional<std::int64_t> contentLength;
    std::vector<std::pair<std::string, std::string>> headers;

    // The last value of that header (names compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// The project's small HTTP layer over libcurl. It never follows a redirect: a 3xx reply is handed
// on like any other. It uses no proxy, sets no header beyond the request's own and libcurl's
// minimum, and only speaks http and https.
class HttpClient {
public:
    using HeadHandler = std::function<void(const HttpResponseHead&)>;
    using BodyHandler = std::function<void(std::string_view)>;

    // Sends the request and hands on the final response head once, then each piece of the body.
    // A handler's exception ends the transfer at once and is rethrown here. Throws UrlError for
    // transfer failures and CancellationError when `cancel` is requested.
    static HttpResponseHead perform(const HttpRequest& request, const HeadHandler& onHead, const BodyHandler& onBody,
                                    std::stop_token cancel = {});
};

}  // namespace comfyui
