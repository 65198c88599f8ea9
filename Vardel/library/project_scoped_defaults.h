#pragma once

// Settings values kept per project: read under "<key>.<PROJECT-UUID>" first and fall back to the
// plain key; written under both, so the plain key always holds the last value of any project.

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <optional>

namespace vardel {

struct ProjectScopedDefaults {
    std::optional<QUuid> projectID;
    QSettings* defaults = nullptr;  // not owned; never null in use

    // The key, ".", and the project's UUID in upper-case canonical text.
    static QString scopedKey(const QString& key, const QUuid& projectID);

    std::optional<QString> string(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    // An absent value removes the plain and the scoped key.
    void set(const std::optional<QVariant>& value, const QString& key) const;
};

}  // namespace vardel
