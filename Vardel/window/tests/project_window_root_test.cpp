// The root of a project window: its one state, its section, its menus' context and folder drops,
// over the application's real services and folders.

#include "Vardel/window/project_window_root.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/app/app_undo_group.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/app/window_opening.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/new_media_badges.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QMimeData>
#include <QUndoGroup>
#include <QUndoStack>
#include <QUrl>
#include <QWidget>

#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::pumpUntil;

// Records the windows the application is asked for (there is no window manager in these tests).
class RecordingOpener : public WindowOpening {
public:
    // No window is made here; the count alone shows that the picker was asked for.
    void openPicker() override { ++pickers; }
    // The request is recorded before the answer is given, so `raised` also holds ids that had no
    // window. The answer comes from `open`, which a test fills by hand: true means the window came
    // forward and no new one has to be asked for.
    bool raiseProjectWindow(const QUuid& id) override {
        raised.push_back(id);
        return open.contains(id);
    }
    void openProjectWindow(const QUuid& id) override { opened.push_back(id); }
    int pickers = 0;
    QSet<QUuid> open;
    std::vector<QUuid> raised, opened;
};

class ProjectWindowRootTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        container->resolve<AppState>(services::appState).setWindowOpener(&opener);
    }
    // `opener` is a member of this class and is destroyed before the members of the base fixture.
    // Without this reset the application state would keep a pointer to a dead object while the
    // container is torn down.
    void TearDown() override { container->resolve<AppState>(services::appState).setWindowOpener(nullptr); }

    // `saved` is the section text as it was stored, unchecked, so tests can pass text that names
    // no section. The window runs on the fixture's clock.
    std::unique_ptr<ProjectWindowRoot> makeRoot(const QString& saved) {
        ProjectWindowState::Options options;
        options.clock = clock;
        return std::make_unique<ProjectWindowRoot>(*container, project->id(), saved, options);
    }
    // The URLs keep the order of `paths`, which matters where two folders are dropped and the
    // first one counts.
    std::unique_ptr<QMimeData> drop(const std::vector<fs::path>& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& p : paths) urls.append(QUrl::fromLocalFile(QString::fromStdString(p.string())));
        data->setUrls(urls);
        return data;
    }
    // The name may have several levels, as ".Trash-1000/Kept"; missing parents are made too. These
    // folders lie under "dropped", apart from the "folders" directory that holds the folder of P.
    fs::path folder(const std::string& name) {
        const auto f = root() / "dropped" / name;
        fs::create_directories(f);
        return f;
    }
    // Counts the stored projects without a filter, so P is among them. Tests compare with a count
    // taken earlier rather than with a fixed number.
    std::size_t projectCount() { return projects().context().count(FetchRequest{"ProjectEntity", {}, {}, 0, 0}); }

    std::shared_ptr<ProjectEntity> project;
    RecordingOpener opener;
};

// The window hears the files the generation service saves, so new results carry their badge.
TEST_F(ProjectWindowRootTest, TheWindowsNewBadgesFollowTheGenerationServicesSavedFiles) {
    auto root = makeRoot("library");
    EXPECT_TRUE(root->state().newBadges().isObservingSavedOutputs());
}

TEST_F(ProjectWindowRootTest, TheStoredSectionIsShownAndLaterChangesAreReported) {
    struct Case {
        QString stored;
        AppSection shown;
    };
    // The text must match exactly: "Generate" with a capital falls back to the library, as the
    // empty text does.
    for (const auto& c : {Case{"generate", AppSection::generate}, Case{"library", AppSection::library},
                          Case{"Generate", AppSection::library}, Case{"", AppSection::library}}) {
        auto root = makeRoot(c.stored);
        QStringList stored;
        // Connected before appeared(), so that a report made during the first appearance would be
        // caught.
        QObject::connect(root.get(), &ProjectWindowRoot::savedSectionChanged, [&](const QString& s) { stored << s; });
        root->appeared();
        EXPECT_EQ(root->state().section(), c.shown) << c.stored.toStdString();
        EXPECT_TRUE(stored.isEmpty()) << "the first appearance stores nothing";
        // Switches to the section that is not shown, so each case makes a real change. The search
        // text set next changes the state but not the section, and must not cause a second report.
        root->state().showSection(c.shown == AppSection::library ? AppSection::generate : AppSection::library);
        root->state().setSearchText("unrelated");
        EXPECT_EQ(stored.size(), 1) << "stored once, at the change";
        EXPECT_EQ(root->savedSection(), stored.value(0));
    }
}

