// The way of a project window to its folder, and its folder operations, on real folders.

#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/tests/window_fixture.h"

namespace vardel {
namespace {

using test::pumpUntil;

namespace fs = std::filesystem;
using Kind = FileFailureReason::Kind;

class ProjectWindowFoldersTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        folder = folderOf(project);
        for (const char* d : {"a/b/d", "a/bc", "ab", "c"}) fs::create_directories(folder / d);
        mediaFile(project, "a/b/d/deep.png");
        window = makeWindow(project->id());
    }
    void TearDown() override {
        if (coordinator) coordinator->detachWindow();
        coordinator.reset();
        drain();
    }
    // The project's coordinator, attached, with its folder resolved.
    std::shared_ptr<ProjectRefreshCoordinator> attachCoordinator(const std::shared_ptr<ProjectEntity>& of) {
        auto& refresh = container->resolve<ProjectRefreshService>(services::projectRefreshService);
        auto c = refresh.coordinator(of->id());
        c->attachWindow();
        EXPECT_TRUE(pumpUntil([&] { return c->resolvedFolderURL().has_value() && !c->isScanning(); }));
        drain();
        return c;
    }
    // Where the window's next created folder appears.
    fs::path createdIn() {
        test::await(window->createFolder(std::nullopt, project));
        for (const fs::path& candidate : {folder, fs::path(folder.string() + "-moved")})
            if (fs::exists(candidate / "untitled folder")) return candidate;
        return {};
    }
    int accesses(const fs::path& path) { return ProjectBookmarkAccess::shared()->count(path); }

    std::shared_ptr<ProjectEntity> project;
    fs::path folder;
    std::unique_ptr<ProjectWindowState> window;
    std::shared_ptr<ProjectRefreshCoordinator> coordinator;
};

TEST_F(ProjectWindowFoldersTest, TheCoordinatorsFolderIsUsedOnlyWhileItIsStillThatProjectsFolder) {
    // The coordinator of another project is not asked: the bookmark leads to this project's folder.
    auto other = makeProject("Other");
    coordinator = attachCoordinator(other);
    window->attachRefreshCoordinator(coordinator);
    const int before = accesses(folder);
    EXPECT_EQ(createdIn(), folder);
    EXPECT_FALSE(fs::exists(folderOf(other) / "untitled folder"));
    EXPECT_EQ(accesses(folder), before) << "the access is stopped as often as it was started";
    coordinator->detachWindow();

    // This project's coordinator: its folder, checked.
    fs::remove(folder / "untitled folder");
    coordinator = attachCoordinator(project);
    window->attachRefreshCoordinator(coordinator);
    const int held = accesses(folder);
    EXPECT_EQ(createdIn(), folder);
    EXPECT_EQ(accesses(folder), held);
    fs::remove(folder / "untitled folder");

    // The coordinator lets go of its folder while the check runs: the bookmark is used instead.
    int checks = 0;
    auto options = ProjectWindowState::Options{};
    options.clock = clock;
    options.afterFolderIdentityCheck = [&] {
        ++checks;
        coordinator->detachWindow();
    };
    auto services = ProjectWindowState::Services::from(*container);
    auto checked = std::make_unique<ProjectWindowState>(services, project->id(), options);
    checked->attachRefreshCoordinator(coordinator);
    test::await(checked->createFolder(std::nullopt, project));
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(fs::exists(folder / "untitled folder"));
    EXPECT_FALSE(checked->activeAlert());
    checked.reset();
    coordinator.reset();
}

TEST_F(ProjectWindowFoldersTest, AReplacedFolderIsNotTakenForTheProjectsAndAnUnresolvableOneShowsTheAlert) {
    coordinator = attachCoordinator(project);
    window->attachRefreshCoordinator(coordinator);
    // The project's folder is renamed and another folder takes its path: the coordinator's path
    // now names a stranger; the bookmark finds the renamed folder.
    const fs::path moved = folder.string() + "-moved";
    fs::rename(folder, moved);
    fs::create_directories(folder);
    EXPECT_EQ(createdIn(), moved);
    EXPECT_FALSE(fs::exists(folder / "untitled folder"));

    // Nothing to be found: every operation shows the alert with the project's name, and the
    // thin ones answer nothing.
    coordinator->detachWindow();
    coordinator.reset();
    window->attachRefreshCoordinator(nullptr);
    fs::remove_all(moved);
    fs::remove_all(folder);
    test::await(window->createFolder(std::nullopt, project));
    ASSERT_TRUE(window->activeAlert());
    // The project's name followed its folder when the bookmark found it renamed.
    EXPECT_EQ(*window->activeAlert(), AppAlert{AppAlert::FolderAccessFailed{project->name()}});
    EXPECT_EQ(project->name(), "P-moved");
    EXPECT_FALSE(test::await(window->trashFolder("a", project)).has_value());
    EXPECT_FALSE(test::await(window->relocateFolder("a", std::string("c"), project)).has_value());
    EXPECT_EQ(window->queuedAlertCount(), 0u) << "the same alert again is not queued twice";
}

