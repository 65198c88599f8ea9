// Bringing media into view: selecting ids, revealing records, showing a file in the library, and
// handing a library image to the generation panel.

#include "Vardel/window/new_media_badges.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::pumpUntil;

namespace fs = std::filesystem;

class ProjectWindowRevealTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        rootA = newMedia(project, "root-a.png", "a cat");
        rootB = newMedia(project, "root-b.png", "a dog");
        inX = newMedia(project, "x/one.png", "a cat");
        inY = newMedia(project, "y/two.png", "a cow");
        clip = newMedia(project, "clip.mp4");
        clip->setMediaType(std::string("video"));
        view().save();
        other = makeProject("Other");
        foreign = newMedia(other, "root-a.png");
        view().save();
        window = makeWindow(project->id());
        window->setSection(AppSection::generate);
    }
    SelectionModel& selection() { return window->selection(); }

    std::shared_ptr<ProjectEntity> project, other;
    std::shared_ptr<MediaEntity> rootA, rootB, inX, inY, clip, foreign;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(ProjectWindowRevealTest, SelectingShownIdsKeepsWhatItCanAndOpensTheAnchorOtherwise) {
    selection().setDisplayOrder({rootA->id(), rootB->id(), clip->id()});
    window->selectMedia({});
    EXPECT_EQ(window->section(), AppSection::library) << "the section changes in every case";
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());

    // The open record is among them: kept; the anchor is the first shown.
    selection().setSelectedMedia(rootB);
    window->selectMedia({clip->id(), rootB->id()});
    EXPECT_EQ(selection().selectedMedia(), rootB);
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{clip->id(), rootB->id()}));
    EXPECT_EQ(selection().selectionAnchorID(), std::optional<QUuid>(rootB->id()));
    // Not among them: the anchor's record is opened.
    window->selectMedia({rootA->id()});
    EXPECT_EQ(selection().selectedMedia(), rootA);
    EXPECT_EQ(selection().selectionAnchorID(), std::optional<QUuid>(rootA->id()));
}

TEST_F(ProjectWindowRevealTest, RevealingSwitchesToTheOneFolderThatHoldsThemAndNeverClearsTheSearch) {
    window->setSelectedSubfolder(std::string("x"));
    selection().setDisplayOrder({inX->id()});
    // Both at the project root, none shown: the root is browsed and they are selected; the open
    // record elsewhere hands its place to the anchor.
    selection().setSelectedMedia(inX);
    window->revealMedia({rootA, rootB}, false);
    EXPECT_EQ(window->selectedSubfolder(), std::nullopt);
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{rootA->id(), rootB->id()}));
    EXPECT_EQ(window->pendingSelectedMediaID(), std::optional<QUuid>(rootA->id()));

    // In two folders, none shown: nothing but the section.
    selection().setSelectedMediaIDs({});
    selection().setDisplayOrder({});
    window->setSelectedSubfolder(std::string("x"));
    window->revealMedia({inX, inY}, false);
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("x"));

    // Some shown: only those; records of another project are left out.
    selection().setDisplayOrder({inX->id()});
    window->revealMedia({inX, inY, foreign}, false);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{inX->id()});

    // With a search the folder never changes.
    selection().setSelectedMediaIDs({});
    window->setSearchText("cat");
    window->revealMedia({rootA}, false);
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty());
    EXPECT_EQ(window->searchText(), "cat");

    // After a move the records the query still matches are selected without a folder change.
    window->setSearchText("");
    window->setSelectedSubfolder(std::string("y"));
    window->revealMedia({inY}, true);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{inY->id()});
    window->setSearchText("cat");
    selection().setSelectedMediaIDs({});
    window->revealMedia({inY}, true);
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty()) << "the search hides it now";
}

TEST_F(ProjectWindowRevealTest, ShowingAFileInTheLibraryClearsWhatHidesIt) {
    window->setSearchText("dog");
    std::vector<BrowsingQuery> delivered;
    QObject::connect(&window->queryModel(), &BrowsingQueryModel::changes,
                     [&](const BrowsingQuery& q) { delivered.push_back(q); });
    EXPECT_TRUE(window->showInLibrary(LibraryFileReference::path("x/one.png"), "one.png"));
    EXPECT_EQ(window->section(), AppSection::library);
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("x"));
    EXPECT_EQ(window->searchText(), "");
    EXPECT_TRUE(window->filterState().isEmpty());
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{inX->id()});
    EXPECT_EQ(window->lastBrowsedMediaID(), std::optional<QUuid>(inX->id()));
    clock->advance(std::chrono::milliseconds(300));
    drain();
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back().searchText, "");
    EXPECT_LE(delivered.size(), 2u) << "one delivery for the folder, one for search and filter together";

    // Shown without a reset: the search stays.
    window->setSearchText("cat");
    EXPECT_TRUE(window->showInLibrary(LibraryFileReference::media(rootA->id()), "root-a.png"));
    EXPECT_EQ(window->searchText(), "cat");

    // Gone, of another project, or no longer on disk: only the toast.
    window->setSelectedSubfolder(std::string("y"));
    const std::string expected = " is no longer in the project folder, so it cannot be shown in Library.";
    struct Case {
        LibraryFileReference file;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {LibraryFileReference::media(foreign->id()), std::nullopt},
        {LibraryFileReference::path("missing.png"), std::nullopt},
        {LibraryFileReference::media(QUuid::createUuid()), std::nullopt},
        {LibraryFileReference::media(rootB->id()), folderOf(project)},
    };
    for (const auto& c : cases) {
        window->setSection(AppSection::generate);
        EXPECT_FALSE(window->showInLibrary(c.file, "name.png", c.folder));
        ASSERT_TRUE(window->statusToast());
        EXPECT_EQ(window->statusToast()->message, QString::fromStdString("name.png" + expected));
        EXPECT_EQ(window->section(), AppSection::generate);
        EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("y"));
    }
    // Present on disk, and no folder known: present.
    writeText(folderOf(project) / "root-b.png", "b");
    EXPECT_TRUE(window->showInLibrary(LibraryFileReference::media(rootB->id()), "root-b.png", folderOf(project)));
    EXPECT_TRUE(window->showInLibrary(LibraryFileReference::media(inY->id()), "two.png"));
    // A stored path that leaves the folder is never there.
    auto escape = newMedia(project, "../outside.png");
    view().save();
    writeText(root() / "folders/outside.png", "x");
    EXPECT_FALSE(window->showInLibrary(LibraryFileReference::media(escape->id()), "outside.png", folderOf(project)));
}

TEST_F(ProjectWindowRevealTest, OnlyImagesOfTheProjectStartAGeneration) {
    EXPECT_TRUE(window->isInActiveProject(*rootA));
    EXPECT_FALSE(window->isInActiveProject(*clip));
    EXPECT_FALSE(window->isInActiveProject(*foreign));
    EXPECT_FALSE(window->startGeneration(nullptr));
    EXPECT_FALSE(window->startGeneration(clip));
    ASSERT_TRUE(window->startGeneration(rootA));
    const auto first = *window->startingImageRequest();
    EXPECT_EQ(first.mediaID, rootA->id());
    EXPECT_EQ(first.imageName, "root-a.png");
    ASSERT_TRUE(window->startGeneration(rootA));
    EXPECT_NE(*window->startingImageRequest(), first) << "every request is a new one";
    settings().setBool(window_settings::generationVisibleKey, false);
    EXPECT_FALSE(window->startGeneration(rootA));
}

}  // namespace
}  // namespace vardel
