/*
 * Checks that requests for the same bookmark and options share one resolution, and that work runs
 * only as wide as the queue allows. The fixture makes a real folder with its bookmark and wraps
 * the real resolver so that a run blocks at a gate. Tests file their requests while the gate is
 * shut, open it, then wait on the futures, so overlap is certain rather than a matter of timing.
 * The resolver and the queue start accesses on the same access object, whose per-folder count
 * shows how many callers hold one. Waiting on a gated future before opening the gate would hang
 * the test.
 */
#include "Vardel/library/bookmark_lookup_queue.h"

#include "Vardel/support/testing/project_bookmark_test_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <latch>

namespace fs = std::filesystem;
using namespace vardel;
using vardel::test::TestFolder;
using Kind = BookmarkResolution::Kind;

namespace {
namespace bookmark_lookup_queue_test {

// A gate that holds work until the test opens it.
class Gate {
public:
    // There is no way to close it again: work that arrives after this passes straight through,
    // which lets a test resolve once more after its first batch.
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        // The predicate covers both a spurious wakeup and a gate opened before the wait began.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class BookmarkLookupQueueTest : public ::testing::Test {
protected:
    BookmarkLookupQueueTest()
        : project(folder.makeFolder("Renders")), access(std::make_shared<ProjectBookmarkAccess>()),
          resolver(std::make_shared<ProcMountTable>(), TrashLocations(folder.root() / "Trash", ::getuid()), access)
    {
        std::error_code ec;
        // A bookmark that can't be made becomes empty data here, so the failure shows later in the
        // tests' own expectations.
        bookmark = resolver.makeBookmark(project, ec).value_or(QByteArray());
    }

    // The real resolver, counted, held at the gate until the test opens it.
    BookmarkLookupQueue::Resolver gatedResolver()
    {
        return [this](const QByteArray& data, BookmarkResolutionOptions options) {
            // Counted before the wait, so the number means runs started, not runs finished; atomic
            // because several workers may get here at once.
            ++resolverRuns;
            gate.wait();
            return resolver.resolveBookmark(data, options);
        };
    }

