// The per-project and application-wide choices of project windows, over the application's real
// settings file.

#include "Vardel/window/window_preferences.h"

#include "Vardel/window/selection_memory.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

class WindowPreferencesTest : public test::WindowFixture {
protected:
    QUuid projectID = QUuid::createUuid();
    WindowPreferences prefs() { return WindowPreferences{projectID, &settings()}; }
    QString key(const char* name) const {
        return QString::fromLatin1(name) + "." + projectID.toString(QUuid::WithoutBraces).toUpper();
    }
};

TEST_F(WindowPreferencesTest, AProjectWithNothingStored) {
    EXPECT_EQ(prefs().activePanel(), SidePanel::metadata);
    EXPECT_EQ(prefs().lastPanel(), SidePanel::metadata);
    EXPECT_EQ(prefs().sortField(), MediaSortField::dateModified);
    EXPECT_FALSE(prefs().sortAscending());
    EXPECT_EQ(prefs().filterState(), MediaFilterState{});
}

TEST_F(WindowPreferencesTest, KeysCarryTheProjectsUpperCaseUUIDAndNoPlainKeyIsWritten) {
    prefs().setSortField(MediaSortField::rating);
    prefs().setActivePanel(std::nullopt);
    EXPECT_EQ(settings().stringValue(key("sortField")), QStringLiteral("rating"));
    EXPECT_EQ(settings().stringValue(key("activePanel")), QStringLiteral("none"));
    EXPECT_FALSE(settings().contains("sortField"));
    EXPECT_FALSE(settings().contains("activePanel"));

    // A key of one project is never read for another, and the plain key is not a fallback.
    settings().setString("sortField", "name");
    const WindowPreferences other{QUuid::createUuid(), &settings()};
    EXPECT_EQ(other.sortField(), MediaSortField::dateModified);
    EXPECT_EQ(prefs().sortField(), MediaSortField::rating);
}

TEST_F(WindowPreferencesTest, StoredPanels) {
    const std::pair<QVariant, std::optional<SidePanel>> cases[] = {
        {QStringLiteral("none"), std::nullopt},
        {QStringLiteral("filters"), SidePanel::filters},
        {QStringLiteral("duplicates"), SidePanel::duplicates},
        {QStringLiteral("Filters"), SidePanel::metadata},
        {QStringLiteral("None"), SidePanel::metadata},
        {QStringLiteral(""), SidePanel::metadata},
        {QVariant::fromValue<qlonglong>(1), SidePanel::metadata},
    };
    for (const auto& [stored, panel] : cases) {
        settings().setValue(key("activePanel"), stored);
        EXPECT_EQ(prefs().activePanel(), panel) << stored.toString().toStdString();
        settings().setValue(key("lastPanel"), stored);
        EXPECT_EQ(prefs().lastPanel(), panel.value_or(SidePanel::metadata)) << stored.toString().toStdString();
    }
}

TEST_F(WindowPreferencesTest, SortFieldsAndDirections) {
    struct Case {
        const char* what;
        std::optional<QVariant> field;
        std::optional<QVariant> ascending;
        MediaSortField expectedField;
        bool expectedAscending;
    };
    const Case cases[] = {
        {"Name", QStringLiteral("name"), std::nullopt, MediaSortField::name, true},
        {"rating without a direction", QStringLiteral("rating"), std::nullopt, MediaSortField::rating, false},
        {"a stored direction", QStringLiteral("rating"), true, MediaSortField::rating, true},
        {"pixels with a stored direction", QStringLiteral("pixels"), true, MediaSortField::dateModified, false},
        {"a capitalised field", QStringLiteral("Name"), true, MediaSortField::dateModified, false},
        {"a field stored as a number", QVariant::fromValue<qlonglong>(2), true, MediaSortField::dateModified, false},
        {"only a direction", std::nullopt, true, MediaSortField::dateModified, true},
        {"a direction that is no Boolean", QStringLiteral("name"), QStringLiteral("true"), MediaSortField::name, true},
        {"a direction stored as text", QStringLiteral("size"), QStringLiteral("true"), MediaSortField::size, false},
    };
    for (const auto& c : cases) {
        settings().remove(key("sortField"));
        settings().remove(key("sortAscending"));
        if (c.field) settings().setValue(key("sortField"), *c.field);
        if (c.ascending) settings().setValue(key("sortAscending"), *c.ascending);
        EXPECT_EQ(prefs().sortField(), c.expectedField) << c.what;
        EXPECT_EQ(prefs().sortAscending(), c.expectedAscending) << c.what;
    }
}

