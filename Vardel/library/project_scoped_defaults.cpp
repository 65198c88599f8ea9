/*
 * Looks up a setting for one project with a fallback to the shared key, accepting a stored value
 * only when its type is exactly the one asked for.
 */
#include "Vardel/library/project_scoped_defaults.h"

namespace vardel {

namespace {

std::optional<QVariant> valueOfType(const QSettings& settings, const QString& key, int typeId) {
    const QVariant v = settings.value(key);
    // No conversion is tried: a scoped value of another type counts as absent, and the read goes
    // on to the plain key.
    if (!v.isValid() || v.typeId() != typeId) return std::nullopt;
    return v;
}

// T and typeId must name the same type, as only typeId is checked before value<T>().
template <typename T>
std::optional<T> read(const ProjectScopedDefaults& d, const QString& key, int typeId) {
    if (d.projectID)
        if (auto v = valueOfType(*d.defaults, ProjectScopedDefaults::scopedKey(key, *d.projectID), typeId))
            return v->value<T>();
    if (auto v = valueOfType(*d.defaults, key, typeId)) return v->value<T>();
    return std::nullopt;
}

}  // namespace

QString ProjectScopedDefaults::scopedKey(const QString& key, const QUuid& projectID) {
    return key + "." + projectID.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QString> ProjectScopedDefaults::string(const QString& key) const {
    return read<QString>(*this, key, QMetaType::QString);
}

std::optional<QByteArray> ProjectScopedDefaults::data(const QString& key) const {
    return read<QByteArray>(*this, key, QMetaType::QByteArray);
}

// Projects without a scoped value of their own also see the change, since they read the plain key.
void ProjectScopedDefaults::set(const std::optional<QVariant>& value, const QString& key) const {
    const auto write = [&](const QString& k) {
        if (value) defaults->setValue(k, *value);
        else defaults->remove(k);
    };
    write(key);
    if (projectID) write(scopedKey(key, *projectID));
}

}  // namespace vardel
