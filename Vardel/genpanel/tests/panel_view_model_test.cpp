#include "Vardel/genpanel/tests/panel_fixture.h"
#include "Vardel/generation/workflow_template_store.h"

#include <QPromise>
#include <QTemporaryDir>

#include <QImage>

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;
using B = GenerationBackendID;

namespace {

// Gives -1 when the seed is absent or not an integer. The seeds used in these tests are zero or
// above, so -1 cannot pass for a real one.
std::int64_t seedOf(const GenerationValues& values, const std::string& id = "seed") {
    const auto it = values.find(id);
    return it != values.end() && it->second.asInt() ? *it->second.asInt() : -1;
}

}  // namespace

TEST_F(PanelTest, TheBackendComesFromTheProjectsStoredChoiceWhenItCanBeUsed) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        B current;
        std::vector<B> available;
        B expected;
    };
    // A stored choice wins if it is among the available backends. Otherwise the current backend
    // stays if it is available, even when it is not first in the list, as the garbage row shows.
    // Failing that an available one is taken, and with an empty list the current one is kept. The
    // garbage value resembles a display name, which is not accepted as an identifier.
    const std::vector<Case> cases = {
        {"stored local, only ComfyUI", QVariant("localMLX"), B::comfyUI, {B::comfyUI}, B::comfyUI},
        {"stored local, both", QVariant("localMLX"), B::comfyUI, {B::localMLX, B::comfyUI}, B::localMLX},
        {"stored upscale, both, current local", QVariant("localUpscale"), B::localMLX, {B::localMLX, B::comfyUI}, B::localMLX},
        {"stored upscale where it is available", QVariant("localUpscale"), B::localMLX, {B::localUpscale, B::comfyUI}, B::localUpscale},
        {"garbage", QVariant("Local (MLX)"), B::comfyUI, {B::localMLX, B::comfyUI}, B::comfyUI},
        {"a number", QVariant(qlonglong(1)), B::comfyUI, {B::localMLX}, B::localMLX},
        {"nothing stored, only local", std::nullopt, B::comfyUI, {B::localMLX}, B::localMLX},
        {"nothing available keeps the backend", QVariant("localMLX"), B::comfyUI, {}, B::comfyUI},
    };
    for (const Case& c : cases) {
        settings().remove(backendKey());
        if (c.stored) settings().setValue(backendKey(), *c.stored);
        auto& m = make();
        m.setProject(project, {B::comfyUI, B::localMLX});  // the current backend to start from
        // The first call already applies the stored choice, which may not be the starting point
        // the row asks for. Offering just the wanted backend forces it. In the first row the
        // stored localMLX is picked at first, then {comfyUI} moves the model to comfyUI before the
        // call under test.
        if (c.current != m.backend()) m.setProject(project, {c.current});
        ASSERT_EQ(m.backend(), c.current) << c.name;
        m.setProject(project, c.available);
        EXPECT_EQ(m.backend(), c.expected) << c.name;
    }
    // Choosing is not storing; saving without a project stores nothing.
    settings().remove(backendKey());
    auto& m = make();
    m.saveBackend(B::localMLX);
    EXPECT_EQ(m.backend(), B::localMLX);
    EXPECT_FALSE(settings().contains(backendKey()));
    // From here the model knows its project, so the next save has a key to write under. The stored
    // value is the backend's identifier, the same form the rows above read.
    m.setProject(project, {B::comfyUI});
    m.saveBackend(B::comfyUI);
    EXPECT_EQ(settings().value(backendKey()).toString(), "comfyUI");
}

TEST_F(PanelTest, TheImageCountIsReadAndWrittenWithinOneToEight) {
    struct Case {
        QVariant stored;
        int expected;
    };
    // Integers are clamped, so 0 becomes 1 and 12 becomes 8. Anything that is not an integer falls
    // back to 1 instead of being converted: 2.5 gives 1, not 2 or 3.
    const std::vector<Case> cases = {{QVariant("x"), 1}, {QVariant(qlonglong(0)), 1}, {QVariant(qlonglong(12)), 8},
                                     {QVariant(qlonglong(5)), 5}, {QVariant(2.5), 1}, {QVariant(), 1}};
    for (const Case& c : cases) {
        settings().setValue("generation.imageCount", c.stored);
        EXPECT_EQ(make().imageCount(), c.expected) << c.stored.toString().toStdString();
    }
    auto& m = make();
    // The setter clamps before it stores, so the setting holds 8 and not the 9 that was passed.
    m.setImageCount(9);
    EXPECT_EQ(m.imageCount(), 8);
    EXPECT_EQ(settings().value("generation.imageCount").toLongLong(), 8);
    m.setImageCount(-3);
    EXPECT_EQ(m.imageCount(), 1);
}

