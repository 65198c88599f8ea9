// Jobs on the loopback test server: a template filled, queued, followed and saved into a real
// project folder, then indexed; and the faults of the retrieval (limits, missing images, lost
// transfers, disk space, the end of the retry schedule, hostile names) and of the event stream's
// ends (early ends, closing reports after a failure, the server's error texts).
#include "Vardel/comfyui/comfyui_output_error.h"
#include "Vardel/comfyui/tests/comfyui_fixture.h"
#include "Vardel/support/testing/sanitizer_build.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {
using comfy::StartingImageSource;

using namespace std::chrono_literals;

// Starts each test with a service already connected to the loopback server and running on the
// fixture's manual clock. A test sets the server's behaviour, submits, then waits by pumping the
// event loop. Retry pauses don't elapse by themselves, so a test that needs one to pass has to
// advance the clock.
class JobsTest : public ComfyUIFixture {
protected:
    // The base set-up must run first, because it provides the server and service used here. A
    // failed connection is a fatal failure in SetUp, so googletest skips the test body rather than
    // letting it fail later for a less obvious reason.
    void SetUp() override {
        ComfyUIFixture::SetUp();
        server->config({{"preview_png", true}});
        ASSERT_TRUE(connectNow()) << service->connectionStatus().message;
    }

    // Reads the directory where downloads wait before they are moved into the project. An empty
    // result after a job has ended means that nothing was left behind, whether the job completed
    // or failed.
    std::vector<std::string> staged() { return filesIn(service->outputStagingDirectory); }

    // Runs the retrieval's schedule on the clock until the job has ended or the steps are used up.
    // Each step lets the event stream's messages in before the clock moves on (longer in a slower
    // sanitizer build): a clock run ahead of them reads as a deaf stream that is opened again, and
    // the retrieval's count of attempts starts over.
    bool runScheduleUntilEnded(const QUuid& id, int steps = 40) {
        // The step count bounds the loop, so a job that keeps retrying makes the helper return
        // false instead of hanging the test.
        for (int i = 0; i < steps && !ended(id); ++i) {
            // Waits in real time for one of two events: the job ends, or something schedules a
            // pause that the clock can be moved to.
            pumpUntil([&] { return ended(id) || !clock->waiting().empty(); }, 5000);
            pumpFor(static_cast<int>(scaledWait(20)));
            if (ended(id)) break;
            // The list is read again after the pumping, since pauses may have been made or
            // cancelled meanwhile. It is sorted soonest first, so advancing by its front reaches
            // just the next due pause and skips none.
            const auto waiting = clock->waiting();
            if (!waiting.empty()) clock->advance(waiting.front());
        }
        // The last advance may only have started work whose result arrives through the event loop,
        // so the end is awaited once more before the answer is given.
        return pumpUntil([&] { return ended(id); }, 5000);
    }
};

