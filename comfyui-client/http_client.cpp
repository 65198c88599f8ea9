/*
 * Runs one HTTP request to its end on the calling thread with libcurl's multi interface, streaming
 * the reply to the caller's head and body handlers. perform keeps a Transfer on its stack, and the
 * callbacks registered on the easy handle record progress, errors and the reply head in it while
 * the loop drives curl. A handler's exception is parked there and rethrown once the loop is over.
 * Cancellation may come from another thread, which sets a flag and wakes the loop. After the loop,
 * the order of the checks decides which failure the caller sees.
 */
#include "comfyui-client/http_client.h"

#include "comfyui-client/platform_errors.h"

#include "Vardel/http/curl_transfer.h"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <memory>

namespace comfyui {
namespace {

using Clock = std::chrono::steady_clock;

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend on the
// locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Returns a view into the argument, not a copy. The line end is cut only at the back: " 12\r\n"
// becomes "12".
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// State of a single request, shared by perform and the curl callbacks. The handler pointers are
// borrowed from perform's arguments. lastActivity starts at construction, so waiting for the first
// byte counts as idle time too.
struct Transfer {
    const vardel::CurlTransfer* easy = nullptr;
    const HttpClient::HeadHandler* onHead = nullptr;
    const HttpClient::BodyHandler* onBody = nullptr;
    HttpResponseHead head;
    bool headDelivered = false;
    std::exception_ptr handlerError;
    Clock::time_point lastActivity = Clock::now();
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    // Atomic because the stop callback may set it on the thread that requests the stop while the
    // transfer's thread reads it.
    std::atomic<bool> cancelled{false};
};

// Receives the head one line at a time, line ends included. A false result asks for the transfer
// to be stopped.
bool onHeaderLine(Transfer* t, std::string_view line) {
    t->lastActivity = Clock::now();
    if (t->handlerError || t->cancelled) {
        return false;
    }
    if (line.starts_with("HTTP/")) {
        // Each status line starts a fresh head, so the fields of an interim reply such as 100 do
        // not leak into the final one.
        t->head = HttpResponseHead{};
        return true;
    }
    if (line == "\r\n" || line == "\n") {
        const long status = t->easy->responseCode();
        if (status < 200) {
            return true;  // an interim reply; the final head follows
        }
        t->head.statusCode = status;
        // A chunked body has no length known in advance, so any Content-Length beside it is
        // disregarded.
        if (auto encoding = t->head.header("Transfer-Encoding"); encoding && encoding->find("chunked") != std::string::npos) {
            t->head.contentLength.reset();
        } else if (auto announced = t->head.header("Content-Length")) {
            std::int64_t value = 0;
            auto [end, error] = std::from_chars(announced->data(), announced->data() + announced->size(), value);
            // The whole value must be a non-negative number that fits: "12" gives 12, while
            // "12abc", "-1" or an overflowing number leaves the length unset without failing the
            // request.
            if (error == std::errc() && end == announced->data() + announced->size() && value >= 0) {
                t->head.contentLength = value;
            }
        }
        t->headDelivered = true;
        try {
            (*t->onHead)(t->head);
        } catch (...) {
            // An exception must not unwind through libcurl's C frames, so it is kept for perform
            // to rethrow.
            t->handlerError = std::current_exception();
            return false;
        }
        return true;
    }
    // Splits at the first colon, so a value with colons of its own stays whole. A line without one
    // is skipped.
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                     std::string(trimmed(line.substr(colon + 1))));
    }
    return true;
}

// Does not look at the status, so the body of a 404 is handed on like that of a 200.
bool onBodyBytes(Transfer* t, std::string_view piece) {
    t->lastActivity = Clock::now();
    if (t->handlerError || t->cancelled) {
        return false;
    }
    try {
        (*t->onBody)(piece);
    } catch (...) {
        t->handlerError = std::current_exception();
        return false;
    }
    return true;
}

// curl reports progress even while nothing moves, so only changed counters renew lastActivity;
// otherwise the idle timeout could not fire. Counting sent bytes keeps a long upload alive before
// any reply arrives.
bool onProgress(Transfer* t, std::int64_t downloaded, std::int64_t uploaded) {
    if (uploaded != t->uploaded || downloaded != t->downloaded) {
        t->uploaded = uploaded;
        t->downloaded = downloaded;
        t->lastActivity = Clock::now();
    }
    return !t->cancelled;
}

