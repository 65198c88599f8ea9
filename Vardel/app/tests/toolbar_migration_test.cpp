// The one-time edits of the saved toolbar layout, on a real settings file.
#include "Vardel/app/toolbar_migration.h"

#include "Vardel/app/app_settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {

namespace tm = toolbar_migration;

class ToolbarMigrationTest : public ::testing::Test {
protected:
    // An invalid variant saves a layout without an item list. The display mode is an unrelated
    // entry that lets tests check that the edits keep the rest of the map.
    void save(const QVariant& items) {
        QVariantMap layout{{"TB Display Mode", 2}};
        if (items.isValid()) layout.insert(tm::itemIdentifiersKey, items);
        settings.setValue(tm::configurationKey, layout);
    }
    // Gives an empty list when there is no layout or no item list, so it cannot tell those cases
    // apart.
    QStringList items() const {
        return settings.mapValue(tm::configurationKey).value_or(QVariantMap()).value(tm::itemIdentifiersKey).toStringList();
    }
    // Makes the two insertions without the order reset, which would otherwise remove the list they
    // are to edit.
    void insertBoth() {
        insertToolbarItem(ToolbarItemID::collections, ToolbarItemID::colorLabel, ToolbarItemID::share,
                          tm::collectionsFlag, settings);
        insertToolbarItem(ToolbarItemID::exportItem, ToolbarItemID::share, ToolbarItemID::more, tm::exportFlag,
                          settings);
    }

    // Must stay declared before `settings`: the directory has to exist when the file path is
    // built, and it is removed only after the settings are destroyed.
    QTemporaryDir dir;
    AppSettings settings{std::filesystem::path(dir.path().toStdString()) / "Vardel.json"};
};

TEST_F(ToolbarMigrationTest, AFreshInstallationOnlyConsumesTheFlags) {
    runToolbarMigrations(settings);
    QStringList keys = settings.allKeys();
    keys.sort();
    // The exact key list also shows that no layout was created. The expected flags stand in sorted
    // order.
    EXPECT_EQ(keys, (QStringList{tm::collectionsFlag, tm::exportFlag, tm::redesignFlag}));
    for (const QString& flag : keys) EXPECT_EQ(settings.boolValue(flag), true);
}

TEST_F(ToolbarMigrationTest, ItemsGoAfterTheirFirstNeighbourOrBeforeTheSecond) {
    struct Case {
        QStringList saved, expected;
    };
    // In the first case "collections" goes to index 2, after "colorLabel" at 1, and "export" to
    // index 4, after "share", now at 3. The second and third cases use the fallback neighbour, the
    // fourth has both items already, and the fifth has no neighbour.
    const Case cases[] = {
        {{"back", "colorLabel", "share", "more"}, {"back", "colorLabel", "collections", "share", "export", "more"}},
        {{"back", "share"}, {"back", "collections", "share", "export"}},
        {{"back", "more"}, {"back", "export", "more"}},
        {{"collections", "export", "back"}, {"collections", "export", "back"}},
        {{"back", "trash"}, {"back", "trash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.join(",").toStdString());
        // The previous case consumed both flags; without clearing them, every later case would be
        // skipped.
        for (const char* flag : {tm::collectionsFlag, tm::exportFlag}) settings.remove(flag);
        save(c.saved);
        insertBoth();
        EXPECT_EQ(items(), c.expected);
        EXPECT_EQ(settings.boolValue(tm::collectionsFlag), true);
        // The rest of the layout stays.
        EXPECT_EQ(settings.mapValue(tm::configurationKey)->value("TB Display Mode").toLongLong(), 2);
    }
}

TEST_F(ToolbarMigrationTest, AMalformedListIsLeftAloneAndAFlagOnceSetKeepsLaterLayouts) {
    // The number among the texts makes the whole list unusable, so even "share" does not serve as
    // a neighbour.
    save(QVariantList{"share", 3});
    insertBoth();
    EXPECT_EQ(settings.mapValue(tm::configurationKey)->value(tm::itemIdentifiersKey).toList().size(), 2);
    save(QStringList{"colorLabel", "share"});
    insertBoth();  // both flags were consumed by the malformed layout
    EXPECT_EQ(items(), (QStringList{"colorLabel", "share"}));
}

TEST_F(ToolbarMigrationTest, TheOrderResetRunsFirstSoTheInsertionsFindNoList) {
    save(QStringList{"colorLabel", "share"});
    // The reset removes the list first. Both insertions then find none, yet still use up their
    // flags, which is why the second run below leaves the new list alone.
    runToolbarMigrations(settings);
    const auto layout = settings.mapValue(tm::configurationKey);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->contains(tm::itemIdentifiersKey));
    EXPECT_EQ(layout->value("TB Display Mode").toLongLong(), 2);
    save(QStringList{"colorLabel", "share"});
    runToolbarMigrations(settings);  // every flag is set: nothing changes any more
    EXPECT_EQ(items(), (QStringList{"colorLabel", "share"}));
}

}  // namespace
}  // namespace vardel