TEST_F(JobsTest, AFilledTemplateIsQueuedFollowedSavedAndIndexedWithItsPromptAndSeed) {
    std::vector<std::pair<int, int>> progress;
    bool sawPreview = false;
    QObject::connect(generation.get(), &GenerationService::jobsChanged, [&] {
        // A running job can have no step count yet, which shows as a total of 0. Such states are
        // left out, so the list holds real step and total pairs only.
        for (const auto& job : generation->jobs())
            if (job.status.isRunning() && job.status.total() > 0) progress.emplace_back(job.status.step(), job.status.total());
    });
    // The flag stays set once a preview has been seen, so the check at the end doesn't depend on
    // previews still being held after the job has ended.
    QObject::connect(generation.get(), &GenerationService::previewsChanged, [&] {
        sawPreview = sawPreview || !generation->previews().empty();
    });
    auto outcome = submitNow({{"prompt", V("a lighthouse at dusk")}, {"seed", V(4242)}, {"steps", V(4)}});
    ASSERT_TRUE(outcome.result) << localizedDescription(outcome.error);
    const GenerationJob& job = outcome.result->job;
    EXPECT_EQ(job.backend, GenerationBackendID::comfyUI);
    EXPECT_EQ(job.prompt, "a lighthouse at dusk");
    EXPECT_EQ(job.templateID, std::optional<std::string>("test.lighthouse"));
    EXPECT_EQ(outcome.result->resolvedValues.at("seed"), V(4242));
    // No starting image was given, so the resolved values must not name one. The test for starting
    // images below covers the opposite case, where the key holds the picture's display name.
    EXPECT_FALSE(outcome.result->resolvedValues.contains("sourceImage"));
    ASSERT_TRUE(waitEnded(job.id));
    ASSERT_EQ(statusOf(job.id), GenerationJobStatus::completed()) << statusOf(job.id).message();
    // Only the last pair is compared: with 4 steps asked for, it must be 4 of 4. Repeated or
    // skipped pairs before it don't matter.
    EXPECT_EQ(progress.back(), std::make_pair(4, 4));
    EXPECT_TRUE(sawPreview) << "the previews of the running prompt reached its job";

    const auto names = filesIn(root);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("ComfyUI_") && names[0].ends_with(".png")) << names[0];
    EXPECT_TRUE(staged().empty()) << "the staged file was moved into the project";
    // Indexed, with the prompt and seed read back from the file's workflow chunk.
    auto record = media(names[0]);
    // The record is fetched by the saved file's name, so this fails if the file reached the folder
    // but was not indexed.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->prompt(), std::optional<std::string>("a lighthouse at dusk"));
    EXPECT_EQ(record->seed(), std::optional<std::string>("4242"));
    // A finished job must leave neither of the service's lists of prompt IDs holding its entry.
    EXPECT_TRUE(service->executionFinishedPromptIDs().empty());
    EXPECT_TRUE(service->retrievingPromptIDs().empty());
}

TEST_F(JobsTest, NegativeSeedsAreSentAsZero) {
    // Pairs the values submitted with the seed expected after resolution: -1 becomes 0, a missing
    // seed takes the default of -1 and so also becomes 0, and 42 passes unchanged.
    struct Case {
        GenerationValues values;
        V expected;
    };
    const Case cases[] = {
        {{{"seed", V(-1)}}, V(0)},
        {{}, V(0)},  // no value: the default of -1
        {{{"seed", V(42)}}, V(42)},
    };
    for (const auto& c : cases) {
        auto outcome = submitNow(c.values);
        ASSERT_TRUE(outcome.result) << localizedDescription(outcome.error);
        // Checks the value reported back to the caller. The completed status below checks the
        // value that was actually sent, since the server would have failed the job on -1.
        EXPECT_EQ(outcome.result->resolvedValues.at("seed"), c.expected);
        ASSERT_TRUE(waitEnded(outcome.result->job.id));
        EXPECT_EQ(statusOf(outcome.result->job.id), GenerationJobStatus::completed()) << "the server refuses -1";
    }
}

TEST_F(JobsTest, ARefusedPromptRegistersNoJob) {
    WorkflowTemplate tmpl = lighthouseTemplate();
    // Names a checkpoint the server doesn't have, so the refusal comes as the reply to the queue
    // request and not later as an execution error.
    tmpl.workflow["4"].inputs["ckpt_name"] = V("missing.safetensors");
    auto outcome = submitNow({}, tmpl);
    ASSERT_FALSE(outcome.result);
    // The outcome carries its error as an exception pointer, so it has to be rethrown to reach the
    // typed fields. An error of another type isn't caught here and fails the test as an uncaught
    // exception.
    try {
        std::rethrow_exception(outcome.error);
    } catch (const comfyui::ComfyUIError& e) {
        EXPECT_EQ(e.errorCase(), comfyui::ComfyUIError::Case::promptRejected);
        EXPECT_EQ(e.statusCode(), 400);
    }
    EXPECT_TRUE(generation->jobs().empty());
}