TEST_F(PanelTest, TemplatesKeepTheirValuesPerProjectAndAFlushWritesAtOnce) {
    auto& m = ready();
    ASSERT_EQ(m.selectedTemplateID(), "A");
    const std::int64_t seedA = seedOf(m.parameterValues());
    // A new template starts with a random seed from 0 to 2147483647, the largest signed 32-bit
    // value.
    EXPECT_GE(seedA, 0);
    EXPECT_LE(seedA, 2147483647);
    EXPECT_EQ(m.parameterValues().at("seed_mode"), V("random"));
    EXPECT_EQ(m.parameterValues().size(), 2u);  // only the seed and its mode of a new template
    m.setParameterValue("prompt", V("a lighthouse"));
    EXPECT_TRUE(m.hasPendingSave());
    m.setSelectedTemplateID(std::string("B"));  // A's values are written at once, its pending save dropped
    EXPECT_FALSE(m.hasPendingSave());
    m.setSelectedTemplateID(std::string("A"));
    EXPECT_EQ(m.parameterValues().at("prompt"), V("a lighthouse"));
    // The same seed proves that A's values were read back; a template treated as new would have
    // drawn another one.
    EXPECT_EQ(seedOf(m.parameterValues()), seedA);
    EXPECT_FALSE(m.hasPendingSave());  // restoring schedules nothing

    // Corrupt data gives the defaults.
    settings().setValue("generation.params.B", QByteArray("{not json"));
    settings().setValue("generation.params.B." + project.toString(QUuid::WithoutBraces).toUpper(), QByteArray("[1,2"));
    m.setSelectedTemplateID(std::string("B"));
    EXPECT_EQ(m.parameterValues().size(), 2u);
    EXPECT_FALSE(m.parameterValues().contains("prompt"));

    // A flush writes the pending values, and the debounced save finds nothing left to do.
    m.setParameterValue("prompt", V("typed"));
    clock->advance(std::chrono::milliseconds(100));
    // The flush is called by name through the meta-object, so it has to stay a slot or invokable
    // method, and renaming it would not be caught by the compiler. Model and test share a thread,
    // so the call has finished when the next line runs.
    QMetaObject::invokeMethod(&m, "flush");
    EXPECT_FALSE(m.hasPendingSave());
    const QByteArray written = settings().value("generation.params.B").toByteArray();
    EXPECT_NE(written.indexOf("typed"), -1);
    // The empty object serves as a marker. By the end of the next step 500 ms have passed since
    // the typing, and a save still scheduled would have replaced it with the prompt.
    settings().setValue("generation.params.B", QByteArray("{}"));
    clock->advance(std::chrono::milliseconds(400));
    EXPECT_EQ(settings().value("generation.params.B").toByteArray(), QByteArray("{}"));
}

// The templates are read on a worker thread: until the read ends the panel has none and does not
// wait for them; its end hands them over through the event loop, the stored choice restored.
TEST_F(PanelTest, TemplatesReadInTheBackgroundArriveWhenTheReadEnds) {
    // The test holds the promise itself, so the read stays unfinished for as long as the checks
    // before addResult need it to.
    QPromise<std::vector<WorkflowTemplate>> promise;
    promise.start();
    auto& m = make(promise.future());
    m.startObserving();
    m.setProject(project, {GenerationBackendID::comfyUI});
    EXPECT_FALSE(m.loadTemplatesIfNeeded()) << "the read still runs";
    EXPECT_TRUE(m.templates().empty());
    promise.addResult(std::vector<WorkflowTemplate>{seedTemplate("A"), seedTemplate("B")});
    promise.finish();
    // Finishing the promise does not change the model on the spot; the list arrives while events
    // are processed, hence the pump.
    ASSERT_TRUE(pumpUntil([&] { return m.templates().size() == 2; }));
    EXPECT_EQ(m.selectedTemplateID(), "A");

    // The real store's read runs on its own thread: the GUI thread reads no folder.
    QTemporaryDir folder;
    // The capture starts before the store is created, so lines logged during the read itself are
    // included.
    ScopedLogCapture logs;
    WorkflowTemplateStore store(std::filesystem::path(folder.path().toStdString()));
    auto& read = make(store.loadTemplatesInBackground());
    read.startObserving();
    read.setProject(project, {GenerationBackendID::comfyUI});
    read.loadTemplatesIfNeeded();
    ASSERT_TRUE(pumpUntil([&] { return !read.templates().empty(); }));
    // The folder is empty, so what arrives is exactly the built-in set.
    EXPECT_EQ(read.templates().size(), WorkflowTemplate::builtIns().size());
    for (const auto& line : logs.lines("ComfyUI")) EXPECT_EQ(line.message.find("GUI thread"), std::string::npos) << line.message;
}

