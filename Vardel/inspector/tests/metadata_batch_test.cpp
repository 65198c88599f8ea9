// Batch mode of the metadata inspector's model over a real store: field states, staging, Apply as
// one queued write with its undo step, failures, background reads of large selections.
#include "Vardel/inspector/tests/inspector_fixture.h"

namespace vardel::test {
namespace {

using F = MetadataField;
using S = BatchFieldState;

class MetadataBatchTest : public InspectorFixture {
public:
    std::vector<std::shared_ptr<MediaEntity>> records(int n, const std::string& prompt = "same") {
        std::vector<std::shared_ptr<MediaEntity>> out;
        for (int i = 0; i < n; ++i) {
            auto media = newMedia(project, "batch/" + std::to_string(i) + ".png", prompt);
            media->setSteps(20);
            out.push_back(media);
        }
        view().save();
        return out;
    }
};

TEST_F(MetadataBatchTest, FieldStatesAcrossTheSelection) {
    // Prompts a, absent and "" are mixed; steps 20 and 30 are mixed; models absent and "" are empty.
    auto a = newMedia(project, "a.png", "a");
    auto b = newMedia(project, "b.png");
    auto c = newMedia(project, "c.png");
    c->setPrompt(std::string());
    a->setSteps(20);
    b->setSteps(30);
    c->setSteps(20);
    for (auto& m : {a, b, c}) {
        m->setGuidanceScale(7);
        m->setRating(3);
    }
    a->setColorLabel(std::string("red"));
    view().save();
    selectMany({a, b, c});
    makeModel();
    ASSERT_TRUE(model->isBatchMode());
    const auto& states = model->batchFieldStates();
    EXPECT_EQ(states.at(F::prompt), S::mixed);
    EXPECT_EQ(states.at(F::model), S::allEmpty);
    EXPECT_EQ(states.at(F::steps), S::mixed);
    EXPECT_EQ(states.at(F::guidanceScale), S::uniform);
    EXPECT_EQ(states.at(F::denoise), S::allEmpty);
    const auto& v = model->currentFieldValues();
    EXPECT_EQ(v.prompt, "");
    EXPECT_EQ(v.stepsBatch, -1);
    EXPECT_EQ(v.guidanceScale, 7);
    EXPECT_EQ(v.rating, 3);
    EXPECT_EQ(v.colorLabel, std::string(1, '\0'));
    EXPECT_TRUE(model->isMixedAndUnstaged(F::prompt));
    EXPECT_TRUE(model->fileValues().empty());
    EXPECT_TRUE(model->fileName().empty());
}

TEST_F(MetadataBatchTest, StagingApplyAndUndoTouchOnlyTheStagedFields) {
    auto batch = records(3);
    batch[0]->setSampler(std::string("euler"));
    view().save();
    selectMany(batch);
    makeModel();
    type(F::prompt, "a lighthouse ");
    model->setStepsBatch(20000);
    model->fieldDidChange();
    EXPECT_EQ(model->stagedBatchFields(), (MetadataFieldSet{F::prompt, F::steps}));
    // Nothing is written until Apply.
    advance(1000);
    EXPECT_EQ(storedPrompt(batch[1]->id()), "same");

    ASSERT_TRUE(model->applyStagedBatchEdits());
    // A second Apply while the write is in flight is refused.
    type(F::prompt, "another");
    EXPECT_FALSE(model->applyStagedBatchEdits());
    settleWrites();
    for (const auto& m : batch) {
        EXPECT_EQ(storedPrompt(m->id()), "a lighthouse");
        EXPECT_EQ(stored(m->id())->steps(), 10000);
    }
    EXPECT_EQ(stored(batch[0]->id())->sampler(), "euler");  // not staged, not touched
    EXPECT_TRUE(model->stagedBatchFields().empty());
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Edit Metadata"));

    // A rating given after the batch survives its undo.
    batch[2]->setRating(5);
    view().save();
    undo.undo();
    settleWrites();
    for (const auto& m : batch) {
        EXPECT_EQ(storedPrompt(m->id()), "same");
        EXPECT_EQ(stored(m->id())->steps(), 20);
    }
    EXPECT_EQ(stored(batch[2]->id())->rating(), 5);
    undo.redo();
    settleWrites();
    EXPECT_EQ(storedPrompt(batch[0]->id()), "a lighthouse");
}

TEST_F(MetadataBatchTest, AMixedTextTypedBackToBlankIsUnstaged) {
    auto a = newMedia(project, "a.png", "one");
    auto b = newMedia(project, "b.png", "two");
    view().save();
    selectMany({a, b});
    makeModel();
    type(F::prompt, "x");
    EXPECT_TRUE(model->stagedBatchFields().count(F::prompt));
    type(F::prompt, "");
    EXPECT_FALSE(model->stagedBatchFields().count(F::prompt));
    EXPECT_TRUE(model->isMixedAndUnstaged(F::prompt));
    EXPECT_FALSE(model->applyStagedBatchEdits());
    settleWrites();
    EXPECT_EQ(storedPrompt(a->id()), "one");
    EXPECT_EQ(storedPrompt(b->id()), "two");
}

TEST_F(MetadataBatchTest, DiscardDropsStagedValuesAndLeavingBatchModeDropsThemToo) {
    auto batch = records(2);
    selectMany(batch);
    makeModel();
    type(F::model, "flux");
    model->reloadBatchFields();
    EXPECT_TRUE(model->stagedBatchFields().empty());
    EXPECT_EQ(model->currentFieldValues().model, "");
    EXPECT_EQ(model->batchFieldStates().at(F::model), S::allEmpty);
    type(F::model, "flux");
    select(batch[0]);
    drain();
    EXPECT_FALSE(model->isBatchMode());
    EXPECT_EQ(stored(batch[0]->id())->model().value_or(""), "");
    EXPECT_EQ(undo.count(), 0);
}

TEST_F(MetadataBatchTest, AFailedBatchWriteLeavesAnInertStepAndAToast) {
    auto batch = records(2);
    selectMany(batch);
    makeModel();
    type(F::prompt, "changed");
    failMediaUpdates();
    ASSERT_TRUE(model->applyStagedBatchEdits());
    settleWrites();
    allowMediaUpdates();
    EXPECT_EQ(storedPrompt(batch[0]->id()), "same");
    EXPECT_EQ(model->currentFieldValues().prompt, "same");  // reloaded from the store
    ASSERT_TRUE(window->statusToast().has_value());
    ASSERT_EQ(undo.count(), 1);
    undo.undo();
    settleWrites();
    EXPECT_EQ(storedPrompt(batch[0]->id()), "same");
}

TEST_F(MetadataBatchTest, LargeSelectionsAreReadInTheBackgroundAndStaleReadsDropped) {
    auto batch = records(1001, "large");
    selectMany(batch);
    makeModel();
    EXPECT_TRUE(model->isLoadingBatchFields());
    EXPECT_TRUE(model->isBatchBusy());
    EXPECT_EQ(model->currentFieldValues().prompt, "");
    type(F::prompt, "typed while loading");
    EXPECT_FALSE(model->applyStagedBatchEdits());
    ASSERT_TRUE(pumpUntil([&] { return !model->isLoadingBatchFields(); }));
    EXPECT_EQ(model->currentFieldValues().prompt, "large");
    EXPECT_EQ(model->batchFieldStates().at(F::prompt), S::uniform);

    // A newer, small selection made while a large read runs wins.
    batch[0]->setPrompt(std::string("first"));
    view().save();
    selectMany({batch[5], batch[6]});
    EXPECT_FALSE(model->isLoadingBatchFields());
    selectMany(batch);
    ASSERT_TRUE(model->isLoadingBatchFields()) << model->selectedMediaIDs().size() << " settled "
                                               << window->selection().settledSelectedMediaIDs().size();
    selectMany({batch[0], batch[2]});
    EXPECT_FALSE(model->isLoadingBatchFields());
    QThreadPool::globalInstance()->waitForDone();
    drain();
    EXPECT_EQ(model->selectedMediaIDs().size(), 2);
    EXPECT_EQ(model->batchFieldStates().at(F::prompt), S::mixed);
}

}  // namespace
}  // namespace vardel::test
