#include "Vardel/support/queued_continuation.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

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

TEST(ThenQueued, CarriesResultsUnwrapsAndHandsFailuresToAContinuationTakingTheFuture) {
    QObject receiver;
    QFuture<int> doubled = thenQueued(QtFuture::makeReadyFuture(21), &receiver, [](int v) { return v * 2; });
    QFuture<int> chained =
        thenQueued(QtFuture::makeReadyFuture(1), &receiver, [](int v) { return QtFuture::makeReadyFuture(v + 1); }).unwrap();
    ASSERT_TRUE(waitUntil([&] { return doubled.isFinished() && chained.isFinished(); }));
    EXPECT_EQ(doubled.result(), 42);
    EXPECT_EQ(chained.result(), 2);

    // A continuation that takes the future sees the failure; one that takes the value is skipped and
    // its future carries the exception on.
    QPromise<int> failed;
    failed.start();
    failed.setException(std::make_exception_ptr(std::runtime_error("disk gone")));
    failed.finish();
    bool sawFailure = false;
    QFuture<void> handled = thenQueued(failed.future(), &receiver, [&](QFuture<int> f) {
        try {
            f.waitForFinished();
        } catch (const std::runtime_error&) {
            sawFailure = true;
        }
    });
    QFuture<int> skipped = thenQueued(failed.future(), &receiver, [](int v) { return v; });
    ASSERT_TRUE(waitUntil([&] { return handled.isFinished() && skipped.isFinished(); }));
    EXPECT_TRUE(sawFailure);
    EXPECT_TRUE(skipped.isCanceled());
    EXPECT_THROW(skipped.waitForFinished(), std::runtime_error);
}

}  // namespace
}  // namespace vardel