TEST_F(PanelTest, SubmitLimitsTheCountAndClearsTheNoticeOnBothBackends) {
    auto& m = ready({B::comfyUI, B::localMLX});
    m.saveBackend(B::comfyUI);
    m.setParameterValue("prompt", V("cat"));
    struct Case {
        std::optional<int> count;
        int images;
    };
    // An explicit count is clamped to 1 to 8 and takes precedence over the form's image count of
    // 3, which applies when no count is given.
    for (const Case& c : std::vector<Case>{{0, 1}, {20, 8}, {std::nullopt, 3}}) {
        m.setImageCount(3);
        m.setNotice("old");
        comfy->submitted.clear();
        m.submit(project, std::nullopt, c.count);
        EXPECT_EQ(m.notice(), std::nullopt);
        // Each image needs its own answer before the next is sent, so accept() is called once per
        // expected image. Clearing the submitted list at the start of the round keeps the size
        // check to this batch.
        for (int i = 0; i < c.images; ++i) comfy->accept();
        EXPECT_EQ(comfy->submitted.size(), std::size_t(c.images));
        EXPECT_EQ(comfy->submitted.front().batchSize, c.images);
        EXPECT_FALSE(m.comfyUIIsSubmitting());
    }
    m.saveBackend(B::localMLX);
    m.setNotice("old");
    m.submit(project, std::nullopt, 20);
    EXPECT_EQ(m.notice(), std::nullopt);
}

