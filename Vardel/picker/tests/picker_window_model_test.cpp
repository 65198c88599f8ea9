// The start window's own state: opening a project after its folder was proven, the queue of
// requests during an open, folders made into projects, and the relink and removal from a failed
// open.
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/picker_notifications.h"
#include "Vardel/picker/project_picker_view_model.h"
#include "Vardel/picker/tests/picker_fixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

class PickerWindowModel : public PickerFixture {
public:
    std::unique_ptr<ProjectPickerViewModel> makeModel() {
        auto model = std::make_unique<ProjectPickerViewModel>(
            ProjectPickerViewModel::Services{state(), projects(), opening(), nullptr, settings()});
        model->openProjectWindow = [this](const QUuid& id) { opened.push_back(id); };
        model->dismissPicker = [this] { ++dismissed; };
        return model;
    }
    void settle(ProjectPickerViewModel& model) {
        ASSERT_TRUE(pumpUntil([&] { return model.runningTasks() == 0; }));
    }
    // A project whose folder is gone.
    QUuid makeBrokenProject(const std::string& name) {
        const QUuid id = makeProject(name);
        std::filesystem::remove_all(root() / "folders" / name);
        return id;
    }
    std::vector<QUuid> opened;
    int dismissed = 0;
};

TEST_F(PickerWindowModel, RequestsDuringAnOpenQueueAndOnlyTheLastOneOpensWithItsOwnCheck) {
    const QUuid first = makeProject("First");
    const QUuid a = makeProject("A");
    const QUuid b = makeProject("B");
    const QUuid last = makeProject("Last");
    auto model = makeModel();
    model->prepareForDisplay();
    model->openProject(first, true);
    EXPECT_EQ(state().openingProjectID(), first);
    model->openProject(a, true);
    model->openProject(b, true);
    model->openProject(last, true);
    EXPECT_EQ(model->queuedProjectID(), last);
    settle(*model);
    EXPECT_EQ(opened, (std::vector<QUuid>{first, last}));
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(state().openingProjectID());
}

TEST_F(PickerWindowModel, AQueuedProjectWhoseFolderIsGoneIsNotOpened) {
    const QUuid first = makeProject("First");
    const QUuid gone = makeBrokenProject("Gone");
    auto model = makeModel();
    QSignalSpy unreachable(&PickerNotifications::shared(), &PickerNotifications::projectFolderUnreachable);
    model->prepareForDisplay();
    model->openProject(first, true);
    model->openProject(gone, true);
    settle(*model);
    EXPECT_EQ(opened, (std::vector<QUuid>{first}));
    ASSERT_TRUE(model->scanFailedAlert());
    EXPECT_EQ(model->scanFailedAlert()->projectID, gone);
    EXPECT_EQ(model->scanFailedAlert()->failure, ScanFailure::folderNotFound);
    EXPECT_EQ(unreachable.count(), 1);
    EXPECT_TRUE(model->isPickerReadyForSelection());
    EXPECT_EQ(dismissed, 0);
}

TEST_F(PickerWindowModel, AFailedOpenDrainsTheQueueThroughANormalOpen) {
    const QUuid gone = makeBrokenProject("Gone");
    const QUuid next = makeProject("Next");
    auto model = makeModel();
    model->prepareForDisplay();
    model->openProject(gone, true);
    model->openProject(next, true);
    settle(*model);
    EXPECT_EQ(opened, (std::vector<QUuid>{next}));
    ASSERT_TRUE(model->scanFailedAlert());
    EXPECT_EQ(model->scanFailedAlert()->projectName, "Gone");
}

TEST_F(PickerWindowModel, AtLaunchAProjectOnAMissingVolumeIsLeftQuietly) {
    const QUuid away = makeProject("Away");
    auto p = project(away);
    p->setFolderBookmark(bookmarkOnMissingVolume("Travel", "Away").toStdString());
    projects().context().save();
    auto model = makeModel();
    model->prepareForDisplay();
    model->openProject(away, false);
    settle(*model);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(model->scanFailedAlert());
    EXPECT_TRUE(model->isPickerReadyForSelection());
    // Asked for by the user, the same project reports its folder as not found.
    model->openProject(away, true);
    settle(*model);
    ASSERT_TRUE(model->scanFailedAlert());
    EXPECT_EQ(model->scanFailedAlert()->failure, ScanFailure::folderNotFound);
}

TEST_F(PickerWindowModel, RequestsForProjectsThatAreGoneAreDropped) {
    const QUuid id = makeProject("Removed");
    await(state().removeProject(id, projects(), settings()));
    auto model = makeModel();
    // Before the window shows, a request waits.
    state().setPendingProjectToOpen(id);
    model->openProject(id, true);
    EXPECT_EQ(state().pendingProjectToOpen(), id);
    // Once shown, a request for a project that is gone is dropped instead of blocking.
    model->prepareForDisplay();
    EXPECT_FALSE(state().pendingProjectToOpen());
    EXPECT_TRUE(model->isPickerReadyForSelection());
    EXPECT_TRUE(opened.empty());
}

TEST_F(PickerWindowModel, FoldersBecomeProjectsOnce) {
    auto model = makeModel();
    model->prepareForDisplay();
    const auto folder = root() / "folders" / "Dropped";
    std::filesystem::create_directories(folder);
    await(model->openFolder(folder));
    settle(*model);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(project(opened.front())->name(), "Dropped");
    // The same folder again opens the same project.
    model->setPickerReadyForSelection(true);
    await(model->requestFolderOpen(folder));
    EXPECT_EQ(state().pendingProjectToOpen(), opened.front());
    state().setPendingProjectToOpen(std::nullopt);

}

TEST_F(PickerWindowModel, AScanFailureLeadsToRelinkOrRemoval) {
    const QUuid gone = makeBrokenProject("Gone");
    const QUuid other = makeProject("Other");
    auto model = makeModel();
    std::optional<std::filesystem::path> answer;
    model->chooseRelinkLocation = [&](const ProjectEntity&, std::function<void(std::optional<std::filesystem::path>)> done) {
        done(answer);
    };
    model->prepareForDisplay();
    model->openProject(gone, true);
    settle(*model);
    ASSERT_TRUE(model->scanFailedAlert());
    // Cancelled: nothing changes.
    model->relinkFromScanFailure();
    EXPECT_FALSE(model->relinkFailedAlert());
    // Another project's folder: refused, naming it.
    answer = std::filesystem::path(*project(other)->folderPath());
    model->relinkFromScanFailure();
    ASSERT_TRUE(model->relinkFailedAlert());
    EXPECT_EQ(model->relinkFailedAlert()->failureCase(), RelinkFailure::Case::folderAlreadyLinked);
    EXPECT_EQ(model->relinkFailedAlert()->existingProjectName(), "Other");
    model->clearRelinkFailedAlert();
    // A new folder: relinked and opened at once.
    const auto fresh = root() / "folders" / "Found again";
    std::filesystem::create_directories(fresh);
    answer = fresh;
    model->relinkFromScanFailure();
    settle(*model);
    EXPECT_EQ(opened, (std::vector<QUuid>{gone}));

    // "Remove Project" asks first; confirming clears the question before the removal ends.
    model->removeFromScanFailure();
    ASSERT_TRUE(model->removeProjectConfirmation());
    EXPECT_EQ(model->removeProjectConfirmation()->projectName, "Gone");
    model->confirmRemoval();
    EXPECT_FALSE(model->removeProjectConfirmation());
    settle(*model);
    EXPECT_FALSE(project(gone));
}

}  // namespace
}  // namespace vardel::test
