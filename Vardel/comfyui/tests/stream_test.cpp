// The event stream's losses and the automatic reconnect on the injected clock: its schedule while
// idle and with a live job, a server stopped mid-job and restarted without it, a server that
// drops this client's socket after a reconnect, a stream that stays closed while the server's HTTP
// answers, a flood of events, and cancels on servers before and after 0.3.57.
#include "Vardel/comfyui/comfyui_event_follower.h"
#include "Vardel/comfyui/tests/comfyui_fixture.h"
#include "Vardel/support/testing/sanitizer_build.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vardel::test {
namespace {

using namespace std::chrono_literals;

class StreamTest : public ComfyUIFixture {
protected:
    int connectionFailures(const ScopedLogCapture& logs) {
        int count = 0;
        for (const auto& line : logs.lines("ComfyUI")) count += line.message.starts_with("Connection failed:");
        return count;
    }
    bool logged(const ScopedLogCapture& logs, const std::string& message) {
        for (const auto& line : logs.lines("ComfyUI"))
            if (line.message == message) return true;
        return false;
    }
    // Waits until the reconnect pauses again (or has ended).
    bool reconnectPausing() {
        return pumpUntil([&] { return !service->isReconnecting() || (!clock->waiting().empty() &&
                                                                    service->connectionStatus().kind != Status::Kind::connecting); });
    }
};

TEST_F(StreamTest, WhileIdleTheReconnectTriesThreeTimesAfterOneTwoAndFiveSeconds) {
    ASSERT_TRUE(connectNow());
    ScopedLogCapture logs;
    server->stop();
    ASSERT_TRUE(pumpUntil([&] { return service->connectionStatus() == Status::error(ComfyUIService::reconnectingText); }));
    EXPECT_TRUE(service->isReconnecting());
    const std::chrono::milliseconds expected[] = {1000ms, 2000ms, 5000ms};
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(reconnectPausing());
        ASSERT_EQ(clock->waiting(), std::vector<std::chrono::milliseconds>{expected[attempt]}) << attempt;
        EXPECT_EQ(connectionFailures(logs), attempt);
        clock->advance(expected[attempt]);
        ASSERT_TRUE(pumpUntil([&] { return connectionFailures(logs) == attempt + 1; }));
    }
    ASSERT_TRUE(pumpUntil([&] { return !service->isReconnecting(); }));
    EXPECT_EQ(service->connectionStatus(), Status::error(ComfyUIService::lostText));
    EXPECT_TRUE(clock->waiting().empty()) << "nothing more is tried";
}

TEST_F(StreamTest, AServerRestartedWithoutTheJobFailsItAfterTheReconnect) {
    ASSERT_TRUE(connectNow());
    server->config({{"hold", true}});
    const QUuid id = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning(); }));
    ScopedLogCapture logs;
    server->stop();
    ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting() && !clock->waiting().empty(); }));
    // With a live job the reconnect keeps going past three attempts.
    for (auto pause : {1000ms, 2000ms, 5000ms, 10000ms}) {
        ASSERT_TRUE(reconnectPausing());
        clock->advance(pause);
        pumpFor(50);
    }
    ASSERT_TRUE(reconnectPausing());
    EXPECT_TRUE(service->isReconnecting());
    EXPECT_EQ(connectionFailures(logs), 4);
    server->restart();
    clock->advance(20000ms);
    ASSERT_TRUE(pumpUntil([&] { return !service->isReconnecting(); }));
    EXPECT_EQ(service->connectionStatus().kind, Status::Kind::connected);
    EXPECT_TRUE(logged(logs, "Reconnected to ComfyUI after 5 attempt(s)"));
    ASSERT_TRUE(waitEnded(id));
    const std::string promptID = generation->job(id)->backendJobID;
    EXPECT_EQ(statusOf(id), GenerationJobStatus::failed("ComfyUI no longer has the result of prompt " + promptID +
                                                        ". It was probably restarted."));
}