TEST_F(PanelTest, BatchSeedsAdvanceByModeAndAreWrittenBackOnlyWhenUntouched) {
    struct Case {
        const char* name;
        const char* mode;
        std::int64_t seed;
        int count;
        std::vector<std::int64_t> sent;
        // The seed the form should show once the batch has ended.
        std::optional<std::int64_t> after;  // none: a random seed
        int refuseAt = 0;                    // refuse this image (1 is the first)
        enum { none, editSeed, editMode, switchTemplate } during = none;
    };
    // Within a batch the seeds move by one per image even in fixed mode; the mode decides the
    // value written back. Increment sends 100 to 102 and shows 103, fixed returns to 100.
    // Decrement stops at 0, so three images from 1 send 1, 0, 0. A refusal at image 2 leaves 11,
    // the refused seed, so a new attempt starts there. If seed, mode or template changes during
    // the batch, nothing is written back: the typed 555 stays, and a changed mode leaves 100
    // rather than 103.
    const std::vector<Case> cases = {
        {"increment", "increment", 100, 3, {100, 101, 102}, 103},
        {"fixed", "fixed", 100, 3, {100, 101, 102}, 100},
        {"decrement from 1", "decrement", 1, 2, {1, 0}, 0},
        {"decrement floor", "decrement", 1, 3, {1, 0, 0}, 0},
        {"random keeps the first", "random", 7, 1, {7}, std::nullopt},
        {"failure at image 2 of 4", "increment", 10, 4, {10, 11}, 11, 2},
        {"seed typed during the batch", "increment", 100, 3, {100, 101, 102}, 555, 0, Case::editSeed},
        {"mode changed during the batch", "increment", 100, 3, {100, 101, 102}, 100, 0, Case::editMode},
        {"template switched mid-batch", "increment", 100, 3, {100, 101, 102}, 100, 0, Case::switchTemplate},
    };
    for (const Case& c : cases) {
        auto& m = ready();
        m.setParameterValues({{"prompt", V("cat")}, {"seed", V(c.seed)}, {"seed_mode", V(c.mode)}});
        std::int64_t seedOfB = -1;
        comfy->submitted.clear();
        m.submit(project, std::string("renders"), c.count);
        ASSERT_TRUE(m.comfyUIIsSubmitting()) << c.name;
        EXPECT_FALSE(m.canGenerate()) << c.name;
        // The loop runs over the seeds expected to be sent, not over count: after a refusal at
        // image 2 of 4 there is no third image to answer.
        for (int image = 1; image <= int(c.sent.size()); ++image) {
            // At this point image 1 has been accepted and image 2 is waiting for its answer. Image
            // 3 still goes out with 102, so the batch works from the values taken at submit and
            // not from the edited form.
            if (image == 2 && c.during == Case::editSeed) m.setParameterValue("seed", V(std::int64_t(555)));
            if (image == 2 && c.during == Case::editMode) m.setParameterValue("seed_mode", V("fixed"));
            if (image == 2 && c.during == Case::switchTemplate) {
                m.setSelectedTemplateID(std::string("B"));
                // B's seed is random, so it is noted right after the switch to tell later whether
                // the batch has touched it.
                seedOfB = seedOf(m.parameterValues());
            }
            if (image == c.refuseAt) comfy->refuse("The server refused the prompt");
            else comfy->accept();
        }
        // Nothing may be left waiting, which also shows that a refusal ends the batch instead of
        // moving on to the next image.
        EXPECT_TRUE(comfy->pending.empty()) << c.name;
        std::vector<std::int64_t> sent;
        for (const auto& s : comfy->submitted) sent.push_back(seedOf(s.values));
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_FALSE(m.comfyUIIsSubmitting()) << c.name;
        EXPECT_EQ(m.error().has_value(), c.refuseAt != 0) << c.name;
        if (c.refuseAt) {
            EXPECT_EQ(*m.error(), "The server refused the prompt") << c.name;
        }
        const std::int64_t shown = seedOf(m.parameterValues());
        if (c.during == Case::switchTemplate) {
            // Nothing is written into the other template, and A keeps what the switch saved.
            EXPECT_EQ(m.selectedTemplateID(), "B") << c.name;
            EXPECT_EQ(shown, seedOfB) << c.name;
            m.setSelectedTemplateID(std::string("A"));
            EXPECT_EQ(seedOf(m.parameterValues()), c.seed) << c.name;
        } else if (c.after) {
            EXPECT_EQ(shown, *c.after) << c.name;
        } else {
            EXPECT_GE(shown, 0) << c.name;
            EXPECT_LE(shown, 2147483647) << c.name;
        }
        // The images of one batch share an id and the subfolder passed to submit, whatever was
        // edited in between.
        for (const auto& s : comfy->submitted) {
            EXPECT_EQ(s.batchID, comfy->submitted.front().batchID) << c.name;
            EXPECT_EQ(s.outputSubfolder, std::optional<std::string>("renders")) << c.name;
        }
    }
}

TEST_F(PanelTest, ValidationStopsTheBatchBeforeAnythingIsSent) {
    auto& m = ready();
    m.setParameterValues({{"prompt", V("cat")}, {"steps", V(99)}});
    // The values are checked before the first image goes out, so with steps at 99 neither of the
    // two images is sent and the model does not enter its submitting state.
    m.submit(project, std::nullopt, 2);
    EXPECT_TRUE(comfy->submitted.empty());
    EXPECT_EQ(m.validationErrors().at("steps"), "steps must be between 1 and 50");
    EXPECT_FALSE(m.comfyUIIsSubmitting());
    m.setParameterValue("steps", V(10));  // a change clears the stored messages
    EXPECT_TRUE(m.validationErrors().empty());
}

