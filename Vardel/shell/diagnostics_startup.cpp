#include "Vardel/shell/diagnostics_startup.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/support/thread_handover.h"
#include "diagnostics/beaconry/telemetry_core.h"
#include "diagnostics/faultline/crash_reporting.h"

#include <QCoreApplication>
#include <QThread>

namespace vardel {

SettingsSwitchStore::SettingsSwitchStore(AppSettings& settings, std::vector<std::string> keys) : settings_(&settings) {
    for (auto& key : keys) {
        values_.emplace(key, std::nullopt);
        reload(key);
    }
    QObject::connect(&settings, &AppSettings::changed, &settings, [this](const QString& key) {
        const std::string k = key.toStdString();
        bool known;
        {
            std::lock_guard guard(mutex_);
            known = values_.count(k) != 0;
        }
        if (known) reload(k);
    });
}

void SettingsSwitchStore::reload(const std::string& key) {
    const std::optional<bool> value = settings_ ? settings_->boolValue(QString::fromStdString(key)) : std::nullopt;
    std::lock_guard guard(mutex_);
    values_[key] = value;
}

std::optional<bool> SettingsSwitchStore::boolValue(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : it->second;
}

void SettingsSwitchStore::setBool(std::string_view key, bool value) {
    {
        std::lock_guard guard(mutex_);
        values_[std::string(key)] = value;
    }
    QPointer<AppSettings> settings = settings_;
    if (!settings) return;
    const QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    if (QThread::currentThread() == settings->thread()) {
        settings->setBool(k, value);
    } else {
        postQueued(settings, [settings, k, value] {
            if (settings) settings->setBool(k, value);
        });
    }
}

void startDiagnostics(AppSettings& settings, bool underTests) {
    // Lives as long as the facades, which live as long as the process.
    static const auto switches = std::make_shared<SettingsSwitchStore>(
        settings, std::vector<std::string>{std::string(crashReportingSwitchKey), std::string(telemetrySwitchKey)});
    CrashReporting::configureShared(switches);
    CrashReporting::start(CrashReporting::builtDSN(), CrashReportingDistribution::direct, underTests);
    Telemetry::configureShared(switches);
    Telemetry::start(Telemetry::builtAppID(), underTests, false, TelemetryDistribution::direct);
}

}  // namespace vardel
