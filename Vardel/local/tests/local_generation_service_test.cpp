// The local generation service end to end: requests run in the real lumagen on tiny random
// models and land as PNGs in a real project folder, indexed, with metadata that Vardel's own
// extractor reads back and a history row; worker reuse and its release; and the faults, with the
// real worker or the scripted stand-in: a crash mid-job, a stall, a "done" without its file, a
// worker that floods a line, cancels that the worker honours or ignores, a reused worker that dies
// before its next job, and quitting with a job running.

#include "Vardel/local/tests/local_service_fixture.h"

#include "Vardel/imaging/vips_api.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/file_digest.h"
#include "metadata/media_metadata_extractor.h"

#include <signal.h>

#include <cmath>
#include <fstream>
#include <set>

namespace vardel::test {

// Builds a picture that changes from left to right only: xyz gives each pixel its own coordinates
// and band 0 is x. The bands are 3x, 2x and 255 - x, and the cast to 8 bits clips them, so at x =
// 100 a pixel is (255, 200, 155) and from x = 128 on the first two bands both stay at 255. The
// file goes under base, not under the project folder root, so it is never taken for an output.
fs::path LocalServiceTest::writePNG(const std::string& name, int width, int height) const {
    const fs::path path = base / name;
    vips::VImage x = vips::VImage::xyz(width, height)[0];
    vips::VImage rgb = (x * 3).bandjoin(x * 2).bandjoin(255 - x).cast(VIPS_FORMAT_UCHAR);
    // copy changes the header and not the pixels: it marks the three computed bands as sRGB colour
    // before they are saved.
    rgb.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).pngsave(path.c_str());
    return path;
}

namespace {

// Matches a part of a message, so callers can leave out job ids and other changing text. Lines
// logged under another category than "Generation" are not found.
bool hasLine(const ScopedLogCapture& logs, const std::string& text) {
    for (const auto& l : logs.lines("Generation"))
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

#if defined(VARDEL_LOCAL_LUMAGEN) && defined(VARDEL_LOCAL_TINY_MODELS)

// Compiled only when both the lumagen and the tiny models are configured, like the other tests up
// to the #endif. The busy state is read right after enqueue with no event loop turn between, so
// the service has to claim the model within that call.
TEST_F(LocalServiceTest, ATextToImageJobRunsInLumagenAndLandsIndexedWithItsSettings) {
    makeService([this] { return tinyLumagen(base); });
    const fs::path modelFolder = tinyModels() / "z-image-turbo-q4";
    const auto job = enqueue(request("z-image-turbo-q4", modelFolder));
    EXPECT_TRUE(local->isBusy());
    EXPECT_EQ(local->activeModelID(), std::optional<std::string>("z-image-turbo-q4"));
    EXPECT_EQ(local->modelIDsInUse(), (std::set<std::string>{"z-image-turbo-q4"}));
    ASSERT_TRUE(waitEnded(job.id));
    ASSERT_EQ(statusOf(job.id), GenerationJobStatus::completed()) << statusOf(job.id).message();
    // The job's end and the service's idle state are waited for separately: a worker can outlive
    // its job, and the check for leftovers below counts on everything being over.
    ASSERT_TRUE(waitIdle());

    // The name is made of the model and the seed: "z-image-turbo-q4" loses its "-q4" and seed 42
    // is added after an underscore. Jobs with different seeds therefore land in different files.
    const fs::path saved = root / "z-image-turbo_42.png";
    ASSERT_TRUE(fs::is_regular_file(saved));
    EXPECT_TRUE(media("z-image-turbo_42.png")) << "indexed";
    const auto metadata = provenix::MediaMetadataExtractor::extract(saved, {{"vardel", "Vardel"}});
    EXPECT_EQ(metadata.prompt, "a lighthouse at dusk");
    EXPECT_EQ(metadata.seed, "42");
    EXPECT_EQ(metadata.steps, 5);
    EXPECT_EQ(metadata.model, "Z-Image Turbo");
    EXPECT_EQ(metadata.width, 64);
    EXPECT_EQ(metadata.height, 48);

    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]->status(), "completed");
    EXPECT_EQ(history[0]->outputPaths(), (std::vector<std::string>{"z-image-turbo_42.png"}));
    // The load time differs from run to run, so its presence is checked and not its value.
    EXPECT_TRUE(history[0]->parameters()->count("loadMS"));
    EXPECT_EQ(history[0]->parameters()->at("model"), "z-image-turbo-q4");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(settings.value("generation.local.hasLoadedModel").toString(), "true");
    EXPECT_EQ(workersMade, 1);
}

