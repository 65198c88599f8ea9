// Drops on a project window, from QMimeData built as the desktop and the window's own drags build
// them, on real folders through the media service.

#include "Vardel/placement/media_file_operation.h"
#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/window_write_queue.h"

#include <QMimeData>
#include <QUndoStack>
#include <QUrl>

namespace vardel {
namespace {

using test::pumpUntil;

namespace fs = std::filesystem;

std::unique_ptr<QMimeData> urlDrop(const std::vector<fs::path>& files, const QList<QUrl>& extra = {}) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls = extra;
    for (const auto& f : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(f.string())));
    data->setUrls(urls);
    return data;
}

class ProjectWindowDropsTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        folder = folderOf(project);
        fs::create_directories(folder / "sub");
        outside = root() / "desktop";
        window = makeWindow(project->id());
    }
    // Drops and waits for every step, the undo chain included.
    bool drop(const QMimeData& data, std::optional<std::string> into, bool allowsMove = true) {
        QFuture<void> done;
        const bool taken = window->handleDrop(data, into, project, allowsMove, &undo, &done);
        test::await(done);
        EXPECT_TRUE(pumpUntil([&] { return window->writeQueue().queuedUndoCount() == 0; }));
        drain();
        return taken;
    }

    std::shared_ptr<ProjectEntity> project;
    fs::path folder, outside;
    std::unique_ptr<ProjectWindowState> window;
    QUndoStack undo;
};

TEST_F(ProjectWindowDropsTest, WhatADropTakes) {
    writeText(outside / "notes.txt", "text");
    writeText(outside / "photo.JPG", "jpeg");
    QMimeData text;
    text.setText("just text");
    EXPECT_FALSE(drop(text, std::nullopt)) << "no file URL";
    EXPECT_FALSE(drop(*urlDrop({}, {QUrl("https://example.com/a.png")}), std::nullopt)) << "no local file";
    EXPECT_TRUE(drop(*urlDrop({outside / "notes.txt"}), std::nullopt)) << "taken, nothing to do";
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"sub"});
    EXPECT_FALSE(window->activeAlert());

    // Capitals in the extension, a web address beside it, and the same file twice: one copy.
    EXPECT_TRUE(drop(*urlDrop({outside / "photo.JPG", outside / "photo.JPG"}, {QUrl("http://example.com/x.png")}),
                     std::string("sub")));
    EXPECT_EQ(namesIn(folder / "sub"), std::vector<std::string>{"photo.JPG"});
    EXPECT_EQ(readText(outside / "photo.JPG"), "jpeg") << "an import never moves its source";
    EXPECT_FALSE(window->activeAlert());
    EXPECT_EQ(undo.count(), 0) << "an import has no undo";
}

TEST_F(ProjectWindowDropsTest, MediaOfThisProjectMoveWithAToastAndUndo) {
    auto a = mediaFile(project, "a.png", "a");
    auto b = mediaFile(project, "b.png", "b");
    // Dropped through a link to the project folder: still this project's files.
    const fs::path link = root() / "link-to-project";
    fs::create_directory_symlink(folder, link);
    const int generation = window->mediaMoveGeneration();
    EXPECT_TRUE(drop(*urlDrop({link / "a.png", folder / "b.png"}), std::string("sub")));
    EXPECT_EQ(namesIn(folder / "sub"), (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(stored(a->id())->relativePath(), "sub/a.png");
    ASSERT_TRUE(window->statusToast());
    EXPECT_EQ(window->statusToast()->message, QStringLiteral("Moved 2 items to sub"));
    EXPECT_TRUE(window->statusToast()->offersUndo);
    EXPECT_EQ(window->mediaMoveGeneration(), generation + 1);
    ASSERT_EQ(undo.count(), 1);
    undo.undo();
    ASSERT_TRUE(pumpUntil([&] { return window->writeQueue().queuedUndoCount() == 0; }));
    drain();
    EXPECT_EQ(stored(a->id())->relativePath(), "a.png");
    EXPECT_EQ(stored(b->id())->relativePath(), "b.png");

    // To the project row: the toast names the project.
    EXPECT_TRUE(drop(*urlDrop({folder / "sub"}), std::nullopt)) << "a folder is no media file";
    fs::rename(folder / "a.png", folder / "sub/a.png");
    a->setRelativePath("sub/a.png");
    view().save();
    EXPECT_TRUE(drop(*urlDrop({folder / "sub/a.png"}), std::nullopt));
    EXPECT_EQ(window->statusToast()->message, QStringLiteral("Moved 1 item to P"));

    // allowsMove off (a library scope is shown): this project's files are neither moved nor copied.
    const auto before = namesIn(folder);
    EXPECT_TRUE(drop(*urlDrop({folder / "a.png"}), std::string("sub"), false));
    EXPECT_EQ(namesIn(folder), before);
    EXPECT_EQ(namesIn(folder / "sub"), std::vector<std::string>{});
}

TEST_F(ProjectWindowDropsTest, AFileOfTheProjectWithoutARecordIsNeverCopiedOntoItsProject) {
    writeText(folder / "unknown.png", "unknown");
    EXPECT_TRUE(drop(*urlDrop({folder / "unknown.png"}), std::string("sub")));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"sub", "unknown.png"}));
    EXPECT_TRUE(namesIn(folder / "sub").empty());
    EXPECT_FALSE(window->activeAlert());
}

