/*
 * Merges simultaneous lookups of one bookmark into a single pool job and hands its outcome to
 * every waiting future. A caller adds its promise to a table under the mutex, and the caller that
 * creates the entry starts the job. The job resolves without holding the lock, takes the entry
 * out, then finishes the promises. The process-wide queues share the system resolver's access
 * object but each has its own table, so lookups are not merged across queues.
 */
#include "Vardel/library/bookmark_lookup_queue.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/thread_handover.h"

#include <QHashFunctions>
#include <QThread>

namespace vardel {

// Hashes both fields that equality compares, so equal keys land in the same bucket.
std::size_t BookmarkLookupQueue::KeyHash::operator()(const Key& key) const
{
    return static_cast<std::size_t>(qHashMulti(0, key.bookmark, key.options));
}

BookmarkLookupQueue::BookmarkLookupQueue(QString name, int maxConcurrentOperationCount, Resolver resolver,
                                         std::shared_ptr<ProjectBookmarkAccess> access)
    : name_(std::move(name)), resolver_(std::move(resolver)), access_(std::move(access))
{
    pool_.setObjectName(name_);
    // A count of zero or less becomes one.
    pool_.setMaxThreadCount(std::max(1, maxConcurrentOperationCount));
    pool_.setThreadPriority(QThread::HighPriority);  // work a user is waiting for
}

BookmarkLookupQueue::~BookmarkLookupQueue()
{
    // Jobs use the resolver, mutex and table through this, so they must end while those members
    // still exist.
    pool_.waitForDone();
}

namespace {

BookmarkLookupQueue::Resolver systemResolver()
{
    return [](const QByteArray& bookmark, BookmarkResolutionOptions options) {
        return BookmarkResolver::system().resolveBookmark(bookmark, options);
    };
}

}  // namespace

BookmarkLookupQueue& BookmarkLookupQueue::statusBookmarkLookups()
{
    // The arguments construct the system resolver before this queue is complete, so at exit the
    // queue is destroyed first and its remaining jobs can still use the resolver.
    static BookmarkLookupQueue queue(QStringLiteral("vardel.bookmark-status"), 3, systemResolver(),
                                     BookmarkResolver::system().sharedAccess());
    return queue;
}

BookmarkLookupQueue& BookmarkLookupQueue::openingBookmarkLookups()
{
    static BookmarkLookupQueue queue(QStringLiteral("vardel.bookmark-opening"), 4, systemResolver(),
                                     BookmarkResolver::system().sharedAccess());
    return queue;
}

BookmarkLookupQueue& BookmarkLookupQueue::viewerFileChecks()
{
    static BookmarkLookupQueue queue(QStringLiteral("vardel.viewer-files"), 2, systemResolver(),
                                     BookmarkResolver::system().sharedAccess());
    return queue;
}

QFuture<BookmarkResolution> BookmarkLookupQueue::resolve(const QByteArray& bookmark, BookmarkResolutionOptions options)
{
    auto waiter = std::make_shared<QPromise<BookmarkResolution>>();
    // Taken before the promise moves into the table, after which waiter is null.
    QFuture<BookmarkResolution> future = waiter->future();
    waiter->start();

    Key key{bookmark, options.rawValue};
    bool startOperation = false;
    {
        // Joining and deciding who starts happen under one lock, so of two callers with an equal
        // key exactly one sees inserted as true.
        std::lock_guard lock(mutex_);
        auto [entry, inserted] = waiters_.try_emplace(key);
        entry->second.push_back(std::move(waiter));
        startOperation = inserted;
    }
    // The key is made here and read on the pool's thread: handed over with the start.
    if (startOperation) {
        handOver(&pool_);
        handingOver([&] { pool_.start(takingOver(&pool_, [this, key]() { runResolution(key); })); });
    }
    return future;
}

void BookmarkLookupQueue::runResolution(const Key& key)
{
    // The key must leave the table whatever happens, or every later caller of it would wait forever.
    BookmarkResolution resolution = BookmarkResolution::bookmarkInvalid();
    try {
        resolution = resolver_(key.bookmark, BookmarkResolutionOptions{key.options});
    } catch (const std::exception& error) {
        AppLogger::fileSystem().error("Failed to resolve project folder URL: {}", priv(std::string_view(error.what())));
    } catch (...) {
        AppLogger::fileSystem().error("Failed to resolve project folder URL: {}", priv(std::string_view("unknown error")));
    }
    std::vector<Waiter> waiting;
    {
        // A caller that got in before this lock shares the result; one that comes after finds no
        // entry and starts a new resolution.
        std::lock_guard lock(mutex_);
        const auto found = waiters_.find(key);
        if (found != waiters_.end()) {
            waiting = std::move(found->second);
            waiters_.erase(found);
        }
    }
    // Runs unlocked, because finishing a promise can run a continuation on this thread, and one
    // that calls resolve() would lock the mutex again. With three waiters and a resolved folder,
    // the resolver's access goes to the first and start() is called twice; a failed start turns
    // only that caller's result into accessDenied.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        BookmarkResolution result = resolution;
        // The resolver started one access for the first caller; every later caller gets its own.
        if (i > 0 && resolution.isResolved() && !access_->start(resolution.folder()->url))
            result = BookmarkResolution::accessDenied();
        waiting[i]->addResult(std::move(result));
        waiting[i]->finish();
    }
}

QFuture<std::optional<std::filesystem::path>> BookmarkLookupQueue::resolvedURL(const QByteArray& bookmark,
                                                                                BookmarkResolutionOptions options)
{
    if (bookmark.isEmpty())
        return QtFuture::makeReadyFuture(std::optional<std::filesystem::path>());
    // Every unresolved kind becomes an absent path, so callers that need the cause must use
    // resolve().
    return resolve(bookmark, options).then([](const BookmarkResolution& resolution) {
        return resolution.isResolved() ? std::optional<std::filesystem::path>(resolution.folder()->url)
                                       : std::optional<std::filesystem::path>();
    });
}

}  // namespace vardel
