// The media context menu and the folder menu as rows, over a real window state: the resulting
// orders, unique ids across the submenu, disabled rows with their reasons, the flattened
// commands, targets in display order, and the confirmation before metadata is read again.
#include "Vardel/browser/folder_menu.h"
#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/media_tile_texts.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <set>

namespace vardel {
namespace {

using test::pumpUntil;
using Kind = MediaGridContextMenuEntry::Kind;

// Flattens a menu to plain text so that its whole order can be compared in one list. Rows below a
// submenu are not walked, so "Add to Collection" stands for its children too, and ids, tool tips
// and disabled rows need checks of their own.
QStringList titles(const std::vector<MediaGridContextMenuEntry>& rows) {
    QStringList out;
    for (const auto& r : rows) {
        switch (r.kind) {
        case Kind::separator: out << QStringLiteral("-"); break;
        case Kind::openWith: out << QStringLiteral("[open with]"); break;
        default: out << r.title;
        }
    }
    return out;
}

// Members are destroyed in reverse order of declaration, so the model goes before the window it
// was attached to. Keep the window declared above the model.
class MediaMenusTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        for (int i = 0; i < 4; ++i) {
            // Only m0 gets a prompt and a negative prompt, so the copy rows can be seen for it and
            // be missing for m1. The rising index passed last makes m3 the newest, which the trash
            // order below relies on.
            auto m = newMedia(project, "m" + std::to_string(i) + ".png", i == 0 ? "a lighthouse" : "", i);
            if (i == 0) m->setNegativePrompt(std::string("fog"));
            media.push_back(m);
        }
        view().save();
        drain();
        window = makeWindow(project->id());
        model.attach(*window, project);
        // The result arrives while events are pumped, so both conditions are needed: something was
        // shown and no load is still running. A failed assertion here keeps the test body from
        // running, so no test sees a half-filled model.
        ASSERT_TRUE(pumpUntil([&] { return model.hasShownResult() && !model.isLoading(); }));
        hooks.toggleQuickLook = [this] { ++quickLooks; };
        // The three file hooks are set but do nothing, so calling them opens no file and starts no
        // program.
        hooks.openFile = [](const std::filesystem::path&) {};
        hooks.revealFile = [](const std::filesystem::path&) {};
        hooks.chooseApplication = [](const std::filesystem::path&) {};
    }

