#include "Vardel/shell/comfyui_registration.h"

#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/app/app_settings.h"

namespace vardel {

namespace {

QString keyText(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

}  // namespace

bool AppSettingsComfyUIDefaults::contains(std::string_view key) const { return settings_.contains(keyText(key)); }

std::optional<std::string> AppSettingsComfyUIDefaults::stringValue(std::string_view key) const {
    const auto value = settings_.stringValue(keyText(key));
    if (!value) return std::nullopt;
    return value->toStdString();
}

std::optional<std::int64_t> AppSettingsComfyUIDefaults::integerValue(std::string_view key) const {
    const auto value = settings_.integerValue(keyText(key));
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::optional<bool> AppSettingsComfyUIDefaults::boolValue(std::string_view key) const {
    return settings_.boolValue(keyText(key));
}

void AppSettingsComfyUIDefaults::setBool(std::string_view key, bool value) { settings_.setBool(keyText(key), value); }

void AppSettingsComfyUIDefaults::remove(std::string_view key) { settings_.remove(keyText(key)); }

void ComfyUIServiceSettingsBackend::settingsDidChange() { service_->settingsDidChange(); }

void ComfyUIServiceSettingsBackend::testConnection(std::stop_token stop,
                                                   std::function<void(vardel::ComfyUIConnectionStatus)> done) {
    service_->testConnection([stop, done = std::move(done)](const comfy::ComfyUIConnectionStatus& status) {
        if (stop.stop_requested()) return;
        using Kind = vardel::ComfyUIConnectionStatus::Kind;
        vardel::ComfyUIConnectionStatus shown;
        switch (status.kind) {
        case comfy::ComfyUIConnectionStatus::Kind::connected: shown.kind = Kind::connected; break;
        case comfy::ComfyUIConnectionStatus::Kind::error: shown.kind = Kind::error; break;
        case comfy::ComfyUIConnectionStatus::Kind::disconnected: shown.kind = Kind::disconnected; break;
        case comfy::ComfyUIConnectionStatus::Kind::connecting: shown.kind = Kind::connecting; break;
        }
        if (status.version) shown.version = QString::fromStdString(*status.version);
        shown.message = QString::fromStdString(status.message);
        if (status.detail) shown.detail = QString::fromStdString(*status.detail);
        done(shown);
    });
}

}  // namespace vardel