TEST_F(WindowPreferencesTest, AFilterThatDoesNotDecodeIsTheEmptyFilterAndStaysUntilTheNextWrite) {
    MediaFilterState filter;
    filter.tagNames = {"cat"};
    filter.minimumRating = 3;
    prefs().setFilterState(filter);
    EXPECT_EQ(prefs().filterState(), filter);

    for (const QByteArray& corrupt : {QByteArray("{\"ratings\":\"five\""), QByteArray("[1,2]"), QByteArray("{\"ratings\":\"x\"}")}) {
        settings().setValue(key("filterState"), corrupt);
        EXPECT_EQ(prefs().filterState(), MediaFilterState{}) << corrupt.toStdString();
        EXPECT_EQ(settings().dataValue(key("filterState")), corrupt) << "left in place";
    }
    prefs().setFilterState(filter);
    EXPECT_EQ(prefs().filterState(), filter);

    // A filter that cannot be written as JSON writes nothing.
    MediaFilterState broken;
    broken.models = {"caf\xe9"};
    prefs().setFilterState(broken);
    EXPECT_EQ(prefs().filterState(), filter);
}

TEST_F(WindowPreferencesTest, ApplicationWideChoices) {
    using namespace window_settings;
    EXPECT_EQ(storedGridTileSize(settings()), 200);
    const std::pair<QVariant, double> tiles[] = {
        {230.0, 240}, {150.0, 160}, {1000.0, 320}, {QVariant::fromValue<qlonglong>(280), 280},
        {QStringLiteral("240"), 200}, {true, 200},
    };
    for (const auto& [stored, size] : tiles) {
        settings().setValue(gridTileSizeKey, stored);
        EXPECT_EQ(storedGridTileSize(settings()), size) << stored.toString().toStdString();
    }

    EXPECT_TRUE(storedFilmstripVisibility(settings()));
    EXPECT_TRUE(isGenerationVisible(settings()));
    settings().setBool(filmstripVisibleKey, false);
    settings().setBool(generationVisibleKey, false);
    EXPECT_FALSE(storedFilmstripVisibility(settings()));
    EXPECT_FALSE(isGenerationVisible(settings()));
    // A value that is no Boolean counts as visible.
    settings().setString(generationVisibleKey, "false");
    settings().setValue(filmstripVisibleKey, QVariant::fromValue<qlonglong>(0));
    EXPECT_TRUE(isGenerationVisible(settings()));
    EXPECT_TRUE(storedFilmstripVisibility(settings()));
}

TEST_F(WindowPreferencesTest, RemovingAProjectsKeysRemovesTheWindowsChoicesOfThatProjectOnly) {
    prefs().setSortField(MediaSortField::name);
    SelectionMemory{projectID, &settings()}.rememberSubfolder("a/b");
    const QUuid other = QUuid::createUuid();
    WindowPreferences{other, &settings()}.setSortField(MediaSortField::size);
    settings().removeProjectScopedKeys(projectID);
    EXPECT_EQ(prefs().sortField(), MediaSortField::dateModified);
    EXPECT_FALSE((SelectionMemory{projectID, &settings()}.rememberedSubfolder(nullptr)));
    EXPECT_EQ((WindowPreferences{other, &settings()}.sortField()), MediaSortField::size);
}

TEST_F(WindowPreferencesTest, SelectionMemoryFallsBackOnTheProjectRecordUntilAValueIsStored) {
    auto project = makeProject("Memory");
    project->setLastSelectedSubfolder("from/record");
    const QUuid recordMedia = QUuid::createUuid();
    project->setLastSelectedImageID(recordMedia);
    const SelectionMemory memory{project->id(), &settings()};
    EXPECT_EQ(memory.rememberedSubfolder(project.get()), "from/record");
    EXPECT_EQ(memory.rememberedMediaID(project.get()), recordMedia);
    EXPECT_FALSE(memory.rememberedSubfolder(nullptr));

    memory.rememberSubfolder(std::nullopt);
    memory.rememberMediaID(std::nullopt);
    EXPECT_EQ(settings().stringValue(memory.subfolderKey()), QString());
    EXPECT_FALSE(memory.rememberedSubfolder(project.get())) << "a stored empty value is none, without fallback";
    EXPECT_FALSE(memory.rememberedMediaID(project.get()));

    const QUuid media = QUuid::createUuid();
    memory.rememberSubfolder("x/y");
    memory.rememberMediaID(media);
    EXPECT_EQ(memory.rememberedSubfolder(project.get()), "x/y");
    EXPECT_EQ(memory.rememberedMediaID(project.get()), media);
    EXPECT_EQ(settings().stringValue(memory.mediaKey()), media.toString(QUuid::WithoutBraces).toUpper());

    settings().setString(memory.mediaKey(), "not a uuid");
    EXPECT_FALSE(memory.rememberedMediaID(project.get()));
}

}  // namespace
}  // namespace vardel