TEST_F(JobsTest, AnExecutionErrorFailsTheJobWithTheTrimmedTextAndItsClosingReportRecordsNothing) {
    // The message has a full path and a trailing newline. The job's text must lose both, keeping
    // only the file name broken.safetensors, while the log must still hold the path.
    server->config({{"exception_message",
                     "Error while deserializing header: /home/ana/ComfyUI/models/checkpoints/broken.safetensors\n"}});
    // Capture and debug logging are both on before the submission, so that lines written at any
    // point of the job can be found afterwards.
    ScopedLogCapture logs;
    AppLogger::setDebugLogging(true);
    // The test server fails a sampler seed of -1; the template's rule would send 0, so the graph says -1.
    WorkflowTemplate tmpl = lighthouseTemplate();
    tmpl.parameters.erase(std::remove_if(tmpl.parameters.begin(), tmpl.parameters.end(),
                                         [](const TemplateParameter& p) { return p.id == "seed"; }),
                          tmpl.parameters.end());
    // Written straight into the graph. With the seed parameter removed above, nothing overwrites
    // this value on submission.
    tmpl.workflow["3"].inputs["seed"] = V(-1);
    auto outcome = submitNow({}, tmpl);
    ASSERT_TRUE(outcome.result);
    const QUuid id = outcome.result->job.id;
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::failed("Error while deserializing header: broken.safetensors"));
    // The server's "executing" with no node follows its error: no early end is kept for it.
    ASSERT_TRUE(pumpUntil([&] { return !server->state()["history"].empty(); }));
    // The check below is for something that must not happen, so there is no event to wait for.
    // This pause gives a late closing report time to arrive and be handled first.
    pumpFor(200);
    EXPECT_TRUE(service->earlyTerminals().empty());
    bool wholeTextLogged = false;
    std::vector<std::string> failureLines;
    // QUuid's default text has braces around it. The form without them is the one searched for in
    // the log lines.
    const std::string jobText = id.toString(QUuid::WithoutBraces).toStdString();
    for (const auto& line : logs.lines("ComfyUI")) {
        // The path is looked for in every captured ComfyUI line, while the failure lines are
        // narrowed to those naming this job. The two may be different lines.
        wholeTextLogged = wholeTextLogged || line.message.find("/home/ana/ComfyUI/models") != std::string::npos;
        if (line.message.find(jobText) != std::string::npos) failureLines.push_back(line.message);
    }
    AppLogger::setDebugLogging(false);
    EXPECT_TRUE(wholeTextLogged) << "the log keeps the whole text";
    // One line tells of the failure, with the job and the reason.
    ASSERT_EQ(std::count_if(failureLines.begin(), failureLines.end(),
                            [](const std::string& l) { return l.find(" failed: ") != std::string::npos; }),
              1)
        << ::testing::PrintToString(failureLines);
    const auto failed = std::find_if(failureLines.begin(), failureLines.end(),
                                     [](const std::string& l) { return l.find(" failed: ") != std::string::npos; });
    EXPECT_NE(failed->find("Error while deserializing header: broken.safetensors"), std::string::npos) << *failed;
}

TEST_F(JobsTest, AnEndThatArrivesBeforeTheQueueReplyIsActedOnOnceTheJobIsRegistered) {
    // Here the end reaches the service while it has no job for that prompt yet. It must be kept as
    // an early end and applied when the reply registers the job; otherwise the job would wait for
    // an end that has already been sent.
    server->config({{"finish_before_reply", true}});
    const QUuid id = submitJob();
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    EXPECT_EQ(filesIn(root).size(), 1u);
    // The early end is removed once it has been used, so it doesn't take up one of the limited
    // places.
    EXPECT_TRUE(service->earlyTerminals().empty());
}

// The server sends each step once: a step sent before the queue reply shows once the job is
// registered, not only at the next step (a held step would show none).
TEST_F(JobsTest, AStepThatArrivesBeforeTheQueueReplyShowsOnceTheJobIsRegistered) {
    // The stream must be open before the submission. A step sent while nobody listens would be
    // lost, and the test would then fail for a reason unrelated to registration.
    ASSERT_TRUE(streamOpen());
    // The hold keeps the prompt from going on to further steps, so the 1 of 3 seen below can only
    // come from the step sent before the reply. The release request lets the job finish.
    server->config({{"hold", true}, {"step_before_reply", true}});
    const QUuid id = submitJob();
    ASSERT_FALSE(id.isNull());
    ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning() && statusOf(id).total() > 0; }));
    EXPECT_EQ(statusOf(id).step(), 1);
    EXPECT_EQ(statusOf(id).total(), 3);
    server->post("/_test/release", Json::object());
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
}

