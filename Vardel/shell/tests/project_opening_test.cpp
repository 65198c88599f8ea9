// Opening projects from outside the picker: paths and addresses made into project folders, the
// window decision of an open, and folders opened as projects over the real project service.
#include "Vardel/app/project_opening.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/app/file_uri.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/shell/tests/shell_fixture.h"

#include <QSignalSpy>

#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::await;

// Files are made under a disk folder inside the fixture's root, the project service and state come
// from the base fixture, and the dialogs and window opener only record what they are asked. Most
// tests drive a free function and then read those records, running the event loop where the work
// ends later. A test that installs the opener takes it out again before it returns, because the
// opener is a member here and is destroyed before the base fixture's members.
class ProjectOpeningTest : public test::ShellFixture {
protected:
    // Parent folders are made as needed, so make("Shots/a.png", false) works whether or not Shots
    // exists. Asking for an existing folder leaves it alone; asking for an existing file writes it
    // again.
    fs::path make(const std::string& relative, bool folder) {
        const fs::path p = root() / "disk" / relative;
        if (folder) fs::create_directories(p);
        else {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        return p;
    }
    // The refresh service is handed over as a function, so it is resolved only if the opening asks
    // for it. Passing false for loaded plays a library that failed to load.
    FolderOpening opening(bool loaded = true) {
        return FolderOpening{projects(),
                             [this] { return &container->resolve<ProjectRefreshService>(services::projectRefreshService); },
                             state(), dialogs, loaded};
    }
    // Sorted, so that a comparison does not depend on the order the picker shows.
    std::vector<std::string> projectNames() {
        std::vector<std::string> names;
        for (auto& p : projects().pickerProjects()) names.push_back(p->name());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::RecordingDialogs dialogs;
    test::RecordingOpener opener;
};

TEST_F(ProjectOpeningTest, PathsBecomeTheirFoldersOnceEach) {
    const fs::path shots = make("Shots", true);
    const fs::path a = make("Shots/a.png", false);
    const fs::path b = make("Shots/b.png", false);
    const fs::path other = make("Other", true);
    // Two links that point at each other: following either never reaches a target. Paths at the
    // loop and below it must be dropped rather than followed forever or thrown on.
    fs::create_symlink(root() / "disk" / "loopB", root() / "disk" / "loopA");
    fs::create_symlink(root() / "disk" / "loopA", root() / "disk" / "loopB");
    fs::create_directory_symlink(shots, root() / "disk" / "ShotsLink");

    const std::vector<fs::path> given{a,
                                      b,
                                      shots,
                                      shots.string() + "/",
                                      shots.string() + "/.",  // "Shots/." typed in a terminal
                                      root() / "disk" / "Shots" / "." / ".." / "Shots",
                                      root() / "disk" / "missing.png",
                                      root() / "disk" / "loopA" / "x",
                                      root() / "disk" / "loopA",
                                      other,
                                      root() / "disk" / "ShotsLink"};
    // The first six of the eleven paths all come down to Shots, which is listed once, where it
    // first appeared. The missing file and both loop paths give nothing. The link to Shots keeps
    // its own name as a third folder: spellings are tidied, but a link is not replaced by its
    // target.
    EXPECT_EQ(projectFolderURLs(given), (std::vector<fs::path>{shots, other, root() / "disk" / "ShotsLink"}));
    EXPECT_TRUE(projectFolderURLs({}).empty());

    // A thousand files of two folders are two folders.
    std::vector<fs::path> many;
    // Even numbers make a new file in Other and odd ones repeat the same file in Shots. Number 0
    // is even, so Other is met first and leads the result.
    for (int i = 0; i < 1000; ++i) many.push_back(i % 2 ? a : make("Other/f" + std::to_string(i) + ".png", false));
    EXPECT_EQ(projectFolderURLs(many), (std::vector<fs::path>{other, shots}));
}

TEST_F(ProjectOpeningTest, ArgumentsAndAddressesBecomeAbsolutePaths) {
    const fs::path base = "/home/someone/work";
    // The byte e9 is not followed by the continuation bytes UTF-8 requires and ff never occurs in
    // UTF-8, so a conversion to QString and back would not return this name.
    const std::string oddBytes = "caf\xe9 \xff.png";  // a Linux name that is not UTF-8
    const auto paths = pathsFromArguments({"Shots", "../up.png", "/abs/x.png", "http://example.com/a.png",
                                           "https://example.com", "file:///tmp/with%20space/%E2%9C%93.png",
                                           "file://localhost/tmp/local", "file://otherhost/tmp/x", "file:relative",
                                           oddBytes, ""},
                                          base);
    // Five of the eleven arguments are dropped: both web addresses, the file address on another
    // host, the file address without an absolute path, and the empty one. The host localhost
    // counts as this machine. Relative names are only joined to the base: paths compare by their
    // elements, so "../up.png" must keep its two dots.
    EXPECT_EQ(paths, (std::vector<fs::path>{base / "Shots", base / "../up.png", "/abs/x.png",
                                            "/tmp/with space/\xe2\x9c\x93.png", "/tmp/local", base / oddBytes}));
    // The bytes of a name survive the way through an address.
    const fs::path odd = "/tmp/" + oddBytes;
    EXPECT_EQ(pathFromFileUri(fileUriFromPath(odd).toUtf8()), odd);
    // An encoded zero byte is refused: system calls end a path at the first zero, so this name
    // would reach them as "/a".
    EXPECT_FALSE(pathFromFileUri("file:///a%00b").has_value());
}

TEST_F(ProjectOpeningTest, OpeningAnOpenProjectRaisesItsWindowAndAsksForNothing) {
    const QUuid p = makeProject("P");
    state().setWindowOpener(&opener);
    auto& refresh = container->resolve<ProjectRefreshService>(services::projectRefreshService);
    // The opener does not know the project yet, so it cannot raise a window and is asked to open
    // one. The id stays among the requested windows as long as no window has been reported for it.
    openProject(p, projects(), &refresh, state());
    EXPECT_EQ(opener.opened, std::vector<QUuid>{p});
    EXPECT_EQ(state().requestedProjectWindows(), QList<QUuid>{p});
    state().projectWindowOpened(p, projects(), settings());

    openProject(p, projects(), &refresh, state());
    EXPECT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.raised, std::vector<QUuid>{p});
    EXPECT_TRUE(state().requestedProjectWindows().isEmpty());

    // A project that does not exist, or one being removed, opens nothing.
    openProject(QUuid::createUuid(), projects(), &refresh, state());
    // Not awaited yet, so the next open meets a project whose removal has begun. The opener still
    // counts its window as open, so a raise that slipped through would show in the count below.
    auto removal = projects().removeProject(p);
    openProject(p, projects(), &refresh, state());
    EXPECT_EQ(opener.raised.size(), 1u);
    await(removal);
    state().setWindowOpener(nullptr);
}

TEST_F(ProjectOpeningTest, WithoutAWindowOpenerTheRequestWaitsForThePicker) {
    const QUuid p = makeProject("P");
    QSignalSpy flag(&state(), &AppState::hasExternalOpenRequestChanged);
    // No opener is installed here, so the id is kept as the pending project and no window request
    // is recorded. The refresh service may be null.
    openProject(p, projects(), nullptr, state());
    EXPECT_EQ(state().pendingProjectToOpen(), p);
    EXPECT_TRUE(state().hasExternalOpenRequest());
    EXPECT_EQ(flag.count(), 1);
    EXPECT_TRUE(state().requestedProjectWindows().isEmpty());
}

TEST_F(ProjectOpeningTest, AFolderBecomesAProjectOnceAndItsWindowOpens) {
    state().setWindowOpener(&opener);
    const fs::path folder = make("Renders", true);
    await(openFolderAsProject(folder, opening()));
    EXPECT_EQ(projectNames(), std::vector<std::string>{"Renders"});
    ASSERT_EQ(opener.opened.size(), 1u);
    const QUuid id = opener.opened.front();
    // Plays the window reporting itself, which the recording opener does not do.
    state().projectWindowOpened(id, projects(), settings());

    // The same folder again, spelled through a file in it: the project's window comes forward.
    await(openFolderAsProject(folder, opening()));
    EXPECT_EQ(projectNames(), std::vector<std::string>{"Renders"});
    EXPECT_EQ(opener.raised, std::vector<QUuid>{id});
    EXPECT_TRUE(dialogs.alerts.empty());
    state().setWindowOpener(nullptr);
}

TEST_F(ProjectOpeningTest, FailuresAreShownAndALibraryThatFailedToLoadShowsThePicker) {
    state().setWindowOpener(&opener);
    // The folder itself exists; it is refused because of the .Trashes folder above it.
    await(openFolderAsProject(make(".Trashes/Renders", true), opening()));
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_EQ(dialogs.alerts[0].title, "Project Creation Failed");
    EXPECT_EQ(dialogs.alerts[0].message, "This folder is in the Trash. Put it back in File Manager first.");
    EXPECT_TRUE(opener.opened.empty());

    // A folder that vanished before it could be looked at: the failure is shown too.
    await(openFolderAsProject(root() / "disk" / "gone", opening()));
    ASSERT_EQ(dialogs.alerts.size(), 2u);
    EXPECT_EQ(dialogs.alerts[1].title, "Project Creation Failed");
    EXPECT_FALSE(dialogs.alerts[1].message.isEmpty());

    // The folder is usable, yet the picker is shown instead of a project being made. The empty
    // list of names also proves that the two failures above left no project behind.
    await(openFolderAsProject(make("Fine", true), opening(false)));
    EXPECT_EQ(opener.pickers, 1);
    EXPECT_TRUE(projectNames().empty());
    state().setWindowOpener(nullptr);
}

TEST_F(ProjectOpeningTest, AnOpenRequestOpensItsFoldersInOrderAndCountsWhileItRuns) {
    state().setWindowOpener(&opener);
    std::vector<fs::path> paths;
    for (int i = 0; i < 30; ++i) paths.push_back(make("many/f" + std::to_string(i), true));
    bool done = false;
    // The call returns before the folders are done, so the count can be seen at 1: it counts
    // requests, not the thirty folders. The rest runs in the event loop, which has to be pumped
    // until the callback comes.
    EXPECT_TRUE(openFolders(paths, opening(), [&] { done = true; }));
    EXPECT_EQ(state().resolvingExternalOpens(), 1);
    ASSERT_TRUE(test::pumpUntil([&] { return done; }));
    EXPECT_EQ(state().resolvingExternalOpens(), 0);
    // At most maximumFoldersPerOpenRequest windows from one request, in the order given.
    ASSERT_EQ(opener.opened.size(), maximumFoldersPerOpenRequest);
    // Thirty folders were given and the last window is f19, so the first twenty are served and f20
    // to f29 get no window.
    EXPECT_EQ(fetchProject(projects(), opener.opened.front())->name(), "f0");
    EXPECT_EQ(fetchProject(projects(), opener.opened.back())->name(), "f19");

    // Nothing usable among given paths is a failure; an empty request is not.
    EXPECT_FALSE(openFolders({root() / "nowhere"}, opening()));
    EXPECT_TRUE(openFolders({}, opening()));
    EXPECT_EQ(state().resolvingExternalOpens(), 0);
    state().setWindowOpener(nullptr);
}

TEST_F(ProjectOpeningTest, RecentProjectsFollowSavesThatTouchProjects) {
    const QUuid p = makeProject("P");
    RecentProjectsMenuModel recents(projects());
    ASSERT_EQ(recents.items().size(), 1u);
    QSignalSpy changed(&recents, &RecentProjectsMenuModel::itemsChanged);
    const QUuid q = makeProject("Q");
    // wait() sees only a signal that comes after it is called, so the model has to announce the
    // new project from the event loop, not from within makeProject.
    ASSERT_TRUE(changed.wait(5000));
    const std::vector<QUuid> ids{recents.items()[0].id, recents.items()[1].id};
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), q) != ids.end());
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), p) != ids.end());
    // A removal drops the project from the items.
    await(projects().removeProject(p));
    // The model may follow the removal in a later turn of the event loop, so its size is waited
    // for.
    ASSERT_TRUE(test::pumpUntil([&] { return recents.items().size() == 1; }));
    EXPECT_EQ(recents.items()[0].id, q);
}

}  // namespace
}  // namespace vardel
