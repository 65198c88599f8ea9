// The start window's pure rules: search and order, card texts, menu sections, the width rules,
// stored preferences, dragged folders and alert texts.
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/picker_layout.h"
#include "Vardel/picker/picker_preferences.h"
#include "Vardel/picker/picker_texts.h"
#include "Vardel/picker/project_card_info.h"
#include "Vardel/picker/project_card_menu.h"
#include "Vardel/picker/project_search.h"
#include "Vardel/picker/tests/picker_fixture.h"
#include "Vardel/app/app_state.h"

#include <QUrl>

#include <fstream>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

using Text = ProjectCardText::FolderRef;

class PickerRules : public PickerFixture {
public:
    std::shared_ptr<ProjectEntity> make(const std::string& name, std::optional<std::string> path = std::nullopt) {
        auto p = projects().context().insert<ProjectEntity>();
        p->setName(name);
        p->setFolderPath(path);
        return p;
    }
    static std::vector<std::string> names(const std::vector<std::shared_ptr<ProjectEntity>>& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p->name());
        return out;
    }
};

TEST_F(PickerRules, SearchIgnoresCaseAndAccentsAndMatchesHomeRelativePaths) {
    const std::string home = ProjectCardText::homeDirectory().toStdString();
    auto cafe = make("Cafe Shoot");
    auto upper = make("CAFÉ");
    auto night = make("Portraits", home + "/Renders/Night");
    auto pathless = make("Other");
    const std::vector all{cafe, upper, night, pathless};
    struct Case {
        QString query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {QStringLiteral("café"), {"CAFÉ", "Cafe Shoot"}},
        {QStringLiteral("renders/ni"), {"Portraits"}},
        // The home folder's own path is not searched: the shown path begins with "~".
        {QString::fromStdString(home + "/Renders"), {}},
        {QStringLiteral("~/Renders"), {"Portraits"}},
        {QStringLiteral(" \n\t"), {"CAFÉ", "Cafe Shoot", "Other", "Portraits"}},
        {QStringLiteral("zzz"), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(filteredProjects(all, c.query, ProjectPickerSort::name)), c.expected) << c.query.toStdString();
}

TEST_F(PickerRules, OrderPutsPinnedFirstThenDatesThenNamesByValueThenIds) {
    const QDateTime t0(QDate(2025, 1, 1), QTime(10, 0));
    auto shot10 = make("Shot 10");
    auto shot2 = make("Shot 2");
    EXPECT_TRUE(projectPrecedes(*shot2, *shot10, ProjectPickerSort::name));
    EXPECT_FALSE(projectPrecedes(*shot10, *shot2, ProjectPickerSort::name));

    // Equal names keep a fixed order by their upper-case id text; nothing precedes itself.
    auto twinA = make("Twin");
    auto twinB = make("Twin");
    const bool aFirst = uuidText(twinA->id()) < uuidText(twinB->id());
    EXPECT_EQ(projectPrecedes(*twinA, *twinB, ProjectPickerSort::name), aFirst);
    EXPECT_EQ(projectPrecedes(*twinB, *twinA, ProjectPickerSort::name), !aFirst);
    EXPECT_FALSE(projectPrecedes(*twinA, *twinA, ProjectPickerSort::name));

    auto pinnedOld = make("Pinned old");
    pinnedOld->setPinnedAt(t0);
    pinnedOld->setLastOpenedAt(t0.addDays(5));
    auto pinnedNew = make("Pinned new");
    pinnedNew->setPinnedAt(t0.addDays(1));
    auto recent = make("Recent");
    recent->setLastOpenedAt(t0.addDays(3));
    auto older = make("Older");
    older->setLastOpenedAt(t0.addDays(2));
    auto never = make("Never");
    const std::vector all{never, older, recent, pinnedOld, pinnedNew};
    EXPECT_EQ(names(filteredProjects(all, {}, ProjectPickerSort::lastOpened)),
              (std::vector<std::string>{"Pinned new", "Pinned old", "Recent", "Older", "Never"}));
    EXPECT_EQ(names(filteredProjects(all, {}, ProjectPickerSort::name)),
              (std::vector<std::string>{"Pinned new", "Pinned old", "Never", "Older", "Recent"}));
    EXPECT_EQ(noMatchTitle(QStringLiteral("  sky\n")), QStringLiteral("No projects match “sky”"));
}

TEST(PickerText, HomeRelativeAndShortenedPaths) {
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    };
    const Case home[] = {
        {"/Users/ann", "/Users/ann", "~"},
        {"/Users/ann/Pictures", "/Users/ann/", "~/Pictures"},
        {"/Users/ann2/x", "/Users/ann", "/Users/ann2/x"},
        {"/", "/", "~"},
        {"/srv/x", "/", "/srv/x"},
    };
    for (const auto& c : home)
        EXPECT_EQ(ProjectCardText::abbreviatingHome(c.path, c.home), QByteArray(c.expected)) << c.path;
    // Two spellings of "é" are two folders: only the same bytes count as inside.
    EXPECT_EQ(ProjectCardText::abbreviatingHome("/home/re\xCC\x81sume\xCC\x81/a", "/home/r\xC3\xA9sum\xC3\xA9"),
              QByteArray("/home/re\xCC\x81sume\xCC\x81/a"));

    const std::pair<const char*, const char*> shortened[] = {
        {"~/Pictures/AI/Flux/Portraits", "~/Pictures/…/Portraits"},
        {"/Volumes/Work/Renders/Set A", "/Volumes/Work/…/Set A"},
        {"/a/b/c", "/a/b/c"},
        {"/a//b///c/d", "/a/b/…/d"},
        {"a/b/c/d", "a/b/…/d"},
    };
    for (const auto& [path, expected] : shortened)
        EXPECT_EQ(ProjectCardText::shortenedPath(QString::fromUtf8(path)), QString::fromUtf8(expected)) << path;
}