    // Members are initialised in this order: the folder must exist before the project path is made
    // in it, and the access object before the resolver that takes it.
    TestFolder folder;
    fs::path project;
    std::shared_ptr<ProjectBookmarkAccess> access;
    BookmarkResolver resolver;
    QByteArray bookmark;
    Gate gate;
    std::atomic<int> resolverRuns{0};
};

const BookmarkResolutionOptions scopeOnly{BookmarkResolutionOptions::withSecurityScope};
const BookmarkResolutionOptions probe{BookmarkResolutionOptions::withSecurityScope | BookmarkResolutionOptions::withoutUI |
                                      BookmarkResolutionOptions::withoutMounting};

TEST_F(BookmarkLookupQueueTest, ConcurrentRequestsShareOneResolution)
{
    BookmarkLookupQueue queue("test.bookmarks", 3, gatedResolver(), access);
    std::vector<QFuture<BookmarkResolution>> futures;
    // All five are requested with the gate shut, so the first can't finish before the last has
    // joined it.
    for (int i = 0; i < 5; ++i)
        futures.push_back(queue.resolve(bookmark, scopeOnly));
    gate.open();
    for (auto& future : futures) {
        future.waitForFinished();
        ASSERT_EQ(future.result().kind(), Kind::resolved);
        EXPECT_EQ(future.result().folder()->path, project.string());
    }
    EXPECT_EQ(resolverRuns.load(), 1);
    EXPECT_EQ(access->count(project), 5) << "one access by the resolver, four by the queue";

    // Once finished, the next request resolves afresh.
    auto later = queue.resolve(bookmark, scopeOnly);
    later.waitForFinished();
    EXPECT_EQ(resolverRuns.load(), 2);
    // None of the earlier accesses was stopped, so the fresh resolution brings the count from 5 to
    // 6.
    EXPECT_EQ(access->count(project), 6);
}

TEST_F(BookmarkLookupQueueTest, DifferentOptionsResolveSeparately)
{
    BookmarkLookupQueue queue("test.bookmarks", 3, gatedResolver(), access);
    auto first = queue.resolve(bookmark, scopeOnly);
    // Same bookmark, but other options, so this may not join the request above even though that
    // one is still pending.
    auto second = queue.resolve(bookmark, probe);
    gate.open();
    first.waitForFinished();
    second.waitForFinished();
    EXPECT_EQ(resolverRuns.load(), 2);
    EXPECT_EQ(first.result().kind(), Kind::resolved);
    EXPECT_EQ(second.result().kind(), Kind::resolved);
}

TEST_F(BookmarkLookupQueueTest, LaterWaiterWhoseAccessFailsGetsAccessDenied)
{
    // The resolver answers resolved, but the folder is gone before the later waiters start access.
    BookmarkLookupQueue queue("test.bookmarks", 1, [this](const QByteArray& data, BookmarkResolutionOptions options) {
        gate.wait();
        BookmarkResolution resolution = resolver.resolveBookmark(data, options);
        // Removed only after the resolver has started the first caller's access; the access
        // started for the second caller is the one that finds no folder.
        fs::remove(project);
        return resolution;
    }, access);
    auto first = queue.resolve(bookmark, scopeOnly);
    auto second = queue.resolve(bookmark, scopeOnly);
    gate.open();
    first.waitForFinished();
    second.waitForFinished();
    EXPECT_EQ(first.result().kind(), Kind::resolved);
    EXPECT_EQ(second.result().kind(), Kind::accessDenied);
    // The denied caller adds nothing to the count.
    EXPECT_EQ(access->count(project), 1);
}

TEST_F(BookmarkLookupQueueTest, ResolvedURL)
{
    BookmarkLookupQueue queue("test.bookmarks", 1, gatedResolver(), access);
    auto busy = queue.resolve(bookmark, probe);  // holds the only worker at the gate

    auto empty = queue.resolvedURL(QByteArray(), scopeOnly);
    EXPECT_TRUE(empty.isFinished()) << "empty data is answered without queueing";
    EXPECT_EQ(empty.result(), std::nullopt);

    auto url = queue.resolvedURL(bookmark, scopeOnly);
    // Unlike empty data, this is queued and reaches the resolver; its invalid result comes back as
    // no URL.
    auto invalid = queue.resolvedURL(QByteArray("garbage"), scopeOnly);
    gate.open();
    url.waitForFinished();
    invalid.waitForFinished();
    busy.waitForFinished();
    EXPECT_EQ(url.result(), project);
    EXPECT_EQ(invalid.result(), std::nullopt);
}

TEST_F(BookmarkLookupQueueTest, RunIsBoundedByTheQueueWidth)
{
    BookmarkLookupQueue queue("test.viewer", 2, gatedResolver(), access);
    std::latch bothRunning(2);
    std::atomic<bool> thirdStarted{false};
    auto first = queue.run([&] { bothRunning.count_down(); gate.wait(); return 1; });
    auto second = queue.run([&] { bothRunning.count_down(); gate.wait(); return 2; });
    auto third = queue.run([&] { thirdStarted = true; });
    // Returns once both workers are inside their work, so the check below is made with the queue
    // full.
    bothRunning.wait();
    EXPECT_FALSE(thirdStarted.load()) << "a third run waits while two are running";
    gate.open();
    third.waitForFinished();
    EXPECT_TRUE(thirdStarted.load());
    EXPECT_EQ(first.result() + second.result(), 3);
}

TEST_F(BookmarkLookupQueueTest, FailingWorkDoesNotStrandItsCallers)
{
    std::atomic<int> calls{0};
    BookmarkLookupQueue queue("test.bookmarks", 2, [&](const QByteArray& data, BookmarkResolutionOptions options) {
        // Only the first call throws; the second request makes call 2 and reaches the real
        // resolver.
        if (++calls == 1)
            throw std::runtime_error("resolver failed");
        return resolver.resolveBookmark(data, options);
    }, access);
    auto failed = queue.resolve(bookmark, scopeOnly);
    failed.waitForFinished();
    EXPECT_EQ(failed.result().kind(), Kind::bookmarkInvalid);
    auto next = queue.resolve(bookmark, scopeOnly);
    next.waitForFinished();
    EXPECT_EQ(next.result().kind(), Kind::resolved) << "the key was released after the failure";

    // Plain work has no resolution kind to report a failure with, so its exception travels through
    // the future. The explicit return type is needed because a body that only throws would be
    // deduced as void.
    auto thrown = queue.run([]() -> int { throw std::runtime_error("work failed"); });
    EXPECT_THROW(thrown.waitForFinished(), std::runtime_error);
}

TEST(BookmarkLookupQueues, SharedQueuesAndTheirWidths)
{
    EXPECT_EQ(BookmarkLookupQueue::statusBookmarkLookups().name(), "vardel.bookmark-status");
    EXPECT_EQ(BookmarkLookupQueue::statusBookmarkLookups().maxConcurrentOperationCount(), 3);
    EXPECT_EQ(BookmarkLookupQueue::openingBookmarkLookups().name(), "vardel.bookmark-opening");
    EXPECT_EQ(BookmarkLookupQueue::openingBookmarkLookups().maxConcurrentOperationCount(), 4);
    EXPECT_EQ(BookmarkLookupQueue::viewerFileChecks().name(), "vardel.viewer-files");
    EXPECT_EQ(BookmarkLookupQueue::viewerFileChecks().maxConcurrentOperationCount(), 2);

    TestFolder folder;
    const fs::path project = folder.makeFolder("Shared");
    std::error_code ec;
    const auto bookmark = BookmarkResolver::system().makeBookmark(project, ec);
    ASSERT_TRUE(bookmark) << ec.message();
    auto url = BookmarkLookupQueue::openingBookmarkLookups().resolvedURL(*bookmark, scopeOnly);
    url.waitForFinished();
    EXPECT_EQ(url.result(), project);
    // Resolving to a URL leaves an access started for the caller, who has to stop it; success here
    // also shows that the shared queue uses the system resolver's access object.
    EXPECT_TRUE(BookmarkResolver::system().access().stop(project));
}

}  // namespace bookmark_lookup_queue_test
}  // namespace