TEST_F(PanelTest, CancelAllCancelsTheLiveJobsOfEveryProjectTheLastFirst) {
    auto backend = addBackend(*service, B::comfyUI);
    const QUuid other = QUuid::createUuid();
    auto add = [&](GenerationJobStatus status, QUuid projectID) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.backend = B::comfyUI;
        job.backendJobID = job.id.toString().toStdString();
        job.projectID = projectID;
        job.status = status;
        service->addJob(job);
        return job.id;
    };
    // The jobs are spread over two projects and include a finished one, so the expected order q2,
    // q1, r shows that cancelling runs from the last added to the first, crosses projects and
    // passes over the completed job.
    const QUuid r = add(GenerationJobStatus::running(1, 10), project);
    const QUuid q1 = add(GenerationJobStatus::queued(), other);
    const QUuid done = add(GenerationJobStatus::completed(), project);
    const QUuid q2 = add(GenerationJobStatus::queued(), project);
    auto& m = ready();
    QFuture<void> cancelled = m.cancelAll();
    // Cancelling runs asynchronously; the recorded order and the job states are complete only once
    // the future has finished.
    ASSERT_TRUE(pumpUntil([&] { return cancelled.isFinished(); }));
    EXPECT_EQ(backend->cancelled, (std::vector<QUuid>{q2, q1, r}));
    for (const QUuid& id : {r, q1, q2}) EXPECT_TRUE(service->job(id)->status.isCancellation());
    EXPECT_EQ(service->job(done)->status.kind(), GenerationJobStatus::Kind::completed);
}

TEST_F(PanelTest, CurrentFailureIsPerProject) {
    const QUuid other = QUuid::createUuid();
    auto add = [&](QUuid projectID) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.backend = B::comfyUI;
        job.projectID = projectID;
        service->addJob(job);
        return job.id;
    };
    const QUuid mine = add(project), theirs = add(other);
    // The order of the markEnded calls matters: the completion further down is recorded after both
    // failures, which makes it the later outcome that clears this project's failure and leaves the
    // other project's alone.
    service->markEnded(mine, GenerationJobStatus::failed("Out of memory"));
    service->markEnded(theirs, GenerationJobStatus::failed("Lost"));
    auto& m = ready();
    ASSERT_TRUE(m.currentFailure(project));
    EXPECT_EQ(m.currentFailure(project)->id, mine);
    EXPECT_EQ(m.currentFailure(other)->id, theirs);
    const QUuid later = add(project);
    service->markEnded(later, GenerationJobStatus::completed());
    EXPECT_FALSE(m.currentFailure(project));
    EXPECT_EQ(m.currentFailure(other)->id, theirs);
    EXPECT_FALSE(m.currentFailure(QUuid::createUuid()));
}

TEST_F(PanelTest, IsSubmittingHoldsForBothBackends) {
    // The model has to count as ready for the local part, where canGenerate must be true before
    // submit.
    modelStore.setState(klein, LocalModelState::ready());
    auto& m = ready({B::localMLX, B::comfyUI});
    m.saveBackend(B::comfyUI);
    m.setParameterValue("prompt", V("cat"));
    m.submit(project, std::nullopt, 1);
    EXPECT_TRUE(m.isSubmitting());
    comfy->accept();
    EXPECT_FALSE(m.isSubmitting());

    // The local form shows "Generating…" while it prepares the starting image.
    const auto png = std::filesystem::path(dir.path().toStdString()) / "start.png";
    // A real image file is needed because the panel reads it; Qt picks the PNG format from the
    // file's suffix.
    ASSERT_TRUE(QImage(64, 48, QImage::Format_RGB32).save(QString::fromStdString(png.string())));
    m.saveBackend(B::localMLX);
    m.local().setSelectedModelID(klein);
    // The local form keeps its own values, so the prompt set for ComfyUI above does not serve
    // here.
    m.local().setParameterValue("prompt", V("a cat"));
    QFuture<void> read = m.chooseLocalStartingImage(png);
    ASSERT_TRUE(pumpUntil([&] { return read.isFinished(); }));
    ASSERT_TRUE(m.startingImage());
    ASSERT_TRUE(m.canGenerate()) << m.validationMessage().value_or("");
    m.submit(project, std::nullopt, 1);
    ASSERT_EQ(queue.preparations.size(), 1u);
    EXPECT_TRUE(m.isSubmitting());
    // The preparation ends without a path. The submitting state has to end in this case too, or
    // the form would stay busy.
    queue.preparations.front()->addResult(std::optional<std::filesystem::path>());
    queue.preparations.front()->finish();
    ASSERT_TRUE(pumpUntil([&] { return !m.isSubmitting(); }));
}
