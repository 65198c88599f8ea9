// Quitting: the question about running generations, the flush, the bounded wait for the media
// service's writes (with the real media service) and the shutdown of what was made.
#include "Vardel/shell/quit_controller.h"

#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/shell/tests/recording_dialogs.h"
#include "Vardel/shell/tests/shell_fixture.h"

namespace vardel {
namespace {

using K = GenerationBackendID;

// Builds a quit controller whose surroundings are plain functions: the jobs come from a list the
// test sets, and flushing, shutting down and finishing are only counted or recorded, so the test
// process lives on. A request runs from the question through the flush and the wait for writes to
// the exit code, and the tests stop it at each stage. Questions stay open until a test calls the
// answer that the recording dialogs kept. The media service is the real one from the container,
// and writes begun on it hold up the quit.
class QuitControllerTest : public test::ShellFixture {
protected:
    // Each call makes a new controller in place of the last one; later requests in a test go
    // through quit, so that they reach the same controller. The defaults leave a second before the
    // notice about unfinished saves and five seconds for the whole wait.
    QuitController& controller(std::chrono::milliseconds finishingSavesDelay = std::chrono::milliseconds(1000),
                               std::chrono::milliseconds drainLimit = std::chrono::milliseconds(5000)) {
        QuitController::Dependencies d;
        d.state = &state();
        d.jobs = [this]() -> std::optional<std::vector<GenerationJobSummary>> { return jobs; };
        // The connection has no context object, so it lasts until the returned handle is
        // disconnected or jobsSignal is destroyed.
        d.watchJobs = [this](std::function<void()> changed) {
            return QObject::connect(&jobsSignal, &QObject::objectNameChanged, std::move(changed));
        };
        // Hands over the service only if something has already built it; resolving it here would
        // create a media service just to quit.
        d.mediaService = [this] { return container->builtInstance<MediaService>(services::mediaService); };
        d.flushPendingSaves = [this] { ++flushes; };
        d.shutDownServices = [this] { ++shutdowns; };
        d.finish = [this](int code) { exitCodes.push_back(code); };
        d.prompts = &dialogs;
        d.finishingSavesDelay = finishingSavesDelay;
        d.drainLimit = drainLimit;
        quit = std::make_unique<QuitController>(std::move(d));
        return *quit;
    }
    bool finished() const { return !exitCodes.empty(); }

    // The jobs changed: what the generation service signals.
    void setJobs(std::vector<GenerationJobSummary> now) {
        jobs = std::move(now);
        // QObject signals a name change only when the name differs, so the name grows by one
        // character each time. The list is replaced first, because the controller reads it when
        // the signal arrives.
        jobsSignal.setObjectName(jobsSignal.objectName() + "+");
    }

