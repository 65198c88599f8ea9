// The order of a window's writes, over the application's real media service.

#include "Vardel/window/window_write_queue.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QPromise>

namespace vardel {
namespace {

using test::pumpUntil;

// A write whose end the test decides: it records when it starts and finishes when told.
struct ControlledWrite {
    std::string name;
    std::vector<std::string>* log;
    std::shared_ptr<QPromise<void>> promise = std::make_shared<QPromise<void>>();

    WindowWriteQueue::Write write() {
        return [this] {
            log->push_back("start " + name);
            promise->start();
            return promise->future();
        };
    }
    void finish() {
        log->push_back("end " + name);
        promise->finish();
    }
};

class WindowWriteQueueTest : public test::WindowFixture {
protected:
    void SetUp() override { queue = WindowWriteQueue::make(mediaService(), clock, std::chrono::milliseconds(1000)); }
    void settle() { drain(); }

    std::shared_ptr<WindowWriteQueue> queue;
    std::vector<std::string> log;
};

TEST_F(WindowWriteQueueTest, BatchWritesRunOneAtATimeInOrderEvenWhenTheyWait) {
    ControlledWrite a{"a", &log}, b{"b", &log}, c{"c", &log};
    const auto before = mediaService().pendingWrites();
    queue->enqueueBatchWrite(a.write());
    queue->enqueueBatchWrite(b.write());
    queue->enqueueBatchWrite(c.write());
    EXPECT_TRUE(log.empty()) << "writes start on a later turn of the event loop";
    EXPECT_EQ(queue->batchWritesInFlight(), 3);
    EXPECT_EQ(mediaService().pendingWrites(), before + 3);
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"start a"}) << "a waits; b must not start";
    a.finish();
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a", "start b"}));
    b.finish();
    settle();
    c.finish();
    settle();
    EXPECT_EQ(log.back(), "end c");
    EXPECT_EQ(queue->batchWritesInFlight(), 0);
    EXPECT_EQ(mediaService().pendingWrites(), before);
}

TEST_F(WindowWriteQueueTest, TheUndoChainDoesNotWaitForTheBatchChain) {
    ControlledWrite batch{"batch", &log}, undo{"undo", &log}, undo2{"undo2", &log};
    queue->enqueueBatchWrite(batch.write());
    settle();
    queue->enqueueUndoWrite(undo.write());
    queue->enqueueUndoWrite(undo2.write());
    EXPECT_EQ(queue->queuedUndoCount(), 2);
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"start batch", "start undo"}));
    undo.finish();
    settle();
    EXPECT_EQ(log.back(), "start undo2");
    undo2.finish();
    batch.finish();
    settle();
    EXPECT_EQ(queue->queuedUndoCount(), 0);
    EXPECT_EQ(queue->batchWritesInFlight(), 0);
}

TEST_F(WindowWriteQueueTest, OnlyBatchWritesAnnounceAndTheyDoSoBeforeTheCountChanges) {
    std::vector<int> seen;
    QObject::connect(queue.get(), &WindowWriteQueue::shownChange, [&] { seen.push_back(queue->batchWritesInFlight()); });
    ControlledWrite undo{"undo", &log}, batch{"batch", &log};
    queue->enqueueUndoWrite(undo.write());
    settle();
    undo.finish();
    settle();
    EXPECT_TRUE(seen.empty()) << "undo writes announce nothing";
    queue->enqueueBatchWrite(batch.write());
    settle();
    batch.finish();
    settle();
    EXPECT_EQ(seen, (std::vector<int>{0, 1})) << "two announcements, each seeing the old count";
}

