#pragma once

// The models behind the settings window, without widgets: the panes and the stored choice of the
// pane shown, and the ComfyUI connection settings with their rules, warnings and connection test.
// Every accepted edit is written at once; nothing waits for an apply step. GUI thread only.

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vardel {

class AppSettings;

enum class PreferencesTab { general, appearance, generation, comfyUI };

inline constexpr std::array<PreferencesTab, 4> allPreferencesTabs{PreferencesTab::general, PreferencesTab::appearance,
                                                                  PreferencesTab::generation, PreferencesTab::comfyUI};
inline constexpr auto selectedTabKey = "preferences.selectedTab";

QString rawValue(PreferencesTab tab);
// Exactly one of the four raw values; none for any other text.
std::optional<PreferencesTab> preferencesTabFromRaw(const QString& raw);
// "General", "Appearance", "Image Generation", "ComfyUI".
QString label(PreferencesTab tab);
// The symbol of the tab's icon.
const char* symbol(PreferencesTab tab);
// The stored tab; Appearance when nothing valid is stored.
PreferencesTab storedPreferencesTab(const AppSettings& defaults);

// The two diagnostics switches as the General pane reads and writes them: each write takes effect
// at once (the analytics sender stops and its cache goes; the crash client closes and its records
// go).
struct DiagnosticsSwitches {
    std::function<bool()> usageStats;
    std::function<void(bool)> setUsageStats;
    std::function<bool()> crashReports;
    std::function<void(bool)> setCrashReports;
    // Whether this build has an address to send each to (the build settings of the endpoint and the
    // crash-report connection string); without one the switch stays, but nothing is sent.
    bool usageStatsHaveDestination = true;
    bool crashReportsHaveDestination = true;
    // Over the process's analytics and crash-report facades.
    static DiagnosticsSwitches facades();
};

inline constexpr auto generationVisibleKey = "generation.visible";
inline constexpr auto reopenLastProjectKey = "picker.reopenLastProject";

// The outcome of a connection test.
struct ComfyUIConnectionStatus {
    enum class Kind { disconnected, connecting, connected, error };
    Kind kind = Kind::disconnected;
    std::optional<QString> version;  // connected
    QString message;                 // error
    std::optional<QString> detail;   // error
    friend bool operator==(const ComfyUIConnectionStatus&, const ComfyUIConnectionStatus&) = default;
};

// The ComfyUI settings as the backend keeps them, in the application's settings.
struct ComfyUIStoredSettings {
    static constexpr auto enabledKey = "comfyUI.enabled";
    static constexpr auto hostKey = "comfyUI.host";
    static constexpr auto portKey = "comfyUI.port";
    static constexpr auto useTLSKey = "comfyUI.useTLS";
    static constexpr int defaultPort = 8188;

    static bool enabled(const AppSettings& defaults);
    static QString host(const AppSettings& defaults);
    // 8188 when absent or below 1.
    static int port(const AppSettings& defaults);
    // The stored choice, or: on when the stored host is a valid host and not this computer.
    static bool useTLS(const AppSettings& defaults);
    // TLS for a typed host when nothing is stored.
    static bool derivedTLS(const QString& host);
};

// What the settings need of the ComfyUI backend: to hear that its settings changed (it drops a
// connection they no longer permit), and a connection check of the stored settings.
class ComfyUISettingsBackend {
public:
    virtual ~ComfyUISettingsBackend() = default;
    virtual void settingsDidChange() {}
    // Checks the stored settings; done runs on the GUI thread, unless stop was requested first.
    virtual void testConnection(std::stop_token stop, std::function<void(ComfyUIConnectionStatus)> done) = 0;
};

// The check of the stored settings against the server: its system statistics, 5 seconds at most.
class ComfyUIServerCheck : public QObject, public ComfyUISettingsBackend {
    Q_OBJECT
public:
    explicit ComfyUIServerCheck(AppSettings& defaults, QObject* parent = nullptr);
    ~ComfyUIServerCheck() override;
    void testConnection(std::stop_token stop, std::function<void(ComfyUIConnectionStatus)> done) override;

private:
    AppSettings& defaults_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A port typed by the user: spaces and tabs around it are dropped, a leading "+" or "-" is read,
// and only 1 to 65535 is a port.
std::optional<int> parsePort(const QString& text);

class PreferencesViewModel : public QObject {
    Q_OBJECT
public:
    PreferencesViewModel(AppSettings& defaults, ComfyUISettingsBackend& backend, QObject* parent = nullptr);
    ~PreferencesViewModel() override;

    bool isEnabled() const { return isEnabled_; }
    void setIsEnabled(bool on);
    const QString& host() const { return host_; }
    // Stores the host (trimmed) and resets a test, unless settings are being loaded.
    void setHost(const QString& host);
    const QString& portString() const { return portString_; }
    void setPortString(const QString& port);
    bool useTLS() const { return useTLS_; }
    bool isTesting() const { return isTesting_; }
    const ComfyUIConnectionStatus& testStatus() const { return testStatus_; }
    bool isLoadingSettings() const { return isLoadingSettings_; }

    std::optional<QString> hostValidationMessage() const;
    std::optional<QString> plaintextBlockedMessage() const;
    std::optional<QString> plaintextWarning() const;

    void load();
    void save();
    void commit();
    void setEnabled(bool on);
    void setUseTLS(bool on);
    void testConnection();
    void resetTest();

Q_SIGNALS:
    void changed();

private:
    void hostDidChange();
    void writeThroughBackend(const QString& key, const QVariant& value);

    AppSettings& defaults_;
    ComfyUISettingsBackend& backend_;
    bool isEnabled_ = false;
    QString host_;
    QString portString_ = QStringLiteral("8188");
    bool useTLS_ = false;
    bool isTesting_ = false;
    ComfyUIConnectionStatus testStatus_;
    std::optional<std::stop_source> testTask_;
    std::uint64_t testSerial_ = 0;
    bool isLoadingSettings_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
