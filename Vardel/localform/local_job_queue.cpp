/*
 * Forwards the form's submissions to the local generation service. makeLocalJobQueue wraps the
 * service in an adapter that holds just a reference to it. For a batch, the path that
 * prepareStartingImage delivers is what enqueue takes as preparedSource.
 */
#include "Vardel/localform/local_job_queue.h"

#include "Vardel/local/local_generation_service.h"

#include <QPromise>

namespace vardel {

namespace {

class ServiceJobQueue : public LocalJobQueue {
public:
    explicit ServiceJobQueue(LocalGenerationService& service) : service_(service) {}

    QFuture<std::optional<std::filesystem::path>> prepareStartingImage(const LocalGenerationRequest& request) override {
        // The service writes the copy into its private folder; the form waits for the future either way.
        QPromise<std::optional<std::filesystem::path>> promise;
        promise.start();
        // The service call runs to its end on the calling thread, so the returned future is
        // already finished. An exception is stored in it and reaches the caller when the result is
        // read, not from this call.
        try {
            promise.addResult(service_.prepareStartingImage(request));
        } catch (...) {
            promise.setException(std::current_exception());
        }
        promise.finish();
        return promise.future();
    }

    GenerationJob enqueue(const LocalGenerationRequest& request, const QUuid& projectID,
                          const std::optional<std::string>& outputSubfolder,
                          const std::optional<std::filesystem::path>& preparedSource, const QUuid& batchID,
                          int batchSize, int batchIndex) override {
        return service_.enqueue(request, projectID, outputSubfolder, preparedSource, batchID, batchSize, batchIndex);
    }

private:
    LocalGenerationService& service_;
};

}  // namespace

std::unique_ptr<LocalJobQueue> makeLocalJobQueue(LocalGenerationService& service) {
    return std::make_unique<ServiceJobQueue>(service);
}

}  // namespace vardel
