// The scan views' texts and the rule of which result the banner shows.
#include "Vardel/window/views/scan_texts.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/window/views/window_title.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

// The five numbers go in by position: added, removed, moved, updated, then how many warnings to
// create. The failed count and its reason keep their defaults, so tests that need them set them on
// the returned result.
ScanResult make(int added, int removed, int moved, int updated, int warnings, bool stopped) {
    ScanResult r;
    r.added = added;
    r.removed = removed;
    r.moved = moved;
    r.updated = updated;
    // Each warning gets its own path, so a count of 2 gives "w0" and "w1", both with the reason
    // "bad". Zero leaves the list empty.
    for (int i = 0; i < warnings; ++i) r.warnings.push_back({"w" + std::to_string(i), "bad"});
    r.wasStopped = stopped;
    return r;
}

TEST(ScanTexts, BannerSummary) {
    struct Case {
        ScanResult result;
        const char* summary;
    };
    // A count of zero leaves its part out, and the parts keep one order: new, removed, moved,
    // updated, skipped. The closing words for an empty result depend on how the scan ended, "no
    // changes" or "nothing added", and a lone warning is enough to displace them with "2 skipped".
    const std::vector<Case> cases{
        {make(12, 3, 0, 0, 0, false), "Scan complete — 12 new, 3 removed"},
        {make(0, 0, 0, 0, 0, false), "Scan complete — no changes"},
        {make(0, 0, 0, 0, 0, true), "Scan stopped — nothing added"},
        {make(0, 0, 0, 0, 2, false), "Scan complete — 2 skipped"},
        {make(1, 2, 3, 4, 5, true), "Scan stopped — 1 new, 2 removed, 3 moved, 4 updated, 5 skipped"},
        {make(1234, 0, 0, 0, 0, false), "Scan complete — 1234 new"},  // plain digits, no grouping
    };
    for (const auto& c : cases) EXPECT_EQ(scan_texts::bannerSummary(c.result).toStdString(), c.summary);
}

// Records whose save failed are counted as failed, not skipped, and their warning names the reason.
TEST(ScanTexts, RecordsThatWereNotSavedCountAsFailed) {
    // This result ends up with two warnings, but the summary expects "1 skipped": the one with
    // path "w0" counts, while the pathless one about the disk does not, because its records are
    // already in the 9870 failed.
    ScanResult full = make(10130, 0, 0, 0, 1, false);
    full.failed = 9870;
    full.failedReason = "Not enough disk space.";
    full.warnings.push_back({"", "Not enough disk space. Some changes could not be saved to the database."});
    EXPECT_EQ(scan_texts::bannerSummary(full).toStdString(), "Scan complete — 10130 new, 1 skipped, 9870 failed");
    // The save failure was pushed last, so back() finds it only as long as the lines keep the
    // order of the warnings. With an empty path the line is the bare reason, with no leading
    // colon.
    EXPECT_EQ(scan_texts::warningLines(full).back().toStdString(),
              "Not enough disk space. Some changes could not be saved to the database.");
    ScanResult nothingStored = make(0, 0, 0, 0, 0, false);
    nothingStored.failed = 3;
    nothingStored.warnings.push_back({"", "Not enough disk space."});
    EXPECT_EQ(scan_texts::bannerSummary(nothingStored).toStdString(), "Scan complete — 3 failed");
    // Failed records alone make a result worth showing, even though no count of changes was
    // raised.
    EXPECT_TRUE(scan_texts::replacesShownResult(nothingStored, std::nullopt));
}

TEST(ScanTexts, CountTextGroupsByLocaleAndWarningLinesKeepPaths) {
    // The locale is passed explicitly, so the expected separators don't depend on the machine that
    // runs the test.
    EXPECT_EQ(scan_texts::countText({1234, 5000}, QLocale(QLocale::German, QLocale::Germany)), "1.234 of 5.000 files");
    EXPECT_EQ(scan_texts::countText({1234, 5000}, QLocale(QLocale::English, QLocale::UnitedStates)), "1,234 of 5,000 files");
    EXPECT_EQ(scan_texts::countText({0, 0}, QLocale::c()), "0 of 0 files");

    ScanResult r;
    // The third warning has a colon and space inside both its path and its reason. Both must come
    // through unaltered, joined by one more ": ".
    r.warnings = {{"a/b.png", "unreadable"}, {"", "database busy"}, {"odd: name.png", "x: y"}};
    EXPECT_EQ(scan_texts::warningLines(r),
              (QStringList{"a/b.png: unreadable", "database busy", "odd: name.png: x: y"}));
    EXPECT_TRUE(scan_texts::warningLines(ScanResult()).isEmpty());
}

TEST(ScanTexts, WhichResultTakesTheBanner) {
    const auto nothing = make(0, 0, 0, 0, 0, false);
    const auto changed = make(1, 0, 0, 0, 0, false);
    const auto warned = make(0, 0, 0, 0, 1, false);
    const auto stopped = make(0, 0, 0, 0, 0, true);
    struct Case {
        ScanResult incoming;
        std::optional<ScanResult> shown;
        bool replaces;
    };
    // Read each row as incoming, shown, replaces. An empty, completed result never takes the
    // banner, even when none is shown. A result with warnings replaces either kind shown here, but
    // one without them, changed or stopped, leaves a shown warning in place.
    const std::vector<Case> cases{
        {nothing, std::nullopt, false}, {nothing, changed, false}, {changed, std::nullopt, true},
        {changed, changed, true},       {changed, warned, false},  {warned, warned, true},
        {warned, changed, true},        {stopped, std::nullopt, true}, {stopped, warned, false},
    };
    // The rows have no names, so a failure prints its index: 4 is the changed result that meets a
    // shown warning.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(scan_texts::replacesShownResult(cases[i].incoming, cases[i].shown), cases[i].replaces) << i;
}

