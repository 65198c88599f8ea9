#include "Vardel/thumbnails/thumbnail_service_registration.h"

#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/thumbnails/thumbnail_memory_pressure.h"
#include "Vardel/thumbnails/thumbnail_saving_notice.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/library_store.h"

#include <QCoreApplication>

#include <utility>

namespace vardel {

ThumbnailServiceRegistration::ThumbnailServiceRegistration(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), notice_(std::make_unique<ThumbnailSavingNotice>()) {
    if (QCoreApplication* app = QCoreApplication::instance()) notice_->moveToThread(app->thread());
}

// The watch goes before the service, and the service before the store it uses.
ThumbnailServiceRegistration::~ThumbnailServiceRegistration() {
    pressure_.reset();
    service_.reset();
}

ThumbnailService& ThumbnailServiceRegistration::thumbnailService() {
    {
        std::lock_guard lock(mutex_);
        if (service_) return *service_;
    }
    // The library is asked for before this registration's lock is taken: asking takes the service
    // container's lock, and a caller on another thread may hold that one while it waits for this
    // (the container answers "thumbnailService" through here), which would deadlock both.
    auto container = dependencies_.container ? dependencies_.container() : nullptr;
    std::lock_guard lock(mutex_);
    if (!service_) {
        ThumbnailStore& store = dependencies_.store ? *dependencies_.store : ThumbnailStore::shared();
        MediaWorkLimiter& limiter = dependencies_.limiter ? *dependencies_.limiter : MediaWorkLimiter::shared();
        BookmarkLookupQueue& lookups = dependencies_.bookmarkLookups ? *dependencies_.bookmarkLookups
                                                                     : BookmarkLookupQueue::statusBookmarkLookups();
        service_ = std::make_unique<ThumbnailService>(std::move(container), limiter, lookups, store);
        ThumbnailSavingNotice* notice = notice_.get();
        service_->setSavingObserver(
            [notice](const std::optional<ThumbnailSavingProblem>& problem) { notice->post(problem); });
        if (dependencies_.watchMemoryPressure)
            pressure_ = std::make_unique<ThumbnailMemoryPressure>([&store] { store.trimCaches(); });
    }
    return *service_;
}

ThumbnailBackfilling& ThumbnailServiceRegistration::thumbnailBackfilling() { return thumbnailService(); }

bool ThumbnailServiceRegistration::isMade() const {
    std::lock_guard lock(mutex_);
    return service_ != nullptr;
}

void ThumbnailServiceRegistration::trimCaches() {
    ThumbnailStore& store = dependencies_.store ? *dependencies_.store : ThumbnailStore::shared();
    std::lock_guard lock(mutex_);
    if (pressure_) pressure_->signalPressure();
    else store.trimCaches();
}

ThumbnailMemoryPressure* ThumbnailServiceRegistration::memoryPressure() const {
    std::lock_guard lock(mutex_);
    return pressure_.get();
}

}  // namespace vardel