    // Unset means there is no list to ask about; the tests of pending writes leave it so and get
    // no question.
    std::optional<std::vector<GenerationJobSummary>> jobs;
    QObject jobsSignal;
    test::RecordingDialogs dialogs;
    int flushes = 0;
    int shutdowns = 0;
    std::vector<int> exitCodes;
    // Declared last and so destroyed first, while the members its functions use still exist.
    std::unique_ptr<QuitController> quit;
};

TEST_F(QuitControllerTest, WithNothingRunningQuittingAsksNothingAndBuildsNothing) {
    // The list is not empty, but neither job is active, and only active ones are worth a question.
    jobs = std::vector<GenerationJobSummary>{{K::localMLX, false}, {K::comfyUI, false}};
    // With no question and no media service there is nothing to wait for, so the quit completes
    // within this call and needs no event loop.
    controller().requestQuit(QuitReason::userRequest);
    EXPECT_TRUE(dialogs.quitQuestions.empty());
    EXPECT_TRUE(state().isTerminating());
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_FALSE(container->isBuilt(services::mediaService));
    // Later requests change nothing.
    quit->requestQuit(QuitReason::signal);
    EXPECT_EQ(exitCodes.size(), 1u);
}

TEST_F(QuitControllerTest, RunningGenerationsAreAskedAboutAndCancelKeepsRunning) {
    jobs = std::vector<GenerationJobSummary>{{K::localUpscale, true}};
    controller().requestQuit(QuitReason::lastWindowClosed);
    ASSERT_EQ(dialogs.quitQuestions, std::vector<QString>{"1 local generation will be cancelled."});
    EXPECT_EQ(quit->phase(), QuitController::Phase::confirming);
    // The answer no brings back the running phase with nothing flushed, so the next request starts
    // over with a new question.
    dialogs.pendingQuit(false);
    EXPECT_EQ(quit->phase(), QuitController::Phase::running);
    EXPECT_FALSE(state().isTerminating());
    EXPECT_EQ(flushes, 0);
    EXPECT_FALSE(finished());

    quit->requestQuit(QuitReason::userRequest);
    ASSERT_EQ(dialogs.quitQuestions.size(), 2u);
    dialogs.pendingQuit(true);
    EXPECT_TRUE(state().isTerminating());
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

TEST_F(QuitControllerTest, TheOpenQuestionFollowsTheJobsUntilItIsAnswered) {
    // The given number of active jobs, then finished ones. The total stays at seven in the first
    // steps, so only the number still active can change the text.
    const auto local = [](int active, int done) {
        std::vector<GenerationJobSummary> list(static_cast<std::size_t>(active), {K::localMLX, true});
        list.insert(list.end(), static_cast<std::size_t>(done), {K::localMLX, false});
        return list;
    };
    setJobs(local(7, 0));
    controller().requestQuit(QuitReason::userRequest);
    ASSERT_EQ(dialogs.quitQuestions, std::vector<QString>{"7 local generations will be cancelled."});

    setJobs(local(5, 2));
    setJobs(local(5, 2));  // nothing new to say: no update
    auto withComfy = local(1, 6);
    withComfy.push_back({K::comfyUI, true});
    setJobs(withComfy);
    setJobs(local(0, 7));
    const std::vector<QString> expected{"5 local generations will be cancelled.",
                                        "1 local generation will be cancelled. " + quitPromptMessage(0, 1),
                                        "No generations are running any more."};
    // Four changes gave three updates, since the repeated one produced the same text. With no job
    // left the question is reworded, not withdrawn or answered by itself.
    EXPECT_EQ(dialogs.quitQuestionUpdates, expected);
    EXPECT_EQ(quit->phase(), QuitController::Phase::confirming) << "the question stays until it is answered";

    // Once answered, the jobs no longer reach the question.
    dialogs.pendingQuit(false);
    setJobs(local(3, 0));
    EXPECT_EQ(dialogs.quitQuestionUpdates.size(), expected.size());

    // Asked again, it starts from the jobs of that moment and "Quit" still quits.
    quit->requestQuit(QuitReason::userRequest);
    ASSERT_EQ(dialogs.quitQuestions.back(), "3 local generations will be cancelled.");
    setJobs(local(2, 1));
    EXPECT_EQ(dialogs.quitQuestionUpdates.back(), "2 local generations will be cancelled.");
    dialogs.pendingQuit(true);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    const auto updates = dialogs.quitQuestionUpdates.size();
    setJobs(local(0, 3));
    EXPECT_EQ(dialogs.quitQuestionUpdates.size(), updates);
}

TEST_F(QuitControllerTest, ASignalQuitsWithoutAQuestionEvenWhileOneIsOpen) {
    jobs = std::vector<GenerationJobSummary>{{K::comfyUI, true}, {K::localMLX, true}};
    controller().requestQuit(QuitReason::signal);
    EXPECT_TRUE(dialogs.quitQuestions.empty());
    EXPECT_TRUE(finished());

    // The first quit is over. A new container and then a new controller give the second half a
    // fresh start, and the exit codes are cleared because finished() looks at them.
    exitCodes.clear();
    container = std::make_unique<ServiceContainer>();
    registerStandardServices(*container, config);
    controller().requestQuit(QuitReason::userRequest);
    ASSERT_EQ(dialogs.quitQuestions.size(), 1u);
    quit->requestQuit(QuitReason::signal);
    EXPECT_TRUE(finished());
    // The dialog's answer can still be called after the signal has ended the program's run; it
    // must neither finish a second time nor take back the termination.
    dialogs.pendingQuit(false);  // a late answer changes nothing
    EXPECT_EQ(exitCodes.size(), 1u);
    EXPECT_TRUE(state().isTerminating());
}

TEST_F(QuitControllerTest, AWriteInFlightIsWaitedForAndQuittingFollowsIt) {
    auto& media = container->resolve<MediaService>(services::mediaService);
    // The token names this one write; the wait is over once it is handed back.
    const auto token = media.beginPendingWrite("a.png rating");
    controller().requestQuit(QuitReason::userRequest);
    EXPECT_EQ(quit->phase(), QuitController::Phase::draining);
    EXPECT_EQ(flushes, 1);  // the editors were told before the wait
    test::pumpFor(30);
    EXPECT_FALSE(finished());
    media.endPendingWrite(token);
    ASSERT_TRUE(test::pumpUntil([&] { return finished(); }));
    EXPECT_EQ(dialogs.finishingSavesShown, 0);  // it ended before a second had passed
}

TEST_F(QuitControllerTest, AWriteThatNeverEndsIsWaitedForBoundedlyAndLogged) {
    auto& media = container->resolve<MediaService>(services::mediaService);
    // The token is dropped, so nothing can end this write and only the limit ends the wait.
    media.beginPendingWrite("Renders/a.png prompt");
    ScopedLogCapture log;
    // The notice is due after 20 ms and the wait ends at 300 ms, so the notice is shown once and
    // taken down once. A signal skips the question but not this wait.
    controller(std::chrono::milliseconds(20), std::chrono::milliseconds(300)).requestQuit(QuitReason::signal);
    ASSERT_TRUE(test::pumpUntil([&] { return finished(); }));
    EXPECT_EQ(dialogs.finishingSavesShown, 1);
    EXPECT_EQ(dialogs.finishingSavesHidden, 1);
    bool logged = false;
    for (const auto& line : log.lines())
        logged |= line.message.find("1 metadata write(s) unfinished") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(shutdowns, 1);
}

TEST_F(QuitControllerTest, QuitAnywayEndsTheWaitAtOnce) {
    auto& media = container->resolve<MediaService>(services::mediaService);
    media.beginPendingWrite("Renders/b.png tags");
    ScopedLogCapture log;
    // The hour's limit cannot run out during the test, so only the button can end the wait. The
    // notice that carries it is due after 10 ms.
    controller(std::chrono::milliseconds(10), std::chrono::hours(1)).requestQuit(QuitReason::userRequest);
    ASSERT_TRUE(test::pumpUntil([&] { return dialogs.finishingSavesShown == 1; }));
    EXPECT_FALSE(finished());
    dialogs.pendingQuitAnyway();
    // Checked without pumping: the button finishes the quit within its own call.
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    bool logged = false;
    for (const auto& line : log.lines()) logged |= line.message.find("Quit Anyway with 1") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vardel
