// Moving a project window between scopes, folders, the viewer and the compare view, and the files
// of its selection.

#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

namespace fs = std::filesystem;

class ProjectWindowNavigationTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        top = newMedia(project, "top.png");
        inA = newMedia(project, "a/one.png");
        inA2 = newMedia(project, "a/two.png");
        deep = newMedia(project, "a/b/deep.png");
        view().save();
        window = makeWindow(project->id());
        order = {top->id(), inA->id(), inA2->id(), deep->id()};
        window->selection().setDisplayOrder(order);
    }
    SelectionModel& selection() { return window->selection(); }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> top, inA, inA2, deep;
    std::vector<QUuid> order;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(ProjectWindowNavigationTest, ScopesAndFoldersClearTheSelectionAndDeliverOneQuery) {
    std::vector<BrowsingQuery> delivered;
    QObject::connect(&window->queryModel(), &BrowsingQueryModel::changes,
                     [&](const BrowsingQuery& q) { delivered.push_back(q); });
    selection().select(inA->id(), inA);
    window->setPendingSelectedMediaID(inA->id());
    window->selectScope(LibraryScope::collection(QUuid::createUuid()));
    EXPECT_FALSE(selection().selectedMedia());
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());
    EXPECT_FALSE(window->pendingSelectedMediaID());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].scope && delivered[0].scope->isCollection());

    window->showSubfolder("a/b");
    EXPECT_FALSE(window->libraryScope()) << "a folder while a collection is shown goes back to the folder tree";
    EXPECT_EQ(window->selectedSubfolder(), "a/b");
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].subfolder, "a/b");
    EXPECT_FALSE(delivered[1].scope);
}

TEST_F(ProjectWindowNavigationTest, Back) {
    struct Step {
        std::optional<std::string> from;
        std::optional<std::string> to;
    };
    const Step steps[] = {{"a/b", "a"}, {"a", std::nullopt}, {"a//b", "a/"}, {"/a", std::nullopt}};
    for (const auto& s : steps) {
        window->showSubfolder(s.from);
        EXPECT_TRUE(window->isBrowsingNarrowed());
        window->navigateBack();
        EXPECT_EQ(window->selectedSubfolder(), s.to) << *s.from;
    }
    window->showSubfolder(std::nullopt);
    EXPECT_FALSE(window->isBrowsingNarrowed());

    // With a collection shown, Back shows the current folder again.
    window->showSubfolder("a");
    window->selectScope(LibraryScope::all());
    window->navigateBack();
    EXPECT_FALSE(window->libraryScope());
    EXPECT_EQ(window->selectedSubfolder(), "a");

    // With media open it only leaves the viewer.
    selection().select(deep->id(), deep);
    window->navigateBack();
    EXPECT_FALSE(selection().selectedMedia());
    EXPECT_EQ(window->selectedSubfolder(), "a");
}

TEST_F(ProjectWindowNavigationTest, LeavingTheViewerSelectsAndScrollsToTheClosedItem) {
    window->closeOpenMedia();
    EXPECT_FALSE(window->lastBrowsedMediaID()) << "nothing open: nothing changes";
    selection().select(inA->id(), inA);
    selection().setSelectedMediaIDs({inA->id(), inA2->id()});
    window->setListSelectMode(true);
    window->closeOpenMedia();
    EXPECT_FALSE(selection().selectedMedia());
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{inA->id()});
    EXPECT_EQ(window->lastBrowsedMediaID(), inA->id());
    EXPECT_FALSE(window->isListSelectMode());
}

TEST_F(ProjectWindowNavigationTest, OpeningAndShowingTheFolderOfAnItem) {
    selection().setSelectedMediaIDs({deep->id(), inA2->id()});
    window->openFirstSelected();
    EXPECT_EQ(selection().selectedMedia(), inA2) << "the selected item earliest in display order";
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{inA2->id()});
    EXPECT_EQ(window->pendingSelectedMediaID(), inA2->id());
    EXPECT_EQ(window->selectedSubfolder(), "a");

    window->showFolder(*top);
    EXPECT_FALSE(window->selectedSubfolder()) << "an item at the top of the project shows the root";
    window->selectScope(LibraryScope::all());
    window->showFolder(*deep);
    EXPECT_FALSE(window->selectedSubfolder()) << "a library scope shows every item where it is";
    EXPECT_EQ(window->libraryScope(), LibraryScope::all());
}

TEST_F(ProjectWindowNavigationTest, CompareOpensOnlyItemsOfTheFirstItemsFolderInTheFolderTree) {
    selection().setSelectedMediaIDs({top->id(), inA->id(), deep->id()});
    window->compareSelection();
    EXPECT_EQ(selection().selectedMedia(), top) << "one item of its folder: it opens alone";
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{top->id()});
    EXPECT_TRUE(telemetry.features.empty());

    selection().setOpenMedia(nullptr);
    selection().setSelectedMediaIDs({deep->id(), inA2->id(), inA->id()});
    window->compareSelection();
    EXPECT_EQ(selection().selectedMedia(), inA);
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{inA->id(), inA2->id()}));
    EXPECT_EQ(selection().selectionAnchorID(), inA->id());
    EXPECT_EQ(telemetry.features, std::vector<TelemetryFeature>{TelemetryFeature::compare});

    window->selectScope(LibraryScope::all());
    selection().setSelectedMediaIDs({top->id(), inA->id(), deep->id()});
    window->compareSelection();
    EXPECT_EQ(selection().selectedMedia(), top);
    EXPECT_EQ(selection().selectedMediaIDs().size(), 3) << "a library scope compares all of them";
}

