/*
 * Configures one libcurl easy handle in the constructor and routes its callbacks back to the
 * object through static functions that receive this as their user pointer. perform blocks while
 * libcurl calls them with header lines, body pieces and progress, and each passes the call to the
 * stored handler, or carries on when none is set. Handlers and a POST body therefore have to be in
 * place before perform, while responseCode and failureText are read after it.
 */
#include "Vardel/http/curl_transfer.h"

#include <mutex>

namespace vardel {

void initialiseCurl()
{
    // call_once makes a second thread wait until the first has finished curl_global_init, so no
    // handle is created on half-done set-up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::CurlTransfer(Options options) : options_(std::move(options))
{
    initialiseCurl();
    handle_ = curl_easy_init();
    // ready() then answers false, and destruction still works because libcurl accepts null in both
    // clean-up calls.
    if (handle_ == nullptr) return;
    CURL* c = handle_;
    curl_easy_setopt(c, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.protocols);
    if (options_.redirectProtocols != nullptr) {
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options_.redirectProtocols);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.maxRedirects);
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (options_.bypassProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText_);
    if (options_.connectTimeout)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout->count()));
    if (options_.totalTimeout)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout->count()));
    if (options_.stallTimeout) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout->count()));
    }
    if (!options_.certificateAuthorityFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.certificateAuthorityFile.c_str());
    for (const auto& header : options_.headers) {
        // On failure curl_slist_append returns null and leaves the old list as it was, so
        // headerList_ is replaced only on success and the destructor can still free what was
        // built.
        curl_slist* longer = curl_slist_append(headerList_, header.c_str());
        if (longer == nullptr) {
            curl_easy_cleanup(handle_);
            handle_ = nullptr;
            return;
        }
        headerList_ = longer;
    }
    if (headerList_ != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerTrampoline);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransfer::bodyTrampoline);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::progressTrampoline);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // libcurl leaves progress calls off by default; without this the progress handler would never
    // run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

CurlTransfer::~CurlTransfer()
{
    // The handle goes first because it still points at the header list, which libcurl does not
    // copy.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headerList_);
}

void CurlTransfer::postBody(std::string_view body)
{
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    // Without an explicit size libcurl would measure the body with strlen and cut it at the first
    // NUL.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // A null pointer would make libcurl read the body from a read callback instead.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
}

CURLcode CurlTransfer::perform()
{
    return curl_easy_perform(handle_);
}

long CurlTransfer::responseCode() const
{
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string CurlTransfer::failureText(CURLcode code) const
{
    return errorText_[0] != '\0' ? std::string(errorText_) : std::string(curl_easy_strerror(code));
}

std::size_t CurlTransfer::headerTrampoline(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<CurlTransfer*>(user);
    const std::size_t length = size * count;
    if (!t.onHeader_) return length;
    // A count other than length makes libcurl stop with CURLE_WRITE_ERROR, so a refused line
    // returns 0.
    return t.onHeader_(std::string_view(data, length)) ? length : 0;
}

std::size_t CurlTransfer::bodyTrampoline(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<CurlTransfer*>(user);
    const std::size_t length = size * count;
    if (!t.onBody_) return length;
    return t.onBody_(std::string_view(data, length)) ? length : 0;
}

int CurlTransfer::progressTrampoline(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent)
{
    auto& t = *static_cast<CurlTransfer*>(user);
    if (!t.onProgress_) return 0;
    // The sense is reversed here: libcurl goes on at 0 and ends with CURLE_ABORTED_BY_CALLBACK at
    // anything else.
    return t.onProgress_(static_cast<std::int64_t>(received), static_cast<std::int64_t>(sent)) ? 0 : 1;
}

}  // namespace vardel
