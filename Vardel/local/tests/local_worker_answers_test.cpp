// How the local generation service tells what its worker says and does not say: a worker's error is
// shown worded (the memory sentence for an allocation that failed, never the native stack frames of
// its libraries, which go to the log), and a worker that neither sends events nor uses the processor
// is shown as not responding, with its job still live and cancellable, until it answers again or the
// stall limit ends it. With the scripted stand-in worker and with the real lumagen stopped by
// SIGSTOP or held to a tight address space.

#include "Vardel/local/tests/local_service_fixture.h"

#include "Vardel/support/app_logger.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>

namespace vardel::test {
namespace {
namespace local_worker_answers_test {

using namespace std::chrono_literals;

bool hasLine(const ScopedLogCapture& logs, const std::string& text) {
    for (const auto& l : logs.lines("Generation"))
        if (l.message.find(text) != std::string::npos) return true;
    return false;
}

const std::string notResponding(LocalGenerationService::unresponsiveText);

class LocalWorkerAnswersTest : public LocalServiceTest {
protected:
    void SetUp() override {
        LocalServiceTest::SetUp();
        folder = base / "model";
        fs::create_directories(folder);
    }
    std::optional<std::string> waitingTextOf(const QUuid& id) const { return generation->job(id)->waitingText; }
    fs::path folder;
};

TEST_F(LocalWorkerAnswersTest, AWorkersErrorIsShownWordedAndItsWholeTextIsLogged) {
    struct Case {
        const char* mode;
        std::string shown;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"oom-error", std::string(localOutOfMemoryMessage),
         "DefaultCPUAllocator: can't allocate memory: you tried to allocate 67108864 bytes. Error code 12 (Cannot "
         "allocate memory)\nframe #0: <unknown function> + 0x4c062"},
        {"stack-error", "Error: shape [3] is invalid for input of size 2",
         "Exception raised from infer_size_impl at ../aten/src/ATen/InferSize.h:84"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture logs;
        makeService([&] { return standIn(c.mode); });
        local->physicalMemory = std::uint64_t{1} << 40;  // memory is not tight here
        const auto job = enqueue(request("z-image-turbo-q4", folder));
        ASSERT_TRUE(waitEnded(job.id, 60'000)) << c.mode;
        EXPECT_EQ(statusOf(job.id).message(), c.shown) << c.mode;
        const auto history = rows();
        const auto found = std::find_if(history.begin(), history.end(), [&](const auto& row) {
            return row->errorMessage() == std::optional<std::string>(c.shown);
        });
        EXPECT_TRUE(found != history.end()) << c.mode << ": the history row has the shown text";
        for (const auto& row : history)
            EXPECT_EQ(row->errorMessage().value_or("").find("frame #"), std::string::npos) << c.mode;
        EXPECT_TRUE(hasLine(logs, c.logged)) << c.mode << ": the worker's whole text is logged";
        ASSERT_TRUE(waitIdle()) << c.mode;
        EXPECT_TRUE(leftovers().empty()) << c.mode;
    }
}

TEST_F(LocalWorkerAnswersTest, AWorkerThatNeitherAnswersNorWorksIsShownNotRespondingUntilTheStallLimit) {
    ScopedLogCapture logs;
    makeService([&] { return standIn("silent"); });
    local->physicalMemory = std::uint64_t{1} << 40;
    local->unresponsiveAfter = 300ms;
    local->stallTimeout = 3000ms;
    const auto job = enqueue(request("z-image-turbo-q4", folder));
    ASSERT_TRUE(pumpUntil([&] { return waitingTextOf(job.id) == notResponding; }, 30'000));
    EXPECT_TRUE(statusOf(job.id).isLive()) << "the job stays";
    EXPECT_TRUE(hasLine(logs, "the worker has not answered for"));
    ASSERT_TRUE(waitEnded(job.id, 60'000));
    EXPECT_EQ(statusOf(job.id).message(), "Local generation stopped responding and was stopped");
    EXPECT_EQ(waitingTextOf(job.id), std::nullopt);
    ASSERT_TRUE(waitIdle());
}

TEST_F(LocalWorkerAnswersTest, AWorkerThatWorksWithoutAWordIsNotShownNotResponding) {
    makeService([&] { return standIn("busy"); });
    local->physicalMemory = std::uint64_t{1} << 40;
    local->unresponsiveAfter = 600ms;
    local->stallTimeout = 4000ms;
    const auto job = enqueue(request("z-image-turbo-q4", folder));
    bool shown = false;
    ASSERT_TRUE(pumpUntil(
        [&] {
            shown = shown || waitingTextOf(job.id).has_value();
            return ended(job.id);
        },
        60'000));
    EXPECT_FALSE(shown) << "a worker using the processor is at work";
    // The stall limit still ends a worker that sends nothing at all.
    EXPECT_EQ(statusOf(job.id).message(), "Local generation stopped responding and was stopped");
    ASSERT_TRUE(waitIdle());
}

#if defined(VARDEL_LOCAL_LUMAGEN) && defined(VARDEL_LOCAL_TINY_MODELS)

TEST_F(LocalWorkerAnswersTest, TheRealWorkerStoppedIsShownNotRespondingThenAnswersAgainAndIsCancelledWhileStopped) {
    ScopedLogCapture logs;
    makeService([this] { return tinyLumagen(base); });
    local->physicalMemory = std::uint64_t{1} << 40;
    local->unresponsiveAfter = 400ms;
    local->cancelGracePeriod = 300ms;
    auto r = request("z-image-turbo-q4", tinyModels() / "z-image-turbo-q4");
    r.width = 512;
    r.height = 512;
    r.steps = 12;

    // Stopped once it started: shown as not responding, the job still live; going on: shown as it was.
    const auto job = enqueue(r);
    const int pid = local->activeWorkerPID();
    // -1 (no worker running) would signal every process of this user, 0 this test's whole group.
    ASSERT_GT(pid, 0) << "no worker is running";
    ASSERT_TRUE(pumpUntil([&] { return statusOf(job.id).kind() != GenerationJobStatus::Kind::queued; }));
    ASSERT_EQ(local->activeWorkerPID(), pid);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(pumpUntil([&] { return waitingTextOf(job.id) == notResponding; }, 30'000));
    EXPECT_TRUE(statusOf(job.id).isLive());
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(pumpUntil([&] { return !waitingTextOf(job.id); }, 60'000));
    EXPECT_TRUE(hasLine(logs, "the worker answers again"));
    ASSERT_TRUE(waitEnded(job.id));
    EXPECT_EQ(statusOf(job.id), GenerationJobStatus::completed()) << statusOf(job.id).message();
    EXPECT_TRUE(fs::is_regular_file(root / "z-image-turbo_42.png"));
    ASSERT_TRUE(waitIdle());

    // Stopped, then cancelled: the job ends at once and the stopped worker is killed after the grace.
    const auto stopped = enqueue(r);
    const int second = local->activeWorkerPID();
    ASSERT_GT(second, 0) << "no worker is running";
    ASSERT_TRUE(pumpUntil([&] { return statusOf(stopped.id).kind() != GenerationJobStatus::Kind::queued; }));
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    ASSERT_TRUE(pumpUntil([&] { return waitingTextOf(stopped.id) == notResponding; }, 30'000));
    generation->cancel(stopped.id);
    EXPECT_TRUE(statusOf(stopped.id).isCancellation());
    EXPECT_EQ(waitingTextOf(stopped.id), std::nullopt);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(hasLine(logs, "did not stop within the grace period; killing worker"));
    EXPECT_NE(::kill(second, 0), 0) << "the worker was killed and reaped";
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(LocalWorkerAnswersTest, TheRealWorkerShortOfMemoryEndsTheJobWithTheMemorySentence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* other = std::getenv("VARDEL_LOCAL_TEST_LUMAGEN");
    if (!other || !*other) GTEST_SKIP() << "a sanitizer's allocator ends the worker instead of failing an allocation";
#endif
    ScopedLogCapture logs;
    makeService([this] { return tinyLumagen(base); });
    local->physicalMemory = std::uint64_t{1} << 40;
    local->idleKeepAlive = 600s;
    // Without previews: with one thread the preview's decoder pass is where the address space runs
    // out, and there libdnnl's code generator faults (SIGSEGV) on a buffer it could not map instead
    // of failing; lumagen cannot catch that.
    local->showsPreviews = false;
    const auto model = tinyModels() / "z-image-turbo-q4";
    const auto small = enqueue(request("z-image-turbo-q4", model, 1));
    ASSERT_TRUE(waitEnded(small.id));
    ASSERT_EQ(statusOf(small.id), GenerationJobStatus::completed()) << statusOf(small.id).message();
    // The loaded worker waits for its next job; its address space is held to 64 MB above what it
    // has, which the 1024² decode's buffers do not fit in.
    const int pid = local->activeWorkerPID();
    ASSERT_GT(pid, 0) << "the idle worker is kept";
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long long sizeKB = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) sizeKB = std::stoll(line.substr(7));
    ASSERT_GT(sizeKB, 0);
    const rlim_t limit = static_cast<rlim_t>(sizeKB) * 1024 + (rlim_t{64} << 20);
    const struct rlimit tight{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
    auto r = request("z-image-turbo-q4", model, 2);
    r.width = 1024;
    r.height = 1024;
    const auto large = enqueue(r);
    EXPECT_EQ(local->activeWorkerPID(), pid) << "the loaded worker runs it";
    ASSERT_TRUE(waitEnded(large.id));
    EXPECT_EQ(statusOf(large.id).message(), localOutOfMemoryMessage);
    EXPECT_EQ(rows().at(0)->errorMessage(), std::optional<std::string>(localOutOfMemoryMessage));
    // Where the address space runs out decides whose text it is: libtorch's allocator, or a standard
    // allocation of the worker's own.
    EXPECT_TRUE(hasLine(logs, "DefaultCPUAllocator: can't allocate memory") || hasLine(logs, "std::bad_alloc"))
        << "the worker's text is logged";
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_FALSE(fs::exists(root / "z-image-turbo_2.png"));
}

#endif

}  // namespace local_worker_answers_test
}  // namespace
}  // namespace vardel::test
