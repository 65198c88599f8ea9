// A generation backend for tests: it reports through the sink every event a real backend can
// send, on the test's command, and records the cancel requests it receives. Like the real ones it
// holds the service weakly.
#pragma once

#include "Vardel/generation/generation_backend.h"
#include "Vardel/generation/generation_service.h"

#include <QPointer>
#include <QPromise>

#include <memory>
#include <vector>

namespace vardel::test {

class FakeGenerationBackend : public GenerationBackend {
public:
    enum class CancelBehaviour {
        finishAtOnce,     // the cancel's future finishes at once
        reportCancelled,  // it reports the job failed with "Cancelled" (no history row), then finishes
        neverReturns,     // the future never finishes
    };

    FakeGenerationBackend(GenerationService& service, GenerationBackendID id) : service_(&service), id_(id) {}

    GenerationBackendID backendID() const override { return id_; }

    QFuture<void> cancel(const QUuid& jobID) override {
        cancelled.push_back(jobID);
        if (cancelBehaviour == CancelBehaviour::neverReturns) {
            auto promise = std::make_shared<QPromise<void>>();
            promise->start();
            heldCancels_.push_back(promise);
            return promise->future();
        }
        if (cancelBehaviour == CancelBehaviour::reportCancelled && service_)
            service_->jobFailed(jobID, "Cancelled", false);
        return QtFuture::makeReadyFuture();
    }

    // A new job of this backend, registered with the service.
    GenerationJob submit(const QUuid& projectID, std::string prompt = "a lighthouse at dusk",
                         std::optional<std::string> subfolder = std::nullopt) {
        GenerationJob job;
        job.id = QUuid::createUuid();
        job.backend = id_;
        job.backendJobID = "backend-" + std::to_string(++submitted_);
        job.projectID = projectID;
        job.outputSubfolder = std::move(subfolder);
        job.prompt = std::move(prompt);
        job.createdAt = QDateTime::currentDateTimeUtc();
        job.templateID = "builtin.txt2img.sdxl";
        job.templateName = "Text to Image (SDXL)";
        job.resolvedValues = GenerationValues{{"steps", std::int64_t(20)}, {"prompt", "a lighthouse at dusk"}};
        if (service_) service_->addJob(job);
        return job;
    }

    void loadModel(const QUuid& id) { if (service_) service_->jobLoadingModel(id); }
    void start(const QUuid& id) { if (service_) service_->jobStarted(id); }
    void progress(const QUuid& id, int step, int total) { if (service_) service_->jobProgress(id, step, total); }
    void timeLeft(const QUuid& id, std::optional<double> s) { if (service_) service_->jobTimeLeft(id, s); }
    void preview(const QUuid& id, std::optional<QImage> image) { if (service_) service_->setPreview(std::move(image), id); }
    QFuture<void> complete(const QUuid& id, std::vector<GeneratedOutput> outputs, GenerationValues extra = {}) {
        if (!service_) return QtFuture::makeReadyFuture();
        return service_->jobCompleted(id, std::move(outputs), std::move(extra));
    }
    void fail(const QUuid& id, const std::string& message, bool history = true) {
        if (service_) service_->jobFailed(id, message, history);
    }

    CancelBehaviour cancelBehaviour = CancelBehaviour::finishAtOnce;
    std::vector<QUuid> cancelled;

private:
    QPointer<GenerationService> service_;
    GenerationBackendID id_;
    int submitted_ = 0;
    std::vector<std::shared_ptr<QPromise<void>>> heldCancels_;
};

}  // namespace vardel::test