TEST_F(WindowWriteQueueTest, AClosedWindowsWritesStillRunAndTheCountsReturnToZero) {
    const auto before = mediaService().pendingWrites();
    ControlledWrite a{"a", &log}, b{"b", &log};
    std::weak_ptr<WindowWriteQueue> weak = queue;
    queue->enqueueBatchWrite(a.write());
    queue->enqueueBatchWrite(b.write());
    queue.reset();
    EXPECT_FALSE(weak.expired()) << "the pending writes hold the queue";
    settle();
    a.finish();
    settle();
    b.finish();
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
    EXPECT_EQ(mediaService().pendingWrites(), before);
    EXPECT_TRUE(pumpUntil([&] { return weak.expired(); })) << "released once nothing is pending";
}

TEST_F(WindowWriteQueueTest, AWindowClosedWithABatchWriteQueuedStillWritesIt) {
    auto project = makeProject("P");
    auto media = newMedia(project, "m.png");
    view().save();
    const auto before = mediaService().pendingWrites();
    auto window = makeWindow(project->id());
    ControlledWrite first{"first", &log};
    window->writeQueue().enqueueBatchWrite(first.write());
    window->writeQueue().enqueueBatchWrite([this, media] {
        media->setRating(4);
        view().save();
        log.push_back("rated");
        return QtFuture::makeReadyFuture();
    });
    window.reset();
    settle();
    first.finish();
    EXPECT_TRUE(pumpUntil([&] { return mediaService().pendingWrites() == before; }));
    EXPECT_EQ(log, (std::vector<std::string>{"start first", "end first", "rated"}));
    EXPECT_EQ(media->rating(), 4);
}

TEST_F(WindowWriteQueueTest, AFailedWriteEndsItsEntryWithALoggedErrorAndTheChainGoesOn) {
    ScopedLogCapture capture;
    const auto before = mediaService().pendingWrites();
    queue->enqueueBatchWrite([]() -> QFuture<void> { throw std::runtime_error("disk gone"); }, "batch rating");
    queue->enqueueBatchWrite([] {
        QPromise<void> p;
        p.start();
        p.setException(std::make_exception_ptr(std::runtime_error("save failed")));
        p.finish();
        return p.future();
    });
    queue->enqueueBatchWrite([] {
        QPromise<void> p;
        p.start();
        p.future().cancel();
        p.finish();
        return p.future();
    });
    queue->enqueueBatchWrite(WindowWriteQueue::Write{});
    ControlledWrite last{"last", &log};
    queue->enqueueBatchWrite(last.write());
    EXPECT_TRUE(pumpUntil([&] { return !log.empty(); }));
    last.finish();
    EXPECT_TRUE(pumpUntil([&] { return queue->batchWritesInFlight() == 0; }));
    EXPECT_EQ(mediaService().pendingWrites(), before);
    int errors = 0;
    for (const auto& line : capture.lines("UI"))
        if (line.level == LogLevel::error && line.message.find("A queued") != std::string::npos) ++errors;
    EXPECT_EQ(errors, 4);
}

TEST_F(WindowWriteQueueTest, AWriteThatNeverEndsIsGivenUpAfterTheTimeLimit) {
    ScopedLogCapture capture;
    const auto before = mediaService().pendingWrites();
    ControlledWrite stuck{"stuck", &log}, next{"next", &log};
    queue->enqueueUndoWrite(stuck.write(), "rename undo");
    queue->enqueueUndoWrite(next.write());
    settle();
    clock->advance(std::chrono::milliseconds(999));
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"start stuck"});
    clock->advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"start stuck", "start next"}));
    EXPECT_EQ(queue->queuedUndoCount(), 1);
    ASSERT_FALSE(capture.lines("UI").empty());
    EXPECT_NE(capture.lines("UI").back().message.find("rename undo"), std::string::npos);

    // The late end of the given-up write is not counted a second time.
    stuck.finish();
    settle();
    EXPECT_EQ(queue->queuedUndoCount(), 1);
    next.finish();
    settle();
    EXPECT_EQ(queue->queuedUndoCount(), 0);
    EXPECT_EQ(mediaService().pendingWrites(), before);
}

}  // namespace
}  // namespace vardel
