/*
 * Passes each step of a project removal on to the service that carries it out. Each service
 * pointer and the active-day callback may be empty, and the step then does nothing. Only the
 * thumbnail wait hands back a future; the other steps return as soon as the forwarded call does.
 */
#include "Vardel/watching/project_removal_neighbours.h"

#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

namespace vardel {

void ProjectRemovalNeighbours::cancelRunningScan(const QUuid& projectId) {
    if (!services_.refresh) return;
    // Only an existing coordinator is asked, since making one here would register it for a project
    // that is on its way out.
    if (auto coordinator = services_.refresh->existingCoordinator(projectId)) coordinator->cancelRunningScan();
}

void ProjectRemovalNeighbours::cancelBackgroundPasses(const QUuid& projectId) {
    if (services_.scans) services_.scans->cancelBackgroundPasses(projectId);
}

QFuture<void> ProjectRemovalNeighbours::cancelThumbnailBackfillAndWait(const QUuid& projectId,
                                                                      std::chrono::milliseconds timeout) {
    // The pointer is copied so that the pool task does not capture this; the thumbnail service
    // itself must live until the future finishes.
    ThumbnailService* thumbnails = services_.thumbnails;
    if (!thumbnails) return QtFuture::makeReadyFuture();
    // The wait blocks; it runs off the GUI thread and the removal goes on when it ends.
    return runHandedOver([thumbnails, projectId, timeout] { thumbnails->cancelBackfillAndWait(projectId, timeout); });
}

void ProjectRemovalNeighbours::invalidateFolderListings(const QUuid& projectId) {
    if (services_.listings) services_.listings->invalidate(projectId);
}

void ProjectRemovalNeighbours::removeThumbnail(const QUuid& mediaId) {
    if (services_.thumbnails) services_.thumbnails->removeThumbnail(mediaId);
}

void ProjectRemovalNeighbours::noteActiveDay() {
    if (services_.noteActiveDay) services_.noteActiveDay();
}

}  // namespace vardel
