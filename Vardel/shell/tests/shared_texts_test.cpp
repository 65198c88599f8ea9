// Texts several windows share: spoken descriptions, command titles, playback times, the quit
// question, and the browsing layout's stored value.
#include "Vardel/app/accessibility_labels.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/host_window.h"
#include "Vardel/shell/quit_controller.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardel {
namespace {

// These texts are read aloud, so each part is put in words, including the missing ones: "no
// label", "no tags", "unrated".
TEST(SharedTextsTest, SpokenDescriptions) {
    // A rating above 5 is spoken as 5 and one below 0 as unrated. A color that isn't known, here
    // "orange", becomes "no label". In "0 of 1 item" the noun follows the total and not the count
    // before it. The two command titles name a number only from two items on.
    const std::pair<QString, QString> cases[] = {
        {mediaAccessibilityLabel("a.png", 3, QString("red"), 2), "a.png, rated 3 of 5, Red label, 2 tags"},
        {mediaAccessibilityLabel("b.png", 7, QString("orange"), 1), "b.png, rated 5 of 5, no label, 1 tag"},
        {mediaAccessibilityLabel("c.png", 0, std::nullopt, 0), "c.png, unrated, no label, no tags"},
        {mediaAccessibilityLabel("d.png", -2, QString("purple"), 0), "d.png, unrated, Purple label, no tags"},
        {folderRowAccessibilityLabel("Renders", 3, 10, true), "Renders, broken folder, 3 of 10 items"},
        {folderRowAccessibilityLabel("Renders", 0, 1, true), "Renders, broken folder, 0 of 1 item"},
        {folderRowAccessibilityLabel("Renders", std::nullopt, 1, false), "Renders, 1 item"},
        {folderItemAccessibilityLabel("Renders", 0, QString("moving")), "Renders, 0 items, moving"},
        {filterOptionAccessibilityLabel("Euler", std::nullopt), "Euler"},
        {filterOptionAccessibilityLabel("Euler", 1), "Euler, 1 item"},
        {filtersButtonAccessibilityLabel(0), "Filters"},
        {filtersButtonAccessibilityLabel(2), "Filters, 2 active"},
        {duplicatesButtonAccessibilityLabel(1), "Duplicates, 1 group"},
        {compareCommandTitle(1), "Compare Items"},
        {compareCommandTitle(12), "Compare 12 Items"},
        {exportCommandTitle(1), "Export…"},
        {exportCommandTitle(12), "Export 12 Items…"},
    };
    // Both sides are turned into standard strings so that a failure prints readable text.
    for (const auto& [got, expected] : cases) EXPECT_EQ(got.toStdString(), expected.toStdString());
}

TEST(SharedTextsTest, PlaybackTimes) {
    // Seconds are cut and not rounded, so 59.9 gives 0:59, and there is no hour part: 3725 is 62
    // minutes and 5 seconds. Negative and non-finite values give 0:00. Very long times are capped
    // at 100000000 seconds, which is 1666666 minutes and 40 seconds, so 1e12 can't overflow the
    // conversion.
    const std::pair<double, const char*> cases[] = {
        {59.9, "0:59"}, {3725, "62:05"}, {0, "0:00"}, {-3, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"}, {std::numeric_limits<double>::infinity(), "0:00"},
        {1e12, "1666666:40"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatPlaybackTime(seconds).toStdString(), text) << seconds;
}

// Each kind of job gets its own sentence, and a kind with no jobs gets none. The note about the
// server follows only when ComfyUI jobs are running.
TEST(SharedTextsTest, TheQuitQuestion) {
    const QString note = "Quitting does not cancel ComfyUI jobs: the server may keep running them, using its "
                         "resources, and Vardel will not import their results automatically.";
    EXPECT_EQ(quitPromptMessage(1, 0), "1 local generation will be cancelled.");
    EXPECT_EQ(quitPromptMessage(0, 2), "2 ComfyUI generations will not be cancelled. " + note);
    EXPECT_EQ(quitPromptMessage(3, 1),
              "3 local generations will be cancelled. 1 ComfyUI generation will not be cancelled. " + note);
    EXPECT_EQ(generationCountPhrase(0, "local"), "0 local generations");

    using K = GenerationBackendID;
    // Only entries marked true count, and both local kinds go into one sum: the first two make 2
    // local, the third makes 1 for ComfyUI, and the last two are left out.
    const std::vector<GenerationJobSummary> jobs{
        {K::localUpscale, true}, {K::localMLX, true}, {K::comfyUI, true}, {K::comfyUI, false}, {K::localMLX, false}};
    EXPECT_EQ(activeGenerationCounts(jobs), (ActiveGenerationCounts{2, 1}));
    EXPECT_TRUE(activeGenerationCounts({{K::comfyUI, false}}).isEmpty());
}

// Only the exact text "list" selects the list. Nothing stored, another text or a value of another
// type all mean the grid.
TEST(SharedTextsTest, TheStoredBrowsingLayout) {
    QTemporaryDir dir;
    AppSettings settings(std::filesystem::path(dir.path().toStdString()) / "Vardel.json");
    EXPECT_FALSE(storedBrowsingLayoutIsList(settings));
    settings.setString(browsingLayoutKey, "grid");
    EXPECT_FALSE(storedBrowsingLayoutIsList(settings));
    // True might be taken for "list is on", but a boolean isn't converted.
    settings.setBool(browsingLayoutKey, true);
    EXPECT_FALSE(storedBrowsingLayoutIsList(settings));
    settings.setString(browsingLayoutKey, "list");
    EXPECT_TRUE(storedBrowsingLayoutIsList(settings));
    EXPECT_EQ(browsingLayoutFromRaw("list"), BrowsingLayout::list);
    EXPECT_FALSE(browsingLayoutFromRaw("List").has_value());
}

}  // namespace
}  // namespace vardel
