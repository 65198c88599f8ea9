// Trash confirmations of a window and their confirmed halves, on real files moved to a real
// freedesktop trash in the test's folder.

#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::pumpUntil;

namespace fs = std::filesystem;

class ProjectWindowTrashTest : public test::WindowFixture {
protected:
    void SetUp() override {
        hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        savedDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root() / "data").string()));
        project = makeProject("P");
        folder = folderOf(project);
        for (const char* path : {"one.png", "two.png", "three.png", "sub/four.png"}) media.push_back(mediaFile(project, path));
        for (const auto& m : media) order.push_back(m->id());
        window = makeWindow(project->id());
        window->selection().setDisplayOrder(order);
    }
    void TearDown() override {
        if (hadDataHome)
            qputenv("XDG_DATA_HOME", savedDataHome);
        else
            qunsetenv("XDG_DATA_HOME");
    }
    SelectionModel& selection() { return window->selection(); }
    bool trashed(const std::string& name) { return fs::exists(root() / "data/Trash/files" / name); }
    void confirm() {
        ASSERT_TRUE(window->activeConfirmation());
        const auto confirmation = *window->activeConfirmation();
        std::optional<QFuture<void>> task;
        if (const auto* one = confirmation.as<AppConfirmation::TrashImage>())
            task = window->trashConfirmedMedia({one->id}, std::nullopt, false);
        else if (const auto* many = confirmation.as<AppConfirmation::TrashImages>())
            task = window->trashConfirmedMedia(many->ids, std::nullopt, false);
        else if (const auto* f = confirmation.as<AppConfirmation::TrashFolder>())
            task = window->trashConfirmedFolder(f->path, f->projectID);
        EXPECT_FALSE(window->activeConfirmation());
        if (task) test::await(*task);
        drain();
    }

    bool hadDataHome = false;
    QByteArray savedDataHome;
    std::shared_ptr<ProjectEntity> project;
    fs::path folder;
    std::vector<std::shared_ptr<MediaEntity>> media;
    std::vector<QUuid> order;
    std::unique_ptr<ProjectWindowState> window;
};

TEST_F(ProjectWindowTrashTest, TrashingTheOpenItemOpensItsNeighbourAndTrashesTheFile) {
    selection().setOpenMedia(media[1]);
    window->moveToTrash();
    EXPECT_EQ(*window->activeConfirmation(), AppConfirmation{AppConfirmation::TrashImage{order[1]}});
    confirm();
    EXPECT_EQ(selection().selectedMedia(), media[2]) << "the next item of the display order";
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{order[2]});
    EXPECT_FALSE(fs::exists(folder / "two.png"));
    EXPECT_TRUE(trashed("two.png"));
    EXPECT_FALSE(stored(order[1]));
    EXPECT_FALSE(window->activeAlert());

    // At the end of the order the previous one takes its place.
    selection().setOpenMedia(media[3]);
    window->moveToTrash();
    confirm();
    EXPECT_EQ(selection().selectedMedia(), media[2]);
}

TEST_F(ProjectWindowTrashTest, OneItemOfASelectionOrAFocusedTileLeavesTheOthersSelected) {
    selection().performBatch([&] {
        selection().setSelectedMedia(media[0]);
        selection().setSelectedMediaIDs({order[0], order[1], order[2]});
    });
    window->setFocusedCompareTileID(order[1]);
    window->confirmTrashSelection();
    EXPECT_EQ(*window->activeConfirmation(), AppConfirmation{AppConfirmation::TrashImage{order[1]}});
    confirm();
    EXPECT_EQ(selection().selectedMediaIDs(), (QSet<QUuid>{order[0], order[2]}));
    EXPECT_TRUE(fs::exists(folder / "one.png"));
    EXPECT_FALSE(fs::exists(folder / "two.png"));

    // Nothing selected: nothing is asked.
    window->setFocusedCompareTileID(std::nullopt);
    selection().setOpenMedia(nullptr);
    window->confirmTrashSelection();
    EXPECT_FALSE(window->activeConfirmation());
}

