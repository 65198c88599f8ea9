#pragma once

// Bookmark resolutions and short file checks off the GUI thread, on a named pool with a bounded
// number of parallel operations. Callers that ask for the same bookmark with the same options while
// a resolution of it is under way share that one resolution; each of them receives its own started
// access of the resolved folder.

#include "Vardel/library/bookmark_resolver.h"
#include "Vardel/library/project_bookmark_access.h"
#include "Vardel/support/thread_handover.h"

#include <QByteArray>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <QThreadPool>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vardel {

class BookmarkLookupQueue {
public:
    using Resolver = std::function<BookmarkResolution(const QByteArray&, BookmarkResolutionOptions)>;

    struct Key {
        QByteArray bookmark;
        unsigned options = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    // access starts the extra accesses given to the later callers of a shared resolution; it must
    // be the one the resolver starts its accesses on.
    BookmarkLookupQueue(QString name, int maxConcurrentOperationCount, Resolver resolver,
                        std::shared_ptr<ProjectBookmarkAccess> access = ProjectBookmarkAccess::shared());
    // Waits for the operations already queued.
    ~BookmarkLookupQueue();
    BookmarkLookupQueue(const BookmarkLookupQueue&) = delete;
    BookmarkLookupQueue& operator=(const BookmarkLookupQueue&) = delete;

    // The process's queues, made on first use with the system resolver.
    static BookmarkLookupQueue& statusBookmarkLookups();   // "vardel.bookmark-status", 3 at once
    static BookmarkLookupQueue& openingBookmarkLookups();  // "vardel.bookmark-opening", 4 at once
    static BookmarkLookupQueue& viewerFileChecks();        // "vardel.viewer-files", 2 at once

    const QString& name() const { return name_; }
    int maxConcurrentOperationCount() const { return pool_.maxThreadCount(); }

    // The resolution of the bookmark. Never cancelled: the future finishes once the resolution ran.
    QFuture<BookmarkResolution> resolve(const QByteArray& bookmark, BookmarkResolutionOptions options);
    // The folder of a resolved bookmark (its access started for the caller), else absent. Empty
    // bookmark data gives absent at once without queueing.
    QFuture<std::optional<std::filesystem::path>> resolvedURL(const QByteArray& bookmark,
                                                              BookmarkResolutionOptions options);

    // Runs work on the queue; runs of the same work are not merged. An exception thrown by work is
    // rethrown by the future (waitForFinished(), result()).
    template <typename Work>
    QFuture<std::invoke_result_t<Work>> run(Work work)
    {
        using Result = std::invoke_result_t<Work>;
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        handOver(&pool_);
        handingOver([&] { pool_.start(takingOver(&pool_, [promise, work = std::move(work)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                } else {
                    promise->addResult(work());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        })); });
        return future;
    }

private:
    using Waiter = std::shared_ptr<QPromise<BookmarkResolution>>;
    void runResolution(const Key& key);

    QString name_;
    Resolver resolver_;
    std::shared_ptr<ProjectBookmarkAccess> access_;
    std::mutex mutex_;  // guards waiters_ only
    std::unordered_map<Key, std::vector<Waiter>, KeyHash> waiters_;
    QThreadPool pool_;
};

}  // namespace vardel
