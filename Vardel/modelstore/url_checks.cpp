/*
 * Decides whether an address may be contacted. isAllowedURL has parseURL split the text with
 * libcurl, then judges the scheme and, for plain http, asks isLoopbackHost about the host. Text
 * that cannot be parsed is refused.
 */
#include "Vardel/modelstore/url_checks.h"

#include "Vardel/modelstore/model_files.h"

#include <curl/curl.h>

#include <arpa/inet.h>

namespace vardel {

std::optional<ParsedURL> parseURL(const std::string& text)
{
    // libcurl reads "https:///name" as the host "name"; an empty authority is no host.
    const auto scheme = text.find("://");
    if (scheme == std::string::npos || scheme + 3 >= text.size() || text[scheme + 3] == '/' ||
        text[scheme + 3] == '?' || text[scheme + 3] == '#')
        return std::nullopt;
    CURLU* url = curl_url();
    if (url == nullptr) return std::nullopt;
    std::optional<ParsedURL> result;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
            result = ParsedURL{asciiLower(scheme), host, {}};
            // CURLU_DEFAULT_PORT fills in the scheme's port when none is written, such as 443 for
            // https.
            if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) result->port = port;
        }
        // Each pointer stays null unless libcurl filled it, and curl_free accepts null.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(url);
    return result;
}

std::string ParsedURL::asciiLowerHost(std::string host) { return asciiLower(std::move(host)); }

bool isLoopbackHost(const std::string& host)
{
    if (host == "[::1]") return true;
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool isAllowedURL(const std::string& text, bool allowLoopbackHTTP)
{
    const auto url = parseURL(text);
    if (!url) return false;
    if (url->scheme == "https") return true;
    return allowLoopbackHTTP && url->scheme == "http" && isLoopbackHost(url->host);
}

}  // namespace vardel
