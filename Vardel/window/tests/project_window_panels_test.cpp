// Sections, side panels, tile size, zoom, sorting, action targets and command gates of a project
// window.

#include "Vardel/app/base/component_settings.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QMouseEvent>
#include <QKeyEvent>

#include <limits>

namespace vardel {
namespace {

using test::SignalCount;

class ProjectWindowPanelsTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        image = newMedia(project, "a.png");
        video = newMedia(project, "b.mp4");
        video->setMediaType(std::string("video"));
        third = newMedia(project, "c.png");
        view().save();
        window = makeWindow(project->id());
    }
    void TearDown() override { setAccessibilityPreferences(nullptr); }
    double storedTile() { return settings().doubleValue("grid.tileSize").value_or(-1); }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> image, video, third;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(ProjectWindowPanelsTest, TileSizesAreSnappedPublishedAndStored) {
    const std::pair<double, double> cases[] = {
        {250, 240}, {260, 280}, {100, 160}, {1000, 320}, {std::numeric_limits<double>::infinity(), 200},
        {std::numeric_limits<double>::quiet_NaN(), 200},
    };
    for (const auto& [in, out] : cases) {
        window->setGridTileSize(in);
        EXPECT_EQ(window->gridTileSize(), out) << in;
        EXPECT_EQ(storedTile(), out) << "the stored size always equals the published one";
    }
    window->setGridTileSize(320);
    settings().remove("grid.tileSize");
    window->zoomIn();
    EXPECT_EQ(window->gridTileSize(), 320);
    EXPECT_EQ(storedTile(), 320) << "zooming in at the largest size stores it again";
    window->zoomOut();
    EXPECT_EQ(window->gridTileSize(), 280);
    EXPECT_EQ(window->viewerZoom(), 1.0) << "the grid zooms its tiles, not the viewer";
}

TEST_F(ProjectWindowPanelsTest, TheViewerZoomsInStepsWithinItsBounds) {
    window->selection().setOpenMedia(image);
    window->setViewerZoom(7.0);
    window->zoomIn();
    EXPECT_DOUBLE_EQ(window->viewerZoom(), 8.0);
    window->zoomIn();
    EXPECT_DOUBLE_EQ(window->viewerZoom(), 8.0);
    window->setViewerZoom(0.3);
    window->zoomOut();
    EXPECT_DOUBLE_EQ(window->viewerZoom(), 0.25);
    window->zoomOut();
    EXPECT_DOUBLE_EQ(window->viewerZoom(), 0.25);
    EXPECT_EQ(window->gridTileSize(), 200);

    window->setViewerZoom(3.0);
    window->toggleOriginalSize();
    EXPECT_EQ(window->mediaScalingMode(), MediaScalingMode::originalSize);
    EXPECT_EQ(window->viewerZoom(), 1.0);
    window->toggleOriginalSize();
    EXPECT_EQ(window->mediaScalingMode(), MediaScalingMode::fit);
}

TEST_F(ProjectWindowPanelsTest, TogglingThePanelReopensTheLastOne) {
    window->hideSidePanel();
    window->toggleSidePanel();
    EXPECT_EQ(window->activePanel(), SidePanel::metadata) << "a project that never opened a panel";
    window->showSidePanel(SidePanel::filters);
    window->toggleSidePanel();
    EXPECT_FALSE(window->activePanel());
    window->toggleSidePanel();
    EXPECT_EQ(window->activePanel(), SidePanel::filters);

    window->toggleSidePanel(SidePanel::filters);
    EXPECT_FALSE(window->activePanel()) << "the panel shown is hidden";
    window->toggleSidePanel(SidePanel::duplicates);
    EXPECT_EQ(window->activePanel(), SidePanel::duplicates);
    window->toggleSidePanel(SidePanel::metadata);
    EXPECT_EQ(window->activePanel(), SidePanel::metadata);

    // A new window of the project remembers the last panel.
    window->hideSidePanel();
    auto again = makeWindow(project->id());
    EXPECT_FALSE(again->activePanel());
    again->toggleSidePanel();
    EXPECT_EQ(again->activePanel(), SidePanel::metadata);
}

TEST_F(ProjectWindowPanelsTest, PanelChangesAnimateUnlessOneReplacesAnotherOrMotionIsReduced) {
    window->hideSidePanel();
    window->showSidePanel(SidePanel::filters);
    EXPECT_TRUE(window->animatesLastPanelChange()) << "opening a panel";
    window->showSidePanel(SidePanel::duplicates);
    EXPECT_FALSE(window->animatesLastPanelChange()) << "one panel replacing another";
    window->toggleSidePanel();
    EXPECT_TRUE(window->animatesLastPanelChange()) << "closing";
    setAccessibilityPreferences(std::make_shared<FixedAccessibilityPreferences>(true, false));
    window->toggleSidePanel();
    EXPECT_FALSE(window->animatesLastPanelChange()) << "reduced motion";
}

TEST_F(ProjectWindowPanelsTest, SectionsAndTheGeneratePanel) {
    SignalCount changed(window.get(), &ProjectWindowState::changed);
    window->showSection(AppSection::library);
    EXPECT_EQ(changed.take(), 0) << "the shown section is not assigned again";
    window->showGeneratePanel(GeneratePanelTab::details);
    EXPECT_EQ(window->section(), AppSection::generate);
    EXPECT_EQ(window->generatePanel(), GeneratePanelTab::details);
    EXPECT_TRUE(window->isGenerateSectionActive());
    EXPECT_FALSE(window->visibleSidePanel());
    EXPECT_TRUE(window->isSidePanelShown());
    window->toggleSidePanel();
    EXPECT_FALSE(window->isGenerationFormShown()) << "the generate section toggles its form";
    window->showGeneratePanel(GeneratePanelTab::form);
    EXPECT_TRUE(window->isGenerationFormShown());

    window->showSidePanel(SidePanel::filters);
    EXPECT_EQ(window->section(), AppSection::library) << "a library panel brings the library back";
    EXPECT_EQ(window->visibleSidePanel(), SidePanel::filters);

    // With generation hidden the window counts as showing the library, whatever it holds.
    settings().setBool("generation.visible", false);
    window->setSection(AppSection::generate);
    EXPECT_TRUE(window->isLibrarySectionActive());
    EXPECT_FALSE(window->isGenerateSectionActive());
    EXPECT_EQ(window->visibleSidePanel(), SidePanel::filters);
}

TEST_F(ProjectWindowPanelsTest, SortingChoosesEachFieldsDefaultDirectionAndFlipsOnARepeat) {
    window->sortBy(MediaSortField::name);
    EXPECT_EQ(window->sortField(), MediaSortField::name);
    EXPECT_TRUE(window->sortAscending());
    window->sortBy(MediaSortField::rating);
    EXPECT_FALSE(window->sortAscending()) << "rating chosen while sorted by name sorts descending";
    window->sortBy(MediaSortField::rating);
    EXPECT_TRUE(window->sortAscending());
    window->sortBy(MediaSortField::dimensions);
    EXPECT_TRUE(window->sortAscending());
    EXPECT_EQ(window->queryModel().current().sortField, MediaSortField::dimensions);
    const WindowPreferences prefs{project->id(), &settings()};
    EXPECT_EQ(prefs.sortField(), MediaSortField::dimensions);
    EXPECT_TRUE(prefs.sortAscending());
}

TEST_F(ProjectWindowPanelsTest, ActionTargetsAndTheirRecords) {
    EXPECT_FALSE(window->hasSelection());
    EXPECT_TRUE(window->actionTargetEntities().empty());
    window->selection().setSelectedMediaIDs({image->id(), third->id()});
    EXPECT_TRUE(window->hasSelection());
    window->setFocusedCompareTileID(third->id());
    EXPECT_EQ(window->actionTargetIDs(), (QSet<QUuid>{image->id(), third->id()})) << "no compare view without open media";
    window->selection().setSelectedMedia(image);
    EXPECT_EQ(window->actionTargetIDs(), QSet<QUuid>{third->id()});
    const auto targets = window->actionTargetEntities();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], third);

    // One target is looked up through the browser's lookup when it has one.
    int lookups = 0;
    window->setBrowserMediaLookup([&](const QUuid&) {
        ++lookups;
        return video;
    });
    EXPECT_EQ(window->actionTargetEntities().front(), video);
    EXPECT_EQ(lookups, 1);
    window->setFocusedCompareTileID(std::nullopt);
    EXPECT_EQ(window->actionTargetEntities().size(), 2u);
    EXPECT_EQ(lookups, 1) << "several targets are fetched together";
}