TEST_F(LocalServiceTest, AKleinImageToImageJobStartsFromItsPreparedImage) {
    makeService([this] { return tinyLumagen(base); });
    auto r = request("flux2-klein-4b-q4", tinyModels() / "flux2-klein-4b-q4", 7);
    r.steps = 4;
    r.startingImage = LocalStartingImage{writePNG("start.png", 300, 200), "start.png", 2};
    // Prepared once for a batch of two, copied for each job, gone after the last one.
    const auto prepared = local->prepareStartingImage(r);
    ASSERT_TRUE(prepared);
    const auto first = enqueue(r, prepared, 2, 1);
    EXPECT_TRUE(fs::exists(*prepared));
    // A seed of its own gives the second job its own output name, with 8 at the end where the
    // first has 7.
    auto second = r;
    second.seed = 8;
    const auto next = enqueue(second, prepared, 2, 2);
    // Checked before the event loop is pumped again: the shared image must be gone when the second
    // enqueue returns, not when the jobs end. Both jobs then have to complete from their own
    // copies.
    EXPECT_FALSE(fs::exists(*prepared)) << "the batch's prepared image goes after its last job took a copy";
    ASSERT_TRUE(waitEnded(first.id));
    ASSERT_TRUE(waitEnded(next.id));
    ASSERT_EQ(statusOf(first.id), GenerationJobStatus::completed()) << statusOf(first.id).message();
    ASSERT_EQ(statusOf(next.id), GenerationJobStatus::completed()) << statusOf(next.id).message();
    ASSERT_TRUE(waitIdle());

    const fs::path saved = root / "flux2-klein-4b_7.png";
    ASSERT_TRUE(fs::is_regular_file(saved));
    EXPECT_TRUE(media("flux2-klein-4b_7.png"));
    const auto metadata = provenix::MediaMetadataExtractor::extract(saved, {{"vardel", "Vardel"}});
    EXPECT_EQ(metadata.prompt, "a lighthouse at dusk");
    EXPECT_EQ(metadata.seed, "7");
    EXPECT_EQ(metadata.steps, 4);
    EXPECT_EQ(metadata.model, "FLUX.2 Klein 4B");
    EXPECT_EQ(metadata.width, 64);
    EXPECT_EQ(metadata.height, 48);
    const auto values = generation->job(first.id)->resolvedValues;
    EXPECT_EQ(*value(values, "sourceImage"), comfyui::AnyCodableValue("start.png"));
    // 0.625 is 5/8, which a double holds exactly, so comparing for equality is sound here.
    EXPECT_EQ(*value(values, "imageStrength"), comfyui::AnyCodableValue(0.625));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(workersMade, 1) << "the second job reused the first one's worker";
}