TEST_F(JobsTest, EarlyEndsKeepTheFiftyLatestAndAFailureIsNotReplaced) {
    // Records p0 to p50, which is 51 entries for 50 places. The oldest, p0, is dropped, leaving p1
    // at the front and p50 at the back.
    for (int i = 0; i < 51; ++i) service->recordEarlyTerminal("p" + std::to_string(i), ComfyUIService::EarlyTerminal::finished());
    ASSERT_EQ(service->earlyTerminals().size(), 50u);
    EXPECT_EQ(service->earlyTerminals().front().first, "p1");
    EXPECT_EQ(service->earlyTerminals().back().first, "p50");
    // p7 is already held as finished. The failure replaces that entry, and the finish after it
    // must not replace the failure, so a job can't be reported as completed after an error. Both
    // calls reuse p7's entry, so the size stays at 50.
    service->recordEarlyTerminal("p7", ComfyUIService::EarlyTerminal::failed("boom"));
    service->recordEarlyTerminal("p7", ComfyUIService::EarlyTerminal::finished());
    const auto p7 = std::find_if(service->earlyTerminals().begin(), service->earlyTerminals().end(),
                                 [](const auto& e) { return e.first == "p7"; });
    ASSERT_NE(p7, service->earlyTerminals().end());
    EXPECT_EQ(p7->second, ComfyUIService::EarlyTerminal::failed("boom"));
    EXPECT_EQ(service->earlyTerminals().size(), 50u);
}

TEST_F(JobsTest, OutputLimitsAndKindsEndTheJobWithTheirText) {
    struct Case {
        const char* name;
        Json config;
        std::string expected;
    };
    const Case cases[] = {
        {"preview images only", {{"image_type", "temp"}}, ComfyUIOutputError::onlyPreviewOutputs().errorDescription()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->config(c.config);
        const QUuid id = submitJob();
        ASSERT_TRUE(waitEnded(id));
        EXPECT_EQ(statusOf(id), GenerationJobStatus::failed(c.expected));
        EXPECT_TRUE(requestsTo("/view").empty()) << "nothing was downloaded";
        EXPECT_TRUE(staged().empty());
    }
}

// A job takes all of its images or none: 64 are all saved, 65 fail the job before any download
// and leave nothing half imported.
TEST_F(JobsTest, SixtyFourImagesAreAllSavedAndSixtyFiveFailTheJobBeforeAnyDownload) {
    struct Case {
        int images;
        std::optional<std::string> failure;
    };
    // The failing case has to come first: it expects an empty project folder, and the 64 files
    // saved by the other case would still be there.
    const Case cases[] = {
        {65, "The workflow produced 65 images, but Vardel accepts at most 64 per job. Reduce the batch size in the "
             "workflow."},
        {64, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.images);
        server->reset();
        server->config({{"images", c.images}});
        const QUuid id = submitJob();
        ASSERT_TRUE(waitEnded(id));
        if (c.failure) {
            EXPECT_EQ(statusOf(id), GenerationJobStatus::failed(*c.failure));
            EXPECT_TRUE(requestsTo("/view").empty()) << "nothing was downloaded";
            EXPECT_TRUE(filesIn(root).empty());
        } else {
            ASSERT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
            // One request for each image, with no repeats.
            EXPECT_EQ(requestsTo("/view").size(), 64u);
            EXPECT_EQ(filesIn(root).size(), 64u);
        }
        EXPECT_TRUE(staged().empty());
    }
    // Both jobs leave a history row, the failed one included. Neither row may carry the key for
    // images that were not imported, because a job is never partly taken. Rows without parameters
    // have nothing to check.
    const auto history = rows();
    ASSERT_EQ(history.size(), 2u);
    for (const auto& row : history) {
        if (row->parameters()) {
            EXPECT_FALSE(row->parameters()->contains("comfyUIImagesNotImported"));
        }
    }
}

TEST_F(JobsTest, TheJobsByteBudgetCapsTheDownloadsAndRemovesWhatWasStaged) {
    // Three images of 1000 bytes need 3000 bytes against a budget of 2500. The first two use 2000,
    // so the third is requested but passes the limit with only 500 left. That is why three
    // requests are expected although nothing is kept.
    server->config({{"images", 3}, {"image_bytes", 1000}});
    service->outputByteBudget = 2500;
    const QUuid id = submitJob();
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::failed(ComfyUIOutputError::outputsTooLarge().errorDescription()));
    EXPECT_EQ(requestsTo("/view").size(), 3u);
    EXPECT_TRUE(staged().empty()) << "the two staged images and the partial third are gone";
    EXPECT_TRUE(filesIn(root).empty());
}