TEST_F(ProjectWindowTrashTest, ADuplicateResolutionPutsTheKeptCopyInPlaceOfTheOpenTrashedOne) {
    selection().setOpenMedia(media[0]);
    auto task = window->trashConfirmedMedia({order[0]}, order[2], true);
    EXPECT_EQ(selection().selectedMedia(), media[2]);
    EXPECT_EQ(selection().selectedMediaIDs(), QSet<QUuid>{order[2]});
    ASSERT_TRUE(task);
    test::await(*task);
    // The copy is no duplicate of the kept one (other bytes): the check refuses it, with the alert.
    EXPECT_TRUE(fs::exists(folder / "one.png"));
    ASSERT_TRUE(window->activeAlert());
    EXPECT_TRUE(window->activeAlert()->as<AppAlert::TrashFailed>());
}

TEST_F(ProjectWindowTrashTest, IdsOfAnotherProjectAreNeverTrashedAgainstThisProjectsFolder) {
    // Another project holding a file at the same relative path.
    auto other = makeProject("Other");
    auto twin = mediaFile(other, "one.png", "the other project's file");
    selection().setSelectedMediaIDs({order[0]});
    auto task = window->trashConfirmedMedia({twin->id(), order[0]}, std::nullopt, false);
    ASSERT_TRUE(task);
    test::await(*task);
    drain();
    EXPECT_EQ(readText(folderOf(other) / "one.png"), "the other project's file");
    EXPECT_TRUE(stored(twin->id()));
    EXPECT_FALSE(fs::exists(folder / "one.png")) << "this project's own item is trashed";
    EXPECT_TRUE(selection().selectedMediaIDs().isEmpty() || !selection().selectedMediaIDs().contains(order[0]));

    // Only ids of the other project: nothing starts.
    EXPECT_FALSE(window->trashConfirmedMedia({twin->id()}, std::nullopt, false));
    EXPECT_TRUE(fs::exists(folderOf(other) / "one.png"));
    // Ids without records: nothing starts either, and the confirmation is cleared.
    window->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashImage{QUuid::createUuid()}});
    EXPECT_FALSE(window->trashConfirmedMedia({QUuid::createUuid()}, std::nullopt, false));
    EXPECT_FALSE(window->activeConfirmation());
}

TEST_F(ProjectWindowTrashTest, FoldersAreTrashedAfterTheWindowLeftThemUnlessTheyAreBusy) {
    // A folder chosen in the sidebar with no media selected is offered; with media, the media.
    window->setSelectedFolderPath(std::string("sub"));
    window->moveToTrash();
    EXPECT_EQ(*window->activeConfirmation(),
              (AppConfirmation{AppConfirmation::TrashFolder{project->id(), "sub"}}));
    window->setActiveConfirmation(std::nullopt);
    window->setSelectedFolderPath(std::string("sub"));
    selection().setSelectedMediaIDs({order[0]});
    window->moveToTrash();
    EXPECT_EQ(*window->activeConfirmation(), AppConfirmation{AppConfirmation::TrashImage{order[0]}});
    window->setActiveConfirmation(std::nullopt);

    // Busy: another operation of the project works inside it. Nothing changes but the alert.
    fs::create_directories(folder / "sub/inner");
    window->setSelectedSubfolder(std::string("sub/inner"));
    auto& tracker = container->resolve<FolderOperationTracker>(services::folderOperationTracker);
    const FolderOperationTracker::Operation hold{QUuid::createUuid(), project->id(),
                                                 FolderOperationTracker::Kind::moving, {"sub/inner"}};
    tracker.begin(hold);
    EXPECT_FALSE(window->trashConfirmedFolder("sub", project->id()));
    ASSERT_TRUE(window->activeAlert());
    EXPECT_EQ(*window->activeAlert(),
              (AppAlert{AppAlert::TrashFailed{{FileOperationFailure{"sub", FileFailureReason(FileFailureReason::Kind::folderBusy)}}}}));
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("sub/inner"));
    EXPECT_TRUE(fs::exists(folder / "sub/four.png"));
    tracker.end(hold);
    window->setActiveAlert(std::nullopt);

    // Free: the window shows the parent first, then the folder goes; the counter moves by one.
    const int generation = window->mediaMoveGeneration();
    window->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashFolder{project->id(), "sub"}});
    confirm();
    EXPECT_EQ(window->selectedSubfolder(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "sub"));
    EXPECT_TRUE(trashed("sub"));
    EXPECT_EQ(window->mediaMoveGeneration(), generation + 1);
    EXPECT_FALSE(stored(order[3]));
    EXPECT_FALSE(window->activeAlert());
}

}  // namespace
}  // namespace vardel
