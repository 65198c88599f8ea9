#pragma once

// The ComfyUI settings as the user defaults keep them: the server's host, its port and the choice
// of TLS, with the one-time migration of the TLS choice of settings written by earlier versions.
// Every property reads the store at the moment it is asked.

#include "comfyui-client/comfyui_endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// What the settings need of the application's defaults store. Typed reads answer nothing for a
// value of another type.
class ComfyUIDefaults {
public:
    virtual ~ComfyUIDefaults() = default;
    virtual bool contains(std::string_view key) const = 0;
    virtual std::optional<std::string> stringValue(std::string_view key) const = 0;
    virtual std::optional<std::int64_t> integerValue(std::string_view key) const = 0;
    virtual std::optional<bool> boolValue(std::string_view key) const = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void remove(std::string_view key) = 0;
};

class ComfyUISettings {
public:
    static constexpr std::string_view hostKey = "comfyUI.host";
    static constexpr std::string_view portKey = "comfyUI.port";
    static constexpr std::string_view useTLSKey = "comfyUI.useTLS";
    static constexpr std::string_view plaintextHostKey = "comfyUI.plaintextHost";
    static constexpr std::string_view tlsDefaultMigratedKey = "comfyUI.tlsDefaultMigrated";
    static constexpr std::int64_t defaultPort = 8188;

    explicit ComfyUISettings(ComfyUIDefaults& defaults) : defaults_(&defaults) {}

    // The stored host, untrimmed; empty when absent.
    std::string host() const;
    bool hasHost() const { return !host().empty(); }
    // The stored port; 8188 when absent or below 1.
    std::int64_t port() const;
    // The stored choice; without one, on exactly when the saved host is valid and not this computer.
    bool useTLS() const;
    // Settles the TLS choice once for settings of earlier versions.
    void migrateTLSDefaultIfNeeded();
    // The endpoint of the saved settings; throws ComfyUIEndpoint::Failure.
    comfyui::ComfyUIEndpoint savedEndpoint() const;

    ComfyUIDefaults& defaults() const { return *defaults_; }

private:
    ComfyUIDefaults* defaults_;
};

}  // namespace vardel
