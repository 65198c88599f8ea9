#include "Vardel/library/queued_continuation.h"

#include "Vardel/library/tests/browsing_query_test_support.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vardel {
namespace {

using testing::waitUntil;

TEST(ThenQueued, AFinishedFutureAnswersThroughTheEventLoopNeverInsideTheCall) {
    QObject receiver;
    std::vector<int> answers;
    auto finished = QtFuture::makeReadyFuture(7);
    thenQueued(finished, &receiver, [&](int v) { answers.push_back(v); });
    EXPECT_TRUE(answers.empty());  // Qt's then(receiver, f) would have answered here already
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<int>{7});

    // A future finishing on a pool thread answers on the receiver's thread.
    Qt::HANDLE answeredOn = nullptr;
    thenQueued(QtConcurrent::run([] { return 3; }), &receiver, [&](int) { answeredOn = QThread::currentThreadId(); });
    ASSERT_TRUE(waitUntil([&] { return answeredOn != nullptr; }));
    EXPECT_EQ(answeredOn, receiver.thread()->currentThreadId());
}

TEST(ThenQueued, NoAnswerAfterTheReceiverWentOrForACancelledOrFailedFuture) {
    int calls = 0;
    auto receiver = std::make_unique<QObject>();
    thenQueued(QtFuture::makeReadyFuture(1), receiver.get(), [&](int) { ++calls; });
    receiver.reset();

    QObject alive;
    QPromise<int> cancelled;
    thenQueued(cancelled.future(), &alive, [&](int) { ++calls; });
    cancelled.start();
    cancelled.future().cancel();
    cancelled.finish();
    QPromise<int> failed;
    failed.start();
    failed.setException(std::make_exception_ptr(std::runtime_error("disk gone")));
    failed.finish();
    thenQueued(failed.future(), &alive, [&](int) { ++calls; });

    // Everything above finished on this thread, so a last answer is queued behind all of them.
    bool last = false;
    thenQueued(QtFuture::makeReadyFuture(), &alive, [&] { last = true; });
    ASSERT_TRUE(waitUntil([&] { return last; }));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vardel
