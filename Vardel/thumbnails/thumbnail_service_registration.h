#pragma once

// How the application's service container makes and hands out the thumbnail service:
// "thumbnailService" (singleton scope) is the one ThumbnailService, made on first use with the
// library's container, the process-wide media work limiter and the "statusBookmarkLookups" queue;
// "thumbnailBackfilling" (unscoped) answers that same instance through its back-fill interface.
// Making the service also starts the memory-pressure watch that empties the thumbnail caches, and
// has the service tell the saving notice when thumbnails stop and start being saved.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace vardel {

class BookmarkLookupQueue;
class LibraryStore;
class MediaWorkLimiter;
class ThumbnailBackfilling;
class ThumbnailMemoryPressure;
class ThumbnailSavingNotice;
class ThumbnailService;
class ThumbnailStore;

class ThumbnailServiceRegistration {
public:
    static constexpr std::string_view thumbnailServiceName = "thumbnailService";
    static constexpr std::string_view thumbnailBackfillingName = "thumbnailBackfilling";

    struct Dependencies {
        // The persistence manager's library container, asked for when the service is made.
        std::function<std::shared_ptr<LibraryStore>()> container;
        // Null: the process-wide ones.
        MediaWorkLimiter* limiter = nullptr;
        BookmarkLookupQueue* bookmarkLookups = nullptr;
        ThumbnailStore* store = nullptr;
        bool watchMemoryPressure = true;
    };

    explicit ThumbnailServiceRegistration(Dependencies dependencies);
    ~ThumbnailServiceRegistration();
    ThumbnailServiceRegistration(const ThumbnailServiceRegistration&) = delete;
    ThumbnailServiceRegistration& operator=(const ThumbnailServiceRegistration&) = delete;

    // Made once, on first use from any thread; later calls answer the same instance.
    ThumbnailService& thumbnailService();
    ThumbnailBackfilling& thumbnailBackfilling();
    bool isMade() const;

    // The shell's trim call (a low-memory notice): empties the thumbnail store's memory caches.
    void trimCaches();
    // The memory-pressure watch; null before the service is made or when watching is off.
    ThumbnailMemoryPressure* memoryPressure() const;
    // What the windows hear when thumbnails stop and start being saved; there before the service
    // is made, on the application's thread.
    ThumbnailSavingNotice& savingNotice() const { return *notice_; }

private:
    Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::unique_ptr<ThumbnailService> service_;
    std::unique_ptr<ThumbnailMemoryPressure> pressure_;
    std::unique_ptr<ThumbnailSavingNotice> notice_;
};

}  // namespace vardel
