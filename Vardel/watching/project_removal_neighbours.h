#pragma once

// What removing a project asks of folder indexing and thumbnails: the project's running scan is
// cancelled, its hash and re-read passes are dropped, its thumbnail back-fill is cancelled and
// waited for (up to the given time), its cached folder listings are dropped and the thumbnails of
// its deleted records are removed. Hand an instance to the ProjectService.

#include "Vardel/library/project_service.h"

#include <functional>

namespace vardel {

class FolderListingCache;
class FolderScanService;
class ProjectRefreshService;
class ThumbnailService;

class ProjectRemovalNeighbours : public ProjectServiceNeighbours {
public:
    struct Services {
        ProjectRefreshService* refresh = nullptr;
        FolderScanService* scans = nullptr;
        ThumbnailService* thumbnails = nullptr;
        FolderListingCache* listings = nullptr;
        std::function<void()> noteActiveDay;
    };

    explicit ProjectRemovalNeighbours(Services services) : services_(std::move(services)) {}

    void cancelRunningScan(const QUuid& projectId) override;
    void cancelBackgroundPasses(const QUuid& projectId) override;
    QFuture<void> cancelThumbnailBackfillAndWait(const QUuid& projectId, std::chrono::milliseconds timeout) override;
    void invalidateFolderListings(const QUuid& projectId) override;
    void removeThumbnail(const QUuid& mediaId) override;
    void noteActiveDay() override;

private:
    Services services_;
};

}  // namespace vardel