// While the stream reconnects a running job shows that it waits for the server, not a step that
// seems to move on; once the server is back the job follows it again and completes.
TEST_F(StreamTest, ARunningJobWaitsForTheServerWhileTheStreamReconnects) {
    ASSERT_TRUE(connectNow());
    // The held job sends its one step once; a stream that opens after it would never see it.
    ASSERT_TRUE(streamOpen());
    server->config({{"hold", true}});
    const QUuid id = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning() && statusOf(id).total() > 0; }));
    EXPECT_FALSE(generation->job(id)->waitingText);
    server->post("/_test/sever", Json::object());
    ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting() && !clock->waiting().empty(); }));
    EXPECT_EQ(generation->job(id)->waitingText, std::optional<std::string>("Waiting for ComfyUI\u2026"));
    EXPECT_TRUE(statusOf(id).isRunning()) << "the job keeps its place";
    // The job's own check of live jobs is one of the pauses waiting: the reconnect's pause is there
    // only once its first attempt has failed, and it is the soonest.
    ASSERT_TRUE(reconnectPausing());
    if (service->isReconnecting()) clock->advance(clock->waiting().front());
    ASSERT_TRUE(pumpUntil([&] { return !service->isReconnecting(); }));
    ASSERT_EQ(service->connectionStatus().kind, Status::Kind::connected);
    EXPECT_FALSE(generation->job(id)->waitingText) << "connected again, the job follows the server";
    server->post("/_test/release", Json::object());
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
}

// The stream closes for good while the server's HTTP interface still answers (every new socket is
// refused): the live job is followed through the queue and the history on the check's schedule
// while the reconnect goes on trying. A job the history lists as done has its image saved; one
// that neither the queue nor the history knows (the server restarted) fails saying so.
TEST_F(StreamTest, WhileTheStreamStaysClosedButHTTPAnswersTheLiveJobIsFollowedThroughTheHistory) {
    struct Case {
        const char* label;
        bool restarted;
    };
    for (const Case c : {Case{"the job finishes on the server", false}, Case{"the server forgot the job", true}}) {
        SCOPED_TRACE(c.label);
        server->restart();
        ASSERT_TRUE(connectNow()) << service->connectionStatus().message;
        ASSERT_TRUE(streamOpen());
        server->config({{"hold", true}});
        const QUuid id = submitJob();
        ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning() && statusOf(id).total() > 0; }));
        const std::string promptID = generation->job(id)->backendJobID;
        const std::size_t savedBefore = filesIn(root).size();
        if (c.restarted) {
            server->restart();
        } else {
            server->config({{"refuse_websocket", true}});
            server->post("/_test/sever", Json::object());
        }
        ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting(); }));
        if (c.restarted) {
            server->config({{"refuse_websocket", true}});
        } else {
            server->post("/_test/release", Json::object());
            ASSERT_TRUE(pumpUntil([&] { return !server->state()["history"].empty(); }));
        }
        const auto wsBefore = requestsTo("/ws").size();
        // The schedules run on the clock, each pause once the work before it has settled, for at
        // most a minute of the clock: the first reconnect attempts and the first passes of the
        // check (20 seconds after the first attempt found the stream refused, then every 20).
        auto elapsed = std::chrono::milliseconds(0);
        while (!ended(id) && elapsed < 60000ms) {
            pumpUntil([&] {
                return ended(id) || (!clock->waiting().empty() &&
                                     service->connectionStatus().kind != Status::Kind::connecting);
            });
            pumpFor(static_cast<int>(scaledWait(20)));
            if (ended(id) || clock->waiting().empty()) break;
            const auto step = clock->waiting().front();
            clock->advance(step);
            elapsed += step;
        }
        ASSERT_TRUE(pumpUntil([&] { return ended(id); }, static_cast<int>(scaledWait(5000))))
            << "no end after " << elapsed.count() << " ms of the clock";
        EXPECT_TRUE(server->state()["sockets"].empty()) << "no stream opened again";
        EXPECT_GT(requestsTo("/ws").size(), wsBefore) << "the reconnect went on trying";
        EXPECT_FALSE(requestsTo("/history/" + promptID).empty());
        bool queueRead = false;
        for (const Json& r : requestsTo("/queue")) queueRead = queueRead || r["method"] == "GET";
        EXPECT_TRUE(queueRead);
        if (c.restarted) {
            EXPECT_EQ(statusOf(id), GenerationJobStatus::failed("ComfyUI no longer has the result of prompt " +
                                                                promptID + ". It was probably restarted."));
            EXPECT_EQ(filesIn(root).size(), savedBefore);
        } else {
            ASSERT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
            EXPECT_EQ(filesIn(root).size(), savedBefore + 1) << "the image was saved into the project";
        }
        service->disconnect();
        EXPECT_TRUE(clock->waiting().empty()) << "the check ends with the reconnect";
    }
}

