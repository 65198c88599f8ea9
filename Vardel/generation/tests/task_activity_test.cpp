// The task activity of a project window and the texts of the toolbar's task item and popovers.
#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/generation/generation_activity.h"
#include "Vardel/generation/task_activity_texts.h"
#include "Vardel/generation/tests/service_fixture.h"
#include "Vardel/store/schema/media_entity.h"

#include <QSignalSpy>

namespace vardel {
namespace {

using test::FakeGenerationBackend;

// Both backends report to the same service, so tests can mix kinds of jobs. No library record
// exists for the second project id; it serves for jobs that must not count for the first.
class ActivityTest : public test::ServiceTest {
protected:
    GenerationService service{dependencies()};
    std::shared_ptr<FakeGenerationBackend> comfy = addBackend(service, GenerationBackendID::comfyUI);
    std::shared_ptr<FakeGenerationBackend> upscale = addBackend(service, GenerationBackendID::localUpscale);
    QUuid other = QUuid::createUuid();
};

// The activity answers whether the project has a live job, and signals when that answer changes,
// not when a job does. The count goes 1 when the first job is queued, 2 when the last ends, 3 when
// the upscale starts and 4 when it ends. The steps in between leave it alone, which spares
// listeners an update for every progress event.
TEST_F(ActivityTest, TheChangeSignalComesOnlyWhenTheAnswerFlips) {
    GenerationActivity activity(service, project);
    QSignalSpy changes(&activity, &GenerationActivity::changed);
    const QUuid first = comfy->submit(project).id;
    EXPECT_EQ(changes.count(), 1) << "the first queued job";
    const QUuid second = comfy->submit(project).id;
    comfy->progress(first, 3, 30);
    comfy->progress(first, 4, 30);
    comfy->timeLeft(first, 20.0);
    EXPECT_EQ(changes.count(), 1) << "progress and a second job change nothing";
    comfy->submit(other);
    service.cancel(first);
    EXPECT_EQ(changes.count(), 1) << "other projects never count; one job is still waiting";
    comfy->fail(second, "Cancelled");
    EXPECT_EQ(changes.count(), 2) << "the last live job ended";
    // The other project's job is still live here, so this also shows that the answer is given per
    // project.
    EXPECT_FALSE(GenerationActivity::hasCurrentJob(service.jobs(), project));

    const QUuid up = upscale->submit(project).id;
    EXPECT_EQ(changes.count(), 3) << "an upscale counts like any job";
    upscale->progress(up, 1, 1);
    service.markEnded(up, GenerationJobStatus::completed());
    EXPECT_EQ(changes.count(), 4);
}

// The activity reads its starting state when it is made and does not announce it. Whoever creates
// one has to ask for the current answer first and listen from then on; the first signal here is
// the end of the running job.
TEST_F(ActivityTest, AnActivityMadeWhileAJobRunsSendsNothingAtFirst) {
    const QUuid running = comfy->submit(project).id;
    comfy->progress(running, 1, 10);
    GenerationActivity activity(service, project);
    QSignalSpy changes(&activity, &GenerationActivity::changed);
    EXPECT_TRUE(GenerationActivity::hasCurrentJob(service.jobs(), activity.projectID()));
    comfy->progress(running, 2, 10);
    EXPECT_EQ(changes.count(), 0);
    comfy->fail(running, "Server error");
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(ActivityTest, TheCanvasShowsThePickedRunningJobThenTheFirstRunningThenTheFirstQueued) {
    GenerateCanvasModel canvas;
    const QUuid queued = comfy->submit(project).id;
    // Submitted in this order, a before b, which decides which one counts as first when both run.
    const QUuid a = comfy->submit(project).id, b = comfy->submit(project).id;
    comfy->submit(other);
    EXPECT_FALSE(canvas.currentJob(service.jobs()).has_value()) << "a canvas without a project shows nothing";
    canvas.projectID = project;
    EXPECT_EQ(canvas.currentJob(service.jobs())->id, queued);
    comfy->loadModel(b);
    // Loading a model already counts as running, so b goes before the job that merely waits.
    EXPECT_EQ(canvas.currentJob(service.jobs())->id, b);
    comfy->progress(a, 1, 5);
    // Both run now, and a wins because it was submitted earlier, although b started before it.
    EXPECT_EQ(canvas.currentJob(service.jobs())->id, a);
    canvas.setPickedJobID(b);
    EXPECT_EQ(canvas.currentJob(service.jobs())->id, b);
    canvas.setPickedJobID(queued);
    // A pick that cannot be shown falls back to the first running job, and not to the earlier
    // pick.
    EXPECT_EQ(canvas.currentJob(service.jobs())->id, a) << "a picked job that only waits is not shown";
}

// The measured time left and the estimate are set separately, because the texts use the estimate
// when no measured time is there.
GenerationJob runningJob(int step, int total, std::optional<double> left = {}, std::optional<double> estimate = {}) {
    GenerationJob job;
    job.id = QUuid::createUuid();
    job.status = GenerationJobStatus::running(step, total);
    job.secondsLeft = left;
    job.estimatedSeconds = estimate;
    job.outputSubfolder = "sketches";
    return job;
}

// Times are rounded up: 59.2 s counts as 60 and gives 1 min, 61 s gives 2 min. The hour follows
// from the rounded minutes, so 3541 s becomes 60 min and reads "about 1 h", never "about 60 min".
// 90061 s is 25 h and 61 s, and the rest rounds up to 2 min; hours are not turned into days.
TEST(TaskTextsTest, TimeLeftWording) {
    const std::vector<std::pair<double, std::string>> cases = {
        {-5, "less than a minute"}, {0, "less than a minute"}, {59, "less than a minute"},
        {59.2, "about 1 min"},      {60, "about 1 min"},       {61, "about 2 min"},
        {90, "about 2 min"},        {125.2, "about 3 min"},    {3540, "about 59 min"},
        {3541, "about 1 h"},        {3600, "about 1 h"},       {3661, "about 1 h 2 min"},
        {7200, "about 2 h"},        {90061, "about 25 h 2 min"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(TaskTimeLeft::describe(seconds), text) << seconds;
    EXPECT_FALSE(TaskTimeLeft::describe(std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(TaskTimeLeft::describe(std::nan("")).has_value());
    // Finite, but far beyond what an integer can hold, so it is refused like infinity.
    EXPECT_FALSE(TaskTimeLeft::describe(1e300).has_value());
}

TEST(TaskTextsTest, TheRunningCardsLines) {
    EXPECT_EQ(GenerationProgressTexts::detailText(runningJob(12, 30, 90.0), "Portraits"),
              "Step 12 of 30 \u00B7 about 2 min left \u00B7 saves to Portraits / sketches");
    // With a total of zero there is no step to name, so the general text stands in. The 40 s come
    // from the estimate.
    EXPECT_EQ(GenerationProgressTexts::detailText(runningJob(0, 0, {}, 40.0), "Portraits"),
              "Generating\u2026 \u00B7 less than a minute left \u00B7 saves to Portraits / sketches");
    EXPECT_EQ(GenerationProgressTexts::detailText(runningJob(3, 30), "Portraits"),
              "Step 3 of 30 \u00B7 saves to Portraits / sketches");
    // A job waiting for its server shows that in place of its step, with no time counting down.
    GenerationJob waiting = runningJob(12, 30, 90.0);
    waiting.waitingText = "Waiting for ComfyUI\u2026";
    EXPECT_EQ(GenerationProgressTexts::detailText(waiting, "Portraits"),
              "Waiting for ComfyUI\u2026 \u00B7 saves to Portraits / sketches");
    // The 500 seconds are there to show that a job which has not started generating gets no time,
    // even if one is set.
    GenerationJob queued = runningJob(0, 0, 500.0);
    queued.status = GenerationJobStatus::queued();
    queued.outputSubfolder.reset();
    EXPECT_EQ(GenerationProgressTexts::detailText(queued, "Portraits"), "Waiting \u00B7 saves to Portraits");
    queued.status = GenerationJobStatus::loadingModel();
    EXPECT_EQ(GenerationProgressTexts::detailText(queued, "Portraits"), "Loading model\u2026 \u00B7 saves to Portraits");
    // Follows the same rule as the folder the files are saved to: empty, "." and ".." pieces drop
    // out, so the text names the real place. If nothing is left, the project name stands alone.
    EXPECT_EQ(outputLocationText("Portraits", "./a//../b/"), "Portraits / a / b");
    EXPECT_EQ(outputLocationText("Portraits", ".."), "Portraits");
    EXPECT_EQ(generationStatusText(GenerationJobStatus::completed()), "Finishing\u2026");
    EXPECT_EQ(generationStatusText(GenerationJobStatus::failed("x")), "");

    GenerationJob batch = runningJob(1, 2);
    // The index counts from 0, so 1 reads as the second of four. The numbers appear only if the
    // job is among the ids passed; for any other job the title stays plain.
    batch.batchIndex = 1;
    batch.batchSize = 4;
    EXPECT_EQ(GenerationProgressTexts::titleText(batch, {batch.id}), "Generating 2 of 4") << "counted from 1";
    EXPECT_EQ(GenerationProgressTexts::titleText(batch, {QUuid::createUuid()}), "Generating");
    // Index 5 is the sixth image, more than the size of 4. The total is raised to the position, so
    // the title never reads "6 of 4".
    batch.batchIndex = 5;
    EXPECT_EQ(GenerationProgressTexts::titleText(batch, {batch.id}), "Generating 6 of 6");
}

JobRunItem item(JobRunItem::Phase phase, bool upscaled = false, std::optional<std::string> output = {}) {
    JobRunItem i;
    i.id = QUuid::createUuid();
    i.title = "cat";
    i.phase = phase;
    i.outputPath = std::move(output);
    if (upscaled) i.upscale = JobRunItem::Upscale{"cat.png", std::nullopt, {1024, 1024}, {4096, 4096}};
    return i;
}

TEST(TaskTextsTest, ThePillAndItsDigitTemplate) {
    using P = JobRunItem::Phase;
    EXPECT_FALSE(jobRunSummary({}).has_value());
    // The position is the number of ended items plus one: one done gives "2 of 3". Failed items
    // count as ended too, so two failures before a waiting item give "3 of 3". Once all have
    // ended, the text is "Done" and the flag turns true.
    EXPECT_EQ(jobRunSummary({item(P::done), item(P::running), item(P::waiting)}), (JobRunPill{"2 of 3", false}));
    EXPECT_EQ(jobRunSummary({item(P::done), item(P::failed)}), (JobRunPill{"Done", true}));
    EXPECT_EQ(jobRunSummary({item(P::failed), item(P::failed), item(P::waiting)}), (JobRunPill{"3 of 3", false}));
    // Digits become zeros and other characters stay, so the template keeps its width while the
    // numbers count up, and changes when a digit is added.
    EXPECT_EQ(digitWidthTemplate("9 of 10"), "0 of 00");
    EXPECT_EQ(digitWidthTemplate("10 of 10"), "00 of 00");
    EXPECT_EQ(digitWidthTemplate("Done"), "Done");
    // The last character takes four bytes in UTF-8 yet gives a single 0, so the template has to go
    // by whole characters and not by bytes.
    EXPECT_EQ(digitWidthTemplate("\u0663 of \u00BD \xF0\x9D\x9F\x98"), "0 of 0 0") << "numbers of every script";
    EXPECT_EQ(percentText(0.25), "25%");
    // 12.5 rounds up to 13, while 0.49 on the next line rounds down to 0.
    EXPECT_EQ(percentText(0.125), "13%");
    EXPECT_EQ(percentText(0.0049), "0%");
}

TEST(TaskTextsTest, TheRunPopoversTexts) {
    using P = JobRunItem::Phase;
    const auto upDone = item(P::done, true, "renders/upscale-cat.png");
    EXPECT_EQ(JobRunTexts::itemTitle(upDone), "Upscaled \u201Ccat\u201D");
    // A finished upscale shows its file name and the new size; a running one, further down, shows
    // the old size and the new one.
    EXPECT_EQ(JobRunTexts::itemSubtitle(upDone), "upscale-cat.png \u00B7 4096 \u00D7 4096");
    EXPECT_EQ(JobRunTexts::rowTitle(upDone), "upscale-cat.png");
    EXPECT_EQ(JobRunTexts::rowStatusText(upDone), "Done \u00B7 4096 \u00D7 4096");
    // The location comes from the item's outputSubfolder, which is not set here, and not from the
    // "renders" in its output path.
    EXPECT_EQ(JobRunTexts::locationText(upDone, "Portraits"), "Saved to Portraits");
    const auto upRunning = item(P::running, true);
    EXPECT_EQ(JobRunTexts::itemTitle(upRunning), "Upscaling \u201Ccat\u201D");
    EXPECT_EQ(JobRunTexts::itemSubtitle(upRunning), "1024 \u00D7 1024 \u2192 4096 \u00D7 4096");
    EXPECT_EQ(JobRunTexts::rowStatusText(upRunning), "");
    EXPECT_EQ(JobRunTexts::itemTitle(item(P::failed, true)), "Could not upscale \u201Ccat\u201D");
    auto generation = item(P::waiting);
    generation.outputSubfolder = "sketches";
    EXPECT_EQ(JobRunTexts::itemTitle(generation), "Generating");
    EXPECT_EQ(JobRunTexts::itemSubtitle(generation), "cat");
    EXPECT_EQ(JobRunTexts::locationText(generation, "Portraits"), "Saves to Portraits / sketches");
    EXPECT_EQ(JobRunTexts::itemTitle(item(P::done, false, "a.png")), "Generated");
    EXPECT_EQ(JobRunTexts::itemTitle(item(P::failed)), "Could not generate");
    auto untitled = item(P::waiting);
    // Without a title or an output file the row falls back to a name for its kind.
    untitled.title.clear();
    EXPECT_EQ(JobRunTexts::rowTitle(untitled), "Generation");
    untitled.upscale = JobRunItem::Upscale{};
    EXPECT_EQ(JobRunTexts::rowTitle(untitled), "Upscale");

    GenerationJob job;
    job.status = GenerationJobStatus::queued();
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, false), "Waiting");
    job.status = GenerationJobStatus::loadingModel();
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, false), "Loading the model");
    job.status = GenerationJobStatus::running(15, 60);
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, false), "25%");
    job.secondsLeft = 130;
    // 15 of 60 steps are 25%, and 130 seconds round up to 3 minutes.
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, true), "25% \u00B7 about 3 min left");
    job.secondsLeft = std::nan("");
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, true), "25%") << "a time that cannot be told is left out";
    job.secondsLeft.reset();
    // A job whose worker or server does not answer says so instead, while it is live.
    job.waitingText = "Local generation is not responding";
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, false), "Local generation is not responding");
    job.status = GenerationJobStatus::failed("Local generation stopped responding and was stopped");
    // Once the job has ended, its waiting text no longer counts, although it is still set.
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, false), "Generating");
    job.waitingText.reset();
    job.status = GenerationJobStatus::running(15, 60);
    EXPECT_EQ(JobRunTexts::progressFraction(item(P::running), &job, true), (JobRunTexts::Progress{0.25, true}));
    // A waiting item gets no progress with the last argument true, but does with false, as the
    // next line shows for the same job.
    EXPECT_EQ(JobRunTexts::progressFraction(item(P::waiting), &job, true), JobRunTexts::Progress{});
    EXPECT_EQ(JobRunTexts::progressFraction(item(P::waiting), &job, false), (JobRunTexts::Progress{0.25, true}));
    // A job of one step has no useful fraction: 1 of 1 would read as 100% while it still works.
    // The text names the activity instead, and the progress is not determinate.
    job.status = GenerationJobStatus::running(1, 1);
    EXPECT_EQ(JobRunTexts::progressStatusText(&job, true), "Upscaling");
    EXPECT_FALSE(JobRunTexts::progressFraction(item(P::running), &job, true).determinate);
    EXPECT_EQ(JobRunTexts::progressStatusText(nullptr, false), "Generating");

    EXPECT_EQ(JobRunTexts::listHeader({item(P::done), item(P::running), item(P::waiting)}), "Working on 2 of 3");
    // The finished header counts successes alone, so the failed item is missing from the 2, while
    // the working header above gives a position.
    EXPECT_EQ(JobRunTexts::listHeader({item(P::done), item(P::done), item(P::failed)}), "Finished 2 of 3");
}