TEST(PickerText, EnclosingProjectsByBytePrefixes) {
    const QUuid a = QUuid::createUuid(), ab = QUuid::createUuid(), aB = QUuid::createUuid(), abc = QUuid::createUuid(),
                same = QUuid::createUuid(), none = QUuid::createUuid(), slash = QUuid::createUuid();
    const std::vector<Text> refs{{a, "A", QByteArray("/A")},          {ab, "AB", QByteArray("/AB")},
                                 {aB, "A-B", QByteArray("/A/B")},     {abc, "A-B-C", QByteArray("/A/B/C")},
                                 {same, "Same", QByteArray("/A/B")},  {none, "None", std::nullopt},
                                 {slash, "Slash", QByteArray("/A/")}};
    const auto names = ProjectCardText::parentNames(refs);
    EXPECT_FALSE(names.contains(ab));           // /AB is not inside /A
    EXPECT_EQ(names.value(aB), "Slash");        // /A/ is the longer enclosing path than /A
    EXPECT_EQ(names.value(abc), "A-B");         // the nearest enclosing project
    EXPECT_FALSE(names.contains(none));
    EXPECT_FALSE(names.contains(a));
    // A project whose path equals another's is not inside it.
    const std::vector<Text> twins{{a, "One", QByteArray("/X")}, {ab, "Two", QByteArray("/X")}};
    EXPECT_TRUE(ProjectCardText::parentNames(twins).isEmpty());
}

TEST(PickerText, SummariesSubtitlesAndSpokenLabels) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(ProjectCardText::summary(0, QStringLiteral("yesterday")), "No items yet");
    EXPECT_EQ(ProjectCardText::summary(1, std::nullopt), "1 item");
    EXPECT_EQ(ProjectCardText::summary(1234, QStringLiteral("yesterday")), "1,234 items · Opened yesterday");
    EXPECT_EQ(ProjectCardText::summary(std::nullopt, QStringLiteral("3 days ago")), "Opened 3 days ago");
    EXPECT_EQ(ProjectCardText::summary(std::nullopt, std::nullopt), "");

    ProjectCardInfo info;
    info.name = "Set A";
    info.isPinned = true;
    info.isReadOnly = true;
    info.subtitle = ProjectCardInfo::NestedSubtitle{"Renders"};
    info.summary = "3 items";
    EXPECT_EQ(info.accessibilityLabel(true), "Opening Set A, Pinned, Read-only, ↳ Inside Renders, 3 items");
    info = {};
    info.name = "Archive set";
    info.availability = ProjectCardInfo::Availability::driveNotConnected;
    info.subtitle = ProjectCardInfo::VolumeSubtitle{"Archive"};
    EXPECT_EQ(info.subtitleText(), QStringLiteral("On “Archive”"));
    EXPECT_EQ(info.accessibilityLabel(false), "Archive set, Drive not connected, On “Archive”");

    const QDateTime now(QDate(2025, 6, 10), QTime(15, 0));
    EXPECT_EQ(ProjectCardText::relativeDate(now.addDays(-1), now), "yesterday");
    EXPECT_EQ(ProjectCardText::relativeDate(now.addDays(-3), now), "3 days ago");
    EXPECT_EQ(ProjectCardText::relativeDate(now.addSecs(-2 * 3600), now), "2 hours ago");
    QLocale::setDefault(QLocale::system());
}

