#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace comfyui {

// The validated address of one ComfyUI server: a normalised host, a port and the choice of TLS.
// An endpoint exists only through `make`, so every endpoint satisfies the host rules, the port
// range and the transport rule (plain connections only to this computer, private addresses,
// ".local" names and single-word names).
class ComfyUIEndpoint {
public:
    // One case per rule; `errorDescription` is the user text.
    class Failure : public std::runtime_error {
    public:
        enum class Case { invalidHost, invalidPort, plaintextBlockedByMacOS };
        explicit Failure(Case failureCase);
        Case failureCase() const { return case_; }
        std::string errorDescription() const { return what(); }
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };

    // Validates the typed host, the port and the transport rule, in this order; throws exactly one Failure.
    static ComfyUIEndpoint make(std::string_view host, std::int64_t port, bool usesTLS);

    static std::optional<std::string> normalizedHost(std::string_view host);
    // Lower-cases its argument itself, so raw input is accepted as well as a normalised host.
    static bool isLoopbackHost(std::string_view host);
    // For a normalised host: whether an unencrypted connection to it is allowed.
    static bool permitsPlaintext(std::string_view host);

    const std::string& host() const { return host_; }
    std::int64_t port() const { return port_; }
    bool usesTLS() const { return usesTLS_; }

    // "http(s)://host:port" with IPv6 hosts in brackets, the port always written, no trailing slash.
    std::string baseURL() const;
    // "ws(s)://host:port/ws?clientId=<percent-encoded id>".
    std::string webSocketURL(std::string_view clientID) const;

    // The host as it stands in a URL authority: IPv6 addresses in brackets.
    static std::string urlHost(std::string_view host);

    bool operator==(const ComfyUIEndpoint&) const = default;

private:
    ComfyUIEndpoint(std::string host, std::int64_t port, bool usesTLS)
        : host_(std::move(host)), port_(port), usesTLS_(usesTLS) {}

    std::string host_;
    std::int64_t port_;
    bool usesTLS_;
};

// Percent-encoding of outside text for URLs: everything but ALPHA, DIGIT, "-", "_", "." and "~" is
// encoded, so a value can never add a path separator, a query separator or a fragment.
std::string percentEncoded(std::string_view text);
// The same for one path segment; "." and ".." are also encoded, so no segment can move up a level.
std::string percentEncodedPathSegment(std::string_view text);

}  // namespace comfyui
