/*
 * Keeps bytes and Booleans under string keys in the QSettings it was given. A value of another
 * type reads as absent, so callers have a single empty case to handle.
 */
#include "Vardel/local/local_defaults.h"

#include <QSettings>

namespace vardel {

std::optional<QByteArray> QSettingsLocalDefaults::data(const QString& key) const {
    const QVariant v = settings_.value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QByteArray) return std::nullopt;
    return v.toByteArray();
}

void QSettingsLocalDefaults::setData(const QString& key, const QByteArray& value) { settings_.setValue(key, value); }

void QSettingsLocalDefaults::remove(const QString& key) { settings_.remove(key); }

void QSettingsLocalDefaults::setBool(const QString& key, bool value) { settings_.setValue(key, value); }

// An absent key and a value such as the string "1" or "TRUE" both give nothing rather than false,
// so a caller can tell unset from off.
std::optional<bool> QSettingsLocalDefaults::boolValue(const QString& key) const {
    const QVariant v = settings_.value(key);
    if (!v.isValid()) return std::nullopt;
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    // Text formats give Booleans back as their words.
    if (v.typeId() == QMetaType::QString && (v.toString() == u"true" || v.toString() == u"false"))
        return v.toString() == u"true";
    return std::nullopt;
}

}  // namespace vardel
