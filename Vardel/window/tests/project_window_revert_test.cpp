// Reverting edited fields to the values stored from the files, with undo, queued behind batch
// writes, and re-reading files of records that predate stored file values.

#include "Vardel/scanning/tests/media_files.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"
#include "Vardel/window/window_write_queue.h"

#include <QPromise>
#include <QUndoStack>

namespace vardel {
namespace {

using test::pumpUntil;

namespace fs = std::filesystem;

class ProjectWindowRevertTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        a = fromFile("a.png", "a cat", "42");
        b = fromFile("b.png", "a dog", "43");
        view().save();
        // The user typed over a's prompt and b's seed; a also has a rating and a label.
        MetadataSnapshot typed;
        typed.prompt = "typed prompt";
        typed.apply(*a);
        a->setRating(3);
        a->setColorLabel(std::string("green"));
        MetadataSnapshot seed;
        seed.seed = "7";
        seed.apply(*b);
        view().save();
        window = makeWindow(project->id());
    }
    std::shared_ptr<MediaEntity> fromFile(const std::string& path, const std::string& prompt, const std::string& seed) {
        MediaMetadata m;
        m.relativePath = path;
        m.mediaType = "image";
        m.prompt = prompt;
        m.seed = seed;
        auto media = view().insert<MediaEntity>();
        media->apply(m);
        media->setProject(project);
        media->updateSearchableText();
        return media;
    }
    std::shared_ptr<QPromise<void>> holdBatchChain() {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        window->writeQueue().enqueueBatchWrite([gate] { return gate->future(); });
        EXPECT_TRUE(pumpUntil([&] { return window->writeQueue().batchWritesInFlight() == 1; }));
        return gate;
    }
    void settle() {
        ASSERT_TRUE(pumpUntil([&] { return window->writeQueue().batchWritesInFlight() == 0; }));
        drain();
    }
    bool promptEdited(const QUuid& id) { return (stored(id)->editedFields() & 1) != 0; }

    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<MediaEntity> a, b;
    std::unique_ptr<ProjectWindowState> window;
    QUndoStack undo;
};

TEST_F(ProjectWindowRevertTest, OnlyItemsWithTheFieldEditedAreAskedFor) {
    window->confirmRevertToFileMetadata({a, b}, {MetadataField::prompt});
    ASSERT_TRUE(window->activeConfirmation());
    EXPECT_EQ(*window->activeConfirmation(), (AppConfirmation{AppConfirmation::RevertFileMetadata{
                                                 {a->id()}, {MetadataField::prompt}}}));
    // A whole-item revert asks for the union of what each has edited.
    window->confirmRevertToFileMetadata({a, b}, metadata_field::allFields());
    EXPECT_EQ(*window->activeConfirmation(), (AppConfirmation{AppConfirmation::RevertFileMetadata{
                                                 {a->id(), b->id()}, {MetadataField::prompt, MetadataField::seed}}}));
    // Nothing edited: the confirmation stays as it was.
    window->confirmRevertToFileMetadata({b}, {MetadataField::model});
    EXPECT_EQ(std::get<AppConfirmation::RevertFileMetadata>(window->activeConfirmation()->value).ids.size(), 2u);

    // Targets: the open item for no ids; never another project's.
    EXPECT_TRUE(window->actionTargetMedia({}).empty());
    window->selection().setOpenMedia(b);
    EXPECT_EQ(window->actionTargetMedia({}), std::vector<std::shared_ptr<MediaEntity>>{b});
    auto other = makeProject("Other");
    auto foreign = newMedia(other, "x.png");
    view().save();
    EXPECT_TRUE(window->actionTargetMedia({foreign->id()}).empty());
}

