#pragma once

// The few user defaults local generation keeps ("generation.local.timingHistory",
// "generation.local.hasLoadedModel"), behind an interface so that the application hands over its
// own settings store and tests a file of their own.

#include <QByteArray>
#include <QString>

#include <optional>

class QSettings;

namespace vardel {

// Set once a worker has reported a loaded model; the job rows read it for their first-run hint.
inline constexpr const char* hasLoadedModelKey = "generation.local.hasLoadedModel";

class LocalDefaults {
public:
    virtual ~LocalDefaults() = default;
    // Stored bytes; nothing when absent or not bytes.
    virtual std::optional<QByteArray> data(const QString& key) const = 0;
    virtual void setData(const QString& key, const QByteArray& value) = 0;
    virtual void remove(const QString& key) = 0;
    virtual void setBool(const QString& key, bool value) = 0;
    virtual std::optional<bool> boolValue(const QString& key) const = 0;
};

// Over a QSettings the caller keeps alive.
class QSettingsLocalDefaults : public LocalDefaults {
public:
    explicit QSettingsLocalDefaults(QSettings& settings) : settings_(settings) {}
    std::optional<QByteArray> data(const QString& key) const override;
    void setData(const QString& key, const QByteArray& value) override;
    void remove(const QString& key) override;
    void setBool(const QString& key, bool value) override;
    std::optional<bool> boolValue(const QString& key) const override;

private:
    QSettings& settings_;
};

}  // namespace vardel
