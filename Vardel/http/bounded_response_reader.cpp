#include "Vardel/http/bounded_response_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace vardel::BoundedResponse {

namespace {

struct Transfer {
    std::int64_t limit = 0;
    const std::atomic<bool>* cancelled = nullptr;
    std::int64_t received = 0;
    std::optional<std::int64_t> contentLength;
    std::string link;
    std::string body;
    bool tooLarge = false;
    bool wasCancelled = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (startsWithNoCase(line, "http/")) {
        t.contentLength.reset();  // a new header block
        t.link.clear();
    } else if (startsWithNoCase(line, "link:")) {
        std::string_view value = line.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        if (t.link.size() + value.size() < 65536) t.link += (t.link.empty() ? "" : ", ") + std::string(value);
    } else if (startsWithNoCase(line, "content-length:")) {
        std::string_view value = line.substr(15);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end != value.data() && n >= 0) {
            t.contentLength = n;
            if (n > t.limit) {
                t.tooLarge = true;
                return 0;  // stop before the body
            }
        }
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const auto n = static_cast<std::int64_t>(size * count);
    const std::int64_t before = t.received;
    t.received += n;
    if (t.received > t.limit) {
        t.tooLarge = true;
        return 0;
    }
    t.body.append(data, static_cast<std::size_t>(n));
    if (t.cancelled && before / cancellationInterval != t.received / cancellationInterval &&
        t.cancelled->load(std::memory_order_relaxed)) {
        t.wasCancelled = true;
        return 0;
    }
    return static_cast<size_t>(n);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.cancelled && t.cancelled->load(std::memory_order_relaxed)) {
        t.wasCancelled = true;
        return 1;
    }
    return 0;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

BoundedReply perform(const BoundedRequest& request, const std::string_view* postBody, std::int64_t limit,
                     const std::atomic<bool>* cancelled) {
    globalInit();
    if (cancelled && cancelled->load()) throw Cancelled();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw Failed(CURLE_FAILED_INIT, "The request could not be started.");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));

    Transfer t;
    t.limit = std::max<std::int64_t>(limit, 0);
    t.cancelled = cancelled;
    t.body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(t.limit, reserveLimit)));

    char errorText[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (!request.certificateAuthorityFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, request.certificateAuthorityFile.c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->empty() ? "" : postBody->data());
    }

    const CURLcode code = curl_easy_perform(c);
    if (t.tooLarge) throw TooLarge();
    if (t.wasCancelled) throw Cancelled();
    if (code != CURLE_OK) throw Failed(code, errorText[0] != '\0' ? errorText : curl_easy_strerror(code));

    BoundedReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(t.body);
    reply.contentLength = t.contentLength;
    reply.link = std::move(t.link);
    return reply;
}

}  // namespace

BoundedReply data(const BoundedRequest& request, std::int64_t limit, const std::atomic<bool>* cancelled) {
    return perform(request, nullptr, limit, cancelled);
}

BoundedReply post(const BoundedRequest& request, std::string_view body, std::int64_t limit,
                  const std::atomic<bool>* cancelled) {
    return perform(request, &body, limit, cancelled);
}

}  // namespace vardel::BoundedResponse
