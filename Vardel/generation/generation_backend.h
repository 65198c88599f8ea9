#pragma once

// The two interfaces between the generation backends and the generation service. A backend
// reports everything that happens to its jobs through GenerationEventSink, always addressing a job
// by the application's id; it receives cancel requests through GenerationBackend::cancel. The
// service holds its backends; a backend holds the service weakly (a QPointer).

#include "Vardel/generation/generation_job.h"

#include <QFuture>
#include <QImage>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class GenerationBackend {
public:
    virtual ~GenerationBackend() = default;

    // Constant for an instance.
    virtual GenerationBackendID backendID() const = 0;
    // Stops the work of the job. The service has already ended the job in its list. The future
    // may finish late or never; nobody waits on it.
    virtual QFuture<void> cancel(const QUuid& jobID) = 0;
};

class GenerationEventSink {
public:
    virtual ~GenerationEventSink() = default;

    // Every job, in registration order.
    virtual const std::vector<GenerationJob>& jobs() const = 0;
    // The first job with the id, in any status.
    virtual std::optional<GenerationJob> job(const QUuid& id) const = 0;
    // The first live job of the backend whose backendJobID is the given key (an empty key: any).
    virtual std::optional<GenerationJob> liveJob(GenerationBackendID backend, std::string_view backendJobID) const = 0;
    virtual bool hasLiveJob(GenerationBackendID backend) const = 0;

    virtual void addJob(GenerationJob job) = 0;

    virtual void jobLoadingModel(const QUuid& id) = 0;
    virtual void jobStarted(const QUuid& id) = 0;
    virtual void jobProgress(const QUuid& id, int step, int total) = 0;
    virtual void jobTimeLeft(const QUuid& id, std::optional<double> seconds) = 0;
    // A live job waits on where it runs, which does not answer now (the text says so, and views
    // show it in place of the job's progress), or no longer waits (none). Any start or progress
    // report, and the job's end, clear it too.
    virtual void jobWaiting(const QUuid& id, std::optional<std::string> text) = 0;
    // With an image: the job's latest preview. Without: the job's preview goes.
    virtual void setPreview(std::optional<QImage> preview, const QUuid& jobID) = 0;

    // Saves the outputs into the job's project and ends the job. Never fails towards the backend:
    // every outcome shows in the job's status. The future finishes once the job has ended (or at
    // once when the job could not take outputs).
    virtual QFuture<void> jobCompleted(const QUuid& id, std::vector<GeneratedOutput> outputs,
                                       GenerationValues extraValues) = 0;

    // Ends the job as failed with the message; recordHistory asks for a history row.
    virtual void jobFailed(const QUuid& id, const std::string& message, bool recordHistory) = 0;
};

}  // namespace vardel