TEST_F(ProjectWindowRootTest, TheStateAndTheUndoStackAreTheWindowsOwnAndReachItsMenus) {
    auto root = makeRoot("library");
    EXPECT_EQ(root->state().collections().undoStack(), &root->undoStack());
    QWidget window;
    // The context belongs to the widget, which deletes it. The widget is declared after `root` and
    // so goes first, before the state and the stack the context points to.
    auto* context = new WindowCommandContext(&window);
    root->publish(*context);
    EXPECT_EQ(context->projectWindowState(), &root->state());
    EXPECT_EQ(context->projectUndoStack(), &root->undoStack());
    EXPECT_EQ(context->projectID(), project->id());

    // A collection change is undone on the window's stack.
    auto collection = collectionService().create("C", project->id(), {});
    auto media = newMedia(project, "m.png");
    view().save();
    root->state().collections().addSelection(std::vector<QUuid>{media->id()}, collection->id());
    EXPECT_EQ(root->undoStack().undoText(), QStringLiteral("Add to Collection"));

    // The stack is in the application's undo group; the activated window's is the active one.
    auto second = makeRoot("library");
    EXPECT_TRUE(appUndoGroup().stacks().contains(&root->undoStack()));
    EXPECT_TRUE(appUndoGroup().stacks().contains(&second->undoStack()));
    second->activated();
    EXPECT_EQ(appUndoGroup().activeStack(), &second->undoStack());
    // The group's text comes from its active stack. The second window's stack has no steps, so
    // this text shows that the first stack is active again.
    root->activated();
    EXPECT_EQ(appUndoGroup().undoText(), QStringLiteral("Add to Collection"));
    // The address is taken while the stack lives and is only compared afterwards, not followed.
    QUndoStack* const gone = &second->undoStack();
    second.reset();
    EXPECT_FALSE(appUndoGroup().stacks().contains(gone));
}

TEST_F(ProjectWindowRootTest, DroppingAFolderOpensItsProject) {
    auto root = makeRoot("library");
    QMimeData nothing;
    EXPECT_FALSE(root->handleDrop(nothing));

    const auto count = projectCount();
    const auto file = folder("files") / "image.png";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // it is dropped.
    std::ofstream(file) << "x";
    EXPECT_TRUE(root->handleDrop(*drop({file}))) << "a file is accepted";
    // Work started by the drop has to finish first, or an unchanged count would prove nothing.
    drain();
    EXPECT_EQ(projectCount(), count) << "but opens nothing";
    EXPECT_TRUE(opener.opened.empty());

    const auto first = folder("First");
    const auto second = folder("Second");
    EXPECT_TRUE(root->handleDrop(*drop({first, second})));
    // The drop is accepted before the window is asked for, so the test waits. The drain after it
    // gives a wrongly opened second folder time to show up in the counts.
    ASSERT_TRUE(pumpUntil([&] { return !opener.opened.empty(); }));
    drain();
    EXPECT_EQ(projectCount(), count + 1) << "only the first folder becomes a project";
    EXPECT_EQ(opener.opened.size(), 1u);

    // The folder of a project that is open brings its window forward, without a second project.
    opener.open.insert(project->id());
    // The local `root` hides the fixture's function of that name, hence the qualified call.
    test::await(root->openDroppedFolder(WindowFixture::root() / "folders" / "P"));
    EXPECT_EQ(projectCount(), count + 1);
    EXPECT_EQ(opener.raised.back(), project->id());
    EXPECT_EQ(opener.opened.size(), 1u);
}

TEST_F(ProjectWindowRootTest, AFolderThatCannotBecomeAProjectShowsTheWindowsAlert) {
    auto root = makeRoot("library");
    // The folder exists, and its own name is an ordinary one; it is the parent directory that
    // places it in a trash. The alert is expected to name the last part of the path alone, "Kept".
    const auto trashed = folder(".Trash-1000/Kept");
    test::await(root->openDroppedFolder(trashed));
    const auto& alert = root->state().activeAlert();
    ASSERT_TRUE(alert);
    // The result is null when the alert is of another kind, so it is checked before its fields are
    // read.
    const auto* failed = alert->as<AppAlert::ProjectCreationFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->folderName, "Kept");
    EXPECT_EQ(failed->failure, ProjectCreationFailure::Case::folderInTrash);
    EXPECT_TRUE(opener.opened.empty());
}

}  // namespace
}  // namespace vardel
