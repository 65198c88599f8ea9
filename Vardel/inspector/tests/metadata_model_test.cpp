// The single-record cycle of the metadata inspector's model over a real store: debounced saves
// with one undo step, flushes, clamps, reloads that keep typed text, undo and redo, Revert, renames.
#include "Vardel/inspector/tests/inspector_fixture.h"

#include "Vardel/scanning/tests/media_files.h"
#include "Vardel/inspector/metadata_undo.h"
#include "Vardel/app/app_alert.h"

#include <cmath>
#include <limits>

#include <filesystem>

namespace vardel::test {
namespace {

using F = MetadataField;

class MetadataModelTest : public InspectorFixture {};

TEST_F(MetadataModelTest, ThreeKeystrokesWriteOnceWithOneUndoStep) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    ASSERT_EQ(model->currentFieldValues().prompt, "dog");

    type(F::prompt, "dog c");
    advance(200);
    type(F::prompt, "dog ca");
    advance(200);
    type(F::prompt, "dog cat\n");
    advance(400);
    // 0.4 s after the last keystroke nothing is written yet.
    EXPECT_EQ(storedPrompt(media->id()), "dog");
    EXPECT_TRUE(model->hasPendingEdit());
    EXPECT_EQ(undo.count(), 0);

    advance(100);
    EXPECT_EQ(storedPrompt(media->id()), "dog cat");  // trimmed
    EXPECT_FALSE(model->hasPendingEdit());
    EXPECT_TRUE(model->showsSavedIndicator());
    EXPECT_EQ(model->currentFieldValues().prompt, "dog cat\n");  // the field keeps what was typed
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Edit Metadata"));
    EXPECT_EQ(telemetry.features, std::vector<TelemetryFeature>{TelemetryFeature::metadataEdit});
    advance(1500);
    EXPECT_FALSE(model->showsSavedIndicator());

    undo.undo();
    drain();
    EXPECT_EQ(storedPrompt(media->id()), "dog");
    EXPECT_EQ(model->currentFieldValues().prompt, "dog");
    undo.redo();
    drain();
    EXPECT_EQ(storedPrompt(media->id()), "dog cat");
    EXPECT_EQ(undo.undoText(), QStringLiteral("Edit Metadata"));
}

TEST_F(MetadataModelTest, TypingTheLoadedValueBackSchedulesNothing) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    type(F::prompt, "dog");
    EXPECT_FALSE(model->hasPendingEdit());
    type(F::prompt, "dogs");
    type(F::prompt, "dog");
    advance(500);
    // A session that ends where it began writes nothing and leaves no step.
    EXPECT_TRUE(model->pendingChangesSnapshot().presentFields().empty());
    EXPECT_EQ(undo.count(), 0);
}

TEST_F(MetadataModelTest, ChangesAreWrittenAtOnceBeforeTheShownRecordChanges) {
    auto first = record("a.png", "dog");
    auto second = record("b.png", "bird");
    select(first);
    makeModel();
    type(F::prompt, "wolf");
    advance(200);
    select(second);
    drain();
    EXPECT_EQ(storedPrompt(first->id()), "wolf");
    EXPECT_EQ(storedPrompt(second->id()), "bird");
    EXPECT_EQ(model->currentFieldValues().prompt, "bird");
    EXPECT_FALSE(model->showsSavedIndicator());
    EXPECT_EQ(undo.count(), 1);
    advance(1000);
    // The old record's save timer never fires into the new record.
    EXPECT_EQ(storedPrompt(second->id()), "bird");
}

TEST_F(MetadataModelTest, FlushesWriteAtOnce) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    // The window's flusher (before it acts on the selection).
    type(F::prompt, "one");
    ASSERT_NE(window->pendingEditFlusher(), nullptr);
    window->pendingEditFlusher()->commitPendingEdits();
    EXPECT_EQ(storedPrompt(media->id()), "one");
    // The application's flush before quitting.
    type(F::prompt, "two");
    model->handleFlushNotification();
    EXPECT_EQ(storedPrompt(media->id()), "two");
    // Without a scheduled save a flush changes nothing.
    const int steps = undo.count();
    model->handleFlushNotification();
    EXPECT_EQ(undo.count(), steps);
    EXPECT_EQ(steps, 2);
}

TEST_F(MetadataModelTest, NumbersAreClamped) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    struct Case {
        F field;
        double typed;
        double kept;
    };
    const Case cases[] = {
        {F::steps, 20000, 10000}, {F::steps, -5, 0},           {F::guidanceScale, 1500, 1000},
        {F::guidanceScale, -1, 0}, {F::denoise, 1.5, 1},        {F::denoise, 0.35, 0.35},
        {F::guidanceScale, std::nan(""), 0}, {F::denoise, std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& c : cases) {
        if (c.field == F::steps) model->setSteps(static_cast<int>(c.typed));
        else if (c.field == F::guidanceScale) model->setGuidanceScale(c.typed);
        else model->setDenoise(c.typed);
        model->fieldDidChange();
        const auto& v = model->currentFieldValues();
        const double kept = c.field == F::steps ? v.steps : c.field == F::guidanceScale ? v.guidanceScale : v.denoise;
        EXPECT_EQ(kept, c.kept) << static_cast<int>(c.field) << " " << c.typed;
    }
    model->commitPendingEdits();
    EXPECT_EQ(stored(media->id())->steps(), 0);
    EXPECT_EQ(stored(media->id())->guidanceScale(), 0);
    EXPECT_EQ(stored(media->id())->denoise(), 1);
}

