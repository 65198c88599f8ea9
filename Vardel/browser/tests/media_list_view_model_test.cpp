// The filmstrip's model over a real window state and store: one folder level, the grid's rows as
// the seed, the selection repaired after results (neighbour, pending id, following a record out of
// a cleared search), toggles, ranges and wrapping steps; and the filmstrip's keys and frame steps.
#include "Vardel/browser/filmstrip_keys.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/media_list_view_model.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <cmath>

namespace vardel {
namespace {

using test::pumpUntil;

class MediaListModelTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        // Newest first: t3, t2 (harbour), t1, x (harbour) at the top; a/1.png (harbour) in a.
        x = newMedia(project, "x.png", "harbour", 0);
        t1 = newMedia(project, "t1.png", "forest", 1);
        a1 = newMedia(project, "a/1.png", "harbour", 2);
        t2 = newMedia(project, "t2.png", "harbour", 3);
        t3 = newMedia(project, "t3.png", "forest", 4);
        view().save();
        drain();
        window = makeWindow(project->id());
    }

    void attachAndWait() {
        list.attach(*window, project);
        ASSERT_TRUE(pumpUntil([&] { return list.isShowingCurrentQuery() && !list.isLoading(); }));
    }
    void waitForQuery() {
        clock->advance(std::chrono::milliseconds(400));
        ASSERT_TRUE(pumpUntil([&] { return list.isShowingCurrentQuery() && !list.isLoading(); }));
        drain();
    }
    std::vector<QUuid> ids(std::initializer_list<std::shared_ptr<MediaEntity>> m) {
        std::vector<QUuid> out;
        for (const auto& e : m) out.push_back(e->id());
        return out;
    }
    SelectionModel& selection() { return window->selection(); }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> x, t1, a1, t2, t3;
    std::unique_ptr<ProjectWindowState> window;
    MediaListViewModel list{clock};
};

TEST_F(MediaListModelTest, ShowsOneFolderLevelAndTakesTheGridsRowsForItsFirstLoad) {
    MediaGridViewModel grid{clock};
    grid.attach(*window, project);
    ASSERT_TRUE(pumpUntil([&] { return grid.hasShownResult() && !grid.isLoading(); }));
    list.setSeed([&](const BrowsingQuery& q) { return grid.reusableRows(q); });
    attachAndWait();
    EXPECT_EQ(list.fetchCount(), 0);  // seeded
    EXPECT_EQ(list.order(), ids({t3, t2, t1, x}));
    EXPECT_EQ(list.shownQueryVersion(), 1);
    EXPECT_EQ(window->viewerStepOrder(), list.order());
    window->setSelectedSubfolder(std::string("a"));
    ASSERT_TRUE(pumpUntil([&] { return list.isShowingCurrentQuery() && !list.isLoading(); }));
    EXPECT_EQ(list.order(), ids({a1}));
    EXPECT_EQ(list.shownQueryVersion(), 2);
    list.reload();  // the same query again: the version stays
    ASSERT_TRUE(pumpUntil([&] { return !list.isLoading(); }));
    EXPECT_EQ(list.shownQueryVersion(), 2);
}

TEST_F(MediaListModelTest, StepsWrapAndClicksToggleAndExtend) {
    attachAndWait();
    selection().select(x->id(), x);  // the last row
    EXPECT_EQ(list.step(1), t3->id());
    EXPECT_EQ(selection().selectedMedia(), t3);
    EXPECT_EQ(list.step(-1), x->id());

    // Ctrl on the only selected record changes nothing.
    list.handleClick(x->id(), Qt::ControlModifier);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{x->id()});
    // Shift with an open record and no anchor: the range from it, the clicked one opens.
    selection().setSelectionAnchorID(std::nullopt);
    list.handleClick(t2->id(), Qt::ShiftModifier);
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{t2->id(), t1->id(), x->id()}));
    EXPECT_EQ(selection().selectedMedia(), t2);
    EXPECT_EQ(selection().selectionAnchorID(), x->id());
    // Ctrl on the open record: the first remaining one in list order opens and anchors.
    list.handleClick(t2->id(), Qt::ControlModifier);
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{t1->id(), x->id()}));
    EXPECT_EQ(selection().selectedMedia(), t1);
    EXPECT_EQ(selection().selectionAnchorID(), t1->id());
    // Ctrl on another selected record removes it and keeps the open one.
    list.handleClick(x->id(), Qt::ControlModifier);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{t1->id()});
    EXPECT_EQ(selection().selectedMedia(), t1);
}