TEST_F(JobsTest, TooLittleFreeSpaceFailsClearlyBeforeAnyDownload) {
    // The counter shows that the service really consulted the replaced probe. It is atomic, so the
    // count holds whichever thread asks.
    std::atomic<std::int64_t> asked{0};
    service->availableCapacity = [&](const fs::path&) {
        ++asked;
        return std::int64_t(600'000'000);
    };
    const QUuid id = submitJob();
    ASSERT_TRUE(waitEnded(id));
    // The error takes the space needed and then the space available. The need is one image of the
    // largest accepted size plus the margin, which the reported 600,000,000 bytes don't cover.
    EXPECT_EQ(statusOf(id), GenerationJobStatus::failed(ComfyUIOutputError::notEnoughSpace(
                                                            ComfyUIOutputError::maximumImageBytes +
                                                                ComfyUIService::diskSpaceMargin,
                                                            600'000'000)
                                                            .errorDescription()));
    EXPECT_GT(asked.load(), 0);
    EXPECT_TRUE(requestsTo("/view").empty());
    EXPECT_TRUE(staged().empty());
}

TEST_F(JobsTest, AMissingImageFailsAfterFourAnswersOf404) {
    server->fault({{"path", "/view"}, {"kind", "status"}, {"status", 404}});
    const QUuid id = submitJob();
    ASSERT_TRUE(runScheduleUntilEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::failed("ComfyUI returned HTTP 404"));
    // Four requests are the first attempt and three retries. Unlike the status 500 in the next
    // test, a 404 doesn't keep the job trying for as long as it is connected.
    EXPECT_EQ(requestsTo("/view").size(), 4u);
    EXPECT_TRUE(staged().empty());
}

// A failure that may pass is tried again after 2, 5, 15 and then every 30 seconds for as long as
// the service stays connected and the job live, and the job completes once it passes.
TEST_F(JobsTest, AFailureThatMayPassIsRetriedEveryThirtySecondsWhileConnected) {
    // The check of live jobs would find the prompt finished and cut each pause short: it waits here.
    service->activeJobPollInterval = std::chrono::hours(10);
    // SetUp has already connected with the usual interval, so the service connects again after the
    // change for the new interval to apply.
    ASSERT_TRUE(connectNow());
    server->fault({{"path", "/view"}, {"kind", "status"}, {"status", 500}});
    const QUuid id = submitJob();
    std::vector<std::chrono::milliseconds> pauses;
    for (std::size_t attempt = 1; attempt <= 14; ++attempt) {
        // Two pauses must be waiting: the retry and the 10-hour check of live jobs. Counting
        // requests alone isn't enough, because a request is recorded before its failure has been
        // handled and the retry scheduled.
        ASSERT_TRUE(pumpUntil([&] { return requestsTo("/view").size() == attempt && clock->waiting().size() == 2; }))
            << attempt;
        ASSERT_TRUE(statusOf(id).isLive()) << "attempt " << attempt << ": " << statusOf(id).message();
        // The front is the soonest pause and therefore the retry. All the retries together take
        // 352 seconds, far less than the check's 10 hours.
        pauses.push_back(clock->waiting().front());
        // The fourteenth pause is recorded but left waiting, so that the fault can be lifted
        // before it runs out.
        if (attempt == 14) break;
        clock->advance(pauses.back());
    }
    const std::vector<std::chrono::milliseconds> expected{2000ms,  5000ms,  15000ms, 30000ms, 30000ms,
                                                          30000ms, 30000ms, 30000ms, 30000ms, 30000ms,
                                                          30000ms, 30000ms, 30000ms, 30000ms};
    EXPECT_EQ(pauses, expected);
    // The prompt still counts as being retrieved during a pause between attempts, not only while a
    // request is under way.
    EXPECT_EQ(service->retrievingPromptIDs().size(), 1u);
    // Lifts the fault, so the attempt that follows the pending 30-second pause succeeds.
    server->reset();
    clock->advance(30000ms);
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    EXPECT_TRUE(service->retrievingPromptIDs().empty());
    EXPECT_TRUE(service->executionFinishedPromptIDs().empty());
}