    // Makes fresh menu content on each call from the window as it is at that moment, so a test
    // changes the selection first and calls this afterwards. The default path only stands for a
    // record that has a file; nothing in these tests creates it.
    MediaGridContextMenuContent content(const std::shared_ptr<MediaEntity>& m, MediaMenuSurface surface,
                                        std::optional<std::filesystem::path> url = std::filesystem::path("/x.png")) {
        return MediaGridContextMenuContent::make(m, url, surface, *window, hooks);
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<std::shared_ptr<MediaEntity>> media;
    std::unique_ptr<ProjectWindowState> window;
    MediaGridViewModel model{clock};
    MediaMenuHooks hooks;
    int quickLooks = 0;
};

TEST_F(MediaMenusTest, OneRecordAndThreeSelectedGiveTheirOrders) {
    media[0]->setHasUserEdits(true);
    // The name passed here ends up in the open row as "Open in Viewer"; with nullopt, as in the
    // next menu, the row reads "Open in Default App".
    const auto one = content(media[0], MediaMenuSurface::grid).menuEntries(QStringLiteral("Viewer"));
    EXPECT_EQ(titles(one),
              (QStringList{"Quick Look", "-", "Copy Prompt", "Copy Negative Prompt", "-", "Open in Viewer",
                           "[open with]", "Show in File Manager", "-", "Reuse Settings", "Use as Starting Image", "-",
                           "Add to Collection", "-", "Revert to File Metadata", "Re-read Metadata from File", "-",
                           "Move to Trash"}));
    // In the viewer: generation rows before the open rows; no Quick Look, Revert or Re-read.
    const auto viewer = content(media[0], MediaMenuSurface::viewer).menuEntries(std::nullopt);
    EXPECT_EQ(titles(viewer), (QStringList{"Copy Prompt", "Copy Negative Prompt", "-", "Reuse Settings",
                                           "Use as Starting Image", "-", "Open in Default App", "[open with]",
                                           "Show in File Manager", "-", "Add to Collection", "-", "Move to Trash"}));

    // Selecting m1 and extending to m3 takes in m2 between them. The menu is then asked for on m2,
    // which is inside the selection, so it acts on the three records.
    model.select(media[1]->id());
    model.extendSelection(media[3]->id());
    const auto three = content(media[2], MediaMenuSurface::grid);
    EXPECT_EQ(three.batchCount, 3);
    EXPECT_EQ(titles(three.menuEntries(std::nullopt)),
              (QStringList{"Quick Look", "Compare 3 Items", "-", "Add to Collection", "-", "Revert to File Metadata",
                           "Re-read Metadata from File", "-", "Move 3 Items to Trash"}));
    // The list surface: no Quick Look or Compare; a record outside the selection acts alone.
    EXPECT_EQ(titles(content(media[2], MediaMenuSurface::list).menuEntries(std::nullopt)).first(),
              QStringLiteral("Add to Collection"));
    // A record acting alone has a batch count of 0, not 1: m0 lies outside the selection m1 to m3,
    // so the three selected records play no part in its menu.
    EXPECT_EQ(content(media[0], MediaMenuSurface::grid).batchCount, 0);

    // Trash names the targets in display order (newest first: m3, m2, m1).
    three.menuEntries(std::nullopt).back().run();
    ASSERT_TRUE(window->activeConfirmation());
    const auto* images = window->activeConfirmation()->as<AppConfirmation::TrashImages>();
    ASSERT_TRUE(images);
    // Vectors compare in order, so this also shows that the record the menu was opened on, m2, is
    // not put first.
    EXPECT_EQ(images->ids, (std::vector<QUuid>{media[3]->id(), media[2]->id(), media[1]->id()}));
}

TEST_F(MediaMenusTest, IdsAreUniqueAndDisabledRowsSayWhy) {
    // m1 has no prompt and now counts as a video, so one menu holds both disabled rows, each with
    // its own reason.
    media[1]->setMediaType(std::string("video"));
    const auto rows = content(media[1], MediaMenuSurface::grid).menuEntries(std::nullopt);
    // The set drops repeated ids while the counter does not, so the two agree only if no id occurs
    // twice. A child sharing its parent's id would leave the set one short of the count.
    std::set<int> ids;
    int count = 0;
    for (const auto& r : rows) {
        ids.insert(r.id), ++count;
        for (const auto& c : r.children) ids.insert(c.id), ++count;
    }
    EXPECT_EQ(static_cast<int>(ids.size()), count);
    // Without these flags the loop would also pass if the two rows were missing from the menu
    // altogether.
    bool sawReuse = false, sawStart = false;
    for (const auto& r : rows) {
        if (r.title == QStringLiteral("Reuse Settings")) {
            sawReuse = true;
            // A disabled row stays in the menu with an empty run and the reason as its tool tip,
            // so a caller has to test run before calling it.
            EXPECT_FALSE(r.run);
            EXPECT_EQ(r.toolTip, QStringLiteral("This image has no generation metadata to load."));
        }
        if (r.title == QStringLiteral("Use as Starting Image")) {
            sawStart = true;
            EXPECT_FALSE(r.run);
            EXPECT_EQ(r.toolTip, QStringLiteral("Only a still image can be a starting image."));
        }
    }
    EXPECT_TRUE(sawReuse && sawStart);
    // Without prompts the copy rows go; Quick Look is followed by its separator and the open rows.
    EXPECT_EQ(titles(rows).mid(0, 3), (QStringList{"Quick Look", "-", "Open in Default App"}));

    // The flat command list joins a submenu row to its parent's title, as in "Add to Collection:
    // New Collection…", and leaves out rows that can't run. An empty title in it would mean that a
    // separator had slipped through.
    QStringList commands;
    for (const auto& c : content(media[1], MediaMenuSurface::grid).commands()) commands << c.title;
    EXPECT_TRUE(commands.contains("Open in Default App"));
    EXPECT_TRUE(commands.contains("Open With\u2026"));
    EXPECT_TRUE(commands.contains("Show in File Manager"));
    EXPECT_TRUE(commands.contains("Add to Collection: New Collection\u2026"));
    EXPECT_FALSE(commands.contains("Reuse Settings"));
    EXPECT_FALSE(commands.contains(QString()));
}

TEST_F(MediaMenusTest, ReadingMetadataAgainOverEditsAsksFirst) {
    media[0]->setHasUserEdits(true);
    view().save();
    auto c = content(media[0], MediaMenuSurface::grid);
    // Calls the handler directly, without going through the row. It returns with the question
    // still open on the window.
    c.onRereadMetadata();
    ASSERT_TRUE(window->activeConfirmation());
    EXPECT_TRUE(window->activeConfirmation()->as<AppConfirmation::RevertFileMetadata>());
    EXPECT_TRUE(media[0]->hasUserEdits());  // nothing dropped before the answer
}

TEST_F(MediaMenusTest, FolderMenuRowsFollowTheActions) {
    // The rows follow from which callbacks are set: two callbacks give two rows with a separator
    // between them. The separator takes an id as well, so the second action has id 2.
    FolderMenuActions minimal;
    minimal.onAddImages = [] {};
    minimal.onShowInFinder = [] {};
    auto rows = FolderMenuItems::entries(minimal);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, QStringLiteral("Add Images\u2026"));
    EXPECT_EQ(rows[1].kind, FolderMenuEntry::Kind::separator);
    EXPECT_EQ(rows[2].id, 2);