TEST(PickerMenus, SectionsAndCommandSets) {
    using A = ProjectCardAction;
    const ProjectCardMenuState reachable{FolderState::ok, false, true};
    EXPECT_EQ(sections(reachable), (ProjectCardSections{{A::open, A::showInFinder, A::copyPath}, {A::pin, A::rename}, {A::remove}}));
    EXPECT_EQ(sections({FolderState::broken, true, true}),
              (ProjectCardSections{{A::open, A::relink}, {A::unpin, A::rename}, {A::remove}}));
    EXPECT_EQ(sections({FolderState::notConnected, false, true}).front(), (std::vector<A>{A::open, A::relink}));
    EXPECT_EQ(sections({FolderState::ok, false, false}).front(), (std::vector<A>{A::open, A::showInFinder}));

    EXPECT_EQ(commandActions(reachable, false), (QSet<A>{A::rename, A::pin, A::showInFinder, A::copyPath}));
    EXPECT_FALSE(commandActions(reachable, true));
    EXPECT_FALSE(commandActions(std::nullopt, false));
    EXPECT_EQ(menuTitle(A::rename), "Rename…");
    EXPECT_EQ(title(A::rename), "Rename Project…");
    EXPECT_EQ(projectCardActionFromRawValue("showInFinder"), A::showInFinder);
    EXPECT_FALSE(projectCardActionFromRawValue("showInFinderX"));
}

TEST(PickerLayout, ColumnCountsAndContentWidth) {
    const std::pair<int, int> counts[] = {{0, 1}, {-5, 1}, {400, 1}, {455, 1}, {456, 2}, {691, 2},
                                          {692, 3}, {900, 3}, {927, 3}, {928, 4}, {1032, 4}};
    for (const auto& [width, columns] : counts) EXPECT_EQ(gridColumnCount(width), columns) << width;
    EXPECT_EQ(pickerContentWidth(1280), 1080);
    EXPECT_EQ(pickerContentWidth(900), 900);
    EXPECT_EQ(pickerContentWidth(300), 400);
}

TEST_F(PickerRules, StoredPreferencesReadTheirFallbacks) {
    PickerPreferences prefs(settings());
    EXPECT_EQ(prefs.sort(), ProjectPickerSort::lastOpened);
    EXPECT_EQ(prefs.viewMode(), ProjectPickerViewMode::grid);
    EXPECT_TRUE(prefs.reopenLastProject());
    settings().setString(PickerPreferences::sortKey, "Name");
    settings().setString(PickerPreferences::viewModeKey, "list");
    settings().setInteger(PickerPreferences::reopenLastProjectKey, 0);
    EXPECT_EQ(prefs.sort(), ProjectPickerSort::lastOpened);
    EXPECT_EQ(prefs.viewMode(), ProjectPickerViewMode::list);
    EXPECT_TRUE(prefs.reopenLastProject());
    settings().setBool(PickerPreferences::reopenLastProjectKey, false);
    prefs.setSort(ProjectPickerSort::name);
    EXPECT_EQ(prefs.sort(), ProjectPickerSort::name);
    EXPECT_FALSE(prefs.reopenLastProject());
}

TEST_F(PickerRules, DraggedItemsCountOnlyExistingFolders) {
    const auto folder = root() / "folders" / "Dropped";
    const auto second = root() / "folders" / "Second";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(second);
    const auto file = root() / "image.png";
    std::ofstream(file) << "x";
    const auto url = [](const std::filesystem::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())); };
    EXPECT_FALSE(firstFolderURL({url(file)}));
    EXPECT_EQ(firstFolderURL({url(file), url(folder)}), folder);
    EXPECT_EQ(firstFolderURL({url(second), url(folder)}), second);
    EXPECT_FALSE(firstFolderURL({url(root() / "gone"), QUrl("https://example.com/x")}));
}

TEST(PickerTexts, AlertNamesAreCapped) {
    const QString longName(80, QLatin1Char('n'));
    EXPECT_EQ(removeProjectMessage("Set A"), "This will remove \"Set A\" from Vardel. Your files will not be deleted.");
    EXPECT_EQ(removeProjectMessage(longName),
              "This will remove \"" + QString(60, QLatin1Char('n')) + "…\" from Vardel. Your files will not be deleted.");
    EXPECT_TRUE(removalFailedMessage(longName).startsWith("\"" + QString(60, QLatin1Char('n')) + "…\" could not be removed"));
    EXPECT_EQ(scanFailureTitle(ScanFailure::folderNotAccessible), "Folder Not Accessible");
    EXPECT_EQ(scanFailureTitle(std::nullopt), "Folder Not Found");
    EXPECT_EQ(creationFailureMessage(std::nullopt), "The project could not be created.");
}

}  // namespace
}  // namespace vardel::test