TEST_F(JobsTest, ATransferCutShortIsRetriedAndLeavesNoPartialFile) {
    server->config({{"images", 2}});
    // The reply announces 200000 bytes but stops after 65536, so the download ends with a partial
    // file on disk.
    server->fault({{"path", "/view"}, {"kind", "cut"}, {"length", 200000}, {"send", 65536}});
    const QUuid id = submitJob();
    // A single request with the retry pending shows that the second image isn't requested once the
    // first has failed.
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("/view").size() == 1 && clock->waiting().size() == 2; }));
    EXPECT_TRUE(staged().empty()) << "the partial download was removed";
    EXPECT_TRUE(statusOf(id).isLive());
    server->reset();
    // The first retry is due after 2 seconds, so this advance reaches it exactly.
    clock->advance(2000ms);
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    EXPECT_EQ(filesIn(root).size(), 2u);
}

TEST_F(JobsTest, ServerChosenNamesAreSavedInsideTheProject) {
    // Builds a small valid PNG in memory, so that the file is accepted as an image and only its
    // name is unusual. It is encoded as Base64 because the fault description is JSON, which can't
    // hold raw bytes.
    const std::string png = [] {
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes.toBase64().toStdString();
    }();
    for (const char* name : {"../../x.png", "/etc/x"}) {
        SCOPED_TRACE(name);
        // A faithful server refuses such names on /view; a hostile one serves them.
        server->config({{"filename", name}});
        server->fault({{"path", "/view"}, {"kind", "serve"}, {"b64", png}});
        const QUuid id = submitJob();
        ASSERT_TRUE(waitEnded(id));
        EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    }
    // Only the last part of each name is kept. "../../x.png" becomes x.png; "/etc/x" becomes x,
    // gains the extension, and then takes the suffix _2 because x.png is already there.
    EXPECT_EQ(filesIn(root), (std::vector<std::string>{"x.png", "x_2.png"}));
    EXPECT_FALSE(fs::exists(base / "x.png"));
    EXPECT_FALSE(fs::exists("/etc/x.png"));
}

