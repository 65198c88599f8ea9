#include "Vardel/app/app_settings.h"

#include "Vardel/json/json_nesting.h"
#include "Vardel/placement/file_placement.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/bounded_file.h"
#include "Vardel/library/project_scoped_defaults.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSettings>
#include <QUuid>

#include <cmath>
#include <cstdlib>

namespace vardel {

namespace {

// Values that JSON has no type for are kept as one-member objects with a marker name.
constexpr auto dataMarker = "$data";
constexpr auto dateMarker = "$date";

// A settings file is a few kilobytes; one past this is not read (it would cost seconds and
// gigabytes before the first window).
constexpr std::size_t settingsFileLimit = std::size_t{4} << 20;

// Whole numbers up to 2^53 survive a JSON number exactly.
constexpr double largestExactInteger = 9007199254740992.0;

QJsonValue toJson(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong: return QJsonValue(value.toLongLong());
    case QMetaType::Float:
    case QMetaType::Double: return value.toDouble();
    case QMetaType::QString: return value.toString();
    case QMetaType::QByteArray:
        return QJsonObject{{dataMarker, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QDateTime:
        return QJsonObject{{dateMarker, value.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::QUuid: return value.toUuid().toString(QUuid::WithoutBraces).toUpper();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& item : value.toList()) array.append(toJson(item));
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), toJson(it.value()));
        return object;
    }
    default:
        AppLogger::ui().error("Settings: a value of type {} is stored as its text",
                              value.metaType().name() ? value.metaType().name() : "unknown");
        return value.toString();
    }
}

QVariant fromJson(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool: return value.toBool();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= largestExactInteger)
            return QVariant::fromValue<qlonglong>(static_cast<qlonglong>(d));
        return d;
    }
    case QJsonValue::String: return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue& item : value.toArray()) list.append(fromJson(item));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        if (object.size() == 1 && object.begin().value().isString()) {
            if (object.contains(dataMarker))
                return QByteArray::fromBase64(object.value(dataMarker).toString().toLatin1());
            if (object.contains(dateMarker))
                return QDateTime::fromString(object.value(dateMarker).toString(), Qt::ISODateWithMs);
        }
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined: break;
    }
    return {};
}