    FolderMenuActions all = minimal;
    all.onNewFolder = all.onGenerate = all.onRename = all.onTrash = [] {};
    // Being busy disables Rename and Move to Trash but keeps them in place, so ids still equal
    // positions. Six actions and one separator make the seven rows.
    all.isBusy = true;
    rows = FolderMenuItems::entries(all);
    ASSERT_EQ(rows.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)].id, i);
    EXPECT_FALSE(rows[3].isEnabled);  // Rename
    EXPECT_FALSE(rows[6].isEnabled);  // Move to Trash
    QStringList enabled;
    for (const auto& r : FolderMenuItems::enabledEntries(all)) enabled << r.title;
    EXPECT_EQ(enabled, (QStringList{"New Folder", "Add Images\u2026", "Generate in Folder", "Show in File Manager"}));
}

TEST(MediaTileTexts, FactorsAndValues) {
    // The decimal point in "1.5×" depends on the locale, so it is fixed first. The default locale
    // belongs to the whole process and stays set for tests that run later.
    QLocale::setDefault(QLocale(QLocale::English));
    EXPECT_EQ(upscaleFactorText(2), QStringLiteral("2\u00D7"));
    EXPECT_EQ(upscaleFactorText(1.5), QStringLiteral("1.5\u00D7"));
    EXPECT_EQ(upscaleFactorText(1.25), QStringLiteral("1.25\u00D7"));
    // A factor of 0 and a missing factor both give no value, so neither is read out as an upscale.
    EXPECT_EQ(upscaleAccessibilityValue(std::optional<double>(0)), std::nullopt);
    EXPECT_EQ(upscaleAccessibilityValue(std::optional<double>()), std::nullopt);
    EXPECT_EQ(tileAccessibilityValue(true, upscaleAccessibilityValue(std::optional<double>(2))),
              QStringLiteral("New, Upscaled 2\u00D7"));
    // With neither part present the result is an empty text, not an empty optional as for the
    // upscale value alone.
    EXPECT_EQ(tileAccessibilityValue(false, std::nullopt), QString());
    EXPECT_EQ(itemCountText(1), QStringLiteral("1 item"));
    EXPECT_EQ(itemCountText(0), QStringLiteral("0 items"));
}