// Two jobs carry the same pinned file list and differ in the folder they load from. The untouched
// folder must pass and the changed one must fail, which shows that the check looks at the files on
// disk and not at the model's name.
TEST_F(LocalServiceTest, TheModelsPinnedTokenizerFilesAreCheckedByTheWorkerAndAChangedOneIsRefused) {
    // The model as the store knows it after reading the hub: every file with its size and digest.
    const fs::path sound = tinyModels() / "flux2-klein-4b-q4";
    auto pinned = model("flux2-klein-4b-q4");
    LocalModelDescriptor::Catalog origin = *pinned.catalogOrigin();
    // The catalog's own list is emptied first, so the pins describe exactly the files found in the
    // tiny model.
    origin.files.clear();
    for (const auto& entry : fs::recursive_directory_iterator(sound)) {
        if (!entry.is_regular_file()) continue;
        const auto digest = sha256Hex(entry.path());
        ASSERT_TRUE(digest);
        // Paths are stored relative to the model folder, for example
        // "tokenizer/tokenizer_config.json", so the same pins can be applied to the copy in
        // another place.
        origin.files.push_back({entry.path().lexically_relative(sound).string(),
                                static_cast<std::int64_t>(entry.file_size()), *digest});
    }
    pinned.origin = origin;
    // A copy whose tokenizer configuration was changed after the download.
    const fs::path changed = base / "changed-klein";
    fs::copy(sound, changed, fs::copy_options::recursive);
    {
        // One space added at the end leaves the JSON's meaning as it was. A worker that merely
        // parsed the file would accept it; comparing the bytes is what tells the two apart.
        std::ofstream out(changed / "tokenizer/tokenizer_config.json", std::ios::app);
        out << " ";
    }
    makeService([this] { return tinyLumagen(base); });
    auto good = request("flux2-klein-4b-q4", sound, 5);
    good.model = pinned;
    auto bad = request("flux2-klein-4b-q4", changed, 6);
    bad.model = pinned;
    const auto a = enqueue(good);
    const auto b = enqueue(bad);
    ASSERT_TRUE(waitEnded(a.id));
    ASSERT_TRUE(waitEnded(b.id));
    EXPECT_EQ(statusOf(a.id), GenerationJobStatus::completed()) << statusOf(a.id).message();
    EXPECT_EQ(statusOf(b.id).kind(), GenerationJobStatus::Kind::failed);
    // The two parts of the message are looked for one by one, so the text between them, such as a
    // digest, may vary.
    EXPECT_NE(statusOf(b.id).message().find("tokenizer_config.json hash"), std::string::npos) << statusOf(b.id).message();
    EXPECT_NE(statusOf(b.id).message().find("differs from the pinned FLUX.2 Klein 4B file"), std::string::npos)
        << statusOf(b.id).message();
    ASSERT_TRUE(waitIdle());
}