TEST_F(ProjectWindowRevertTest, RevertUndoRedoUndoShowFileTypedFileTypedValues) {
    window->applyFileMetadataRevert(
        AppConfirmation{AppConfirmation::RevertFileMetadata{{a->id(), b->id()}, {MetadataField::prompt}}}, &undo);
    EXPECT_FALSE(window->activeConfirmation());
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Revert to File Metadata"));
    const auto check = [&](const char* prompt, bool edited) {
        auto record = stored(a->id());
        EXPECT_EQ(record->prompt(), std::optional<std::string>(prompt));
        EXPECT_EQ(promptEdited(a->id()), edited);
        EXPECT_EQ(record->rating(), 3);
        EXPECT_EQ(record->colorLabel(), std::optional<std::string>("green"));
        EXPECT_EQ(stored(b->id())->seed(), std::optional<std::string>("7")) << "b's edit is not part of it";
    };
    check("a cat", false);
    undo.undo();
    check("typed prompt", true);
    undo.redo();
    check("a cat", false);
    undo.undo();
    check("typed prompt", true);
    // Nothing to revert: no step.
    window->applyFileMetadataRevert(
        AppConfirmation{AppConfirmation::RevertFileMetadata{{b->id()}, {MetadataField::model}}}, &undo);
    EXPECT_EQ(undo.count(), 1);
    // Any other confirmation is only cleared.
    window->setActiveConfirmation(AppConfirmation{AppConfirmation::TrashImage{a->id()}});
    window->applyFileMetadataRevert(*window->activeConfirmation(), &undo);
    EXPECT_FALSE(window->activeConfirmation());
    EXPECT_TRUE(fs::exists(folderOf(project))) << "and nothing else happens";
}

TEST_F(ProjectWindowRevertTest, BehindABatchWriteTheStepShowsAtOnceAndGoesWhenNothingWasReverted) {
    auto gate = holdBatchChain();
    window->applyFileMetadataRevert(
        AppConfirmation{AppConfirmation::RevertFileMetadata{{a->id()}, {MetadataField::prompt}}}, &undo);
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(stored(a->id())->prompt(), std::optional<std::string>("typed prompt"));
    // An undo asked for before the revert ran waits behind it and finds the step filled.
    undo.undo();
    gate->finish();
    settle();
    EXPECT_EQ(stored(a->id())->prompt(), std::optional<std::string>("typed prompt"));
    EXPECT_TRUE(promptEdited(a->id()));
    undo.redo();
    EXPECT_EQ(stored(a->id())->prompt(), std::optional<std::string>("a cat"));

    gate = holdBatchChain();
    const int steps = undo.count();
    window->applyFileMetadataRevert(
        AppConfirmation{AppConfirmation::RevertFileMetadata{{b->id()}, {MetadataField::prompt}}}, &undo);
    EXPECT_EQ(undo.count(), steps + 1);
    gate->finish();
    settle();
    EXPECT_EQ(undo.count(), steps) << "the queued revert found nothing and withdrew its step";
}

TEST_F(ProjectWindowRevertTest, OldRecordsAreReadAgainBeforeAnUndoCanRun) {
    // A record from before file values were stored: the revert clears the mark, the file is read.
    testing::writePng(folderOf(project) / "old.png", "a fox from the file", 5);
    auto old = newMedia(project, "old.png", "typed fox");
    old->setMetadataVersion(1);
    old->setEditedFields(1);
    view().save();
    window->applyFileMetadataRevert(
        AppConfirmation{AppConfirmation::RevertFileMetadata{{old->id()}, {MetadataField::prompt}}}, &undo);
    EXPECT_FALSE(promptEdited(old->id())) << "the mark goes at once";
    ASSERT_EQ(undo.count(), 1);
    // Undone before the read finished: the undo waits for it, so it is not overwritten.
    undo.undo();
    settle();
    EXPECT_EQ(stored(old->id())->prompt(), std::optional<std::string>("typed fox"));
    EXPECT_TRUE(promptEdited(old->id()));
    // The redo writes what the file holds.
    undo.redo();
    settle();
    EXPECT_EQ(stored(old->id())->prompt(), std::optional<std::string>("a fox from the file"));
    EXPECT_FALSE(promptEdited(old->id()));
}

}  // namespace
}  // namespace vardel
