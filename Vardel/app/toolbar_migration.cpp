/*
 * Edits the toolbar layout stored in the settings, each edit at most once. An edit first consumes
 * its flag, then reads the layout map into a local copy, changes the copy and writes the whole map
 * back. Each early return comes before that write, so a layout that does not fit stays as it was
 * saved.
 */
#include "Vardel/app/toolbar_migration.h"

#include "Vardel/app/app_settings.h"

#include <QStringList>
#include <QVariantMap>

namespace vardel {

namespace tm = toolbar_migration;

namespace {

// Sets the flag and answers whether it was set before.
bool consumeFlag(const QString& flag, AppSettings& defaults) {
    if (defaults.boolValue(flag, false)) return true;
    // Set before the caller has looked at the layout, so an edit that finds nothing to do is used
    // up as well and never touches a layout saved later.
    defaults.setBool(flag, true);
    return false;
}

QString raw(ToolbarItemID item) {
    const auto text = rawValue(item);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void migrateToolbarConfiguration(AppSettings& defaults) {
    if (consumeFlag(tm::redesignFlag, defaults)) return;
    auto layout = defaults.mapValue(tm::configurationKey);
    if (!layout || !layout->contains(tm::itemIdentifiersKey)) return;
    layout->remove(tm::itemIdentifiersKey);
    defaults.setValue(tm::configurationKey, *layout);
}

void insertToolbarItem(ToolbarItemID item, ToolbarItemID after, ToolbarItemID before, const QString& flag,
                       AppSettings& defaults) {
    if (consumeFlag(flag, defaults)) return;
    auto layout = defaults.mapValue(tm::configurationKey);
    if (!layout) return;
    const QVariant listValue = layout->value(tm::itemIdentifiersKey);
    // Both list types are accepted; a missing entry gives an invalid variant and stops here too.
    if (listValue.typeId() != QMetaType::QVariantList && listValue.typeId() != QMetaType::QStringList) return;
    QStringList items;
    // The texts are gathered in a separate list, so a single entry of another type abandons the
    // edit with nothing written.
    for (const QVariant& v : listValue.toList()) {
        if (v.typeId() != QMetaType::QString) return;
        items.append(v.toString());
    }
    const QString name = raw(item);
    if (items.contains(name)) return;
    // With colorLabel at index 1 the new item lands at 2. The `before` neighbour counts only when
    // `after` is missing, and the item then takes its index and pushes it back.
    if (const qsizetype at = items.indexOf(raw(after)); at >= 0) items.insert(at + 1, name);
    else if (const qsizetype at2 = items.indexOf(raw(before)); at2 >= 0) items.insert(at2, name);
    else return;
    layout->insert(tm::itemIdentifiersKey, items);
    defaults.setValue(tm::configurationKey, *layout);
}

void runToolbarMigrations(AppSettings& defaults) {
    // The reset has to come first: run later, it would throw away the items just inserted.
    migrateToolbarConfiguration(defaults);
    insertToolbarItem(ToolbarItemID::collections, ToolbarItemID::colorLabel, ToolbarItemID::share, tm::collectionsFlag,
                      defaults);
    insertToolbarItem(ToolbarItemID::exportItem, ToolbarItemID::share, ToolbarItemID::more, tm::exportFlag, defaults);
}

}  // namespace vardel