// When the reconnect gives up with a live job, the job ends saying the server could not be reached
// (it would otherwise show its last step for ever), with one log line naming it.
TEST_F(StreamTest, WithALiveJobTheReconnectGivesUpAndTheJobFailsSayingTheServerCouldNotBeReached) {
    ASSERT_TRUE(connectNow());
    server->config({{"hold", true}});
    const QUuid id = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning(); }));
    service->activeReconnectAttempts = 6;
    ScopedLogCapture logs;
    server->stop();
    ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting(); }));
    for (int i = 0; i < 6 && service->isReconnecting(); ++i) {
        ASSERT_TRUE(reconnectPausing());
        if (service->isReconnecting()) {
            EXPECT_TRUE(statusOf(id).isLive());
            EXPECT_EQ(generation->job(id)->waitingText, std::optional<std::string>(ComfyUIService::waitingForServerText));
        }
        if (!clock->waiting().empty()) clock->advance(clock->waiting().front());
    }
    ASSERT_TRUE(pumpUntil([&] { return !service->isReconnecting(); }));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::failed(ComfyUIService::serverUnreachableText));
    EXPECT_FALSE(generation->job(id)->waitingText);
    EXPECT_EQ(service->connectionStatus(), Status::error(ComfyUIService::lostText)) << "no job is left to import";
    const std::string jobText = id.toString(QUuid::WithoutBraces).toStdString();
    int lines = 0;
    for (const auto& line : logs.lines("ComfyUI"))
        if (line.message.find(jobText) != std::string::npos) {
            ++lines;
            EXPECT_NE(line.message.find(ComfyUIService::serverUnreachableText), std::string::npos) << line.message;
        }
    EXPECT_EQ(lines, 1);
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]->status(), "failed");
}

TEST_F(StreamTest, ASocketTheServerDropsAfterAReconnectIsNoticedByTheCheckAndOpenedAgain) {
    ASSERT_TRUE(connectNow());
    server->config({{"hold", true}});
    const QUuid id = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning(); }));
    // The network drops; the server notices the old socket's end only after the new one opened.
    server->post("/_test/sever", {{"late", true}});
    ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting() && !clock->waiting().empty(); }));
    clock->advance(1000ms);
    ASSERT_TRUE(pumpUntil([&] { return !service->isReconnecting(); }));
    ASSERT_EQ(service->connectionStatus().kind, Status::Kind::connected);
    server->post("/_test/notice", Json::object());
    ASSERT_TRUE(pumpUntil([&] { return server->state()["sockets"].empty(); })) << "the server forgot this client";
    // The job finishes on the server, which has no socket to tell.
    server->post("/_test/release", Json::object());
    ASSERT_TRUE(pumpUntil([&] { return !server->state()["history"].empty(); }));
    pumpFor(100);
    EXPECT_TRUE(statusOf(id).isLive()) << "the stream is deaf";
    // The periodic check finds it done while the stream kept silent, and opens the stream again.
    advance(40000ms, 2000ms);
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(statusOf(id), GenerationJobStatus::completed()) << statusOf(id).message();
    ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting() || !server->state()["sockets"].empty(); }));
    advance(2000ms);
    ASSERT_TRUE(pumpUntil([&] { return server->state()["sockets"].size() == 1; })) << "the stream is heard again";
    ASSERT_TRUE(pumpUntil([&] { return service->connectionStatus().kind == Status::Kind::connected; }));
    // A later job is followed by its events again.
    server->config({{"hold", false}});
    const QUuid next = submitJob();
    ASSERT_TRUE(waitEnded(next));
    EXPECT_EQ(statusOf(next), GenerationJobStatus::completed());
}

