#pragma once

// One libcurl easy handle set up the way every transfer here starts: no signals, an error buffer,
// the schemes it may speak, no redirect unless the caller names the schemes a redirect may go to,
// the time-outs, and the header lines, body pieces and progress handed to the caller's functions,
// any of which aborts the transfer by answering false. What differs between callers (a POST, a
// custom method, a user agent, credentials) is set on handle() after construction. No Qt: the
// ComfyUI client links it as well as the application's areas.
//
// The object holds the addresses of its own members in the handle: it is neither copied nor moved,
// and lives until the transfer (curl_easy_perform, or the multi handle it was added to) is done.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

// libcurl's process-wide set-up, done once.
void initialiseCurl();

class CurlTransfer {
public:
    struct Options {
        std::string url;
        const char* protocols = "http,https";
        // Empty: redirects are handed on as replies. Otherwise they are followed, at most
        // maxRedirects times, to these schemes only.
        const char* redirectProtocols = nullptr;
        long maxRedirects = 0;
        std::optional<std::chrono::milliseconds> connectTimeout;  // none: libcurl's
        std::optional<std::chrono::milliseconds> totalTimeout;    // the whole exchange; none: no limit
        // Gives up when less than a byte a second arrives for this long.
        std::optional<std::chrono::seconds> stallTimeout;
        bool bypassProxy = false;  // true: no proxy, whatever the environment names
        // The certificates the server is checked against instead of the system's; empty for those.
        std::string certificateAuthorityFile;
        std::vector<std::string> headers;  // "Name: value"; "Name:" removes one libcurl would send
    };

    // Each raw header line as libcurl delivers it (with its line end), the status lines included.
    using HeaderLine = std::function<bool(std::string_view line)>;
    using BodyPiece = std::function<bool(std::string_view piece)>;
    // The bytes received and sent so far; called while the transfer runs and while it waits.
    using Progress = std::function<bool(std::int64_t received, std::int64_t sent)>;

    explicit CurlTransfer(Options options);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    void onHeaderLine(HeaderLine handler) { onHeader_ = std::move(handler); }
    void onBody(BodyPiece handler) { onBody_ = std::move(handler); }
    void onProgress(Progress handler) { onProgress_ = std::move(handler); }

    // Makes it a POST of body, sent as it stands; body must outlive the transfer.
    void postBody(std::string_view body);

    // False when libcurl could not make the handle (or the header list); nothing else may be called then.
    bool ready() const { return handle_ != nullptr; }
    CURL* handle() const { return handle_; }

    // Runs the transfer on the calling thread.
    CURLcode perform();

    // The status of the last reply received (0 before any).
    long responseCode() const;

    // What libcurl wrote about the failure; empty when it wrote nothing.
    const char* errorBuffer() const { return errorText_; }
    // That text, or the code's general one when libcurl wrote nothing.
    std::string failureText(CURLcode code) const;

private:
    static std::size_t headerTrampoline(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t bodyTrampoline(char* data, std::size_t size, std::size_t count, void* user);
    static int progressTrampoline(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);

    Options options_;
    CURL* handle_ = nullptr;
    curl_slist* headerList_ = nullptr;
    HeaderLine onHeader_;
    BodyPiece onBody_;
    Progress onProgress_;
    char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace vardel