// Groups curl's codes into the client's own and appends curl's detail when there is some: "Could
// not connect to the server. (Connection refused)". A null or empty detail adds nothing.
UrlError urlError(CURLcode code, const char* detail) {
    using Code = UrlError::Code;
    auto make = [&](Code c, const char* text) {
        std::string description = text;
        if (detail != nullptr && *detail != '\0') {
            description += std::string(" (") + detail + ")";
        }
        return UrlError(c, description);
    };
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return make(Code::cannotConnectToHost, "Could not connect to the server.");
    case CURLE_COULDNT_RESOLVE_HOST:
        return make(Code::cannotFindHost, "A server with the specified hostname could not be found.");
    case CURLE_OPERATION_TIMEDOUT:
        return make(Code::timedOut, "The request timed out.");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return make(Code::networkConnectionLost, "The network connection was lost.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return make(Code::badServerResponse, "The server returned an invalid response.");
    case CURLE_BAD_CONTENT_ENCODING:
        return make(Code::cannotDecodeContentData, "The server's reply could not be decoded.");
    case CURLE_PEER_FAILED_VERIFICATION:
        return make(Code::serverCertificateUntrusted, "The certificate for this server is invalid.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return make(Code::secureConnectionFailed, "A secure connection to the server could not be made.");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return make(Code::badURL, "The address is not valid.");
    default:
        return make(Code::unknown, curl_easy_strerror(code));
    }
}

struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};

}  // namespace

// When a field is repeated the last one wins. A field present with an empty value gives an empty
// string, not nullopt.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            found = value;
        }
    }
    return found;
}

// Blocks until the transfer ends, with both handlers running on this thread. No status is turned
// into an exception here; the caller reads it from the returned head.
HttpResponseHead HttpClient::perform(const HttpRequest& request, const HeadHandler& onHead, const BodyHandler& onBody,
                                     std::stop_token cancel) {
    vardel::initialiseCurl();
    if (cancel.stop_requested()) {
        throw CancellationError();
    }
    vardel::CurlTransfer::Options options;
    options.url = request.url;
    options.protocols = "http,https";
    options.bypassProxy = true;
    // The same timeout limits connecting here and idle time in the loop below; neither limits the
    // total duration.
    options.connectTimeout = request.timeout;
    // No "Expect: 100-continue" round trip: the body goes out with the head.
    options.headers.emplace_back("Expect:");
    for (const auto& [name, value] : request.headers) {
        options.headers.push_back(name + ": " + value);
    }
    vardel::CurlTransfer easy(std::move(options));
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy.ready() || !multi) {
        throw UrlError(UrlError::Code::unknown, "The transfer could not be set up.");
    }
    Transfer transfer;
    transfer.easy = &easy;
    transfer.onHead = &onHead;
    transfer.onBody = &onBody;
    easy.onHeaderLine([&transfer](std::string_view line) { return onHeaderLine(&transfer, line); });
    easy.onBody([&transfer](std::string_view piece) { return onBodyBytes(&transfer, piece); });
    easy.onProgress([&transfer](std::int64_t received, std::int64_t sent) {
        return onProgress(&transfer, received, sent);
    });

    CURL* h = easy.handle();
    // request.body is used only for POST. GET is curl's default, and other methods just replace
    // the verb.
    if (request.method == "POST") {
        easy.postBody(request.body);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_multi_add_handle(multi.get(), h);
    bool timedOut = false;
    {
        CURLM* m = multi.get();
        // If the stop came after the check at the top, this constructor runs the callback at once.
        // The flag is set before the wakeup so that the woken loop sees it. The enclosing block
        // ends the registration before the handles are torn down, and the destructor waits for a
        // callback still running on another thread.
        std::stop_callback wake(cancel, [&transfer, m] {
            transfer.cancelled = true;
            curl_multi_wakeup(m);
        });
        int running = 1;
        while (true) {
            curl_multi_perform(m, &running);
            if (transfer.handlerError || transfer.cancelled || running == 0) {
                break;
            }
            // Measures silence, not total time: with a 30 second timeout, a ten-minute download
            // that receives bytes every 20 seconds carries on.
            if (Clock::now() - transfer.lastActivity > request.timeout) {
                timedOut = true;
                break;
            }
            // Waits for socket activity or a wakeup, but at most 100 ms, so the idle check keeps
            // running on a silent connection.
            curl_multi_poll(m, nullptr, 0, 100, nullptr);
        }
    }
    CURLcode result = CURLE_OK;
    int pending = 0;
    // Must precede the removal below, which invalidates the messages. After an early break there
    // may be no finished message, and result then stays CURLE_OK, so the flags have to be tested
    // as well.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), h);

    // Tested before result because a callback that returns false can make curl report an error of
    // its own, which would hide the handler's exception or the cancellation.
    if (transfer.handlerError) {
        std::rethrow_exception(transfer.handlerError);
    }
    if (transfer.cancelled) {
        throw CancellationError();
    }
    if (timedOut) {
        throw UrlError(UrlError::Code::timedOut, "The request timed out.");
    }
    if (result != CURLE_OK) {
        throw urlError(result, easy.errorBuffer());
    }
    // Covers a transfer that curl counts as successful although no final head was completed.
    if (!transfer.headDelivered) {
        throw UrlError(UrlError::Code::badServerResponse, "The server returned an invalid response.");
    }
    return transfer.head;
}

}  // namespace comfyui
