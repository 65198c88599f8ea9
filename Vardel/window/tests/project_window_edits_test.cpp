// Tag, rename and move edits with undo, on real files of a real project through the media service.

#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/window_write_queue.h"

#include <QUndoStack>

namespace vardel {
namespace {

using test::pumpUntil;

namespace fs = std::filesystem;

class ProjectWindowEditsTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        folder = folderOf(project);
        window = makeWindow(project->id());
        events = std::make_shared<std::vector<MetadataPanelEvent>>();
        QObject::connect(window.get(), &ProjectWindowState::metadataPanelEvent,
                         [events = events](const MetadataPanelEvent& e) { events->push_back(e); });
    }
    std::vector<std::string> tagNamesOf(const QUuid& id) {
        std::vector<std::string> names;
        for (const auto& tag : stored(id)->tags()) names.push_back(tag->name());
        std::sort(names.begin(), names.end());
        return names;
    }
    void settle() { ASSERT_TRUE(pumpUntil([&] { return window->writeQueue().queuedUndoCount() == 0; })); drain(); }

    std::shared_ptr<ProjectEntity> project;
    fs::path folder;
    std::unique_ptr<ProjectWindowState> window;
    std::shared_ptr<std::vector<MetadataPanelEvent>> events;
    QUndoStack undo;
};

TEST_F(ProjectWindowEditsTest, TagEditsChangeOnlyWhatTheyWouldAndUndoKeepsTheStoredSpelling) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    window->applyTagEdit(TagEdit::add, "Portrait", {a}, &undo);
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Add Tag"));
    EXPECT_EQ(tagNamesOf(a->id()), std::vector<std::string>{"Portrait"});

    // Every item has the tag already, in another case: nothing at all.
    telemetry.features.clear();
    window->applyTagEdit(TagEdit::add, "PORTRAIT", {a}, &undo);
    EXPECT_EQ(undo.count(), 1);
    EXPECT_TRUE(telemetry.features.empty());

    // Removing it as typed in lower case removes the stored tag; undo brings back "Portrait".
    window->applyTagEdit(TagEdit::remove, "portrait", {a, b}, &undo);
    ASSERT_EQ(undo.count(), 2);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Remove Tag"));
    EXPECT_TRUE(tagNamesOf(a->id()).empty());
    undo.undo();
    settle();
    EXPECT_EQ(tagNamesOf(a->id()), std::vector<std::string>{"Portrait"});
    EXPECT_TRUE(tagNamesOf(b->id()).empty()) << "only the items the removal changed get it back";
    undo.redo();
    settle();
    EXPECT_TRUE(tagNamesOf(a->id()).empty());
    undo.undo();
    settle();
    EXPECT_EQ(tagNamesOf(a->id()), std::vector<std::string>{"Portrait"});
    EXPECT_EQ(undo.redoText(), QStringLiteral("Remove Tag")) << "the name stays along the chain";

    // Undo, redo, undo of the first add leaves the item as it was before the add.
    undo.undo();  // the removal's redo is above; undo the add now
    settle();
    EXPECT_TRUE(tagNamesOf(a->id()).empty());
    undo.redo();
    settle();
    undo.undo();
    settle();
    EXPECT_TRUE(tagNamesOf(a->id()).empty());

    // Without an undo stack nothing is registered.
    window->applyTagEdit(TagEdit::add, "Night", {b}, nullptr);
    EXPECT_EQ(tagNamesOf(b->id()), std::vector<std::string>{"Night"});
    EXPECT_EQ(undo.count(), 2);
}