TEST_F(MediaListModelTest, AnOpenRecordThatLeavesANarrowedResultGivesWayToItsNeighbour) {
    attachAndWait();
    selection().select(t1->id(), t1);
    // "harbour" keeps t2 and x: t1's next still-shown neighbour in the old order is x.
    window->setSearchText("harbour");
    waitForQuery();
    EXPECT_EQ(selection().selectedMedia(), x);
    // Nothing left: the selection clears and the record waits as the pending id.
    window->setSearchText("nothing at all");
    waitForQuery();
    EXPECT_EQ(selection().selectedMedia(), nullptr);
    EXPECT_EQ(window->pendingSelectedMediaID(), x->id());
    // It comes back: the pending record opens again.
    window->setSearchText({});
    waitForQuery();
    EXPECT_EQ(selection().selectedMedia(), x);
    EXPECT_FALSE(window->pendingSelectedMediaID());
}

TEST_F(MediaListModelTest, ClearingASearchFollowsTheOpenRecordIntoItsFolder) {
    attachAndWait();
    window->setSearchText("harbour");
    waitForQuery();
    selection().select(a1->id(), a1);
    window->setSearchText({});
    waitForQuery();
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("a"));
    ASSERT_TRUE(pumpUntil([&] { return list.isShowingCurrentQuery() && !list.isLoading(); }));
    EXPECT_EQ(selection().selectedMedia(), a1);
    EXPECT_EQ(list.order(), ids({a1}));
}

// A selection made in the grid, with nothing open, survives the list's next result where it is
// shown and loses only what is not: opening a folder and selecting a file in it (as showing a file
// in the library does) keeps the file selected when the folder's rows arrive.
TEST_F(MediaListModelTest, ASelectionWithoutAnOpenRecordKeepsWhatIsShown) {
    attachAndWait();
    selection().performBatch(false, [&] { selection().setSelectedMediaIDs({t1->id(), t2->id(), a1->id()}); });
    window->setSearchText("harbour");
    waitForQuery();
    // The search finds harbours in every folder: t1 goes, the others stay.
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{t2->id(), a1->id()}));
    window->setSearchText({});
    waitForQuery();
    window->showSubfolder(std::string("a"));
    selection().select(a1->id());
    waitForQuery();
    EXPECT_EQ(list.order(), ids({a1}));
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{a1->id()});
    EXPECT_EQ(selection().selectedMedia(), nullptr);
}

TEST(FilmstripKeys, TableOfKeys) {
    using Kind = FilmstripKeyCommand::Kind;
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        QString text;
        bool player;
        bool selectMode;
        std::optional<FilmstripKeyCommand> expected;
    };
    const Case cases[] = {
        {Qt::Key_Right, {}, {}, false, false, FilmstripKeyCommand{Kind::step, 1}},
        {Qt::Key_Up, {}, {}, false, false, FilmstripKeyCommand{Kind::step, -1}},
        {Qt::Key_Right, Qt::AltModifier, {}, true, false, FilmstripKeyCommand{Kind::frameStep, 1}},
        {Qt::Key_Left, Qt::AltModifier, {}, false, false, std::nullopt},
        {Qt::Key_Space, {}, QStringLiteral(" "), false, false, std::nullopt},
        {Qt::Key_Space, {}, QStringLiteral(" "), true, false, FilmstripKeyCommand{Kind::togglePlayback}},
        {Qt::Key_3, {}, QStringLiteral("3"), false, false, FilmstripKeyCommand{Kind::setRating, 3}},
        {Qt::Key_0, {}, QStringLiteral("0"), false, false, FilmstripKeyCommand{Kind::setRating, 0}},
        {Qt::Key_7, {}, QStringLiteral("7"), false, false, std::nullopt},
        {Qt::Key_3, Qt::ControlModifier, QStringLiteral("3"), false, false, std::nullopt},
        {Qt::Key_Escape, {}, {}, false, false, std::nullopt},
        {Qt::Key_Escape, {}, {}, false, true, FilmstripKeyCommand{Kind::leaveSelectMode}},
        {Qt::Key_Backspace, {}, {}, false, false, FilmstripKeyCommand{Kind::confirmTrash}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filmstripKeyCommand(c.key, c.mods, c.text, c.player, c.selectMode), c.expected) << c.key;
}

TEST(FilmstripKeys, FrameStepsStayInsideTheVideo) {
    struct Case {
        double current;
        int step;
        double frame;
        double duration;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {1.0, 1, 0.04, 10, 1.04},  {0.01, -1, 0.04, 10, 0.0},       {9.99, 1, 0.04, 10, 10.0},
        {1.0, 1, 0.0, 10, std::nullopt}, {1.0, 1, std::nan(""), 10, std::nullopt}, {5.0, 1, 0.5, 0, 5.5},
    };
    for (const Case& c : cases) {
        const auto t = frameStepTime(c.current, c.step, c.frame, c.duration);
        ASSERT_EQ(t.has_value(), c.expected.has_value()) << c.current;
        if (t) {
            EXPECT_NEAR(*t, *c.expected, 1e-9);
        }
    }
}

}  // namespace
}  // namespace vardel
