// The settings wrapper against real files: values come back with their types after the file is
// written and read by a new instance, reads of another type give nothing, changes are announced
// once, per-project keys go together, and an unreadable file is kept aside instead of replaced.
#include "Vardel/shell/app_settings.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;

class AppSettingsTest : public ::testing::Test {
protected:
    fs::path file() const { return fs::path(dir.path().toStdString()) / "config" / "Vardel.json"; }
    QTemporaryDir dir;
};

TEST_F(AppSettingsTest, ValuesComeBackWithTheirTypesFromTheFile) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    const QVariantMap layout{{"TB Item Identifiers", QStringList{"back", "share", "more"}}, {"TB Display Mode", 2}};
    {
        AppSettings s(file());
        s.setBool("picker.reopenLastProject", false);
        s.setInteger("grid.tileSize", 240);
        s.setValue("viewer.zoom", 1.25);
        s.setString("appearance.theme", "dark");
        s.setString("looksLikeABoolean", "true");
        s.setValue("bookmark", QByteArray("\x00\xff\x01", 3));
        s.setValue("lastSnapshot", when);
        s.setValue("NSToolbar Configuration project", layout);
        ASSERT_TRUE(s.sync());
    }
    ASSERT_TRUE(fs::exists(file()));
    AppSettings s(file());
    EXPECT_EQ(s.boolValue("picker.reopenLastProject"), false);
    EXPECT_EQ(s.integerValue("grid.tileSize"), 240);
    EXPECT_EQ(s.doubleValue("grid.tileSize"), 240.0);
    EXPECT_EQ(s.doubleValue("viewer.zoom"), 1.25);
    EXPECT_FALSE(s.integerValue("viewer.zoom").has_value());
    EXPECT_EQ(s.stringValue("appearance.theme"), QString("dark"));
    EXPECT_EQ(s.dataValue("bookmark"), QByteArray("\x00\xff\x01", 3));
    EXPECT_EQ(s.value("lastSnapshot").toDateTime(), when);
    const auto map = s.mapValue("NSToolbar Configuration project");
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->value("TB Item Identifiers").toStringList(), (QStringList{"back", "share", "more"}));
    EXPECT_EQ(map->value("TB Display Mode").toLongLong(), 2);
    // Keys stand in the file exactly as given.
    EXPECT_TRUE(s.allKeys().contains("NSToolbar Configuration project"));
    EXPECT_TRUE(s.allKeys().contains("picker.reopenLastProject"));
}

TEST_F(AppSettingsTest, AValueOfAnotherTypeReadsAsNothing) {
    {
        AppSettings s(file());
        s.setString("boolAsText", "true");
        s.setInteger("boolAsNumber", 1);
        s.setBool("textAsBool", true);
        s.setInteger("textAsNumber", 5);
        s.setValue("mixedList", QVariantList{"a", 2});
        s.setValue("numberWithFraction", 2.5);
        s.sync();
    }
    AppSettings s(file());
    struct Case {
        const char* key;
        bool boolRead, stringRead, integerRead, listRead;
    };
    const Case cases[] = {
        {"boolAsText", false, true, false, false},  {"boolAsNumber", false, false, true, false},
        {"textAsBool", true, false, false, false},  {"textAsNumber", false, false, true, false},
        {"mixedList", false, false, false, false},  {"numberWithFraction", false, false, false, false},
        {"absent", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(s.boolValue(c.key).has_value(), c.boolRead);
        EXPECT_EQ(s.stringValue(c.key).has_value(), c.stringRead);
        EXPECT_EQ(s.integerValue(c.key).has_value(), c.integerRead);
        EXPECT_EQ(s.stringListValue(c.key).has_value(), c.listRead);
    }
    // The callers' defaults apply to what reads as nothing.
    EXPECT_TRUE(s.boolValue("boolAsText", true));
    EXPECT_FALSE(s.boolValue("boolAsNumber", false));
}

TEST_F(AppSettingsTest, ChangesAreAnnouncedOnceAndOnlyWhenTheValueChanges) {
    AppSettings s(file());
    QSignalSpy spy(&s, &AppSettings::changed);
    s.setBool("generation.visible", false);
    s.setBool("generation.visible", false);  // the same value
    s.setInteger("grid.tileSize", 200);
    s.setValue("grid.tileSize", 200);  // an int equal to the stored whole number
    s.setValue("order", QStringList{"a", "b"});
    s.setValue("order", QVariantList{"a", "b"});  // the same list of texts
    s.remove("generation.visible");
    s.remove("generation.visible");  // nothing left to remove
    s.setValue("grid.tileSize", QVariant());  // an invalid value removes
    ASSERT_EQ(spy.count(), 5);
    const QStringList keys{spy[0][0].toString(), spy[1][0].toString(), spy[2][0].toString(), spy[3][0].toString(),
                           spy[4][0].toString()};
    EXPECT_EQ(keys, (QStringList{"generation.visible", "grid.tileSize", "order", "generation.visible", "grid.tileSize"}));
    EXPECT_FALSE(s.contains("grid.tileSize"));
}

TEST_F(AppSettingsTest, RemovingAProjectsKeysLeavesOtherProjectsAndPlainKeys) {
    const QUuid p = QUuid::createUuid(), q = QUuid::createUuid();
    const QString upperP = p.toString(QUuid::WithoutBraces).toUpper();
    const QString lowerP = p.toString(QUuid::WithoutBraces).toLower();
    const QString upperQ = q.toString(QUuid::WithoutBraces).toUpper();
    AppSettings s(file());
    s.setString("sortField." + upperP, "name");
    s.setValue("filterState." + upperP, QByteArray("{}"));
    s.setString("written.elsewhere." + lowerP, "x");
    s.setString("sortField." + upperQ, "rating");
    s.setString("sortField", "rating");
    s.setString("suffixWithoutDot" + upperP, "kept");  // not "." + the UUID
    QSignalSpy spy(&s, &AppSettings::changed);
    s.removeProjectScopedKeys(p);
    EXPECT_EQ(spy.count(), 3);
    QStringList left = s.allKeys();
    left.sort();
    EXPECT_EQ(left, (QStringList{"sortField", "sortField." + upperQ, "suffixWithoutDot" + upperP}));
}

TEST_F(AppSettingsTest, AnUnreadableFileIsMovedAsideAndNeverOverwritten) {
    fs::create_directories(file().parent_path());
    const std::string damaged = "{\"picker.reopenLastProject\": tru";
    std::ofstream(file()) << damaged;
    {
        AppSettings s(file());
        ASSERT_TRUE(s.movedAsideFile().has_value());
        EXPECT_FALSE(s.contains("picker.reopenLastProject"));
        s.setBool("generation.visible", true);
        ASSERT_TRUE(s.sync());
    }
    // A second opening finds a good file and moves nothing.
    EXPECT_FALSE(AppSettings(file()).movedAsideFile().has_value());
    bool found = false;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        if (entry.path().filename().string().rfind("Vardel.json.unreadable-", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, damaged);
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(AppSettings(file()).boolValue("generation.visible"), true);
}

}  // namespace
}  // namespace vardel