TEST_F(MediaMenusTest, FolderPreviewsResolveTheFirstRecordsOfAGroup) {
    MediaGroup g;
    // The limit counts ids looked at, not records found: with 3, m0, the unknown id and m2 are
    // tried, and m3 is not brought in to fill the gap. A preview can therefore hold fewer records
    // than its limit.
    g.mediaIDs = {media[0]->id(), QUuid::createUuid(), media[2]->id(), media[3]->id()};
    auto preview = model.previewMedia(g, 3);
    ASSERT_EQ(preview.size(), 2u);  // the unknown id is skipped, the fourth is past the limit
    EXPECT_EQ(preview[0], media[0]);
    EXPECT_EQ(preview[1], media[2]);
    EXPECT_TRUE(model.previewMedia(g, 0).empty());
}

}  // namespace
}  // namespace vardel

namespace vardel {
namespace {

// The export area sits above the browser; this stand-in records what the menu asks of it and
// answers as the window's export does (an image alone, or any records acted on together).
struct RecordingExporter final : WindowExporter {
    // One entry per call, in call order, so the size shows how often the menu asked and the second
    // request is found at index 1.
    std::vector<std::optional<QSet<QUuid>>> asked;
    bool canExportSelection() const override { return true; }
    void exportSelection(const std::optional<QSet<QUuid>>& ids) override { asked.push_back(ids); }
    // When several records are acted on their kind is not looked at, so a video passes as part of
    // a group but not alone.
    bool isExportable(const MediaEntity& media, bool actsOnSeveral) const override {
        return actsOnSeveral || media.mediaKind() == MediaKind::image;
    }
};

TEST_F(MediaMenusTest, ExportIsOfferedForAnImageOrSeveralAndActsOnThem) {
    EXPECT_FALSE(titles(content(media[0], MediaMenuSurface::grid).menuEntries(std::nullopt)).contains("Export…"))
        << "a window without an export offers none";
    // The test keeps its own shared handle so that it can read the recorded requests after the
    // window has been given the exporter.
    auto exporter = std::make_shared<RecordingExporter>();
    window->setExporter(exporter);
    auto one = content(media[0], MediaMenuSurface::grid).menuEntries(std::nullopt);
    ASSERT_TRUE(titles(one).contains("Export…"));
    // The row is found by title because its position is not fixed here. The assertion above makes
    // sure there is one to run, and the count below that it ran once.
    for (const auto& row : one)
        if (row.title == "Export…") row.run();
    ASSERT_EQ(exporter->asked.size(), 1u);
    EXPECT_EQ(exporter->asked[0], QSet<QUuid>{media[0]->id()});

    model.select(media[1]->id());
    model.extendSelection(media[3]->id());
    const auto three = content(media[2], MediaMenuSurface::grid).menuEntries(std::nullopt);
    ASSERT_TRUE(titles(three).contains("Export 3 Items…"));
    for (const auto& row : three)
        if (row.title == "Export 3 Items…") row.run();
    ASSERT_EQ(exporter->asked.size(), 2u);
    // Sets compare without order, so this checks which records are exported and, unlike the trash
    // test, not their sequence.
    EXPECT_EQ(exporter->asked[1], (QSet<QUuid>{media[1]->id(), media[2]->id(), media[3]->id()}));

    media[0]->setMediaType(std::string("video"));
    // Selecting m0 replaces the range m1 to m3, so the video is judged as a single record.
    model.select(media[0]->id());
    EXPECT_FALSE(titles(content(media[0], MediaMenuSurface::grid).menuEntries(std::nullopt)).contains("Export…"))
        << "one video is not exported";
}

}  // namespace
}  // namespace vardel