// Presence is read after updateToolbarPresence(), which the test calls after each change of the
// run or its flags. The item is held when all items have ended and either showsDone or
// isPopoverOpen is set.
TEST_F(ActivityTest, TheRunHoldsTheToolbarItemOnlyWhenFinishedAndShownOrOpen) {
    JobRunModel run(&library->viewContext(), project);
    QSignalSpy presence(&run, &JobRunModel::toolbarPresenceChanged);
    using P = JobRunItem::Phase;
    run.setRun({item(P::done), item(P::running)});
    run.showsDone = true;
    run.updateToolbarPresence();
    EXPECT_FALSE(run.holdsToolbarItem());
    run.setRun({item(P::done), item(P::failed)});
    run.updateToolbarPresence();
    EXPECT_TRUE(run.holdsToolbarItem());
    run.showsDone = false;
    run.updateToolbarPresence();
    EXPECT_FALSE(run.holdsToolbarItem());
    run.isPopoverOpen = true;
    run.updateToolbarPresence();
    EXPECT_TRUE(run.holdsToolbarItem());
    run.updateToolbarPresence();
    // Three changes, on, off and on again; the repeated call just above sends no signal.
    EXPECT_EQ(presence.count(), 3);
    // The popover still counts as open here, yet an empty run holds nothing.
    run.setRun({});
    run.updateToolbarPresence();
    EXPECT_FALSE(run.holdsToolbarItem());

    // The saved output's record, when the library has it.
    auto record = library->viewContext().fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(project)));
    auto media = library->viewContext().insert<MediaEntity>();
    MediaMetadata m;
    m.relativePath = "renders/cat.png";
    m.mediaType = "image";
    media->apply(m);
    // The record has to belong to the run's project to be found by its path.
    media->setProject(record);
    library->viewContext().save();
    EXPECT_EQ(run.outputMedia(item(P::done, false, "renders/cat.png")), media);
    EXPECT_EQ(run.outputMedia(item(P::done, false, "renders/dog.png")), nullptr);
    // An item without an output path gives null as well, like a path the library does not know.
    EXPECT_EQ(run.outputMedia(item(P::done)), nullptr);
}

}  // namespace
}  // namespace vardel
