// Clicks and arrow keys on the grid's model: one line of folder tiles then media, ranges over the
// media only, and the moving end of a range remembered while the selection stays as it was.
#include "Vardel/browser/media_grid_view_model.h"

#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::pumpUntil;

class MediaGridNavigationTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        // Folder tiles c and a; the top folder's own media newest first: r4, r3, r2, r1, x.
        newMedia(project, "x.png", "", 0);
        newMedia(project, "a/1.png", "", 2);
        newMedia(project, "c/3.png", "", 3);
        for (int i = 1; i <= 4; ++i) r.push_back(newMedia(project, "r" + std::to_string(i) + ".png", "", 20 + i)->id());
        view().save();
        drain();
        window = makeWindow(project->id());
        model.attach(*window, project);
        ASSERT_TRUE(pumpUntil([&] { return model.hasShownResult() && !model.isLoading(); }));
        order = model.shownOrder();
        ASSERT_EQ(order.size(), 5u);
        ASSERT_EQ(order[0], r[3]);
        ASSERT_EQ(model.subfolderGroups().size(), 2u);
    }
    SelectionModel& selection() { return window->selection(); }
    QSet<QUuid> ids(std::initializer_list<int> positions) const {
        QSet<QUuid> out;
        for (int p : positions) out.insert(order[static_cast<std::size_t>(p)]);
        return out;
    }

    std::shared_ptr<ProjectEntity> project;
    std::vector<QUuid> r;
    std::vector<QUuid> order;
    std::unique_ptr<ProjectWindowState> window;
    MediaGridViewModel model{clock};
};

TEST_F(MediaGridNavigationTest, ArrowsWalkFolderTilesThenMediaWithoutWrapping) {
    // Nothing selected: any arrow takes the first folder tile.
    model.move(-4, false);
    EXPECT_EQ(window->selectedFolderPath(), std::optional<std::string>("c"));
    EXPECT_EQ(model.scrollTargetFolderPath, std::optional<std::string>("c"));
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());
    model.move(1, false);
    EXPECT_EQ(window->selectedFolderPath(), std::optional<std::string>("a"));
    model.move(1, false);  // off the folder tiles onto the first media
    EXPECT_EQ(window->selectedFolderPath(), std::nullopt);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0}));
    EXPECT_EQ(model.scrollTargetID, order[0]);
    // Three columns: up from the first media (position 2) would leave the line.
    model.move(-3, false);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0}));
    model.move(1, false);
    model.move(-3, false);  // position 3 - 3: the first folder tile; the media selection goes
    EXPECT_EQ(window->selectedFolderPath(), std::optional<std::string>("c"));
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());
    // The last media stays the last.
    model.select(order[4]);
    model.move(1, false);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({4}));
    // A shifted arrow with only a folder tile selected is a plain move.
    model.move(-5, false);
    ASSERT_EQ(window->selectedFolderPath(), std::optional<std::string>("a"));
    model.move(1, true);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0}));
}

TEST_F(MediaGridNavigationTest, ShiftArrowsGrowAndShrinkFromTheRememberedEnd) {
    model.select(order[0]);
    for (int i = 0; i < 3; ++i) model.move(1, true);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 1, 2, 3}));
    EXPECT_EQ(model.currentRangeEnd(), order[3]);
    model.move(-1, true);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 1, 2}));
    EXPECT_EQ(selection().selectionAnchorID(), order[0]);
    // Past the last media the range stops.
    model.move(10, true);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 1, 2}));

    // Another view changes the selection: the remembered end retires, the range starts at the anchor.
    selection().setSelectedMediaIDs(ids({0, 4}));
    EXPECT_EQ(model.currentRangeEnd(), std::nullopt);
    model.move(1, true);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 1}));
}

TEST_F(MediaGridNavigationTest, ClicksSelectToggleAndExtend) {
    model.select(order[1]);
    model.extendSelection(order[3]);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({1, 2, 3}));
    EXPECT_EQ(selection().selectionAnchorID(), order[1]);
    // Ctrl+click on the anchor: it leaves, the anchor moves to the first still selected.
    model.toggleSelection(order[1]);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({2, 3}));
    EXPECT_EQ(selection().selectionAnchorID(), order[2]);
    model.toggleSelection(order[0]);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 2, 3}));
    EXPECT_EQ(selection().selectionAnchorID(), order[0]);
    // Shift+click on an id the grid does not show: a plain select.
    const QUuid stranger = QUuid::createUuid();
    model.extendSelection(stranger);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{stranger});
}

TEST_F(MediaGridNavigationTest, SelectAllWithAnAnchorNoLongerShown) {
    selection().setSelectedMediaIDs(QSet<QUuid>{QUuid::createUuid()});
    selection().setSelectionAnchorID(QUuid::createUuid());
    model.selectAll();
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 1, 2, 3, 4}));
    EXPECT_EQ(selection().selectionAnchorID(), order[0]);
    EXPECT_EQ(model.currentRangeEnd(), order[4]);
    model.move(-1, true);
    EXPECT_EQ(selection().selectedMediaIDs(), ids({0, 1, 2, 3}));
}

TEST_F(MediaGridNavigationTest, OpeningFoldersAndMedia) {
    model.select(order[2]);
    model.openFolder("a");
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("a"));
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());
    EXPECT_EQ(selection().selectionAnchorID(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return model.isShowingCurrentQuery() && !model.isLoading(); }));
    // Inside a there are no folder tiles: any arrow takes the first media.
    ASSERT_TRUE(model.subfolderGroups().empty());
    model.move(-1, false);
    ASSERT_EQ(model.shownOrder().size(), 1u);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{model.shownOrder()[0]});
    // Return opens the first selected media.
    model.openFirstSelected();
    ASSERT_NE(selection().selectedMedia(), nullptr);
    EXPECT_EQ(selection().selectedMedia()->id(), model.shownOrder()[0]);
    EXPECT_EQ(window->pendingSelectedMediaID(), model.shownOrder()[0]);
    // The empty path is the project's top folder.
    model.openFolder("");
    EXPECT_EQ(window->selectedSubfolder(), std::nullopt);
    EXPECT_EQ(selection().selectedMedia(), nullptr);
}

}  // namespace
}  // namespace vardel