TEST_F(JobsTest, AStartingImageIsPreparedAndUploadedOncePerPressAndSize) {
    const fs::path picture = base / "start.png";
    // The picture is 120 by 60 while the template's latent is 64 by 48. Both size and proportions
    // differ, so an unprepared upload would be noticed below.
    QImage image(120, 60, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG"));
    // Both submissions share this object, which is how the second one finds the name stored by the
    // first and skips its own upload.
    auto uploads = std::make_shared<StartingImageUploads>();
    const QUuid batch = QUuid::createUuid();
    std::vector<ComfyUIService::GenerationResult> results;
    for (int index = 1; index <= 2; ++index) {
        std::optional<ComfyUIService::SubmissionOutcome> outcome;
        ComfyUIService::Submission s;
        s.workflowTemplate = lighthouseTemplate();
        s.projectID = project;
        s.startingImage = StartingImageSource{picture, "Start Picture"};
        s.uploads = uploads;
        s.batchID = batch;
        s.batchSize = 2;
        s.batchIndex = index;
        service->submit(std::move(s), [&](ComfyUIService::SubmissionOutcome o) { outcome = std::move(o); });
        ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        ASSERT_TRUE(outcome->result) << localizedDescription(outcome->error);
        results.push_back(*outcome->result);
    }
    const auto uploadsSent = requestsTo("/upload/image");
    ASSERT_EQ(uploadsSent.size(), 1u) << "one preparation and upload for the press";
    // The lookup takes the picture's path and the target size together, so another size of the
    // same picture would be a separate entry.
    const auto stored = uploads->name(picture, 64, 48);
    ASSERT_TRUE(stored);
    // The prefix has 13 characters and the extension 4, which leaves exactly 36 between them and a
    // total of 53.
    EXPECT_TRUE(stored->starts_with("vardel-start-") && stored->ends_with(".png") && stored->size() == 13 + 36 + 4)
        << *stored;
    // The server keeps the prepared picture at exactly the latent's size.
    QImage uploaded(QString::fromStdString((server->dataDir() / "input" / *stored).string()));
    EXPECT_EQ(uploaded.size(), QSize(64, 48));
    for (int i = 0; i < 2; ++i) {
        // The resolved values keep the picture's display name, not the generated name under which
        // the server stored it.
        EXPECT_EQ(results[i].resolvedValues.at("sourceImage"), V("Start Picture"));
        // Batch indexes count from 1, while the results are held from 0.
        EXPECT_EQ(results[i].job.batchIndex, i + 1);
        EXPECT_EQ(results[i].job.batchID, std::optional<QUuid>(batch));
        ASSERT_TRUE(waitEnded(results[i].job.id));
        EXPECT_EQ(statusOf(results[i].job.id), GenerationJobStatus::completed()) << statusOf(results[i].job.id).message();
    }
    EXPECT_FALSE(fs::exists(fs::path(QDir::tempPath().toStdString()) / *stored)) << "the work file is removed";
}

TEST_F(JobsTest, ATemplateThatCannotStartFromAPictureIsRefusedBeforeAnyUpload) {
    const fs::path picture = base / "start.png";
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG"));
    // Two templates, each missing one thing a starting image needs: the first has no denoise
    // parameter, the second has a LoadImage node where the latent node was. Both must be refused
    // with the same text.
    WorkflowTemplate noDenoise = lighthouseTemplate();
    std::erase_if(noDenoise.parameters, [](const TemplateParameter& p) { return p.fieldName == "denoise"; });
    WorkflowTemplate noLatent = lighthouseTemplate();
    noLatent.workflow["5"] = {"LoadImage", {{"image", V("x.png")}}};
    for (const WorkflowTemplate& tmpl : {noDenoise, noLatent}) {
        std::optional<ComfyUIService::SubmissionOutcome> outcome;
        ComfyUIService::Submission s;
        s.workflowTemplate = tmpl;
        s.projectID = project;
        s.startingImage = StartingImageSource{picture, "p"};
        service->submit(std::move(s), [&](ComfyUIService::SubmissionOutcome o) { outcome = std::move(o); });
        ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
        ASSERT_FALSE(outcome->result);
        EXPECT_EQ(localizedDescription(outcome->error),
                  "The Lighthouse template cannot use a starting image. Choose a template that starts from an empty "
                  "latent image, or remove the starting image.");
    }
    // Checked after both attempts, so neither template may have sent a picture or registered a
    // job.
    EXPECT_TRUE(requestsTo("/upload/image").empty());
    EXPECT_TRUE(generation->jobs().empty());
}

TEST_F(JobsTest, SubmittingWhileDisconnectedFailsFirst) {
    service->disconnect();
    auto outcome = submitNow();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(localizedDescription(outcome.error), "Connection failed: Not connected");
    // An empty request list shows that the error comes from the service's own check of the
    // connection and not from a failed attempt to reach the server.
    EXPECT_TRUE(requestsTo("/prompt").empty());
}

}  // namespace
}  // namespace vardel::test