TEST(ScanTexts, UnwatchedFoldersNameTheFirstAndCountTheRest) {
    // The key's text comes from the shortcut itself, so the expected messages follow it if the key
    // is changed.
    const QString rest = QStringLiteral(" Use Rescan Folder (%1) to update.").arg(AppShortcuts::rescanFolder.displayText());
    struct Case {
        UnwatchedFolders folders;
        QString expected;
    };
    // The values are the named paths, the number of folders with too long a path, and the number
    // left out by the watch limit. "a/b/c/d/e" is shortened to its first three parts and its last,
    // yet its depth is still given as 5. When both problems occur, their sentences follow each
    // other and the rescan hint comes once, at the end. No folders at all gives an empty text
    // without the hint.
    const std::vector<Case> cases{
        {{}, QString()},
        {{{"a/b/c/d/e"}, 1},
         QStringLiteral("Changes in \u201Ca/b/c/\u2026/e\u201D, 5 folders deep, and below it go unnoticed: its path is "
                        "longer than the system allows.") + rest},
        {{{"x/y", "x/z"}, 2},
         QStringLiteral("Changes in 2 folders and below them go unnoticed: their paths are longer than the system "
                        "allows. The first is \u201Cx/y\u201D, 2 folders deep.") + rest},
        // Past the named ones only the count is known.
        {{{}, 40},
         QStringLiteral("Changes in 40 folders and below them go unnoticed: their paths are longer than the system "
                        "allows.") + rest},
        // Past the system's watch limit the limit is named.
        {{{}, 0, 1},
         QStringLiteral("Changes in one folder go unnoticed: the system's limit on watched folders "
                        "(fs.inotify.max_user_watches) is reached.") + rest},
        {{{}, 0, 1200},
         QStringLiteral("Changes in 1200 folders go unnoticed: the system's limit on watched folders "
                        "(fs.inotify.max_user_watches) is reached; the folders nearest the top are watched.") + rest},
        {{{"x/y"}, 1, 3},
         QStringLiteral("Changes in \u201Cx/y\u201D, 2 folders deep, and below it go unnoticed: its path is longer than "
                        "the system allows. Changes in 3 folders go unnoticed: the system's limit on watched folders "
                        "(fs.inotify.max_user_watches) is reached; the folders nearest the top are watched.") + rest},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_texts::unwatchedFoldersMessage(c.folders), c.expected);
}

TEST(ScanTexts, WatcherFailuresNameTheSystemLimitTheyMet) {
    const QString rest = QStringLiteral(" Changes won't be detected automatically — use Rescan Folder (%1) to update.")
                             .arg(AppShortcuts::rescanFolder.displayText());
    // The two limit cases keep the opening of the plain failures, "start" for the watch limit and
    // "set up" for the instance limit, and add the name of the system setting.
    const std::vector<std::pair<WatcherFailure, QString>> cases{
        {WatcherFailure::streamStartFailed, QStringLiteral("Could not start file monitoring.") + rest},
        {WatcherFailure::streamCreationFailed, QStringLiteral("Could not set up file monitoring.") + rest},
        {WatcherFailure::watchLimitReached,
         QStringLiteral("Could not start file monitoring: the system's limit on watched folders "
                        "(fs.inotify.max_user_watches) is reached.") + rest},
        {WatcherFailure::instanceLimitReached,
         QStringLiteral("Could not set up file monitoring: the system's limit on file monitors "
                        "(fs.inotify.max_user_instances) is reached.") + rest},
    };
    for (const auto& [failure, expected] : cases) EXPECT_EQ(scan_texts::watcherFailureMessage(failure), expected);
}

TEST(WindowTitle, SubtitlePathItemsAndTrail) {
    using namespace window_title;
    // With several files selected the count stands alone: name, position, size and the last text
    // are all ignored.
    EXPECT_EQ(subtitle(3, QString("a.png"), std::pair(1, 9), std::pair(8, 8), QString("x")), "3 selected");
    // The position is counted from zero, so index 2 of 25 reads "3 of 25".
    EXPECT_EQ(subtitle(1, QString("a.png"), std::pair(2, 25), std::pair(1024, 768), std::nullopt), "3 of 25 · a.png · 1024 × 768");
    // A total of 0 drops the position, and a width of 0 drops the dimensions even though the
    // height is known.
    EXPECT_EQ(subtitle(1, QString("a.png"), std::pair(0, 0), std::pair(0, 768), std::nullopt), "a.png");
    EXPECT_EQ(subtitle(0, std::nullopt, std::nullopt, std::nullopt, QString("3 of 9 items")), "3 of 9 items");
    EXPECT_EQ(subtitle(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt), "");
    // Doubled and trailing slashes add no empty components, so both spellings give "a" and "b".
    EXPECT_EQ(folderComponents(std::string("a//b/")), folderComponents(std::string("a/b")));
    EXPECT_TRUE(folderComponents(std::string("/")).isEmpty());
    const auto items = pathItems("P", std::string("a/b"));
    // This must stop the test on a mismatch, since items[2] is read below. The three are the
    // project, "a" and "a/b".
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (PathItem{"P", std::nullopt}));
    // An item's label holds the whole trail down to its folder, while its path leaves out the
    // project name.
    EXPECT_EQ(items[2], (PathItem{QStringLiteral("P  \u203A  a  \u203A  b"), std::string("a/b")}));
    EXPECT_EQ(pathItems("P", std::nullopt).size(), 1u);
    EXPECT_EQ(fileTrail("P", std::string("a"), "x.png"), QStringLiteral("P  \u203A  a  \u203A  x.png"));
}

}  // namespace
}  // namespace vardel