// A tag change the library cannot store is undone on screen (the records keep what is stored and
// the views are told to show it again), leaves no step and is told once through the window's alert.
TEST_F(ProjectWindowEditsTest, ATagChangeThatCannotBeSavedIsUndoneOnScreenAndTold) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    ASSERT_TRUE(window->applyTagEdit(TagEdit::add, "Old", {a, b}, &undo));
    const int steps = undo.count();
    int told = 0;
    QObject::connect(window.get(), &ProjectWindowState::tagsDidChange, [&told] { ++told; });
    const auto inMemory = [](const std::shared_ptr<MediaEntity>& m) {
        std::vector<std::string> names;
        for (const auto& tag : m->tags()) names.push_back(tag->name());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The library refuses every tag write, as a full or read-only library file does.
    store().openConnection()->execute(
        "CREATE TRIGGER refused_tagging BEFORE INSERT ON media_tags BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;"
        "CREATE TRIGGER refused_untagging BEFORE DELETE ON media_tags BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    struct Case {
        TagEdit edit;
        const char* name;
        std::vector<std::shared_ptr<MediaEntity>> media;
    };
    const Case cases[] = {
        {TagEdit::add, "Portrait", {a}},
        {TagEdit::add, "Night", {a, b}},
        {TagEdit::remove, "old", {a, b}},
        {TagEdit::remove, "Old", {b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        told = 0;
        EXPECT_FALSE(window->applyTagEdit(c.edit, c.name, c.media, &undo));
        EXPECT_EQ(undo.count(), steps);
        EXPECT_EQ(told, 1);
        for (const auto& m : {a, b}) {
            EXPECT_EQ(tagNamesOf(m->id()), std::vector<std::string>{"Old"});
            EXPECT_EQ(inMemory(m), std::vector<std::string>{"Old"}) << "the record shows what is stored";
        }
    }
    ASSERT_TRUE(window->activeAlert().has_value());
    ASSERT_NE(window->activeAlert()->as<AppAlert::ChangesNotSaved>(), nullptr);
    EXPECT_EQ(window->queuedAlertCount(), 0u) << "told once per window";

    // Once the library can be written again the same edit goes through.
    store().openConnection()->execute("DROP TRIGGER refused_tagging; DROP TRIGGER refused_untagging;");
    EXPECT_TRUE(window->applyTagEdit(TagEdit::add, "Portrait", {a}, &undo));
    EXPECT_EQ(tagNamesOf(a->id()), (std::vector<std::string>{"Old", "Portrait"}));
    EXPECT_EQ(undo.count(), steps + 1);
}

TEST_F(ProjectWindowEditsTest, RenamesUndoThroughTheQueueAndNeverReplaceAFile) {
    auto shot = mediaFile(project, "shots/cat.png", "cat");
    ASSERT_NO_FATAL_FAILURE(test::await(window->renameMediaFile(shot->id(), "kitten", &undo)));
    settle();
    EXPECT_EQ(stored(shot->id())->relativePath(), "shots/kitten.png");
    EXPECT_EQ(readText(folder / "shots/kitten.png"), "cat");
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Rename"));
    undo.undo();
    settle();
    EXPECT_EQ(namesIn(folder / "shots"), std::vector<std::string>{"cat.png"});
    undo.redo();
    settle();
    EXPECT_EQ(namesIn(folder / "shots"), std::vector<std::string>{"kitten.png"});

    // The old name was taken meanwhile: the undo fails with the alert and overwrites nothing.
    writeText(folder / "shots/cat.png", "another cat");
    undo.undo();
    settle();
    ASSERT_TRUE(window->activeAlert());
    const auto* failed = window->activeAlert()->as<AppAlert::RenameFileFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fileName, "kitten.png");
    EXPECT_EQ(failed->reason.kind(), FileFailureReason::Kind::alreadyExists);
    EXPECT_EQ(readText(folder / "shots/cat.png"), "another cat");
    EXPECT_EQ(readText(folder / "shots/kitten.png"), "cat");
    window->setActiveAlert(std::nullopt);
    fs::remove(folder / "shots/cat.png");

    // The file already has the name the redo asks for: nothing changes and no alert shows.
    ASSERT_EQ(undo.index(), 0);
    undo.redo();
    settle();
    EXPECT_FALSE(window->activeAlert());
    EXPECT_EQ(stored(shot->id())->relativePath(), "shots/kitten.png");
}

TEST_F(ProjectWindowEditsTest, AnUndoQueuedBeforeTheRenameFilledItsRecordDoesNothingWhenTheRenameFails) {
    auto shot = mediaFile(project, "dog.png", "dog");
    writeText(folder / "taken.png", "taken");
    // The rename is queued; the undo comes before it ran.
    auto renamed = window->renameMediaFile(shot->id(), "taken", &undo);
    ASSERT_EQ(undo.count(), 1);
    undo.undo();
    ASSERT_NO_FATAL_FAILURE(test::await(renamed));
    settle();
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"dog.png", "taken.png"}));
    EXPECT_EQ(readText(folder / "taken.png"), "taken");
    EXPECT_EQ(undo.count(), 0) << "the failed rename withdrew its step";
    ASSERT_TRUE(window->activeAlert());
    EXPECT_TRUE(window->activeAlert()->as<AppAlert::RenameFileFailed>());

    // Names that leave the folder or are no names are refused by the media service, with the alert.
    window->setActiveAlert(std::nullopt);
    for (const std::string& name : std::vector<std::string>{"..", "a/b", std::string("x\0y", 3), ""}) {
        ASSERT_NO_FATAL_FAILURE(test::await(window->renameMediaFile(shot->id(), name, &undo)));
        settle();
        EXPECT_TRUE(window->activeAlert()) << name;
        window->setActiveAlert(std::nullopt);
    }
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"dog.png", "taken.png"}));
    EXPECT_EQ(undo.count(), 0);
}

