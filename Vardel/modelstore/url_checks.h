#pragma once

// Which addresses the model store speaks to: parsed with libcurl's URL parser, so that what is
// checked is what libcurl will connect to.

#include <optional>
#include <string>

namespace vardel {

struct ParsedURL {
    std::string scheme;  // lower case
    std::string host;    // as libcurl gives it; an IPv6 address keeps its brackets
    std::string port;    // the scheme's default port when the address names none
    // "scheme://host:port": two addresses with the same origin reach the same server.
    std::string origin() const { return scheme + "://" + asciiLowerHost(host) + ":" + port; }
    static std::string asciiLowerHost(std::string host);
};

// None when text is not an absolute URL with a scheme and a host.
std::optional<ParsedURL> parseURL(const std::string& text);

// 127.0.0.0/8 written as four decimal numbers, or the IPv6 loopback address.
bool isLoopbackHost(const std::string& host);

// https with a host; or, with allowLoopbackHTTP, http to a loopback address.
bool isAllowedURL(const std::string& text, bool allowLoopbackHTTP);

}  // namespace vardel