TEST_F(LocalServiceTest, JobsWithOneLoadKeyShareAWorkerAndAnotherModelStartsANewOne) {
    ScopedLogCapture logs;
    makeService([this] { return tinyLumagen(base); });
    const auto a = enqueue(request("z-image-turbo-q4", tinyModels() / "z-image-turbo-q4", 1));
    // Read before the event loop runs again, while a is the one job started, so this is the
    // process that b is later expected to share.
    const int firstPID = local->activeWorkerPID();
    ASSERT_GT(firstPID, 0);
    const auto b = enqueue(request("z-image-turbo-q4", tinyModels() / "z-image-turbo-q4", 2));
    const auto c = enqueue(request("flux2-klein-4b-q4", tinyModels() / "flux2-klein-4b-q4", 3));
    // c's model counts as in use although its job is still waiting: the set covers queued jobs as
    // well as the running one.
    EXPECT_EQ(local->modelIDsInUse(), (std::set<std::string>{"z-image-turbo-q4", "flux2-klein-4b-q4"}));
    // The workers b is seen running on, read at each change of the jobs and at each look of the
    // poll: a loaded machine can hand the service b's start and its end in one pass of the event
    // loop, and the worker can already be on its way out (no active one) while b still shows as
    // running.
    std::set<int> pidsOfB;
    // Notes the process id only while b is loading or running, since outside that span the active
    // worker may belong to a or c. Values of 0 or less mean that no worker is active and are left
    // out.
    auto noteB = [&] {
        if (statusOf(b.id).isRunning() || statusOf(b.id).kind() == GenerationJobStatus::Kind::loadingModel)
            if (const int pid = local->activeWorkerPID(); pid > 0) pidsOfB.insert(pid);
    };
    const auto watch = QObject::connect(generation.get(), &GenerationService::jobsChanged, noteB);
    ASSERT_TRUE(pumpUntil([&] {
        noteB();
        return ended(b.id);
    }, 180'000));
    QObject::disconnect(watch);
    ASSERT_TRUE(waitEnded(c.id));
    for (const auto& id : {a.id, b.id, c.id})
        EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    // Equality with a set of one says two things: b was seen on a worker at least once, and never
    // on another than a's. An empty set would fail too.
    EXPECT_EQ(pidsOfB, std::set<int>{firstPID});
    // Three jobs, two workers: a and b share the first, c needs the second for its other model.
    EXPECT_EQ(workersMade, 2);
    EXPECT_TRUE(hasLine(logs, "reused worker: true"));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalServiceTest, AWorkerKilledMidJobFailsTheJobAndLeavesNothingStaged) {
    makeService([this] { return tinyLumagen(base); });
    // 2^40 bytes, 1 TiB, set in place of the machine's real figure so that the result does not
    // depend on where the test runs.
    local->physicalMemory = std::uint64_t{1} << 40;  // memory is not tight here
    auto r = request("z-image-turbo-q4", tinyModels() / "z-image-turbo-q4");
    // A 1024 x 1024 picture has about 341 times the pixels of the 64 x 48 one the first test gets,
    // and 12 steps lengthen the job further. This leaves time to kill the worker before it is
    // done.
    r.width = 1024;
    r.height = 1024;
    r.steps = 12;
    const auto job = enqueue(r);
    const int pid = local->activeWorkerPID();
    // -1 (no worker running) would signal every process of this user, 0 this test's whole group.
    ASSERT_GT(pid, 0) << "no worker is running";
    // Leaving the queue is not enough, as the job could already have ended. The two checks after
    // this one make sure that the signal hits a live job on the same process whose id was read
    // above.
    ASSERT_TRUE(pumpUntil([&] { return statusOf(job.id).kind() != GenerationJobStatus::Kind::queued; }));
    ASSERT_TRUE(statusOf(job.id).isLive()) << "the job ended before the crash";
    ASSERT_EQ(local->activeWorkerPID(), pid) << "the worker ended before the crash";
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitEnded(job.id));
    // 9 is the number of SIGKILL and true says that a signal ended the process. The signal comes
    // from this test and not from the service, so the text must be the one for an unexpected end.
    EXPECT_EQ(statusOf(job.id).message(), localWorkerExitMessage(9, true, false));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    // Not even a partial picture may reach the project folder when the worker dies midway.
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(rows().at(0)->status(), "failed");
}

TEST_F(LocalServiceTest, QuittingWithAJobRunningKillsTheWorkerAndLeavesNothingBehind) {
    makeService([this] { return tinyLumagen(base); });
    auto r = request("z-image-turbo-q4", tinyModels() / "z-image-turbo-q4");
    r.width = 1024;
    r.height = 1024;
    r.steps = 12;
    const auto running = enqueue(r);
    r.startingImage.reset();
    const auto queued = enqueue(r);
    const int pid = local->activeWorkerPID();
    // kill(-1, 0) would answer for every process of this user.
    ASSERT_GT(pid, 0) << "no worker is running";
    ASSERT_TRUE(pumpUntil([&] { return statusOf(running.id).kind() != GenerationJobStatus::Kind::queued; }));
    // Nothing pumps the event loop after this call, so the kill, the reaping and the removal of
    // staged files must all be finished when it returns.
    local->prepareForTermination();
    // Signal 0 sends nothing and just asks whether the process exists. A killed child that nobody
    // has waited for still counts as existing, so a failure here shows that it was reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the worker was killed and reaped";
    EXPECT_EQ(local->pendingCount(), 0u);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    (void)queued;
}

#endif

// Job b is first given to the worker that served a. That worker's death must not count as b's
// failure: b goes back to the head of the queue and completes on a fresh worker, hence two workers
// for two jobs.
TEST_F(LocalServiceTest, AReusedWorkerThatDiesBeforeTheNextJobPutsItBackAtTheHead) {
    ScopedLogCapture logs;
    const fs::path picture = writePNG("picture.png");
    makeService([&] { return standIn("serve-once", {{"STANDIN_PNG", picture.string()}}); });
    const fs::path folder = base / "model";
    fs::create_directories(folder);
    const auto a = enqueue(request("z-image-turbo-q4", folder, 1));
    const auto b = enqueue(request("z-image-turbo-q4", folder, 2));
    ASSERT_TRUE(waitEnded(a.id));
    ASSERT_TRUE(waitEnded(b.id));
    EXPECT_EQ(statusOf(a.id), GenerationJobStatus::completed()) << statusOf(a.id).message();
    EXPECT_EQ(statusOf(b.id), GenerationJobStatus::completed()) << statusOf(b.id).message();
    EXPECT_TRUE(hasLine(logs, "Reused worker exited before local job"));
    EXPECT_EQ(workersMade, 2);
    EXPECT_TRUE(fs::is_regular_file(root / "z-image-turbo_1.png"));
    EXPECT_TRUE(fs::is_regular_file(root / "z-image-turbo_2.png"));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(leftovers().empty());
}

// Runs each fault against a newly made service and compares the whole message, so a change to one
// of these texts has to be made here too.
TEST_F(LocalServiceTest, WorkerFaultsFailTheJobWithTheirTexts) {
    const fs::path folder = base / "model";
    fs::create_directories(folder);
    struct Case {
        const char* mode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"done-missing", "Local generation produced no output"},
        {"silent", "Local generation stopped responding and was stopped"},
        {"huge", "The local worker wrote an output line longer than 1024 KiB and was stopped"},
        {"garbage", "Local generation stopped unexpectedly (exit status 3)"},
    };
    for (const auto& c : cases) {
        makeService([&] { return standIn(c.mode); });
        // A short stall limit only where the stall is the fault.
        if (std::string(c.mode) == "silent") local->stallTimeout = std::chrono::milliseconds(300);
        local->physicalMemory = std::uint64_t{1} << 40;
        const auto job = enqueue(request("z-image-turbo-q4", folder));
        ASSERT_TRUE(waitEnded(job.id, 60'000)) << c.mode;
        EXPECT_EQ(statusOf(job.id).message(), c.message) << c.mode;
        ASSERT_TRUE(waitIdle()) << c.mode;
        EXPECT_TRUE(leftovers().empty()) << c.mode;
        // The gate must be free after a failure too. If it stayed taken, the jobs of the next
        // round would wait in the queue.
        EXPECT_EQ(gate.owner(), std::nullopt) << c.mode;
    }
}

TEST_F(LocalServiceTest, ACancelTheWorkerIgnoresEndsInAKillAfterTheGracePeriod) {
    ScopedLogCapture logs;
    const fs::path folder = base / "model";
    fs::create_directories(folder);
    makeService([&] { return standIn("deaf"); });
    local->cancelGracePeriod = std::chrono::milliseconds(200);
    const auto job = enqueue(request("z-image-turbo-q4", folder));
    const auto queued = enqueue(request("z-image-turbo-q4", folder, 9));
    // Waits until the worker has been launched and the job is loading, so that the cancel below
    // meets a running process and not a queued job.
    ASSERT_TRUE(pumpUntil([&] { return statusOf(job.id).kind() == GenerationJobStatus::Kind::loadingModel; }));
    // The waiting job is cancelled first, so that it is no longer there to be started when the
    // running one gives up its place.
    generation->cancel(queued.id);
    EXPECT_EQ(local->pendingCount(), 0u) << "a queued job leaves the queue at once";
    generation->cancel(job.id);
    // The job shows as cancelled at once, while its worker still runs. The service becomes idle
    // only later, after the 200 ms grace period and the kill.
    EXPECT_TRUE(statusOf(job.id).isCancellation());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(hasLine(logs, "did not stop within the grace period; killing worker"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(workersMade, 1) << "the cancelled queued job never started";
}

TEST_F(LocalServiceTest, RefusalsBeforeAnythingIsListed) {
    const fs::path folder = base / "model";
    fs::create_directories(folder);
    // The maker returns no runtime, so there is nothing to launch. It stays that way for the rest
    // of this test.
    makeService([]() -> std::optional<LocalWorkerRuntime> { return std::nullopt; });
    try {
        enqueue(request("z-image-turbo-q4", folder));
        ADD_FAILURE();
    } catch (const LocalGenerationError& e) {
        EXPECT_STREQ(e.what(), "Local generation is not available in this build");
    }
    EXPECT_TRUE(generation->jobs().empty());
    EXPECT_EQ(gate.owner(), std::nullopt);

    auto withImage = request("z-image-turbo-q4", folder);
    withImage.startingImage = LocalStartingImage{writePNG("s.png"), "s.png", 2};
    // The runtime is still missing here, yet the error is about the picture: the starting image is
    // judged before the lack of a worker is reported.
    EXPECT_THROW(enqueue(withImage), StartingImageError);
    local->hostCanGenerate = false;
    EXPECT_THROW(enqueue(request("z-image-turbo-q4", folder)), LocalGenerationError);
    EXPECT_TRUE(generation->jobs().empty());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalServiceTest, AFirstLineThatCannotBeWrittenEndsTheWorkerAndListsNothing) {
    const fs::path folder = base / "model";
    fs::create_directories(folder);
    // A worker that never reads: the request is more than its pipe holds.
    workerTuning = [](SubprocessWorker& w) { w.inputWriteTimeout = std::chrono::milliseconds(300); };
    makeService([&] { return standIn("neverread"); });
    auto big = request("z-image-turbo-q4", folder);
    // 1 MiB of prompt against the 64 KiB that a Linux pipe holds by default: the write fills the
    // pipe, then waits for a reader that never comes until the timeout ends it.
    big.prompt = std::string(1 << 20, 'p');
    try {
        enqueue(big);
        ADD_FAILURE() << "enqueued";
    } catch (const LocalWorkerError& e) {
        EXPECT_EQ(e.errorCase(), LocalWorkerError::Case::inputNotRead);
    }
    ASSERT_EQ(made.size(), 1u);
    // made holds weak references, so an expired one shows that no owner of the worker is left.
    EXPECT_TRUE(made[0].expired()) << "the killed worker was reaped and let go";
    // A number that cannot be written is refused before any process starts.
    auto bad = request("z-image-base-q4", folder);
    bad.steps = 28;
    // JSON has no way to write NaN, so the request fails while it is being encoded, with an error
    // type of its own and not a LocalWorkerError.
    bad.guidance = std::nan("");
    EXPECT_THROW(enqueue(bad), LocalWorkerEncodingError);
    EXPECT_TRUE(generation->jobs().empty());
    EXPECT_EQ(gate.owner(), std::nullopt);
    EXPECT_FALSE(local->isBusy());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalServiceTest, AModelRemovedWhileItsJobWaitedFailsThatJobAndTheNextOneRuns) {
    const fs::path picture = writePNG("picture.png");
    const fs::path klein = base / "klein", turbo = base / "turbo";
    fs::create_directories(klein);
    fs::create_directories(turbo);
    makeService([&] { return standIn("serve-once", {{"STANDIN_PNG", picture.string()}}); });
    // The test takes the gate as the upscaler, which keeps both jobs queued while the model folder
    // is deleted.
    ASSERT_TRUE(gate.tryAcquire(LocalWorkerGate::Owner::upscale));
    auto withImage = request("flux2-klein-4b-q4", klein);
    // The picture gives the first job a staged copy, so that its removal can be checked when the
    // job fails.
    withImage.startingImage = LocalStartingImage{picture, "picture.png", 2};
    const auto first = enqueue(withImage);
    const auto second = enqueue(request("z-image-turbo-q4", turbo, 5));
    const fs::path staged = local->sourcesDirectory() / (first.backendJobID + ".png");
    ASSERT_TRUE(fs::is_regular_file(staged));
    fs::remove_all(klein);
    gate.release(LocalWorkerGate::Owner::upscale);
    // Read straight after the release with no pumping: giving up the gate starts the queue within
    // the call, and the missing folder is noticed there. The second job then runs without any
    // further push.
    EXPECT_EQ(statusOf(first.id).message(), "FLUX.2 Klein 4B was removed before this job started");
    EXPECT_FALSE(fs::exists(staged));
    ASSERT_TRUE(waitEnded(second.id));
    EXPECT_EQ(statusOf(second.id), GenerationJobStatus::completed()) << statusOf(second.id).message();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalServiceTest, WhileUpscalingHoldsTheGateJobsWaitAndStartWhenItIsReleased) {
    const fs::path picture = writePNG("picture.png");
    const fs::path folder = base / "model";
    fs::create_directories(folder);
    makeService([&] { return standIn("serve-once", {{"STANDIN_PNG", picture.string()}}); });
    ASSERT_TRUE(gate.tryAcquire(LocalWorkerGate::Owner::upscale));
    const auto a = enqueue(request("z-image-turbo-q4", folder, 1));
    EXPECT_EQ(statusOf(a.id), GenerationJobStatus::queued());
    EXPECT_TRUE(gate.hasWaiter(LocalWorkerGate::Owner::generation));
    // A job that waits for the gate does not make the service busy; it is just registered as a
    // waiter.
    EXPECT_FALSE(local->isBusy());
    gate.release(LocalWorkerGate::Owner::upscale);
    // Ownership passes to generation inside release itself, so no other owner can step in between.
    EXPECT_EQ(gate.owner(), LocalWorkerGate::Owner::generation);
    ASSERT_TRUE(waitEnded(a.id));
    EXPECT_EQ(statusOf(a.id), GenerationJobStatus::completed()) << statusOf(a.id).message();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(gate.owner(), std::nullopt);
}

}  // namespace
}  // namespace vardel::test