TEST_F(MetadataModelTest, AStoreChangeWhileTypingIsOwedAndKeepsTheTypedText) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    type(F::prompt, "dog and cat ");
    // Another writer changes the model field of the same record meanwhile.
    media->setModel(std::string("flux"));
    view().save();
    advance(250);  // the change feed's delivery
    EXPECT_EQ(model->currentFieldValues().prompt, "dog and cat ");
    EXPECT_EQ(model->currentFieldValues().model, "sdxl");
    advance(300);  // the save, then the owed reload
    EXPECT_EQ(storedPrompt(media->id()), "dog and cat");
    EXPECT_EQ(model->currentFieldValues().prompt, "dog and cat ");
    EXPECT_EQ(model->currentFieldValues().model, "flux");
}

TEST_F(MetadataModelTest, StoreChangesOfOtherRecordsDoNotReload) {
    auto shown = record("a.png", "dog");
    auto other = record("b.png", "bird");
    select(shown);
    makeModel();
    // Another writer changes the shown record's model behind the inspector's back, unsaved: a
    // reload would show it. A saved change of another record must not reload.
    other->setPrompt(std::string("owl"));
    view().save();
    shown->setModel(std::string("unsaved"));
    advance(300);
    EXPECT_EQ(model->currentFieldValues().model, "sdxl");
    view().save();
    advance(300);
    EXPECT_EQ(model->currentFieldValues().model, "unsaved");
}

TEST_F(MetadataModelTest, UndoOfTheShownRecordDropsThePendingEdit) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    type(F::prompt, "cat");
    advance(500);
    ASSERT_EQ(undo.count(), 1);
    type(F::prompt, "bird");  // pending, not written
    undo.undo();
    drain();
    EXPECT_EQ(storedPrompt(media->id()), "dog");
    EXPECT_EQ(model->currentFieldValues().prompt, "dog");
    EXPECT_FALSE(model->hasPendingEdit());
    advance(1000);
    EXPECT_EQ(storedPrompt(media->id()), "dog");
}

TEST_F(MetadataModelTest, UndoOfAnotherRecordFirstSavesThePendingEditWithoutAStep) {
    auto first = record("a.png", "dog");
    auto second = record("b.png", "bird");
    select(first);
    makeModel();
    type(F::prompt, "cat");
    advance(500);
    select(second);
    drain();
    type(F::prompt, "owl");
    ASSERT_EQ(undo.count(), 1);
    undo.undo();  // the first record's step
    drain();
    EXPECT_EQ(storedPrompt(first->id()), "dog");
    EXPECT_EQ(storedPrompt(second->id()), "owl");
    // The saved edit registered no step of its own: only the first step is on the stack.
    EXPECT_EQ(undo.count(), 1);
}

TEST_F(MetadataModelTest, UndoWaitsBehindABatchWriteInFlight) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    type(F::prompt, "cat");
    advance(500);
    // A slow batch write holds the batch chain.
    QPromise<void> gate;
    gate.start();
    window->writeQueue().enqueueBatchWrite([&gate] { return gate.future(); });
    drain();
    ASSERT_GT(window->writeQueue().batchWritesInFlight(), 0);
    undo.undo();
    drain();
    EXPECT_EQ(storedPrompt(media->id()), "cat");
    EXPECT_TRUE(undo.canRedo());
    gate.finish();
    settleWrites();
    EXPECT_EQ(storedPrompt(media->id()), "dog");
}

TEST_F(MetadataModelTest, EditMarksShowTheFileValue) {
    auto media = record("a.png", "file prompt");
    select(media);
    makeModel();
    EXPECT_TRUE(model->userEditedFields().empty());
    type(F::prompt, "mine");
    model->commitPendingEdits();
    EXPECT_EQ(model->userEditedFields(), MetadataFieldSet{F::prompt});
    EXPECT_EQ(model->fileValues().at(F::prompt), "file prompt");
    // A record whose user-edit flag is set counts every field as edited.
    media->setHasUserEdits(true);
    media->setEditedFields(0);
    view().save();
    model->loadInitialSelection();
    select(media);
    advance(250);
    EXPECT_EQ(model->userEditedFields(), metadata_field::allFields());
}