TEST_F(ProjectWindowFoldersTest, MovesIntoThemselvesAreRefusedBeforeAnyDiskWork) {
    const int generation = window->mediaMoveGeneration();
    struct Case {
        std::string path;
        std::optional<std::string> destination;
    };
    for (const Case& c : {Case{"a/b", "a"}, Case{"a", std::nullopt}, Case{"a", "a"}, Case{"a", "a/c"},
                          Case{"a", "a/b/d"}}) {
        EXPECT_FALSE(test::await(window->relocateFolder(c.path, c.destination, project)).has_value())
            << c.path << " into " << c.destination.value_or("(root)");
    }
    EXPECT_FALSE(window->activeAlert());
    EXPECT_EQ(window->mediaMoveGeneration(), generation);
    EXPECT_TRUE(fs::exists(folder / "a/b/d/deep.png"));

    // "ab" only begins like "a": the move goes ahead, and the browsed subfolder follows it.
    window->setSelectedSubfolder(std::string("a/b/d"));
    EXPECT_EQ(test::await(window->relocateFolder("a", std::string("ab"), project)), std::optional<std::string>("ab/a"));
    EXPECT_TRUE(fs::exists(folder / "ab/a/b/d/deep.png"));
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("ab/a/b/d"));
    EXPECT_EQ(window->mediaMoveGeneration(), generation + 1);

    // Into a folder that holds one of the same name: the unique name is followed.
    fs::create_directories(folder / "c/a");
    EXPECT_EQ(test::await(window->relocateFolder("ab/a", std::string("c"), project)),
              std::optional<std::string>("c/a 2"));
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("c/a 2/b/d"));
}

TEST_F(ProjectWindowFoldersTest, BadNamesTakenNamesAndLinksOutOfTheProjectAreRefusedWithTheirAlert) {
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, folder / "link");
    fs::create_directories(folder / "taken");
    writeText(folder / "taken/keep.txt", "keep");
    const int generation = window->mediaMoveGeneration();

    for (const std::string& name : std::vector<std::string>{"..", "/", "a/b", std::string("x\0y", 3), "", "taken"}) {
        EXPECT_FALSE(test::await(window->renameFolder("c", name, project)).has_value()) << name;
        ASSERT_TRUE(window->activeAlert()) << name;
        const auto* failed = window->activeAlert()->as<AppAlert::RenameFolderFailed>();
        ASSERT_TRUE(failed) << name;
        EXPECT_EQ(failed->folderName, name);
        window->setActiveAlert(std::nullopt);
    }
    EXPECT_TRUE(fs::is_directory(folder / "c"));
    EXPECT_EQ(readText(folder / "taken/keep.txt"), "keep");

    // A destination that is a link out of the project.
    EXPECT_FALSE(test::await(window->relocateFolder("c", std::string("link"), project)).has_value());
    ASSERT_TRUE(window->activeAlert());
    const auto* moved = window->activeAlert()->as<AppAlert::MoveFolderFailed>();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->folderName, "c");
    window->setActiveAlert(std::nullopt);
    EXPECT_TRUE(namesIn(outside).empty());
    EXPECT_TRUE(fs::is_directory(folder / "c"));
    EXPECT_EQ(window->mediaMoveGeneration(), generation);

    // A good rename: the path and the browsed subfolder below it follow; a sibling that only
    // begins like it does not.
    window->setSelectedSubfolder(std::string("a/b/d"));
    EXPECT_EQ(test::await(window->renameFolder("a/b", "e", project)), std::optional<std::string>("a/e"));
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("a/e/d"));
    window->setSelectedSubfolder(std::string("a/bc"));
    EXPECT_EQ(test::await(window->renameFolder("a/e", "b", project)), std::optional<std::string>("a/b"));
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("a/bc"));
    EXPECT_EQ(test::await(window->renameFolder("c", "f", project)), std::optional<std::string>("f"));
    EXPECT_EQ(window->mediaMoveGeneration(), generation + 3);
}

TEST_F(ProjectWindowFoldersTest, NewFoldersGetFreeNamesAndAreRenamedNextWhereTheWindowBrowses) {
    window->setSelectedSubfolder(std::string("a"));
    EXPECT_EQ(window->effectiveSubfolder(), std::optional<std::string>("a"));
    test::await(window->createFolder(window->effectiveSubfolder(), project));
    test::await(window->createFolder(window->effectiveSubfolder(), project));
    EXPECT_TRUE(fs::is_directory(folder / "a/untitled folder"));
    EXPECT_TRUE(fs::is_directory(folder / "a/untitled folder 2"));
    EXPECT_EQ(window->renamingSubfolderPath(), std::optional<std::string>("a/untitled folder 2"));
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("a"));

    // Under a library scope, and for the empty path, new folders go to the project folder.
    window->setSelectedSubfolder(std::string(""));
    EXPECT_EQ(window->effectiveSubfolder(), std::nullopt);
    window->setSelectedSubfolder(std::string("a"));
    window->setLibraryScope(LibraryScope::all());
    EXPECT_EQ(window->effectiveSubfolder(), std::nullopt);

    // A parent that leaves the project is refused.
    test::await(window->createFolder(std::string("../escape"), project));
    ASSERT_TRUE(window->activeAlert());
    EXPECT_TRUE(window->activeAlert()->as<AppAlert::CreateFolderFailed>());
    EXPECT_FALSE(fs::exists(root() / "folders/escape"));
}

}  // namespace
}  // namespace vardel