bool readJsonSettings(QIODevice& device, QSettings::SettingsMap& map) {
    // The file was checked before it was opened; one that grew since then is not read whole.
    const QByteArray bytes = device.read(static_cast<qint64>(settingsFileLimit) + 1);
    if (bytes.size() > static_cast<qsizetype>(settingsFileLimit)) return false;
    if (bytes.trimmed().isEmpty()) return true;
    // A file nested deeper than the bound is refused like a damaged one (set aside, defaults used),
    // with the reason in the log.
    if (auto problem = jsonNestingProblem(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        AppLogger::ui().error("Settings: the file {} and is not read", *problem);
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        QVariant v = fromJson(it.value());
        if (v.isValid()) map.insert(it.key(), std::move(v));
    }
    return true;
}

bool writeJsonSettings(QIODevice& device, const QSettings::SettingsMap& map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) object.insert(it.key(), toJson(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    return device.write(bytes) == bytes.size();
}

QSettings::Format jsonFormat() {
    static const QSettings::Format format = QSettings::registerFormat("json", readJsonSettings, writeJsonSettings);
    return format;
}

bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path) {
    const std::string stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss").toStdString();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path aside = path;
        aside += ".unreadable-" + stamp + (attempt ? "-" + std::to_string(attempt) : std::string());
        std::error_code ec;
        if (renameNoReplace(path, aside, ec)) return aside;
        if (ec != std::errc::file_exists) {
            AppLogger::ui().error("Settings: the unreadable file {} could not be moved aside: {}",
                                  priv(path.string()), ec.message());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

AppSettings::AppSettings(const std::filesystem::path& path, QObject* parent) : QObject(parent), path_(path) {
    const QString file = QString::fromStdString(path.string());
    // QSettings opens the file with a blocking open and reads it whole: a FIFO there would hold the
    // start before any window, a huge file would cost seconds and gigabytes. Look at it first,
    // without blocking, and treat one that is not a small regular file like a damaged one.
    const BoundedFileRead check = readBoundedRegularFile(path, settingsFileLimit, false);
    std::string problem;
    if (check.outcome != BoundedFileRead::Outcome::read && check.outcome != BoundedFileRead::Outcome::absent)
        problem = check.reason;
    if (problem.empty()) {
        settings_ = std::make_unique<QSettings>(file, jsonFormat());
        if (settings_->status() == QSettings::FormatError) problem = "is not a settings file";
    }
    if (problem.empty()) return;
    // QSettings would replace the file at its next write: keep the user's file instead.
    settings_.reset();
    movedAside_ = moveAside(path);
    if (movedAside_) {
        AppLogger::ui().error("Settings: {} could not be read (it {}) and was moved to {}; starting with defaults",
                              priv(path.string()), problem, priv(movedAside_->string()));
        settings_ = std::make_unique<QSettings>(file, jsonFormat());
        return;
    }
    AppLogger::ui().error("Settings: {} could not be read (it {}) and stays where it is; starting with defaults "
                          "that are not saved",
                          priv(path.string()), problem);
    // The file is still there and must not be opened again. An empty device that refuses the
    // writes keeps these settings in memory alone.
    settings_ = std::make_unique<QSettings>(QStringLiteral("/dev/null"), jsonFormat());
}

AppSettings::~AppSettings() {
    if (settings_) settings_->sync();
}

std::filesystem::path AppSettings::defaultPath() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') base = config;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        base = std::filesystem::path(home) / ".config";
    else base = "/tmp";
    return base / "Vardel" / "Vardel.json";
}

bool AppSettings::contains(const QString& key) const { return settings_->contains(key); }

QVariant AppSettings::value(const QString& key) const { return settings_->value(key); }

std::optional<bool> AppSettings::boolValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

std::optional<qint64> AppSettings::integerValue(const QString& key) const {
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    default: return std::nullopt;
    }
}

std::optional<double> AppSettings::doubleValue(const QString& key) const {
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toDouble();
    default: return std::nullopt;
    }
}

std::optional<QString> AppSettings::stringValue(const QString& key) const {
    const QVariant v = value(key);
    if (!isText(v)) return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> AppSettings::dataValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QByteArray) return std::nullopt;
    return v.toByteArray();
}

std::optional<QStringList> AppSettings::stringListValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    if (v.typeId() != QMetaType::QVariantList) return std::nullopt;
    QStringList list;
    for (const QVariant& item : v.toList()) {
        if (!isText(item)) return std::nullopt;
        list.append(item.toString());
    }
    return list;
}

std::optional<QVariantMap> AppSettings::mapValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return v.toMap();
}

void AppSettings::setValue(const QString& key, const QVariant& value) {
    if (!value.isValid()) {
        remove(key);
        return;
    }
    // Compare in the form the value will read back in, so that an int and the same qlonglong,
    // or a QStringList and the same list of texts, count as unchanged.
    const QVariant stored = settings_->value(key);
    const QVariant normalised = fromJson(toJson(value));
    settings_->setValue(key, normalised);
    if (stored != normalised) Q_EMIT changed(key);
}

void AppSettings::remove(const QString& key) {
    if (!settings_->contains(key)) return;
    settings_->remove(key);
    Q_EMIT changed(key);
}

QStringList AppSettings::allKeys() const { return settings_->allKeys(); }

void AppSettings::removeProjectScopedKeys(const QUuid& projectID) {
    // The ending the per-project keys are written with, matched in either letter case.
    const QString suffix = ProjectScopedDefaults::scopedKey(QString(), projectID);
    const QStringList keys = settings_->allKeys();
    for (const QString& key : keys)
        if (key.endsWith(suffix, Qt::CaseInsensitive)) remove(key);
}

bool AppSettings::sync() {
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

}  // namespace vardel

#include "moc_app_settings.cpp"