TEST_F(ProjectWindowPanelsTest, GatesAndToolbarItemsFollowTheWindow) {
    using T = ToolbarItemID;
    EXPECT_TRUE(window->gates().canIncreaseTileSize);
    EXPECT_EQ(window->unavailableToolbarItems(),
              (std::set<T>{T::share, T::exportItem, T::rating, T::colorLabel, T::collections}));
    window->selection().setOpenMedia(video);
    EXPECT_TRUE(window->gates().hasSingleSelection);
    EXPECT_FALSE(window->gates().hasSingleImageSelection) << "a video does not zoom";
    EXPECT_EQ(window->unavailableToolbarItems(), std::set<T>{T::layout});
    window->selection().setOpenMedia(image);
    EXPECT_TRUE(window->gates().hasSingleImageSelection);
    window->showSection(AppSection::generate);
    EXPECT_EQ(window->gates(), window_rules::Gates{});
    EXPECT_FALSE(window->unavailableToolbarItems().count(T::section));
    EXPECT_TRUE(window->unavailableToolbarItems().count(T::back));
    EXPECT_FALSE(window->isGenerationProgressAvailable(true));
    settings().setBool("generation.visible", false);
    EXPECT_TRUE(window->unavailableToolbarItems().count(T::section));
    EXPECT_FALSE(window->unavailableToolbarItems().count(T::back));
}

