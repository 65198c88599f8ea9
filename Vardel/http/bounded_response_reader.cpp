/*
 * Both public functions run through perform(), which lets the header, body and progress callbacks
 * of one transfer fill a single Transfer record. A callback returns false to stop the exchange and
 * first notes the reason in that record. Once the transfer has ended, perform() turns the noted
 * reason or curl's error into an exception, or moves the collected data into the reply.
 */
#include "Vardel/http/bounded_response_reader.h"

#include "Vardel/http/curl_transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vardel::BoundedResponse {

namespace {

// The two flags keep the reason for a stop, since curl's result alone would not tell a reply that
// is too large from a cancelled request.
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

// Only text is lowered, so prefix must be given in lower case. The cast is needed because
// tolower() is undefined for negative char values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool onHeader(Transfer& t, std::string_view line) {
    // A status line opens every header block, so what an interim reply such as 100 announced is
    // dropped before the final one is read.
    if (startsWithNoCase(line, "http/")) {
        t.contentLength.reset();  // a new header block
        t.link.clear();
    } else if (startsWithNoCase(line, "link:")) {
        std::string_view value = line.substr(5);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        // Repeated Link headers are joined with a comma. One that would bring the total to 65536
        // or more is left out whole: with 65000 held, a value of 600 is skipped.
        if (t.link.size() + value.size() < 65536) t.link += (t.link.empty() ? "" : ", ") + std::string(value);
    } else if (startsWithNoCase(line, "content-length:")) {
        std::string_view value = line.substr(15);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::int64_t n = 0;
        // Parsing stops at the first character that is not a digit, so the line end does no harm.
        // A malformed, negative or overflowing number leaves the length unset, and onBody() still
        // enforces the limit.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end != value.data() && n >= 0) {
            t.contentLength = n;
            if (n > t.limit) {
                t.tooLarge = true;
                return false;  // stop before the body
            }
        }
    }
    return true;
}

bool onBody(Transfer& t, std::string_view piece) {
    const auto n = static_cast<std::int64_t>(piece.size());
    const std::int64_t before = t.received;
    t.received += n;
    // The check comes before the append, so body never exceeds the limit: with a limit of 10, a
    // piece of 3 after 8 bytes stops the transfer with 8 stored.
    if (t.received > t.limit) {
        t.tooLarge = true;
        return false;
    }
    t.body.append(piece);
    // The flag is read only when a piece crosses a multiple of the interval: going from 262000 to
    // 263000 changes the quotient from 0 to 1.
    if (t.cancelled && before / cancellationInterval != t.received / cancellationInterval &&
        t.cancelled->load(std::memory_order_relaxed)) {
        t.wasCancelled = true;
        return false;
    }
    return true;
}

// Covers the time when no body arrives, during which onBody() is not called and could not notice a
// cancellation.
bool onProgress(Transfer& t) {
    if (t.cancelled && t.cancelled->load(std::memory_order_relaxed)) {
        t.wasCancelled = true;
        return false;
    }
    return true;
}

BoundedReply perform(const BoundedRequest& request, const std::string_view* postBody, std::int64_t limit,
                     const std::atomic<bool>* cancelled) {
    initialiseCurl();
    if (cancelled && cancelled->load()) throw Cancelled();
    CurlTransfer::Options options;
    options.url = request.url;
    options.protocols = "http,https";
    options.totalTimeout = request.timeout;
    options.connectTimeout = request.connectTimeout;
    options.certificateAuthorityFile = request.certificateAuthorityFile;
    options.headers = request.headers;
    CurlTransfer transfer(std::move(options));
    if (!transfer.ready()) throw Failed(CURLE_FAILED_INIT, "The request could not be started.");

    Transfer t;
    // A negative limit counts as 0, which accepts only an empty body.
    t.limit = std::max<std::int64_t>(limit, 0);
    t.cancelled = cancelled;
    // The cap keeps a generous limit from allocating that much memory before anything has arrived.
    t.body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(t.limit, reserveLimit)));

    transfer.onHeaderLine([&t](std::string_view line) { return onHeader(t, line); });
    transfer.onBody([&t](std::string_view piece) { return onBody(t, piece); });
    transfer.onProgress([&t](std::int64_t, std::int64_t) { return onProgress(t); });
    if (postBody) transfer.postBody(*postBody);

    const CURLcode code = transfer.perform();
    // The flags are checked before the code, because a transfer stopped by a callback also ends
    // with a curl error and would otherwise be reported as Failed.
    if (t.tooLarge) throw TooLarge();
    if (t.wasCancelled) throw Cancelled();
    if (code != CURLE_OK) throw Failed(code, transfer.failureText(code));

    BoundedReply reply;
    reply.status = transfer.responseCode();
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
    // A non-null pointer is what selects POST. It points to the local view, which stays valid
    // because perform() blocks until the exchange is over.
    return perform(request, &body, limit, cancelled);
}

}  // namespace vardel::BoundedResponse