TEST_F(StreamTest, AFloodOfEndsKeepsOnlyTheLatestEarlyEnds) {
    server->nextWebSocket({{"kind", "flood"}, {"count", 5000}});
    // The stream may end when the client's channel overflows; the early ends stay bounded either way.
    service->connect();
    ASSERT_TRUE(pumpUntil([&] { return service->earlyTerminals().size() == ComfyUIService::maximumEarlyTerminals; }));
    pumpFor(500);
    EXPECT_EQ(service->earlyTerminals().size(), ComfyUIService::maximumEarlyTerminals);
}

// The follower hands on one event at a time: a flood waits in the client's bounded channel (where
// it is coalesced or dropped) instead of piling up in the GUI thread's queue.
TEST_F(StreamTest, TheFollowerHasAtMostOneEventInFlight) {
    server->nextWebSocket({{"kind", "flood"}, {"count", 20000}, {"progress", true}});
    std::mutex mutex;
    std::condition_variable changed;
    int outstanding = 0, most = 0, delivered = 0;
    std::int64_t lastStep = 0;
    ComfyUIEventFollower follower(comfyui::ComfyUIWebSocket("127.0.0.1", server->port(), false, "flood-client"), {},
                                  [&](std::optional<comfyui::ComfyUIProgressEvent> event) {
                                      std::lock_guard lock(mutex);
                                      if (!event) return;
                                      ++delivered;
                                      most = std::max(most, ++outstanding);
                                      if (const auto* p = event->as<comfyui::ComfyUIProgressEvent::Progress>())
                                          lastStep = p->step;
                                      changed.notify_all();
                                  });
    while (true) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return outstanding > 0; }));
        outstanding = 0;
        if (lastStep == 20000) break;
        lock.unlock();
        // A slow consumer: the reader may not run ahead of it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        follower.acknowledge();
    }
    follower.stop();
    EXPECT_EQ(most, 1);
    EXPECT_LT(delivered, 20000) << "a slow consumer sees the progress coalesced";
}

TEST_F(StreamTest, AConnectWhileTheReconnectPausesEndsTheReconnectAndDecidesTheStatus) {
    ASSERT_TRUE(connectNow());
    server->post("/_test/sever", Json::object());
    ASSERT_TRUE(pumpUntil([&] { return service->isReconnecting() && !clock->waiting().empty(); }));
    EXPECT_EQ(service->connectionStatus(), Status::error(ComfyUIService::reconnectingText));
    ASSERT_TRUE(connectNow());
    EXPECT_FALSE(service->isReconnecting());
    clock->advance(60000ms);
    pumpFor(100);
    EXPECT_EQ(service->connectionStatus().kind, Status::Kind::connected);
    EXPECT_EQ(requestsTo("/ws").size(), 2u) << "the cancelled reconnect opened nothing";
}

class CancelTest : public StreamTest {
protected:
    bool connectTo(const char* version) {
        service->disconnect();
        server->restart();
        server->config({{"version", version}, {"hold", true}});
        return connectNow();
    }
    void cancelAndSettle(const QUuid& id) {
        generation->cancel(id);
        pumpFor(300);
    }
};

TEST_F(CancelTest, ARunningJobIsInterruptedByNameFromVersion0_3_57) {
    struct Case {
        const char* version;
        bool interrupts;
    };
    for (const Case c : {Case{"0.3.57", true}, Case{"v0.4", true}, Case{"0.3.56", false}, Case{"0.3", false}}) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(connectTo(c.version)) << service->connectionStatus().message;
        EXPECT_EQ(service->supportsTargetedInterrupt(), c.interrupts);
        const QUuid id = submitJob();
        ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning(); }));
        const std::string promptID = generation->job(id)->backendJobID;
        cancelAndSettle(id);
        EXPECT_EQ(statusOf(id), GenerationJobStatus::cancelled());
        const Json notes = server->state()["notes"];
        if (c.interrupts) {
            ASSERT_TRUE(pumpUntil([&] { return !server->state()["history"].empty(); }));
            ASSERT_EQ(server->state()["notes"]["interrupts"].size(), 1u);
            EXPECT_EQ(server->state()["notes"]["interrupts"][0]["wanted"], promptID);
        } else {
            EXPECT_FALSE(notes.contains("interrupts")) << "nothing is sent to a server that would stop any prompt";
            EXPECT_EQ(server->state()["running"], promptID) << "the prompt runs on";
        }
        EXPECT_TRUE(service->pendingServerCancels().empty());
        server->post("/_test/release", Json::object());
    }
}

