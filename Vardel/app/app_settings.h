#pragma once

// The application's settings store: one typed wrapper over QSettings, keys exactly as the rest of
// the application names them.
//
// The file is JSON (a QSettings format of our own), so that a value reads back with the type it
// was written with: a Boolean stays a Boolean, a number a number, a text a text. The typed reads
// answer nothing for a value of another type, and the callers' defaults apply: a stored text
// "true" is not a Boolean, a stored 1 is not a text. A file that cannot be read is moved aside
// (never overwritten) and the settings start empty.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <filesystem>
#include <memory>
#include <optional>

class QSettings;
class QUuid;

namespace vardel {

class AppSettings : public QObject {
    Q_OBJECT
public:
    // Settings kept in the JSON file at path (created when first written).
    explicit AppSettings(const std::filesystem::path& path, QObject* parent = nullptr);
    ~AppSettings() override;

    // "$XDG_CONFIG_HOME/Vardel/Vardel.json" ("~/.config" when unset or relative).
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const { return path_; }
    // Where an unreadable file was moved when these settings were opened, if that happened.
    const std::optional<std::filesystem::path>& movedAsideFile() const { return movedAside_; }

    bool contains(const QString& key) const;
    // The stored value as it was read: bool, qlonglong, double, QString, QByteArray, QDateTime,
    // QVariantList or QVariantMap; invalid when absent.
    QVariant value(const QString& key) const;

    // A stored Boolean; nothing when absent or of another type.
    std::optional<bool> boolValue(const QString& key) const;
    bool boolValue(const QString& key, bool defaultValue) const { return boolValue(key).value_or(defaultValue); }
    // A stored whole number (a number with a fraction is none).
    std::optional<qint64> integerValue(const QString& key) const;
    // A stored number, whole or not.
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QByteArray> dataValue(const QString& key) const;
    // A stored list whose items are all texts.
    std::optional<QStringList> stringListValue(const QString& key) const;
    std::optional<QVariantMap> mapValue(const QString& key) const;

    // Stores the value and announces changed(key) when it differs from what was stored. An
    // invalid value removes the key.
    void setValue(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { setValue(key, value); }
    void setInteger(const QString& key, qint64 value) { setValue(key, QVariant::fromValue<qlonglong>(value)); }
    void setString(const QString& key, const QString& value) { setValue(key, value); }
    void remove(const QString& key);

    QStringList allKeys() const;
    // Removes every key that ends in "." and the project's UUID (in either letter case).
    void removeProjectScopedKeys(const QUuid& projectID);

    // Writes what is pending to the file; false when the file could not be written.
    bool sync();

    // The QSettings underneath, for helpers that take one. Writes made through it directly are
    // stored but announce nothing.
    QSettings& settings() const { return *settings_; }

Q_SIGNALS:
    void changed(const QString& key);

private:
    std::filesystem::path path_;
    std::optional<std::filesystem::path> movedAside_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace vardel