TEST_F(ProjectWindowDropsTest, MediaDraggedFromAnotherProjectAreCopiedFromTheirOwnFolder) {
    auto other = makeProject("Other");
    auto theirs = mediaFile(other, "render.png", "theirs");
    // The other window's drag: its file URL and its token.
    auto data = MediaDragProvider::mimeData(folderOf(other) / "render.png", [&] { return std::vector<QUuid>{theirs->id()}; });
    EXPECT_TRUE(drop(*data, std::nullopt));
    EXPECT_EQ(readText(folder / "render.png"), "theirs");
    EXPECT_EQ(readText(folderOf(other) / "render.png"), "theirs") << "copied, never moved";
    EXPECT_EQ(stored(theirs->id())->relativePath(), "render.png");
    EXPECT_EQ(undo.count(), 0);
}

TEST_F(ProjectWindowDropsTest, FailuresOfEveryStepAreShownOneAfterTheOther) {
    auto a = mediaFile(project, "a.png", "a");
    writeText(outside / "new.png", "new");
    // The destination folder's name is taken by a file, so both the move and the copy fail there.
    writeText(folder / "blocked", "a file");
    EXPECT_TRUE(drop(*urlDrop({folder / "a.png", outside / "new.png"}), std::string("blocked")));
    ASSERT_TRUE(window->activeAlert());
    EXPECT_TRUE(window->activeAlert()->as<AppAlert::MoveFailed>());
    EXPECT_EQ(window->queuedAlertCount(), 1u);
    window->setActiveAlert(std::nullopt);
    ASSERT_TRUE(window->activeAlert()) << "the later failure waited behind the first";
    EXPECT_TRUE(window->activeAlert()->as<AppAlert::ImportImagesFailed>());
    window->setActiveAlert(std::nullopt);
    EXPECT_FALSE(window->activeAlert());
    EXPECT_EQ(readText(folder / "a.png"), "a");
    EXPECT_EQ(readText(folder / "blocked"), "a file");
    EXPECT_EQ(stored(a->id())->relativePath(), "a.png");

    // An unreachable project folder: the import shows the project's alert.
    fs::remove_all(folder);
    EXPECT_TRUE(drop(*urlDrop({outside / "new.png"}), std::nullopt));
    ASSERT_TRUE(window->activeAlert());
    EXPECT_EQ(*window->activeAlert(), AppAlert{AppAlert::FolderAccessFailed{"P"}});
}

TEST_F(ProjectWindowDropsTest, AFileThatAppearsBetweenTheCopysStepsIsNeverReplaced) {
    writeText(outside / "a.png", "dropped a");
    writeText(outside / "b.png", "dropped b");
    // Another program writes a file of the same name while a's bytes wait under their hidden name.
    setFileStepHook([&](FileStep step, int, const std::string& name) {
        if (step == FileStep::copied && name == "a.png") writeText(folder / "sub/a.png", "someone else's");
    });
    EXPECT_TRUE(drop(*urlDrop({outside / "a.png", outside / "b.png"}), std::string("sub")));
    setFileStepHook(nullptr);
    EXPECT_EQ(readText(folder / "sub/a.png"), "someone else's");
    EXPECT_EQ(readText(folder / "sub/b.png"), "dropped b") << "the other file is copied";
    // The copy took the next free name instead; no hidden copy is left behind.
    EXPECT_EQ(namesIn(folder / "sub"), (std::vector<std::string>{"a 2.png", "a.png", "b.png"}));
    EXPECT_EQ(readText(folder / "sub/a 2.png"), "dropped a");
    EXPECT_FALSE(window->activeAlert());
    EXPECT_EQ(readText(outside / "a.png"), "dropped a");
}

TEST_F(ProjectWindowDropsTest, FiveThousandFilesOfTheProject) {
    std::vector<fs::path> files;
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "many/" + std::to_string(i) + ".png";
        writeText(folder / name, "");
        newMedia(project, name);
        files.push_back(folder / name);
    }
    view().save();
    auto pairs = window->droppedMediaInProject(files, folder, *project);
    EXPECT_EQ(pairs.size(), 5000u);
    // Dropped where moving is not allowed: nothing moves, nothing is copied.
    EXPECT_TRUE(drop(*urlDrop(files), std::string("sub"), false));
    EXPECT_TRUE(namesIn(folder / "sub").empty());
    EXPECT_EQ(namesIn(folder / "many").size(), 5000u);
}

TEST_F(ProjectWindowDropsTest, TheSidebarsFolderDragIsKnownOnlyToItsOwnProject) {
    auto data = FolderDragProvider::mimeData(project->id(), "sub");
    EXPECT_EQ(ProjectWindowState::draggedFolderPath(*data, QUuid::createUuid()), std::nullopt);
    auto again = FolderDragProvider::mimeData(project->id(), "sub");
    EXPECT_EQ(ProjectWindowState::draggedFolderPath(*again, project->id()), std::optional<std::string>("sub"));
    EXPECT_EQ(ProjectWindowState::draggedFolderPath(*again, project->id()), std::nullopt) << "a drag is taken once";
    QMimeData forged;
    forged.setData(FolderDragProvider::mimeType, QUuid::createUuid().toString().toUtf8());
    EXPECT_EQ(ProjectWindowState::draggedFolderPath(forged, project->id()), std::nullopt);
}

}  // namespace
}  // namespace vardel
