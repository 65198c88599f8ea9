// Submission: the checks before it, one job per image with seeds by seed mode, the starting image
// prepared once, and what is left after every way a submission ends.
#include "Vardel/localform/tests/panel_model_fixture.h"

#include "Vardel/local/local_starting_image.h"

namespace vardel::test {

namespace {
namespace panel_model_submission_test {

using comfyui::AnyCodableValue;

// Adds a form that is ready to generate, and a view of the queued seeds. The tests start from that
// state and then disturb one thing at a time.
class SubmissionTest : public PanelModelTest {
protected:
    // Selects the model first and sets the values afterwards, because a switch brings in the
    // values stored for that model and would replace the ones set here. The prompt is filled in
    // since a blank one blocks generating.
    LocalGenerationPanelModel& readyModel(const std::string& id = klein) {
        makeReady(id);
        auto& m = make();
        m.setSelectedModelID(id);
        m.setParameterValues({{"prompt", "a lighthouse at dusk"}, {"seed", 42}, {"seed_mode", "fixed"}});
        return m;
    }
    // Seeds in the order the jobs were queued, which is the order of the images in a batch.
    std::vector<std::int64_t> seeds() const {
        std::vector<std::int64_t> out;
        for (const auto& j : queue.jobs) out.push_back(j.request.seed);
        return out;
    }
    const QUuid project = QUuid::createUuid();
};

// The mode decides two things: the seeds inside the batch, and the seed left in the form for the
// next one. Three images are submitted in each case.
TEST_F(SubmissionTest, SeedsFollowTheModeAndTheFormShowsTheNextSeed) {
    struct Case {
        const char* mode;
        std::int64_t start;
        std::vector<std::int64_t> expected;  // empty: random after the first
        // What the form shows after the batch, which need not follow from the last job: fixed
        // queues 42, 43, 44 and still shows 42.
        std::optional<std::int64_t> formAfter;  // none: random
    };
    // Increment leaves the form one past the batch: 42, 43, 44, then 45. Decrement stops at zero,
    // so 1 gives 1, 0, 0 and the form shows 0. At the largest 64-bit value increment goes on from
    // 0 instead of overflowing: the maximum, 0, 1, then 2. With -5 the jobs count from 0 while the
    // form keeps what was typed.
    const Case cases[] = {
        {"fixed", 42, {42, 43, 44}, 42},
        {"increment", 42, {42, 43, 44}, 45},
        {"decrement", 42, {42, 41, 40}, 39},
        {"decrement", 1, {1, 0, 0}, 0},
        {"increment", std::numeric_limits<std::int64_t>::max(), {std::numeric_limits<std::int64_t>::max(), 0, 1}, 2},
        {"fixed", -5, {0, 1, 2}, -5},  // a negative seed starts the batch at 0
        {"random", 42, {}, std::nullopt},
        {"no such mode", 42, {}, std::nullopt},  // an unknown mode counts as random
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " from " + std::to_string(c.start));
        queue.jobs.clear();
        auto& m = readyModel();
        m.setParameterValues({{"prompt", "a lighthouse"}, {"seed", c.start}, {"seed_mode", c.mode}});
        m.submit(project, std::string("renders"), 3);
        ASSERT_EQ(queue.jobs.size(), 3u);
        // Holds for random too: the first image uses the seed the form shows, and random seeds
        // begin with the second.
        EXPECT_EQ(queue.jobs[0].request.seed, std::max<std::int64_t>(c.start, 0));
        if (!c.expected.empty()) {
            EXPECT_EQ(seeds(), c.expected);
        }
        for (const auto& j : queue.jobs) {
            EXPECT_GE(j.request.seed, 0);
            EXPECT_EQ(j.batchID, queue.jobs[0].batchID);
            EXPECT_EQ(j.batchSize, 3);
            EXPECT_EQ(j.projectID, project);
            EXPECT_EQ(j.subfolder, std::optional<std::string>("renders"));
            EXPECT_FALSE(j.prepared);
        }
        // Batch indexes count from 1, so the second job carries 2.
        EXPECT_EQ(queue.jobs[1].batchIndex, 2);
        const auto seed = m.parameterValues().at("seed");
        ASSERT_TRUE(seed.isInt());
        if (c.formAfter) {
            EXPECT_EQ(*seed.asInt(), *c.formAfter);
        } else {
            // A newly drawn seed stays below 2^31, the same bound as for a form that starts with
            // nothing stored.
            EXPECT_LT(*seed.asInt(), std::int64_t(1) << 31);
        }
        EXPECT_FALSE(m.error());
    }
}

// Runs one set of controls through two models. The first has guidance and a negative prompt, the
// second has neither, so the request has to depend on the model and not just on which values the
// form holds.
TEST_F(SubmissionTest, TheRequestCarriesTheFormAndOnlyTheGuidanceTheModelHas) {
    auto& m = readyModel(base);
    m.setParameterValues({{"prompt", "  spaced prompt "}, {"seed", 7}, {"seed_mode", "fixed"}, {"steps", 30},
                          {"size", "1152\xC3\x97" "864"}, {"guidance", 3.5}, {"negativePrompt", ""}});
    m.submit(project, std::nullopt, 1);
    ASSERT_EQ(queue.jobs.size(), 1u);
    const auto& r = queue.jobs[0].request;
    EXPECT_EQ(r.prompt, "  spaced prompt ") << "sent as entered";
    EXPECT_EQ(r.steps, 30);
    // The form keeps the size as one text; width and height are read out of it for the request.
    EXPECT_EQ(r.width, 1152);
    EXPECT_EQ(r.height, 864);
    EXPECT_EQ(r.guidance, std::optional<double>(3.5));
    EXPECT_EQ(r.negativePrompt, std::optional<std::string>("")) << "an empty negative prompt is sent as it is";
    EXPECT_EQ(r.modelDirectory, store.root / "models" / base);
    EXPECT_FALSE(r.startingImage);

    // The same values on a model without guidance controls send neither.
    queue.jobs.clear();
    makeReady(turbo);
    // The switch comes before the values, as it would otherwise replace them with the ones kept
    // for this model.
    m.setSelectedModelID(turbo);
    m.setParameterValues({{"prompt", "p"}, {"seed", 7}, {"seed_mode", "fixed"}, {"guidance", 3.5},
                          {"negativePrompt", "blurry"}});
    m.submit(project, std::nullopt, 1);
    ASSERT_EQ(queue.jobs.size(), 1u);
    EXPECT_FALSE(queue.jobs[0].request.guidance);
    EXPECT_FALSE(queue.jobs[0].request.negativePrompt);
    // No steps are among the values set above, so the number has to come from the model.
    EXPECT_EQ(queue.jobs[0].request.steps, 8) << "the model's default steps";
}

// Every case starts from a form that could generate and breaks one condition. A refused submission
// must queue nothing and leave the values as they were.
TEST_F(SubmissionTest, NothingIsQueuedWhileTheFormIsNotReady) {
    struct Case {
        const char* name;
        // Runs after the form has been made ready, so that the damage is not undone by the
        // preparation.
        std::function<void(LocalGenerationPanelModel&)> arrange;
        // The two steps cases expect none: a bad field value blocks generating without setting the
        // submission's error.
        std::optional<std::string> error;  // none: no error set
    };
    const Case cases[] = {
        {"model not downloaded", [&](auto&) { store.stateTable.clear(); }, "Download FLUX.2 Klein 4B to generate."},
        {"model being verified",
         [&](auto&) { store.stateTable[klein] = LocalModelState::verifying(1, 2); },
         "Checking FLUX.2 Klein 4B's files\xE2\x80\xA6"},
        {"an import running",
         [&](auto&) { store.heldReservation = LocalModelReservation{QUuid::createUuid(), LocalModelReservation::Converting{"x"}}; },
         "A model is being imported. Generate when it finishes."},
        {"unsupported processor", [&](auto&) { store.appleSilicon = false; },
         "Local generation requires a 64-bit processor with the vector extensions that lumagen was built for."},
        {"worker missing", [&](auto&) { store.workerRuntime = false; },
         "Local generation requires the lumagen worker, which is missing or cannot start."},
        {"steps typed as text", [&](auto& m) { m.setParameterValue("steps", AnyCodableValue("eight")); }, std::nullopt},
        {"steps out of range", [&](auto& m) { m.setParameterValue("steps", AnyCodableValue(40)); }, std::nullopt},
        {"ready but its folder gone", [&](auto&) { store.foldersGone = true; }, "FLUX.2 Klein 4B is not ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue.jobs.clear();
        // The store is shared by all cases, so the damage done by the previous one is undone here.
        // This has to come before readyModel(), which enters klein as ready; clearing the table
        // afterwards would remove that entry again.
        store.stateTable.clear();
        store.heldReservation.reset();
        store.appleSilicon = store.workerRuntime = true;
        store.foldersGone = false;
        store.root = std::filesystem::path(dir.path().toStdString()) / "LocalModels";
        auto& m = readyModel();
        c.arrange(m);
        // Taken after arrange, which may itself change the steps, so the comparison below covers
        // submit alone.
        const auto valuesBefore = m.parameterValues();
        m.submit(project, std::nullopt, 2);
        EXPECT_TRUE(queue.jobs.empty());
        EXPECT_EQ(m.error(), c.error);
        // In the missing folder case the state table still says ready, so the refusal is expected
        // from submit and canGenerate is not checked.
        if (!store.foldersGone) {
            EXPECT_FALSE(m.canGenerate());
        }
        EXPECT_EQ(m.parameterValues(), valuesBefore);
    }
}

TEST_F(SubmissionTest, AFieldMessageNamesTheFirstFieldAndABlankPromptAsksForOne) {
    auto& m = readyModel();
    m.setParameterValue("steps", AnyCodableValue("eight"));
    ASSERT_TRUE(m.validationErrors().count("steps"));
    EXPECT_EQ(m.validationError(), m.validationErrors().at("steps"));
    EXPECT_TRUE(m.advancedNeedsAttention()) << "steps sit in Advanced";
    // Replaces the whole set of values, so the bad steps entry is gone and the blank prompt is the
    // one fault left. Spaces, a line break and a tab count as blank, although a prompt with text
    // in it is sent with its spaces.
    m.setParameterValues({{"prompt", " \n\t "}, {"seed", 1}});
    EXPECT_EQ(m.validationError(), std::optional<std::string>("Enter a prompt to generate."));
    EXPECT_FALSE(m.advancedNeedsAttention());
    m.setParameterValues({{"prompt", "fine"}, {"seed", 1}});
    EXPECT_TRUE(m.canGenerate());
    EXPECT_FALSE(m.validationError());
}

// Four images are asked for and the second is refused. The batch stops there, but the job already
// queued is not taken back.
TEST_F(SubmissionTest, AFailedEnqueueKeepsTheEarlierJobsAndTheSeed) {
    auto& m = readyModel();
    m.setParameterValue("seed_mode", AnyCodableValue("increment"));
    queue.refuseCall = 2;
    m.submit(project, std::nullopt, 4);
    EXPECT_EQ(seeds(), (std::vector<std::int64_t>{42})) << "image 1 stays queued, 3 and 4 are not tried";
    // Two calls, one accepted and one refused: the loop ended at the refusal. A complete batch
    // would have moved the seed from 42 to 46.
    EXPECT_EQ(queue.enqueueCalls, 2);
    EXPECT_EQ(m.error(), std::optional<std::string>("The worker cannot start"));
    EXPECT_EQ(m.parameterValues().at("seed"), AnyCodableValue(42)) << "not advanced";
    EXPECT_FALSE(m.isPreparingStartingImage());
}

// The queue hands the preparation's promise to the test, which can therefore look at the form
// while the image is still being prepared and decide when the copy arrives.
TEST_F(SubmissionTest, WithAStartingImageItIsPreparedOnceAndEveryJobGetsTheCopy) {
    const auto source = writeFile("start.png");
    auto& m = readyModel();
    const auto chosen = selection(source);
    m.setStartingImageSource([&] { return std::optional<StartingImageSelection>(chosen); });
    m.setParameterValues({{"prompt", "p"}, {"seed", 10}, {"seed_mode", "increment"}, {"steps", 8}, {"denoise", 0.6}});
    m.submit(project, std::nullopt, 3);
    EXPECT_TRUE(m.isPreparingStartingImage());
    EXPECT_TRUE(queue.jobs.empty()) << "nothing before the copy exists";
    // A second press while the image is prepared is ignored.
    m.submit(project, std::nullopt, 3);
    ASSERT_EQ(queue.preparations.size(), 1u);
    ASSERT_TRUE(queue.prepared[0].startingImage);
    // 0.6 × 8 is 4.8, which is rounded to 5 steps of change.
    EXPECT_EQ(queue.prepared[0].startingImage->change, 5) << "0.6 of 8 steps";
    EXPECT_EQ(queue.prepared[0].startingImage->sourceURL, source);

    const auto copy = writeFile("prepared-copy.png");
    // The file is written before its path is handed over, so that its removal can be seen
    // afterwards.
    queue.preparations[0]->addResult(std::optional<std::filesystem::path>(copy));
    queue.preparations[0]->finish();
    // The result reaches the form through the event loop, so the jobs appear only once events have
    // been processed.
    ASSERT_TRUE(pumpUntil([&] { return !m.isPreparingStartingImage(); }, 5000));
    ASSERT_EQ(queue.jobs.size(), 3u);
    for (const auto& j : queue.jobs) EXPECT_EQ(j.prepared, std::optional<std::filesystem::path>(copy));
    EXPECT_EQ(seeds(), (std::vector<std::int64_t>{10, 11, 12}));
    // Three images from 10 use 10, 11 and 12, so increment leaves 13.
    EXPECT_EQ(m.parameterValues().at("seed"), AnyCodableValue(13));
    EXPECT_FALSE(std::filesystem::exists(copy)) << "the prepared copy goes once every job has its own";
    EXPECT_TRUE(std::filesystem::exists(source)) << "the user's file is never touched";
}

// Whatever happens between pressing Generate and the end of the preparation, three things must
// hold: the flag is cleared, the prepared copy is gone and the user's own file remains. Each case
// then checks what became of the jobs and the seed.
TEST_F(SubmissionTest, EveryEndOfAPreparationClearsTheFlagAndRemovesTheCopy) {
    enum class End { preparationThrows, enqueueRefuses, modelSwitched, seedTyped, windowClosed };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"the preparation throws", End::preparationThrows},
                          {"the second enqueue is refused", End::enqueueRefuses},
                          {"the model is switched meanwhile", End::modelSwitched},
                          {"the seed is typed meanwhile", End::seedTyped},
                          {"the window closes meanwhile", End::windowClosed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new queue drops the earlier promises and the refusal setting. Without it at(0) below
        // would return the promise of the first case, already finished.
        queue = RecordingJobQueue{};
        const auto source = writeFile("start.png");
        auto& m = readyModel();
        makeReady(turbo);
        const auto chosen = selection(source);
        // Captured by value because chosen ends with this round of the loop, while the model lives
        // in the fixture until it is reset or replaced.
        m.setStartingImageSource([chosen] { return std::optional<StartingImageSelection>(chosen); });
        m.setParameterValues({{"prompt", "p"}, {"seed", 10}, {"seed_mode", "increment"}, {"steps", 8}});
        m.submit(project, std::nullopt, 4);
        ASSERT_TRUE(m.isPreparingStartingImage());
        const auto copy = std::filesystem::path(dir.path().toStdString()) / "prepared.png";
        // A preparation that throws produces no copy, so that case has no file to clean up.
        if (c.end != End::preparationThrows) writeFile("prepared.png");
        auto& promise = *queue.preparations.at(0);
        switch (c.end) {
        case End::preparationThrows:
            promise.setException(std::make_exception_ptr(StartingImageError::unreadable()));
            break;
        case End::enqueueRefuses:
            // Can be set this late because no job is enqueued before the preparation has finished.
            queue.refuseCall = 2;
            promise.addResult(std::optional<std::filesystem::path>(copy));
            break;
        case End::modelSwitched:
            // The switch happens while the preparation is still open. The jobs must follow the
            // form as it was at submission and not as it is now.
            m.setSelectedModelID(turbo);
            promise.addResult(std::optional<std::filesystem::path>(copy));
            break;
        case End::seedTyped:
            m.setParameterValue("seed", AnyCodableValue(500));
            promise.addResult(std::optional<std::filesystem::path>(copy));
            break;
        case End::windowClosed:
            promise.addResult(std::optional<std::filesystem::path>(copy));
            // The result is already in the promise but not yet finished, so the copy exists with
            // no form left to use it. It still has to be deleted.
            model.reset();
            break;
        }
        promise.finish();
        if (model) {
            ASSERT_TRUE(pumpUntil([&] { return !model->isPreparingStartingImage(); }, 5000)) << "never stuck";
        } else {
            // With the model gone there is no flag to wait for, so the removal of the file is
            // awaited instead. A timeout here is caught by the check that follows.
            pumpUntil([&] { return !std::filesystem::exists(copy); }, 5000);
        }
        EXPECT_FALSE(std::filesystem::exists(copy)) << "no prepared copy left behind";
        EXPECT_TRUE(std::filesystem::exists(source));
        switch (c.end) {
        case End::preparationThrows:
            EXPECT_TRUE(queue.jobs.empty());
            EXPECT_EQ(model->error(), StartingImageError::unreadable().description());
            // Seed 10 stays although the mode is increment: neither a failed preparation nor a
            // partly queued batch moves it on.
            EXPECT_EQ(model->parameterValues().at("seed"), AnyCodableValue(10));
            break;
        case End::enqueueRefuses:
            EXPECT_EQ(queue.jobs.size(), 1u);
            EXPECT_EQ(model->error(), std::optional<std::string>("The worker cannot start"));
            EXPECT_EQ(model->parameterValues().at("seed"), AnyCodableValue(10));
            break;
        case End::modelSwitched:
            ASSERT_EQ(queue.jobs.size(), 4u);
            EXPECT_EQ(queue.jobs[0].request.model.id, klein) << "the model chosen at submission";
            EXPECT_EQ(model->selectedModelID(), turbo);
            EXPECT_FALSE(model->error());
            break;
        case End::seedTyped:
            EXPECT_EQ(queue.jobs.size(), 4u);
            // Four images from 10 would have left 14 in the form. The advance must not overwrite a
            // seed typed in the meantime.
            EXPECT_EQ(model->parameterValues().at("seed"), AnyCodableValue(500)) << "the typed seed is kept";
            break;
        case End::windowClosed:
            EXPECT_TRUE(queue.jobs.empty()) << "nothing is queued for a window that is gone";
            break;
        }
        // Generate works again afterwards.
        if (model) {
            // An empty source means no starting image, so the next submit queues its job directly
            // and needs no event loop.
            model->setStartingImageSource({});
            model->setSelectedModelID(klein);
            model->setParameterValues({{"prompt", "again"}, {"seed", 1}, {"seed_mode", "fixed"}});
            // Jobs of the case itself are still in the queue, one or four in some cases, so the
            // check counts from here.
            const auto before = queue.jobs.size();
            model->submit(project, std::nullopt, 1);
            EXPECT_EQ(queue.jobs.size(), before + 1);
        }
    }
}

// The form reports an unsuitable model before anything is pressed, and submit refuses with the
// same text without starting a preparation.
TEST_F(SubmissionTest, AStartingImageNeedsAKleinModelAndTwoSteps) {
    makeReady(klein);
    auto& m = readyModel(turbo);
    const auto chosen = selection(writeFile("start.png"));
    m.setStartingImageSource([&] { return std::optional<StartingImageSelection>(chosen); });
    EXPECT_EQ(m.statusMessage(), StartingImageError::unsupportedModel("Z-Image Turbo").description());
    m.submit(project, std::nullopt, 1);
    EXPECT_EQ(m.error(), StartingImageError::unsupportedModel("Z-Image Turbo").description());
    EXPECT_TRUE(queue.preparations.empty());

    // Taking a starting image on Z-Image switches to the first klein model and its nearest size.
    m.startingImageDidChange(1600, 1200);
    EXPECT_EQ(m.selectedModelID(), klein);
    // 1600 × 1200 is 4:3, and so is 1152 × 864.
    EXPECT_EQ(m.selectedSize(), (ImageSize{1152, 864}));
    EXPECT_FALSE(m.error());
    EXPECT_FALSE(m.statusMessage());
    m.setParameterValue("steps", AnyCodableValue(1));
    EXPECT_EQ(m.validationErrors().at("steps"), StartingImageError::needsMoreSteps().description());
    m.submit(project, std::nullopt, 1);
    EXPECT_TRUE(queue.preparations.empty());
    // The denoise message counts only with a starting image.
    m.setParameterValues({{"prompt", "p"}, {"seed", 1}, {"denoise", 3.0}});
    EXPECT_TRUE(m.validationErrors().count("denoise"));
    m.setStartingImageSource({});
    EXPECT_FALSE(m.validationErrors().count("denoise"));
}

}  // namespace panel_model_submission_test
}  // namespace

}  // namespace vardel::test
