#include "Vardel/upscale/job_run_follower.h"
#include "Vardel/upscale/tests/upscale_service_fixture.h"
#include "diagnostics/faultline/testing/report_capture.h"

#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/upscale/tests/job_run_probe.h"

#include <QSignalSpy>

namespace vardel::test {

fs::path LocalServiceTest::writePNG(const std::string& name, int width, int height) const {
    const fs::path path = base / name;
    writeBytes(path, pngParts(width, height).with({}));
    return path;
}

namespace {

#if defined(VARDEL_UPSCALE_LUMAGEN) && defined(VARDEL_UPSCALE_TINY_MODEL)

// The size is taken straight from the PNG header: 8 signature bytes, 4 of chunk length and 4 of
// chunk type put the width at byte 16 and the height at 20, so 24 bytes are enough. A shorter file
// gives {0, 0}, which fails the caller's comparison instead of reading past the end. The signature
// itself is not checked.
std::pair<int, int> pngSize(const fs::path& file) {
    const std::string bytes = readBytes(file);
    if (bytes.size() < 24) return {0, 0};
    const auto word = [&](std::size_t at) {
        // PNG integers are big-endian: 00 00 00 60 in hex gives 96. The cast to uint8_t comes
        // first because char may be signed, and a byte of 0x80 or more would otherwise spread its
        // sign over the higher bytes.
        return static_cast<int>((std::uint32_t(std::uint8_t(bytes[at])) << 24) |
                                (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]));
    };
    return {word(16), word(20)};
}

// The order in which jobs enter a status kind, as the generation service reports it.
class StatusOrder {
public:
    explicit StatusOrder(GenerationService& service) : service_(service) {
        QObject::connect(&service, &GenerationService::jobsChanged, &service, [this] { record(); });
    }
    // An id is listed once for every time its job entered the kind, so comparing the result with
    // the enqueued ids checks the order and also that no job entered it twice.
    std::vector<QUuid> entered(GenerationJobStatus::Kind kind) const {
        std::vector<QUuid> ids;
        for (const auto& [id, k] : order_)
            if (k == kind) ids.push_back(id);
        return ids;
    }
    // The highest count found in a single snapshot of the job list; it does not go down when jobs
    // end.
    int mostRunningAtOnce = 0;

private:
    // Compares the whole job list with the kinds noted at the previous signal and appends the
    // differences. Progress within a kind adds nothing. Jobs that change in the same signal are
    // appended in the order of jobs(), and a kind that came and went between two signals is not
    // recorded.
    void record() {
        int running = 0;
        for (const auto& job : service_.jobs()) {
            auto kind = job.status.kind();
            // Loading counts as running, so two jobs loading their models side by side would
            // already raise the maximum to 2.
            if (kind == GenerationJobStatus::Kind::loadingModel || kind == GenerationJobStatus::Kind::running) ++running;
            auto& last = last_[job.id];
            // The lookup in last_ inserts a default kind for a new job. If the job's first real
            // kind equals that default, the comparison sees no change; seen_ makes sure the first
            // sighting is recorded all the same.
            if (last != kind || !seen_.contains(job.id)) {
                seen_.insert(job.id);
                last = kind;
                order_.emplace_back(job.id, kind);
            }
        }
        mostRunningAtOnce = std::max(mostRunningAtOnce, running);
    }
    GenerationService& service_;
    std::map<QUuid, GenerationJobStatus::Kind> last_;
    std::set<QUuid> seen_;
    std::vector<std::pair<QUuid, GenerationJobStatus::Kind>> order_;
};

// An id that is not in the list gives ids.size(), which sorts after every id present. A "less
// than" check can therefore pass with its right-hand id missing, so callers first make sure that
// both jobs completed.
std::size_t indexOf(const std::vector<QUuid>& ids, const QUuid& id) {
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

TEST_F(UpscaleServiceTest, TwoGeneratorFilesAreUpscaledBesideThemWithTheirMetadata) {
    const fs::path fixtures = fs::path(VARDEL_FIXTURES_DIR) / "generator-files" / "sd-parsers";
    if (!fs::exists(fixtures)) GTEST_SKIP() << "no generator files at " << fixtures;
    fs::create_directories(root / "Birds");
    // The sources are copied into the project because the result is written beside its source. The
    // fixtures stay as they were and serve as the reference for the text entries below.
    fs::copy_file(fixtures / "automatic1111_cropped.png", root / "Birds" / "automatic1111_cropped.png");
    fs::copy_file(fixtures / "img2img_cropped.png", root / "img2img_cropped.png");
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, tinyDescriptor(true));
    ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::ready());

