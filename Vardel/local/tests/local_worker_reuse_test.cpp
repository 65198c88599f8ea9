// Keeping and releasing workers around the end of a job: an idle worker kept for its keep-alive
// time and then released, an upscale waiting at the gate ending the worker after its current job,
// a worker that does not exit after its last job killed after the release grace period, cancels
// the real worker honours during its load and during a step, and the file check after a load
// failure.

#include "Vardel/local/tests/local_service_fixture.h"

#include "Vardel/support/app_logger.h"

#include <QPromise>

namespace vardel::test {
namespace {
namespace local_worker_reuse_test {

bool hasLine(const ScopedLogCapture& logs, const std::string& text) {
    for (const auto& l : logs.lines("Generation"))
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

class LocalReuseTest : public LocalServiceTest {
protected:
    void SetUp() override {
        LocalServiceTest::SetUp();
        picture = writePNG("picture.png");
        folder = base / "model";
        fs::create_directories(folder);
    }
    fs::path picture, folder;
};

TEST_F(LocalReuseTest, AnIdleWorkerIsKeptForItsKeepAliveAndThenReleased) {
    ScopedLogCapture logs;
    makeService([&] { return standIn("serve-once", {{"STANDIN_PNG", picture.string()}}); });
    local->idleKeepAlive = std::chrono::milliseconds(300);
    const auto job = enqueue(request("z-image-turbo-q4", folder));
    ASSERT_TRUE(waitEnded(job.id));
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    EXPECT_TRUE(local->isBusy()) << "the idle worker is kept";
    EXPECT_GT(local->activeWorkerPID(), 0);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(hasLine(logs, "Local worker idle for 300 ms; releasing the model"));
    EXPECT_EQ(gate.owner(), std::nullopt);

    // Not kept while the application is not the active one, whatever the keep-alive.
    mayKeepIdleWorker = [] { return false; };
    makeService([&] { return standIn("serve-once", {{"STANDIN_PNG", picture.string()}}); });
    local->idleKeepAlive = std::chrono::milliseconds(600'000);
    const auto second = enqueue(request("z-image-turbo-q4", folder, 2));
    ASSERT_TRUE(waitEnded(second.id));
    ASSERT_TRUE(waitIdle(30'000)) << "the worker ends at once";
}

TEST_F(LocalReuseTest, AnUpscaleWaitingAtTheGateEndsTheWorkerAfterItsCurrentJob) {
    makeService([&] { return standIn("serve-once", {{"STANDIN_PNG", picture.string()}}); });
    const auto a = enqueue(request("z-image-turbo-q4", folder, 1));
    const auto b = enqueue(request("z-image-turbo-q4", folder, 2));
    bool upscaled = false;
    gate.enqueue(LocalWorkerGate::Owner::upscale, [&] {
        upscaled = gate.tryAcquire(LocalWorkerGate::Owner::upscale);
    });
    ASSERT_TRUE(waitEnded(a.id));
    ASSERT_TRUE(pumpUntil([&] { return upscaled; }));
    EXPECT_EQ(statusOf(b.id), GenerationJobStatus::queued()) << "the upscale goes first";
    EXPECT_FALSE(local->isBusy());
    gate.release(LocalWorkerGate::Owner::upscale);
    ASSERT_TRUE(waitEnded(b.id));
    EXPECT_EQ(statusOf(b.id), GenerationJobStatus::completed()) << statusOf(b.id).message();
    EXPECT_EQ(workersMade, 2);
    ASSERT_TRUE(waitIdle());
}

TEST_F(LocalReuseTest, AWorkerThatDoesNotExitAfterItsLastJobIsKilledAfterTheGracePeriod) {
    ScopedLogCapture logs;
    makeService([&] { return standIn("linger-after-done", {{"STANDIN_PNG", picture.string()}}); });
    local->releaseGracePeriod = std::chrono::milliseconds(200);
    const auto job = enqueue(request("z-image-turbo-q4", folder));
    ASSERT_TRUE(waitEnded(job.id));
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed());
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(hasLine(logs, "Local worker did not exit after its last job; killing it"));
}

// Stands in for the model store's file check, which lands with the model store.
class RecordingVerifier : public LocalModelVerifying {
public:
    QFuture<LocalModelVerification> verify(const std::string& modelID) override {
        checked.push_back(modelID);
        return QtFuture::makeReadyFuture(outcome);
    }
    LocalModelVerification outcome = LocalModelVerification::removed;
    std::vector<std::string> checked;
};

TEST_F(LocalReuseTest, ALoadFailureIsShownAfterTheWorkerExitedAndItsFilesWereChecked) {
    RecordingVerifier check;
    verifier = &check;
    makeService([&] { return standIn("load-error"); });
    local->verifiesModelOnLoadFailure = true;

    const auto first = enqueue(request("z-image-turbo-q4", folder));
    ASSERT_TRUE(waitEnded(first.id));
    EXPECT_EQ(statusOf(first.id).message(),
              "Some files of Z-Image Turbo were damaged and have been removed. Download it again to repair it.");
    EXPECT_EQ(check.checked, (std::vector<std::string>{"z-image-turbo-q4"}));

    // The check found nothing: the worker's words stay, and the model is not checked again.
    check.outcome = LocalModelVerification::intact;
    const auto second = enqueue(request("z-image-turbo-q4", folder, 2));
    ASSERT_TRUE(waitEnded(second.id));
    EXPECT_EQ(statusOf(second.id).message(), "The transformer weights could not be read");
    const auto third = enqueue(request("z-image-turbo-q4", folder, 3));
    ASSERT_TRUE(waitEnded(third.id));
    EXPECT_EQ(statusOf(third.id).message(), "The transformer weights could not be read");
    EXPECT_EQ(check.checked.size(), 2u);
    ASSERT_TRUE(waitIdle());
}

#if defined(VARDEL_LOCAL_LUMAGEN) && defined(VARDEL_LOCAL_TINY_MODELS)

TEST_F(LocalReuseTest, TheRealWorkerStopsWithinTheGracePeriodWhenCancelledLoadingOrInAStep) {
    ScopedLogCapture logs;
    makeService([this] { return tinyLumagen(base); });
    local->cancelGracePeriod = std::chrono::milliseconds(20'000);
    for (bool duringStep : {false, true}) {
        auto r = request("z-image-turbo-q4", tinyModels() / "z-image-turbo-q4");
        r.width = 1024;
        r.height = 1024;
        r.steps = 12;
        const auto job = enqueue(r);
        ASSERT_TRUE(pumpUntil([&] {
            const auto s = statusOf(job.id);
            return duringStep ? s.isRunning() && s.step() >= 1 : s.kind() != GenerationJobStatus::Kind::queued;
        }, 120'000));
        generation->cancel(job.id);
        EXPECT_TRUE(statusOf(job.id).isCancellation());
        ASSERT_TRUE(waitIdle(120'000)) << (duringStep ? "step" : "load");
        EXPECT_TRUE(leftovers().empty());
    }
    EXPECT_FALSE(hasLine(logs, "did not stop within the grace period"));
    EXPECT_TRUE(fs::is_empty(root));
}

#endif

}  // namespace local_worker_reuse_test
}  // namespace
}  // namespace vardel::test
