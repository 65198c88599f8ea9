#pragma once

// The program's diagnostics: the two facades' switches kept in the application's settings, and
// their start while the program starts (crash reporting before the library opens, analytics
// after it). Where the reports go is a setting of the build; a build without one sends nothing.

#include "diagnostics/defaults_store.h"

#include <QPointer>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vardel {

class AppSettings;

// The named Boolean keys of the settings, readable from any thread: their values are kept here
// and follow the settings; writes go to the settings on their own thread.
class SettingsSwitchStore final : public DefaultsStore {
public:
    // GUI thread.
    SettingsSwitchStore(AppSettings& settings, std::vector<std::string> keys);

    std::optional<bool> boolValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;

private:
    void reload(const std::string& key);

    QPointer<AppSettings> settings_;
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<bool>, std::less<>> values_;
};

// Sets both facades up over the settings and starts them as this build and run allow; runs once,
// on the GUI thread, before the library is opened. underTests: the program runs under its tests
// (it then sends nothing, whatever the build says).
void startDiagnostics(AppSettings& settings, bool underTests);

}  // namespace vardel
