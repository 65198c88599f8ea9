#pragma once

// The ComfyUI backend in the shell: its settings read from the application's settings store, and
// the settings window's view of it (the connection test and the notice of stored changes).

#include "Vardel/comfyui/comfyui_settings.h"
#include "Vardel/app/settings_models.h"

#include <memory>

namespace vardel {

class AppSettings;
class ComfyUIService;

// The ComfyUI settings' keys in the application's settings store.
class AppSettingsComfyUIDefaults : public ComfyUIDefaults {
public:
    explicit AppSettingsComfyUIDefaults(AppSettings& settings) : settings_(settings) {}
    bool contains(std::string_view key) const override;
    std::optional<std::string> stringValue(std::string_view key) const override;
    std::optional<std::int64_t> integerValue(std::string_view key) const override;
    std::optional<bool> boolValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    void remove(std::string_view key) override;

private:
    AppSettings& settings_;
};

// The settings window's backend: the ComfyUI service itself.
class ComfyUIServiceSettingsBackend : public ComfyUISettingsBackend {
public:
    explicit ComfyUIServiceSettingsBackend(std::shared_ptr<ComfyUIService> service) : service_(std::move(service)) {}
    void settingsDidChange() override;
    void testConnection(std::stop_token stop, std::function<void(ComfyUIConnectionStatus)> done) override;

private:
    std::shared_ptr<ComfyUIService> service_;
};

}  // namespace vardel
