/*
 * Combines the stored host, port and TLS choice into an endpoint, filling in what is absent. The
 * TLS default and the one-time migration put the host through the same normalisation and loopback
 * check, so both agree on which hosts count as remote.
 */
#include "Vardel/comfyui/comfyui_settings.h"

namespace vardel {

using comfyui::ComfyUIEndpoint;

std::string ComfyUISettings::host() const { return defaults_->stringValue(hostKey).value_or(std::string()); }

std::int64_t ComfyUISettings::port() const {
    const auto stored = defaults_->integerValue(portKey).value_or(0);
    return stored < 1 ? defaultPort : stored;
}

bool ComfyUISettings::useTLS() const {
    if (defaults_->contains(useTLSKey)) return defaults_->boolValue(useTLSKey).value_or(false);
    const auto normalized = ComfyUIEndpoint::normalizedHost(host());
    return normalized && !ComfyUIEndpoint::isLoopbackHost(*normalized);
}

void ComfyUISettings::migrateTLSDefaultIfNeeded() {
    if (defaults_->boolValue(tlsDefaultMigratedKey).value_or(false)) return;
    if (!defaults_->contains(useTLSKey)) {
        if (const auto saved = defaults_->stringValue(hostKey)) {
            const auto normalized = ComfyUIEndpoint::normalizedHost(*saved);
            if (normalized && !ComfyUIEndpoint::isLoopbackHost(*normalized)) {
                // With no plaintext host stored, or one equal to the normalised saved host, TLS is
                // written as off. Otherwise the key stays absent and useTLS() answers true for
                // this host.
                const auto plaintext = defaults_->stringValue(plaintextHostKey);
                if (!plaintext || *plaintext == *normalized) defaults_->setBool(useTLSKey, false);
            }
        }
    }
    defaults_->remove(plaintextHostKey);
    // Written even when nothing was migrated, so a remote host saved later is not switched to
    // plain text here.
    defaults_->setBool(tlsDefaultMigratedKey, true);
}

ComfyUIEndpoint ComfyUISettings::savedEndpoint() const { return ComfyUIEndpoint::make(host(), port(), useTLS()); }

}  // namespace vardel