TEST_F(ProjectWindowPanelsTest, ListSelectModeAndTheFilmstrip) {
    window->selection().performBatch([&] {
        window->selection().setSelectedMedia(image);
        window->selection().setSelectedMediaIDs({third->id()});
    });
    window->toggleListSelectMode();
    EXPECT_TRUE(window->isListSelectMode());
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{third->id()});
    window->toggleListSelectMode();
    EXPECT_FALSE(window->isListSelectMode());
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{image->id()}) << "the open item alone is selected";
    EXPECT_EQ(window->selection().selectedMedia(), image);

    window->toggleFilmstrip();
    EXPECT_FALSE(window->isFilmstripVisible());
    EXPECT_EQ(settings().boolValue("filmstrip.isVisible"), false);
    EXPECT_FALSE(makeWindow(project->id())->isFilmstripVisible());
}

TEST_F(ProjectWindowPanelsTest, OnlyALeftClickMovesTheFocusToTheBrowserOnTheNextTurn) {
    const QPointF at(1, 1);
    QMouseEvent leftDown(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent leftUp(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent rightDown(QEvent::MouseButtonPress, at, at, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    window->requestBrowserFocus(&leftDown);
    EXPECT_EQ(window->browserFocusRequest(), 0) << "deferred";
    drain();
    EXPECT_EQ(window->browserFocusRequest(), 1);
    window->requestBrowserFocus(&leftUp);
    window->requestBrowserFocus(&rightDown);
    window->requestBrowserFocus(&key);
    window->requestBrowserFocus(nullptr);
    drain();
    EXPECT_EQ(window->browserFocusRequest(), 2);
    window->requestBrowserFocus(&leftDown);
    window.reset();
    drain();
}

}  // namespace
}  // namespace vardel
