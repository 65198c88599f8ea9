#pragma once

// What submission asks of the local generation backend: the starting image prepared once for a
// batch, and one job per image. The program hands an adapter over the application's local
// generation service (makeLocalJobQueue); the form reaches the service only through this.

#include "Vardel/generation/generation_job.h"
#include "Vardel/local/local_generation_request.h"

#include <QFuture>
#include <QUuid>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vardel {

class LocalGenerationService;

class LocalJobQueue {
public:
    virtual ~LocalJobQueue() = default;
    // Finishes with the prepared copy's location (none without a starting image), or with the
    // StartingImageError that says why it could not be made.
    virtual QFuture<std::optional<std::filesystem::path>> prepareStartingImage(const LocalGenerationRequest& request) = 0;
    // Throws an exception whose what() is the user's text when the job cannot be queued.
    virtual GenerationJob enqueue(const LocalGenerationRequest& request, const QUuid& projectID,
                                  const std::optional<std::string>& outputSubfolder,
                                  const std::optional<std::filesystem::path>& preparedSource, const QUuid& batchID,
                                  int batchSize, int batchIndex) = 0;
};

// Over the service, which must outlive the queue.
std::unique_ptr<LocalJobQueue> makeLocalJobQueue(LocalGenerationService& service);

}  // namespace vardel