TEST_F(ProjectWindowNavigationTest, CompareOfDeletedRecordsDoesNothing) {
    selection().setSelectedMediaIDs({inA->id(), inA2->id()});
    view().deleteObject(inA);
    view().deleteObject(inA2);
    window->compareSelection();
    EXPECT_FALSE(selection().selectedMedia());
    EXPECT_EQ(selection().selectedMediaIDs().size(), 2);
    view().rollback();
}

TEST_F(ProjectWindowNavigationTest, LayoutsAndViewerSteps) {
    window->setBrowsingLayout(BrowsingLayout::grid);
    EXPECT_FALSE(window->lastBrowsedMediaID()) << "the current layout changes nothing";
    selection().setSelectedMediaIDs({inA2->id()});
    window->setBrowsingLayout(BrowsingLayout::list);
    EXPECT_EQ(window->lastBrowsedMediaID(), inA2->id());
    EXPECT_EQ(settings().stringValue("browsingLayout"), QStringLiteral("list"));

    EXPECT_FALSE(window->canStepInViewer()) << "nothing open";
    selection().select(inA->id(), inA);
    EXPECT_TRUE(window->canStepInViewer());
    selection().setSelectedMediaIDs({inA->id(), inA2->id()});
    EXPECT_FALSE(window->canStepInViewer()) << "the compare view";
    selection().setSelectedMediaIDs({inA->id()});
    selection().setDisplayOrder({inA->id()});
    EXPECT_FALSE(window->canStepInViewer()) << "a one-item order";
    selection().setDisplayOrder({top->id(), deep->id()});
    EXPECT_FALSE(window->canStepInViewer()) << "the open item is not in the order";

    window->requestViewerStep(true);
    const auto first = window->viewerStepRequest();
    window->requestViewerStep(true);
    EXPECT_NE(window->viewerStepRequest(), first);
    EXPECT_EQ(window->viewerStepRequest(), (ViewerStepRequest{2, true}));
}

TEST_F(ProjectWindowNavigationTest, FileURLsStayInsideTheProjectFolder) {
    const fs::path folder = root() / "folders" / "P";
    EXPECT_TRUE(window->selectionFileURLs(std::nullopt).empty());
    selection().setSelectedMediaIDs({deep->id(), top->id()});
    EXPECT_EQ(window->selectionFileURLs(folder), (std::vector<fs::path>{folder / "top.png", folder / "a/b/deep.png"}));

    // Stored paths that would leave the folder give no file.
    auto escape = newMedia(project, "../outside.png");
    auto absolute = newMedia(project, "/etc/passwd");
    auto dots = newMedia(project, "a/../../x.png");
    view().save();
    fs::create_symlink(root(), folder / "link");
    auto linked = newMedia(project, "link/secret.png");
    view().save();
    selection().setSelectedMediaIDs({escape->id(), absolute->id(), dots->id(), linked->id(), top->id()});
    EXPECT_EQ(window->selectionFileURLs(folder), std::vector<fs::path>{folder / "top.png"});

    // With media open, its file alone, and none once it is deleted.
    selection().select(inA->id(), inA);
    selection().setSelectedMediaIDs({inA->id(), top->id()});
    EXPECT_EQ(window->selectionFileURLs(folder), std::vector<fs::path>{folder / "a/one.png"});
    window->setFocusedCompareTileID(top->id());
    EXPECT_EQ(window->actionTargetFileURLs(folder), std::vector<fs::path>{folder / "top.png"})
        << "the focused compare tile";
    EXPECT_TRUE(window->actionTargetFileURLs(std::nullopt).empty());
    view().deleteObject(inA);
    EXPECT_TRUE(window->selectionFileURLs(folder).empty());
    view().rollback();
}

TEST_F(ProjectWindowNavigationTest, DeletedRecordsAreNeitherResolvedNorOpened) {
    selection().setSelectedMediaIDs({top->id(), inA->id(), inA2->id()});
    view().deleteObject(inA);
    const auto shown = selection().selectedMediaInDisplayOrder();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], top);
    EXPECT_EQ(shown[1], inA2);
    EXPECT_EQ(selection().mediaAfterRemoving({top->id()}), nullptr) << "the next item is deleted";
    EXPECT_EQ(selection().mediaAfterRemoving({inA2->id()}), deep);

    // Removing the open item from a compare selection does not open a deleted one.
    selection().performBatch([&] {
        selection().setSelectionAnchorID(top->id());
        selection().setSelectedMedia(top);
        selection().setSelectedMediaIDs({top->id(), inA->id()});
    });
    EXPECT_TRUE(selection().removeFromSelection(top->id()));
    EXPECT_FALSE(selection().selectedMedia());
    view().rollback();
}

}  // namespace
}  // namespace vardel