// A user's cancel writes one line with the job and the reason; the server's report of the
// interruption that follows is expected and writes no error.
TEST_F(CancelTest, ACancelWritesOneLineWithTheJobAndNoErrorForTheInterruption) {
    ASSERT_TRUE(connectTo("0.3.57")) << service->connectionStatus().message;
    const QUuid id = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(id).isRunning(); }));
    ScopedLogCapture logs;
    cancelAndSettle(id);
    ASSERT_TRUE(pumpUntil([&] { return !server->state()["history"].empty(); }));
    pumpFor(300);
    EXPECT_EQ(statusOf(id), GenerationJobStatus::cancelled());
    const std::string jobText = id.toString(QUuid::WithoutBraces).toStdString();
    std::vector<std::string> lines;
    for (const auto& line : logs.lines("ComfyUI")) {
        EXPECT_NE(line.level, LogLevel::error) << line.message;
        lines.push_back(line.message);
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(jobText), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("cancelled by the user"), std::string::npos) << lines[0];
    EXPECT_TRUE(service->earlyTerminals().empty()) << "the interruption of a cancelled prompt is no early end";
}

TEST_F(CancelTest, AQueuedJobIsRemovedFromTheQueueAndOnNewerServersInterrupted) {
    for (const auto& [version, interrupts] : {std::pair{"0.3.57", true}, std::pair{"0.3.56", false}}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(connectTo(version)) << service->connectionStatus().message;
        const QUuid running = submitJob();
        ASSERT_TRUE(pumpUntil([&] { return statusOf(running).isRunning(); }));
        const QUuid queued = submitJob();
        const std::string promptID = generation->job(queued)->backendJobID;
        ASSERT_EQ(server->state()["pending"], Json::array({promptID}));
        cancelAndSettle(queued);
        ASSERT_TRUE(pumpUntil([&] { return server->state()["pending"].empty(); }));
        const Json notes = server->state()["notes"];
        EXPECT_EQ(notes.contains("interrupts"), interrupts);
        EXPECT_NE(server->state()["running"], Json(nullptr)) << "the running prompt goes on";
        server->post("/_test/release", Json::object());
        ASSERT_TRUE(waitEnded(running));
        EXPECT_EQ(statusOf(running), GenerationJobStatus::completed());
    }
}

TEST_F(CancelTest, ACancelWhileDisconnectedIsSentAfterTheNextConnect) {
    ASSERT_TRUE(connectTo("0.3.57"));
    const QUuid running = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(running).isRunning(); }));
    const QUuid queued = submitJob();
    const std::string promptID = generation->job(queued)->backendJobID;
    service->disconnect();
    cancelAndSettle(queued);
    EXPECT_EQ(service->pendingServerCancels(), (std::set<std::string>{promptID}));
    EXPECT_EQ(server->state()["pending"], Json::array({promptID}));
    ASSERT_TRUE(connectNow());
    ASSERT_TRUE(pumpUntil([&] { return service->pendingServerCancels().empty(); }));
    EXPECT_TRUE(server->state()["pending"].empty());
}

TEST_F(CancelTest, AFailedQueueRemovalIsResentOnceAtOnceAndThenWaits) {
    ASSERT_TRUE(connectTo("0.3.57"));
    const QUuid running = submitJob();
    ASSERT_TRUE(pumpUntil([&] { return statusOf(running).isRunning(); }));
    const QUuid queued = submitJob();
    const std::string promptID = generation->job(queued)->backendJobID;
    ScopedLogCapture logs;
    server->fault({{"path", "/queue"}, {"kind", "status"}, {"status", 500}});
    cancelAndSettle(queued);
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& line : logs.lines("ComfyUI"))
            if (line.message.starts_with("Resent cancel failed:")) return true;
        return false;
    }));
    EXPECT_EQ(service->pendingServerCancels(), (std::set<std::string>{promptID}));
    int posts = 0;
    for (const Json& r : requestsTo("/queue")) posts += r["method"] == "POST";
    EXPECT_EQ(posts, 2) << "the cancel and one resend";
}

}  // namespace
}  // namespace vardel::test
