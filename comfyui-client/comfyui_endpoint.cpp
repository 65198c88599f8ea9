/*
 * Checks and normalises a typed host, then builds URLs from it. make runs normalizedHost first,
 * and its later checks and the URL builders work on that result, which is lower-case and has no
 * brackets, outer whitespace or trailing dot. The loopback and private-range tests parse addresses
 * into bytes, so different spellings of one address are treated alike. The percent-encoding
 * helpers serve text placed after the host.
 */
#include "comfyui-client/comfyui_endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace comfyui {
namespace {

// Changes ASCII letters only, whatever the locale: 'A' (65) plus 32 gives 'a' (97), and bytes of
// 128 and above stay as they are.
std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool isWhitespaceOrNewline(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isWhitespaceOrNewline(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isWhitespaceOrNewline(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// inet_pton needs a terminated string, hence the copy. It takes only the four-part decimal form,
// so "10.1" yields nothing.
std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view text) {
    std::array<unsigned char, 4> bytes{};
    if (inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::array<unsigned char, 16>> parseIPv6(std::string_view text) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
    return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

// A lambda chooses the text because the std::runtime_error base takes it at construction, before
// case_ is set.
ComfyUIEndpoint::Failure::Failure(Case failureCase)
    : std::runtime_error([failureCase] {
          switch (failureCase) {
          case Case::invalidHost:
              return "Enter only a host name or IP address, without http://, a user name, a path or a port.";
          case Case::invalidPort:
              return "Enter a port between 1 and 65535.";
          case Case::plaintextBlockedByMacOS:
              break;
          }
          // The rule is the application's own (no system policy decides it here).
          return "Vardel allows unencrypted connections only to private network addresses (such as 192.168.x.x or "
                 "10.x.x.x), .local names and single-word host names. Turn on TLS for this server.";
      }()),
      case_(failureCase) {}

std::optional<std::string> ComfyUIEndpoint::normalizedHost(std::string_view host) {
    std::string_view text = trimmed(host);
    // Rejects percent escapes and also IPv6 zone suffixes, as in "fe80::1%en0".
    if (text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    // Brackets are accepted only around an IPv6 address and are dropped: "[::1]" becomes "::1",
    // and urlHost puts them back.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        if (!parseIPv6(inner)) {
            return std::nullopt;
        }
        return lowercased(inner);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // From here a colon can only belong to an IPv6 address, so "myhost:8188" is refused as a whole
    // and its port is not silently cut off.
    if (text.find(':') != std::string_view::npos) {
        if (!parseIPv6(text)) {
            return std::nullopt;
        }
        return lowercased(text);
    }
    for (unsigned char c : text) {
        if (!(isAsciiAlnum(c) || c == '-' || c == '_' || c == '.')) {
            return std::nullopt;
        }
    }
    // Just one final dot is dropped: "example.com." passes as "example.com", while "a.." keeps an
    // empty last label and fails in the loop below.
    if (text.back() == '.') {
        text.remove_suffix(1);
    }
    bool allDigits = true;
    size_t start = 0;
    // Walks the labels between the dots. Each must have 1 to 63 characters, and a single non-digit
    // in any of them makes the host a name.
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() >= 64) {
            return std::nullopt;
        }
        if (!std::all_of(label.begin(), label.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
            allDigits = false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (text.size() > 253) {
        return std::nullopt;
    }
    // A host of digits and dots alone must be a full IPv4 address: "192.168.1" and "8188" are
    // refused, while "192.168.1.x" passes as a name.
    if (!allDigits) {
        return lowercased(text);
    }
    if (!parseIPv4(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

bool ComfyUIEndpoint::isLoopbackHost(std::string_view host) {
    const std::string lower = lowercased(host);
    if (lower == "localhost" || endsWith(lower, ".localhost")) {
        return true;
    }
    if (auto v4 = parseIPv4(lower)) {
        return (*v4)[0] == 127;
    }
    if (auto v6 = parseIPv6(lower)) {
        const auto& b = *v6;
        const bool firstTenZero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
        if (firstTenZero && std::all_of(b.begin() + 10, b.begin() + 15, [](unsigned char c) { return c == 0; }) &&
            b[15] == 1) {
            return true;
        }
        return firstTenZero && b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
    }
    return false;
}

bool ComfyUIEndpoint::permitsPlaintext(std::string_view host) {
    if (auto v4 = parseIPv4(host)) {
        const auto& b = *v4;
        return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    }
    if (auto v6 = parseIPv6(host)) {
        const auto& b = *v6;
        // Covers fc00::/7 and fe80::/10. Returning even when the answer is false matters:
        // "2001:db8::1" has no dot and would otherwise pass the single-word test below.
        return b[0] == 0xFC || b[0] == 0xFD || (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF);
    }
    // The suffix comparison is case-sensitive, which is why the host must already be lower-case.
    return endsWith(host, ".local") || host.find('.') == std::string_view::npos;
}

ComfyUIEndpoint ComfyUIEndpoint::make(std::string_view host, std::int64_t port, bool usesTLS) {
    auto normalized = normalizedHost(host);
    if (!normalized) {
        throw Failure(Failure::Case::invalidHost);
    }
    // The port arrives as a 64-bit value and is tested before any narrowing, so 65537 is refused
    // and cannot wrap round to 1.
    if (port < 1 || port > 65535) {
        throw Failure(Failure::Case::invalidPort);
    }
    if (!usesTLS && !isLoopbackHost(*normalized) && !permitsPlaintext(*normalized)) {
        throw Failure(Failure::Case::plaintextBlockedByMacOS);
    }
    return ComfyUIEndpoint(std::move(*normalized), port, usesTLS);
}

std::string ComfyUIEndpoint::urlHost(std::string_view host) {
    if (host.find(':') != std::string_view::npos) {
        return "[" + std::string(host) + "]";
    }
    return std::string(host);
}

std::string ComfyUIEndpoint::baseURL() const {
    return std::string(usesTLS_ ? "https" : "http") + "://" + urlHost(host_) + ":" + std::to_string(port_);
}

std::string ComfyUIEndpoint::webSocketURL(std::string_view clientID) const {
    return std::string(usesTLS_ ? "wss" : "ws") + "://" + urlHost(host_) + ":" + std::to_string(port_) +
           "/ws?clientId=" + percentEncoded(clientID);
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The upper and lower four bits each select one digit: '/' is 0x2F and gives "%2F".
            // Encoding goes byte by byte, so a two-byte UTF-8 character becomes two escapes.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// percentEncoded leaves dots as they are, so the segments "." and ".." are caught first; "..." and
// "a.b" pass through unchanged.
std::string percentEncodedPathSegment(std::string_view text) {
    if (text == ".") {
        return "%2E";
    }
    if (text == "..") {
        return "%2E%2E";
    }
    return percentEncoded(text);
}

}  // namespace comfyui