TEST_F(ProjectWindowEditsTest, AMoveUndoReturnsEachFolderGroupAndRestoresUniqueNames) {
    auto one = mediaFile(project, "a/one.png", "1");
    auto two = mediaFile(project, "b/two.png", "2");
    // A file of the same name waits in the destination: the move gives "one 2.png".
    writeText(folder / "dest/one.png", "other");
    auto result = test::await(window->moveMedia({one->id(), two->id()}, std::string("dest"), project));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->movedCount, 2);
    std::map<QUuid, std::string> original{{one->id(), "a/one.png"}, {two->id(), "b/two.png"}};
    window->registerMoveUndo(result->destinations, original, &undo);
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Move"));
    EXPECT_EQ(namesIn(folder / "dest"), (std::vector<std::string>{"one 2.png", "one.png", "two.png"}));

    // Meanwhile a file takes two's old name: two comes back under a free name, reported, and the
    // newcomer stays.
    writeText(folder / "b/two.png", "newcomer");
    const int generation = window->mediaMoveGeneration();
    undo.undo();
    settle();
    EXPECT_EQ(stored(one->id())->relativePath(), "a/one.png") << "its former base name came back";
    EXPECT_EQ(readText(folder / "a/one.png"), "1");
    EXPECT_EQ(readText(folder / "dest/one.png"), "other");
    EXPECT_EQ(readText(folder / "b/two.png"), "newcomer");
    EXPECT_EQ(stored(two->id())->relativePath(), "b/two 2.png");
    EXPECT_EQ(readText(folder / "b/two 2.png"), "2");
    ASSERT_TRUE(window->activeAlert());
    const auto* failed = window->activeAlert()->as<AppAlert::MoveFailed>();
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->failures.size(), 1u);
    EXPECT_EQ(failed->failures.front().reason.kind(), FileFailureReason::Kind::alreadyExists);
    EXPECT_EQ(window->mediaMoveGeneration(), generation + 1);
    window->setActiveAlert(std::nullopt);

    undo.redo();
    settle();
    EXPECT_EQ(stored(one->id())->folderRelativePath(), std::optional<std::string>("dest"));
    EXPECT_EQ(stored(two->id())->folderRelativePath(), std::optional<std::string>("dest"));

    // Without an undo stack nothing is registered.
    window->registerMoveUndo(result->destinations, original, nullptr);
    EXPECT_EQ(undo.count(), 1);
}

}  // namespace
}  // namespace vardel
