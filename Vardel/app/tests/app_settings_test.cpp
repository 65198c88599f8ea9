// The settings wrapper against real files: values come back with their types after the file is
// written and read by a new instance, reads of another type give nothing, changes are announced
// once, per-project keys go together, and an unreadable file is kept aside instead of replaced.
#include "Vardel/app/app_settings.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/testing/fifo_guard.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace vardel {
namespace {

namespace fs = std::filesystem;

// Each test gets a fixture of its own, and so an empty temporary folder that is deleted with it.
class AppSettingsTest : public ::testing::Test {
protected:
    // The "config" folder doesn't exist at first: a test that puts a file there creates it, and
    // the others leave that to AppSettings.
    fs::path file() const { return fs::path(dir.path().toStdString()) / "config" / "Vardel.json"; }
    QTemporaryDir dir;
};

TEST_F(AppSettingsTest, ValuesComeBackWithTheirTypesFromTheFile) {
    // The 123 milliseconds at the end would be lost if times were kept in whole seconds.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    const QVariantMap layout{{"TB Item Identifiers", QStringList{"back", "share", "more"}}, {"TB Display Mode", 2}};
    {
        AppSettings s(file());
        s.setBool("picker.reopenLastProject", false);
        s.setInteger("grid.tileSize", 240);
        s.setValue("viewer.zoom", 1.25);
        s.setString("appearance.theme", "dark");
        s.setString("looksLikeABoolean", "true");
        // The length is given because the bytes begin with a zero, where a plain C string would
        // end. 0xff never occurs in UTF-8, so the value cannot pass as text.
        s.setValue("bookmark", QByteArray("\x00\xff\x01", 3));
        s.setValue("lastSnapshot", when);
        s.setValue("NSToolbar Configuration project", layout);
        // The block ends after this, so the values below come from the file through a new instance
        // and not from the writer's memory.
        ASSERT_TRUE(s.sync());
    }
    ASSERT_TRUE(fs::exists(file()));
    AppSettings s(file());
    EXPECT_EQ(s.boolValue("picker.reopenLastProject"), false);
    EXPECT_EQ(s.integerValue("grid.tileSize"), 240);
    // A whole number can be read as a double too, but not the reverse: 1.25 gives no integer,
    // rather than 1.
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
    // One row for each key, with the reads that must find a value. At most one is true in a row,
    // since no type is converted to another.
    struct Case {
        const char* key;
        bool boolRead, stringRead, integerRead, listRead;
    };
    // One number among the texts makes the whole list read as nothing. The fraction has no true
    // column because reading doubles is not among the four.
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
    // A stored 1 is not taken for true, so the caller's false comes back.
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
    // Nine calls, five announcements: the first bool, the first size, the first list and two
    // removals. The four repeats are silent. Stops the test on another count, because the entries
    // are indexed next.
    ASSERT_EQ(spy.count(), 5);
    const QStringList keys{spy[0][0].toString(), spy[1][0].toString(), spy[2][0].toString(), spy[3][0].toString(),
                           spy[4][0].toString()};
    EXPECT_EQ(keys, (QStringList{"generation.visible", "grid.tileSize", "order", "generation.visible", "grid.tileSize"}));
    EXPECT_FALSE(s.contains("grid.tileSize"));
}

TEST_F(AppSettingsTest, RemovingAProjectsKeysLeavesOtherProjectsAndPlainKeys) {
    // Two random projects, one of them written in both letter cases, since a key may carry either
    // form of the UUID.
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
    // The two upper-case keys and the lower-case one, each announced by itself.
    EXPECT_EQ(spy.count(), 3);
    QStringList left = s.allKeys();
    // Sorted so that the comparison doesn't depend on the order in which the keys are listed.
    left.sort();
    EXPECT_EQ(left, (QStringList{"sortField", "sortField." + upperQ, "suffixWithoutDot" + upperP}));
}

TEST_F(AppSettingsTest, AnUnreadableFileIsMovedAsideAndNeverOverwritten) {
    fs::create_directories(file().parent_path());
    // Cut off inside "true", so it is not valid JSON although a key can be made out.
    const std::string damaged = "{\"picker.reopenLastProject\": tru";
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the settings open it.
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
        // Finds the prefix only at the start of the name; what follows it is left open, and the
        // new Vardel.json is skipped.
        if (entry.path().filename().string().rfind("Vardel.json.unreadable-", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The damaged text must survive byte for byte, so that it can still be repaired by hand.
        EXPECT_EQ(kept, damaged);
        found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(AppSettings(file()).boolValue("generation.visible"), true);
}

// A file that is not a small regular file never reaches QSettings: a FIFO would hold the opening
// thread until a writer came, a huge file would be read whole. Each is set aside as it is (still a
// FIFO, still the same size), the settings start from defaults, are saved, and a line says why.
TEST_F(AppSettingsTest, AFileThatIsNotASmallRegularFileIsSetAsideWithoutBeingRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> keptAsItWas;
        const char* reason;
    };
    // 64 times 1,048,576 is 67,108,864 bytes, sixteen times the limit of 4 MiB named in the
    // expected message.
    const auto oversize = std::uintmax_t{64} << 20;
    const Case cases[] = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << std::strerror(errno); },
         [](const fs::path& f) { return fs::is_fifo(f); }, "is not a regular file"},
        // Valid JSON throughout: only its size refuses it.
        {"a 64 MiB file",
         [&](const fs::path& f) {
             std::ofstream out(f, std::ios::binary);
             const std::string head = "{\"picker.reopenLastProject\": false";
             // Spaces fill all but the last byte, which is the closing brace, so the size is
             // exactly the one compared later.
             out << head << std::string(oversize - head.size() - 1, ' ') << '}';
         },
         [&](const fs::path& f) { return fs::is_regular_file(f) && fs::file_size(f) == oversize; }, "is larger than 4 MiB"},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, [](const fs::path& f) { return fs::is_directory(f); },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test and so one folder: what the last one set aside or saved must go
        // before the next file is made.
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        // A failed assertion inside make ends only that function, and the case goes on.
        c.make(file());
        // A new capture for each case: the FIFO and the folder expect the same words, so a line
        // kept from the first would satisfy the last.
        ScopedLogCapture log;
        // Should the opening block on the FIFO, the guard releases it and the case fails.
        const auto [aside, defaults, synced] = test::callBesideFifo(file(), [&] {
            AppSettings s(file());
            const auto aside = s.movedAsideFile();
            // The large file does hold this key, so its absence shows that the content was not
            // taken in.
            const bool defaults = !s.contains("picker.reopenLastProject");
            s.setBool("generation.visible", true);
            return std::tuple(aside, defaults, s.sync());
        });
        // Stops here without a path, because the next check dereferences it.
        ASSERT_TRUE(aside.has_value());
        EXPECT_TRUE(c.keptAsItWas(*aside)) << aside->string();
        EXPECT_TRUE(defaults);
        EXPECT_TRUE(synced);
        EXPECT_EQ(AppSettings(file()).boolValue("generation.visible"), true) << "a new settings file was written";
        bool said = false;
        for (const LogLine& line : log.lines())
            said = said || line.message.find(c.reason) != std::string::npos;
        EXPECT_TRUE(said) << "no line says the file " << c.reason;
    }
}

TEST_F(AppSettingsTest, AFileNestedAMillionLevelsDeepIsSetAsideWithTheReason) {
    fs::create_directories(file().parent_path());
    // About 2,000,000 bytes, below the 4 MiB limit, and with every bracket closed: the depth alone
    // must be what refuses it.
    const std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    std::ofstream(file()) << deep;
    ScopedLogCapture log;
    AppSettings s(file());
    // Getting this far is part of the test, as a parser that calls itself for each level could
    // exhaust the stack on such a file.
    ASSERT_TRUE(s.movedAsideFile().has_value());
    EXPECT_FALSE(s.contains("a"));
    bool said = false;
    for (const auto& line : log.lines())
        said |= line.message == "Settings: the file nests its values more than 64 levels deep and is not read";
    EXPECT_TRUE(said);
}

}  // namespace
}  // namespace vardel