    // The generator files are 1 × 1 pictures: a long edge of 32 is what they can take.
    auto a1111 = requestFor(root / "Birds" / "automatic1111_cropped.png", LocalUpscaleSize::longEdge(32), "Birds");
    auto comfy = requestFor(root / "img2img_cropped.png", LocalUpscaleSize::longEdge(32));
    // This prompt differs from the one in the file's own text, so the checks can tell the two
    // apart: the file's parameters entry must survive, and the library prompt must turn up in the
    // XMP.
    a1111.metadata.prompt = "a library prompt";
    const auto first = service.enqueue(a1111);
    const auto second = service.enqueue(comfy);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->templateName, "Upscale \u00d732");
    EXPECT_EQ(first->outputSubfolder, std::optional<std::string>("Birds"));
    EXPECT_EQ(second->outputSubfolder, std::nullopt);
    ASSERT_TRUE(waitUpscaleIdle());
    ASSERT_EQ(statusOf(first->id), GenerationJobStatus::completed()) << statusOf(first->id).message();
    ASSERT_EQ(statusOf(second->id), GenerationJobStatus::completed()) << statusOf(second->id).message();

    const fs::path outA = root / "Birds" / "automatic1111_cropped upscaled x32.png";
    const fs::path outB = root / "img2img_cropped upscaled x32.png";
    ASSERT_TRUE(fs::is_regular_file(outA));
    ASSERT_TRUE(fs::is_regular_file(outB));
    EXPECT_EQ(pngSize(outA), std::pair(32, 32));
    EXPECT_EQ(pngSize(outB), std::pair(32, 32));

    const auto sourceA = pngTextEntries(fixtures / "automatic1111_cropped.png");
    const auto chunksA = pngTextEntries(outA);
    ASSERT_TRUE(chunksA.contains("parameters"));
    // The original parameters text must be kept whole with the upscale's values appended, so what
    // the generator recorded can still be read from the upscaled file.
    EXPECT_EQ(chunksA.at("parameters"),
              sourceA.at("parameters") + ", Upscale: SeedVR2 3B x32, Detail: 0.5, Upscaled size: 32x32");
    ASSERT_TRUE(chunksA.contains("XML:com.adobe.xmp"));
    EXPECT_NE(chunksA.at("XML:com.adobe.xmp").find("trainedAlgorithmicMedia"), std::string::npos);
    EXPECT_NE(chunksA.at("XML:com.adobe.xmp").find("a library prompt"), std::string::npos);
    const auto sourceB = pngTextEntries(fixtures / "img2img_cropped.png");
    const auto chunksB = pngTextEntries(outB);
    // This source carries its data as prompt and workflow entries. Both must be copied unchanged,
    // and no parameters entry may be made up for a file that had none.
    EXPECT_EQ(chunksB.at("prompt"), sourceB.at("prompt"));
    EXPECT_EQ(chunksB.at("workflow"), sourceB.at("workflow"));
    EXPECT_FALSE(chunksB.contains("parameters"));
    EXPECT_TRUE(chunksB.contains("XML:com.adobe.xmp"));

    // Indexed, with the upscale badge's factor read back from the file.
    ASSERT_TRUE(pumpUntil([&] { return media("Birds/automatic1111_cropped upscaled x32.png") &&
                                       media("img2img_cropped upscaled x32.png"); }, 60'000));
    EXPECT_EQ(media("Birds/automatic1111_cropped upscaled x32.png")->upscaleScale(), std::optional<double>(32));
    // Nothing is left in the service's folders, and the history has the run's seed.
    std::error_code ec;
    // The prepared folder may be gone altogether. is_empty then reports its error through ec and
    // returns false, so the second half of the condition is what accepts a missing folder.
    EXPECT_TRUE(fs::is_empty(service.preparedDirectory(), ec) || !fs::exists(service.preparedDirectory()));
    EXPECT_TRUE(fs::is_empty(service.stagingDirectory(), ec));
    const auto history = rows();
    ASSERT_EQ(history.size(), 2u);
    for (const auto& row : history) EXPECT_TRUE(row->parameters()->count("seed"));
    EXPECT_EQ(gate.owner(), std::nullopt);
}

TEST_F(UpscaleServiceTest, ThreeUpscalesRunOneAtATimeInTheOrderTheyCame) {
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, tinyDescriptor(true));
    // Connected before the first enqueue, so that no early status change is missed.
    StatusOrder order(*generation);
    // The window's job run follows the same jobs and announces each finished upscale once.
    const auto runs = followJobRuns(*generation, service, project);
    std::vector<QUuid> ids;
    // The first is the largest, so that its copy takes longest: the later ones must still wait.
    const std::pair<int, int> sizes[] = {{48, 40}, {16, 16}, {24, 16}};
    for (int i = 0; i < 3; ++i) {
        const auto file = projectPicture("p" + std::to_string(i) + ".png", sizes[i].first, sizes[i].second);
        auto job = service.enqueue(requestFor(file, LocalUpscaleSize::factor(2)));
        ASSERT_TRUE(job);
        ids.push_back(job->id);
    }
    ASSERT_TRUE(waitUpscaleIdle());
    for (const auto& id : ids) EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    // Entering and completing are checked separately: the first shows that jobs start in the order
    // they were enqueued, the second that none overtakes another on the way to its end.
    EXPECT_EQ(order.entered(GenerationJobStatus::Kind::loadingModel), ids);
    EXPECT_EQ(order.entered(GenerationJobStatus::Kind::completed), ids);
    EXPECT_EQ(order.mostRunningAtOnce, 1);
    // 48 × 40 at factor 2 gives 96 × 80.
    EXPECT_EQ(pngSize(root / "p0 upscaled x2.png"), std::pair(96, 80));
    EXPECT_EQ(upscaleWorkers.size(), 3u);  // a worker of its own for every job
    EXPECT_EQ(runs->announced(), (std::vector<std::string>{"p0 upscaled x2.png", "p1 upscaled x2.png", "p2 upscaled x2.png"}));
    EXPECT_EQ(runs->pill(), "Done");
}