TEST_F(MetadataModelTest, RevertReturnsToTheStartOfEditModeWithAnUndoStep) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    model->beginEditing();
    EXPECT_FALSE(model->canRevert());
    type(F::prompt, "cat");
    advance(500);
    EXPECT_TRUE(model->canRevert());
    model->revertEdits();
    EXPECT_EQ(storedPrompt(media->id()), "dog");
    EXPECT_EQ(model->currentFieldValues().prompt, "dog");
    EXPECT_TRUE(model->isEditing());
    EXPECT_FALSE(model->canRevert());
    EXPECT_EQ(undo.undoText(), QStringLiteral("Revert Edits"));
    undo.undo();
    drain();
    EXPECT_EQ(storedPrompt(media->id()), "cat");
}

TEST_F(MetadataModelTest, RevertGoesThroughTheWriteQueueWhileABatchWriteRuns) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    model->beginEditing();
    type(F::prompt, "cat");
    advance(500);
    QPromise<void> gate;
    gate.start();
    window->writeQueue().enqueueBatchWrite([&gate] { return gate.future(); });
    drain();
    model->revertEdits();
    EXPECT_EQ(storedPrompt(media->id()), "cat");  // waits behind the batch write
    gate.finish();
    settleWrites();
    EXPECT_EQ(storedPrompt(media->id()), "dog");
}

TEST_F(MetadataModelTest, DeletedRecordMidEditWritesNothingAndCannotRevert) {
    auto media = record("a.png", "dog");
    select(media);
    makeModel();
    model->beginEditing();
    type(F::prompt, "cat");
    view().deleteObject(media);
    view().save();
    EXPECT_FALSE(model->canRevert());
    advance(600);
    // The save finds its record gone: nothing is written and no step is left that would do nothing.
    EXPECT_EQ(stored(media->id()), nullptr);
    EXPECT_EQ(undo.count(), 0);
    EXPECT_FALSE(model->hasPendingEdit());
}

TEST_F(MetadataModelTest, ReReadingFromTheFileCanBeUndone) {
    testing::writePng(folderOf(project) / "fox.png", "a fox from the file", 5);
    auto media = newMedia(project, "fox.png", "an older reading");
    media->setMetadataVersion(1);
    view().save();
    select(media);
    makeModel();
    metadata_undo::rereadWithUndo(*window, &undo, {media});
    ASSERT_TRUE(pumpUntil([&] { return storedPrompt(media->id()) == "a fox from the file"; }));
    settleWrites();
    ASSERT_EQ(undo.undoText(), QStringLiteral("Re-read Metadata from File"));
    undo.undo();
    settleWrites();
    EXPECT_EQ(storedPrompt(media->id()), "an older reading");
    undo.redo();
    ASSERT_TRUE(pumpUntil([&] { return storedPrompt(media->id()) == "a fox from the file"; }));
}

TEST_F(MetadataModelTest, FileNameMessagesAndRenames) {
    auto media = mediaFile(project, "photo.png");
    select(media);
    makeModel();
    model->beginEditing();
    EXPECT_EQ(model->pendingFileNameMessage(), std::nullopt);
    model->setEditedFileName(".secret");
    EXPECT_TRUE(model->pendingFileNameMessage().has_value());
    // Done with a hidden name: the alert, no rename, no step.
    model->endEditing();
    ASSERT_TRUE(window->activeAlert().has_value());
    const auto* alert = window->activeAlert()->as<AppAlert::RenameFileFailed>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->reason.kind(), FileFailureReason::Kind::hiddenName);
    window->setActiveAlert(std::nullopt);
    EXPECT_EQ(undo.count(), 0);

    // The current name with a trailing space renames nothing.
    model->beginEditing();
    model->setEditedFileName("photo ");
    model->endEditing();
    EXPECT_FALSE(model->hasPendingRename());

    // Done twice for one name: one rename, one step.
    model->beginEditing();
    model->setEditedFileName("renamed");
    model->commitFileNameEdit(true, true);
    model->endEditing();
    settleWrites();
    EXPECT_TRUE(std::filesystem::exists(folderOf(project) / "renamed.png"));
    EXPECT_FALSE(std::filesystem::exists(folderOf(project) / "photo.png"));
    EXPECT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Rename"));
    EXPECT_EQ(model->fileName(), "renamed.png");
    EXPECT_FALSE(model->hasPendingRename());
}

TEST_F(MetadataModelTest, AFailedRenameLeavesNoStepAndAnAlert) {
    auto media = mediaFile(project, "photo.png");
    writeText(folderOf(project) / "taken.png", "other");
    select(media);
    makeModel();
    model->beginEditing();
    model->setEditedFileName("taken");
    model->endEditing();
    settleWrites();
    EXPECT_EQ(undo.count(), 0);
    ASSERT_TRUE(window->activeAlert().has_value());
    EXPECT_NE(window->activeAlert()->as<AppAlert::RenameFileFailed>(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(folderOf(project) / "photo.png"));
    EXPECT_EQ(readText(folderOf(project) / "taken.png"), "other");
}

}  // namespace
}  // namespace vardel::test