// The second generation is enqueued before the upscale but must finish after it: the upscale goes
// in between as soon as the running generation ends. The expected order of completion is first,
// upscale, second.
TEST_F(UpscaleServiceTest, AnUpscaleWaitsForTheRunningGenerationAndQueuedGenerationsResumeAfterIt) {
    makeService([this] { return tinyLumagen(base); });
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, tinyDescriptor(true));
    StatusOrder order(*generation);
    const fs::path models = tinyModels() / "z-image-turbo-q4";
    const auto first = enqueue(request("z-image-turbo-q4", models, 1));
    const auto second = enqueue(request("z-image-turbo-q4", models, 2));
    // The upscale must arrive while the first generation is running; enqueued any earlier, it
    // would not show that it waits for a generation already under way.
    ASSERT_TRUE(pumpUntil([&] { return statusOf(first.id).isRunning(); }, 120'000));
    const auto up = service.enqueue(requestFor(projectPicture("u.png", 32, 24), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(up);
    // All three jobs and the publishing of their results have to be over, since a job that is no
    // longer live may still have output being published.
    ASSERT_TRUE(pumpUntil([&] { return !statusOf(first.id).isLive() && !statusOf(second.id).isLive() &&
                                       !statusOf(up->id).isLive() && generation->publishing().empty(); },
                          240'000));
    for (const auto& id : {first.id, second.id, up->id})
        EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    // Despite its name, this list holds the order in which the jobs completed.
    const auto loading = order.entered(GenerationJobStatus::Kind::completed);
    EXPECT_LT(indexOf(loading, first.id), indexOf(loading, up->id));
    EXPECT_LT(indexOf(loading, up->id), indexOf(loading, second.id));
    EXPECT_EQ(order.mostRunningAtOnce, 1);
    // The generation's worker ended after its job, so the second generation needed a new one.
    EXPECT_EQ(workersMade, 2);
    // Passes for a free gate and for one held by another owner; what matters is that the upscale
    // has let go of it.
    EXPECT_NE(gate.owner(), std::optional(LocalWorkerGate::Owner::upscale));
}

// Three jobs cover three fates: the first is cancelled with its worker at work, the second while
// still waiting, and the third must complete in spite of both.
TEST_F(UpscaleServiceTest, CancellingAQueuedAndARunningUpscale) {
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, tinyDescriptor(true));
    const auto running = service.enqueue(requestFor(projectPicture("a.png", 48, 40), LocalUpscaleSize::factor(2)));
    const auto queued = service.enqueue(requestFor(projectPicture("b.png", 16, 16), LocalUpscaleSize::factor(2)));
    const auto last = service.enqueue(requestFor(projectPicture("c.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(running && queued && last);
    ASSERT_TRUE(pumpUntil([&] { return statusOf(running->id).kind() == GenerationJobStatus::Kind::loadingModel ||
                                       statusOf(running->id).isRunning(); }, 60'000));
    // The waiting job is cancelled before the running one. In the other order, the end of the
    // first job could let the second start, and it would no longer be a queued job that is
    // cancelled.
    generation->cancel(queued->id);
    // The prepared copy is named after the backend job id, not after the picture, so it can be
    // found without knowing the source.
    const fs::path queuedCopy = service.preparedDirectory() / (queued->backendJobID + ".png");
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(queuedCopy); }, 10'000)) << "the queued copy goes";
    generation->cancel(running->id);
    ASSERT_TRUE(waitUpscaleIdle());
    EXPECT_TRUE(statusOf(running->id).isCancellation());
    EXPECT_TRUE(statusOf(queued->id).isCancellation());
    EXPECT_EQ(statusOf(last->id), GenerationJobStatus::completed()) << statusOf(last->id).message();
    EXPECT_FALSE(fs::exists(root / "a upscaled x2.png"));
    EXPECT_FALSE(fs::exists(root / "b upscaled x2.png"));
    EXPECT_TRUE(fs::exists(root / "c upscaled x2.png"));
    // The real worker stopped on the cancel line: nothing was killed.
    ASSERT_FALSE(upscaleWorkers.empty());
    // One worker for the first job and one for the last; the job cancelled in the queue was never
    // given one.
    EXPECT_EQ(upscaleWorkers.size(), 2u);
}

TEST_F(UpscaleServiceTest, AWorkerThatIgnoresTheCancelIsKilledAfterTheGracePeriod) {
    auto& service = makeUpscaler([] { return upscaleStandIn("ignorecancel"); }, tinyDescriptor(true));
    // Shortened so that the kill comes quickly, yet long enough for the check at 100 ms to fall
    // clearly inside it.
    service.cancelGracePeriod = std::chrono::milliseconds(300);
    std::shared_ptr<SubprocessWorker> worker;
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(pumpUntil([&] { return statusOf(job->id).isRunning(); }, 30'000));
    // The fixture's list holds weak references. This strong one keeps the worker object alive
    // after the service drops it, so that wasHostKilled() can still be asked at the end.
    worker = upscaleWorkers.at(0).lock();
    ASSERT_TRUE(worker);
    generation->cancel(job->id);
    pumpFor(100);
    EXPECT_TRUE(worker->isRunning()) << "still within the grace period";
    ASSERT_TRUE(waitUpscaleIdle(10'000));
    EXPECT_TRUE(worker->wasHostKilled());
    // A killed worker must still end the job as cancelled, not as a worker that stopped
    // unexpectedly.
    EXPECT_TRUE(statusOf(job->id).isCancellation());
    EXPECT_EQ(gate.owner(), std::nullopt);
}

TEST_F(UpscaleServiceTest, ARunningUpscaleReportsItsTimeLeftAndTheWindowsRunSeesItsSteps) {
    auto& service = makeUpscaler([] { return upscaleStandIn("steps"); }, tinyDescriptor(true));
    const QUuid projectOfRun = project;
    JobRunModel run(nullptr, projectOfRun);
    JobRunFollower follower(run, &service, [projectOfRun]() -> std::optional<QUuid> { return projectOfRun; });
    // The run has to be connected before the enqueue to see the job from its start.
    follower.connectTo(*generation);
    QSignalSpy jobs(&run, &JobRunModel::jobsChanged);
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    // Six steps of 0.2 s out of 40: the time left is measured from the steps, about 7 s.
    ASSERT_TRUE(pumpUntil([&] {
        // secondsLeft is optional and needs some finished steps to be measured from, so the wait
        // asks for the step count and the value together before it is dereferenced.
        const auto j = generation->job(job->id);
        return j && j->status.isRunning() && j->status.step() >= 5 && j->secondsLeft;
    }, 30'000));
    const double left = *generation->job(job->id)->secondsLeft;
    // The bounds are wide on purpose: about 35 steps of 0.2 s remain, near 7 s, but a slow machine
    // stretches the measured step time.
    EXPECT_GT(left, 2.0);
    EXPECT_LT(left, 40.0);
    ASSERT_EQ(run.run().size(), 1u);
    EXPECT_TRUE(run.run()[0].isUpscale());
    const auto seen = run.job(job->id);
    ASSERT_TRUE(seen) << "the run looks its jobs up in the service";
    EXPECT_TRUE(seen->status.isRunning());
    EXPECT_GE(jobs.count(), 5) << "every step reaches the run's views";
    generation->cancel(job->id);
    ASSERT_TRUE(waitUpscaleIdle(10'000));
    EXPECT_TRUE(run.run().empty()) << "a cancelled upscale leaves the run";
}

// The worker's word is not enough: a 16 × 16 source at factor 2 must give 32 × 32. Anything else
// fails the job, keeps the file out of the project and clears it from staging.
TEST_F(UpscaleServiceTest, ADoneReportOverAPictureOfTheWrongSizeFailsTheJob) {
    auto& service = makeUpscaler([] { return upscaleStandIn("wrongsize"); }, tinyDescriptor(true));
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle(30'000));
    EXPECT_EQ(statusOf(job->id).message(), "Upscale failed: the upscaler's result is not the expected image.");
    EXPECT_FALSE(fs::exists(root / "a upscaled x2.png"));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(service.stagingDirectory(), ec));
}

// A failed upscale is counted in the failure reports under "upscale"; a cancel is no failure.
TEST_F(UpscaleServiceTest, AFailedUpscaleIsReportedUnderItsCategoryAndACancelIsNot) {
    struct Case {
        const char* mode;
        bool cancel;
        std::string message;
        std::vector<std::pair<std::string, std::int64_t>> reports;
    };
    const Case cases[] = {
        {"error", false, "Upscale failed: the tiles ran out", {{"upscale", 0}}},
        {"crash", false, "The upscaler stopped unexpectedly.", {{"upscale", 0}}},
        {"steps", true, std::string(cancelledMessage), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto& service = makeUpscaler([mode = std::string(c.mode)] { return upscaleStandIn(mode); }, tinyDescriptor(true));
        // A fresh capture for each case keeps the reports of an earlier case out of the
        // comparison.
        vardel::testing::ReportCapture capture;
        const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
        ASSERT_TRUE(job);
        if (c.cancel) {
            // Waiting for the first step makes sure the cancel meets a worker in the middle of its
            // work, not a job still in the queue.
            ASSERT_TRUE(pumpUntil([&] { return statusOf(job->id).isRunning() && statusOf(job->id).step() >= 1; }, 30'000));
            generation->cancel(job->id);
        }
        ASSERT_TRUE(waitUpscaleIdle(30'000));
        EXPECT_EQ(statusOf(job->id).message(), c.message);
        EXPECT_EQ(capture.reports(), c.reports);
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(service.stagingDirectory(), ec)) << "the output and its partial file are gone";
    }
}

TEST_F(UpscaleServiceTest, RequestsThatCannotGoAheadAreRefused) {
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, tinyDescriptor(false));
    EXPECT_EQ(service.installState(), LocalUpscaleService::InstallState::notInstalled());
    const auto file = projectPicture("a.png", 1024, 768);
    EXPECT_FALSE(service.enqueue(requestFor(file, LocalUpscaleSize::factor(2))));
    // Called for its effect on the files; the returned descriptor is not needed. The service does
    // not notice the change by itself here, so the refresh on the next line has to follow before
    // it can report ready.
    tinyDescriptor(true);
    service.refreshInstallState();
    ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::ready());
    // Factor 1 would enlarge nothing. Factor 5 would make the 1024 pixel edge 5120.
    EXPECT_FALSE(service.enqueue(requestFor(file, LocalUpscaleSize::factor(1))));
    EXPECT_FALSE(service.enqueue(requestFor(file, LocalUpscaleSize::factor(5))));  // past 4096
    // An output folder that would lead out of the project is refused.
    for (const char* folder : {"../elsewhere", "/tmp", "a/../../b", "a//b", "./a"}) {
        auto r = requestFor(file, LocalUpscaleSize::factor(2));
        r.relativeFolder = folder;
        EXPECT_FALSE(service.enqueue(r)) << folder;
    }
    // A refused request leaves no trace, not even a failed job.
    EXPECT_TRUE(generation->jobs().empty());
    // A long edge of 3000 for 1024 × 768: "×2.93", and its recorded values.
    auto job = service.enqueue(requestFor(file, LocalUpscaleSize::longEdge(3000)));
    ASSERT_TRUE(job);
    // The label rounds the requested ratio, 3000 / 1024 = 2.9297, to 2.93. The recorded width is
    // 2986 and not 3000, so neither value can be worked out from the other.
    EXPECT_EQ(job->templateName, "Upscale \u00d72.93");
    EXPECT_EQ(*value(job->resolvedValues, "width")->asInt(), 2986);
    EXPECT_EQ(*value(job->resolvedValues, "sourceImage")->asString(), "a.png");
    generation->cancel(job->id);
    ASSERT_TRUE(waitUpscaleIdle(60'000));
    // A source that is not an image fails with its text, and the next job goes on.
    writeBytes(root / "broken.png", "not a picture");
    auto broken = requestFor(file, LocalUpscaleSize::factor(2));
    broken.source = root / "broken.png";
    // The enqueue is accepted although the bytes are no picture; the failure shows up later, in
    // the job's status.
    const auto b = service.enqueue(broken);
    ASSERT_TRUE(b);
    ASSERT_TRUE(waitUpscaleIdle(60'000));
    EXPECT_EQ(statusOf(b->id).message(), "The image could not be read for upscaling.");
}

TEST_F(UpscaleServiceTest, TheWorkerChecksTheWeightsAgainstTheUpscalersPins) {
    auto descriptor = tinyDescriptor(true);
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor);
    ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::ready());
    // The transformer grew after the service found the upscaler installed: the worker, given the
    // weights' pinned sizes and revision, refuses it before reading it.
    const fs::path transformer = upscaleRoot / descriptor.id / "seedvr2_ema_3b_fp16.safetensors";
    const auto size = fs::file_size(transformer);
    // This must come after the ready check. The install state is not refreshed afterwards, so the
    // enqueue still goes through and the worker is the one to find the 64 extra bytes.
    fs::resize_file(transformer, size + 64);
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle());
    const std::string message = statusOf(job->id).message();
    EXPECT_NE(message.find("seedvr2_ema_3b_fp16.safetensors is " + std::to_string(size + 64) + " bytes, expected " +
                           std::to_string(size) + " (revision " + descriptor.source.revision + ")"),
              std::string::npos)
        << message;
}

TEST_F(UpscaleServiceTest, AModelThatFailsToLoadIsCheckedAndADamagedFileGoes) {
    auto descriptor = tinyDescriptor(true);
    // Same size, other bytes: the size check takes it for installed.
    const fs::path damaged = upscaleRoot / descriptor.id / descriptor.files.at(0).path;
    // The size is read while the argument is being built, before the file is overwritten, so the
    // new content has exactly the old length.
    writeBytes(damaged, std::string(fs::file_size(damaged), 'x'));
    auto& service = makeUpscaler([this] { return tinyUpscaleLumagen(base); }, descriptor);
    ASSERT_EQ(service.installState(), LocalUpscaleService::InstallState::ready());
    const auto job = service.enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle());
    // rfind with position 0 can match at the start alone, so this tests for a prefix; the rest of
    // the text comes from the failed load and is left open.
    EXPECT_EQ(statusOf(job->id).message().rfind("Upscale failed: ", 0), 0u) << statusOf(job->id).message();
    // The job's end and the check of the files are separate steps: the service can be idle before
    // the damaged file is removed and the state changes, hence a second wait.
    ASSERT_TRUE(pumpUntil([&] { return service.installState() == LocalUpscaleService::InstallState::notInstalled(); },
                          30'000));
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_TRUE(fs::exists(upscaleRoot / descriptor.id / descriptor.files.at(1).path)) << "the sound file stays";
}

#endif

TEST_F(UpscaleServiceTest, AJobWithoutAWorkerFailsAndFreesTheGate) {
    auto& service = makeUpscaler([] { return std::nullopt; }, tinyDescriptor(true));
    if (service.installState() != LocalUpscaleService::InstallState::ready()) {
        // Without the tiny model the upscaler counts as installed only with no files at all.
        LocalUpscalerDescriptor none = LocalUpscalerDescriptor::seedVR2_3B();
        none.files.clear();
        makeUpscaler([] { return std::nullopt; }, none);
    }
    // From here on the fixture's upscale pointer is used, not the reference above, because the
    // branch may have put a new service in place of the one it refers to.
    ASSERT_EQ(upscale->installState(), LocalUpscaleService::InstallState::ready());
    const auto a = upscale->enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    // The second job shows that a failure does not hold up the queue: it must be taken up and fail
    // with the same text.
    const auto b = upscale->enqueue(requestFor(projectPicture("b.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(waitUpscaleIdle(30'000));
    EXPECT_EQ(statusOf(a->id).message(), "Upscaling is not available in this build.");
    EXPECT_EQ(statusOf(b->id).message(), "Upscaling is not available in this build.");
    EXPECT_EQ(gate.owner(), std::nullopt);
}

TEST_F(UpscaleServiceTest, AWorkerThatCannotBeLaunchedFailsItsJobWithTheReason) {
    LocalUpscalerDescriptor none = LocalUpscalerDescriptor::seedVR2_3B();
    // With no files to look for, the upscaler counts as installed, so this test also runs without
    // the tiny model.
    none.files.clear();
    // Present but not a program: the launch itself fails.
    writeBytes(base / "not-a-program", "just text");
    makeUpscaler([this] {
        LocalWorkerRuntime r;
        r.executableURL = base / "not-a-program";
        return std::optional(r);
    }, none);
    const auto job = upscale->enqueue(requestFor(projectPicture("a.png", 16, 16), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle(30'000));
    EXPECT_EQ(statusOf(job->id).message().rfind("Upscale failed: ", 0), 0u) << statusOf(job->id).message();
    // The message has to be longer than its prefix, so an empty reason would fail here. The
    // reason's wording comes from the failed launch and is not compared.
    EXPECT_GT(statusOf(job->id).message().size(), std::string("Upscale failed: ").size());
    EXPECT_EQ(rows().size(), 1u) << "with a history row";
    EXPECT_EQ(gate.owner(), std::nullopt);
}

TEST_F(UpscaleServiceTest, AFullDiskFailsThePreparedCopyWithTheDiskText) {
    LocalUpscalerDescriptor none = LocalUpscalerDescriptor::seedVR2_3B();
    none.files.clear();
    makeUpscaler([] { return std::nullopt; }, none, [](LocalUpscaleService::Dependencies& d) {
        // Reports 1000 free bytes whatever the path, so the shortage does not depend on the disk
        // of the machine that runs the test.
        d.capacity = [](const fs::path&) -> std::int64_t { return 1000; };
    });
    const auto job = upscale->enqueue(requestFor(projectPicture("a.png", 64, 48), LocalUpscaleSize::factor(2)));
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitUpscaleIdle(30'000));
    // The space asked for is three bytes per pixel plus the margin: 64 × 48 × 3 = 9216. No worker
    // runtime exists here either, so getting the disk text shows that the copy is prepared before
    // the lack of a worker can fail the job.
    EXPECT_EQ(statusOf(job->id).message(),
              LocalModelStoreError::insufficientDiskSpace(64 * 48 * 3 + diskSpaceMargin, 1000).what());
    EXPECT_FALSE(fs::exists(upscale->preparedDirectory() / (job->backendJobID + ".png")));
}

TEST_F(UpscaleServiceTest, MemoryNotice) {
    LocalUpscalerDescriptor none = LocalUpscalerDescriptor::seedVR2_3B();
    auto& service = makeUpscaler([] { return std::nullopt; }, none);
    // 16 GiB is above the 11.7 GB named in the notice, so nothing is said; the 8 GiB set next is
    // below it and brings the warning.
    service.physicalMemory = 17'179'869'184ull;
    EXPECT_EQ(service.memoryNotice(), std::nullopt);
    service.physicalMemory = 8'589'934'592ull;
    EXPECT_EQ(service.memoryNotice(),
              std::optional<std::string>("SeedVR2 3B uses about 11.7 GB of memory while upscaling; this computer may run short."));
    // The name keeps the stem, drops the folder and the old extension, and always ends in .png
    // here. A whole factor is written without decimals, while 3000 / 1024 is rounded to 2.93.
    EXPECT_EQ(LocalUpscaleService::outputFileName("/p/cat.jpg", 2), "cat upscaled x2.png");
    EXPECT_EQ(LocalUpscaleService::outputFileName("/p/cat.jpg", 3000.0 / 1024), "cat upscaled x2.93.png");
}

}  // namespace
}  // namespace vardel::test
