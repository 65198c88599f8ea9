#pragma once

// The single owner of the generation and upscale jobs of every backend and project. Backends
// register their jobs here and report loading, start, progress, time left, previews, completion
// and failure (GenerationEventSink); views read the list and the previews and follow their change
// signals. The service forwards a user's cancel to the job's backend, saves a finished job's
// outputs into its project (files off the GUI thread, one after another, then a refresh of the
// project), records every ending in the generation history and sends the usage events.
//
// Lives on the GUI thread; every member is called there.
//
// A job is live while queued, loading its model or running. While a job's outputs are being saved
// its id is in publishing(): no other event, failure or cancel reaches it until it has ended.

#include "Vardel/generation/generation_backend.h"
#include "Vardel/generation/generation_telemetry.h"
#include "Vardel/placement/file_placement.h"

#include <QImage>
#include <QObject>
#include <QThreadPool>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace vardel {

class BookmarkLookupQueue;
class GenerationError;
class GenerationHistoryService;
class ProjectRefreshService;
class ProjectService;
struct GenerationRecord;

class GenerationService : public QObject, public GenerationEventSink {
    Q_OBJECT
public:
    struct Dependencies {
        // Project records and the projects being removed.
        ProjectService* projectService = nullptr;
        // Resolves project folders for saving; the process's opening queue when null.
        BookmarkLookupQueue* openingLookups = nullptr;
        // Gives the project's refresh coordinator; without it saved files are not indexed here.
        ProjectRefreshService* projectRefreshService = nullptr;
        // Writes the history rows; none are written without it.
        GenerationHistoryService* historyService = nullptr;
        // Asked on first use; may give null.
        std::function<GenerationTelemetry*()> telemetry;
    };

    // Finished jobs kept in the list; older ones are pruned.
    static constexpr std::size_t maximumFinishedJobs = 50;

    explicit GenerationService(Dependencies dependencies, QObject* parent = nullptr);
    // Waits for output writes under way.
    ~GenerationService() override;

    // Adds the backend, replacing a registered one with the same backendID.
    void registerBackend(std::shared_ptr<GenerationBackend> backend);
    const std::vector<std::shared_ptr<GenerationBackend>>& backends() const { return backends_; }

    // GenerationEventSink
    const std::vector<GenerationJob>& jobs() const override { return jobs_; }
    std::optional<GenerationJob> job(const QUuid& id) const override;
    std::optional<GenerationJob> liveJob(GenerationBackendID backend, std::string_view backendJobID) const override;
    bool hasLiveJob(GenerationBackendID backend) const override;
    // Appends the job unchanged; nothing is checked.
    void addJob(GenerationJob job) override;
    // Only a queued job starts loading.
    void jobLoadingModel(const QUuid& id) override;
    // A queued or loading job runs at step 0 of 0; a running one stays as it is.
    void jobStarted(const QUuid& id) override;
    void jobProgress(const QUuid& id, int step, int total) override;
    void jobTimeLeft(const QUuid& id, std::optional<double> seconds) override;
    void jobWaiting(const QUuid& id, std::optional<std::string> text) override;
    void setPreview(std::optional<QImage> preview, const QUuid& jobID) override;
    QFuture<void> jobCompleted(const QUuid& id, std::vector<GeneratedOutput> outputs,
                               GenerationValues extraValues) override;
    // "Cancelled" ends the job as a cancellation (a "cancelled" history row, no usage event).
    void jobFailed(const QUuid& id, const std::string& message, bool recordHistory) override;

    // The latest preview of a job.
    std::optional<QImage> preview(const QUuid& jobID) const;
    const std::map<QUuid, QImage>& previews() const { return previews_; }
    const std::set<QUuid>& publishing() const { return publishing_; }
    std::int64_t outcomes() const { return outcomes_; }

    // Ends an addressable live job at once as cancelled, records a "cancelled" row when it had
    // started, then asks its backend to stop. The future is the backend's.
    QFuture<void> cancel(const QUuid& jobID);
    // Removes a finished job and its preview; a live or unknown job stays.
    void removeJob(const QUuid& id);
    // Gives the job its final status (completed or failed), drops its preview, numbers a counted
    // outcome and prunes the finished jobs. The job's live entry when it has one, else its first.
    void markEnded(const QUuid& id, const GenerationJobStatus& status);

    // Longest wait for the refresh that indexes saved outputs; the job completes after it anyway.
    std::chrono::milliseconds refreshWaitLimit{60'000};
    // Injected failures between the steps of writing outputs (tests). Read on the writing thread.
    PlacementHooks placementHooks;

signals:
    void jobsChanged();
    void previewsChanged();
    // Sent once per job whose outputs were saved, before the job is marked completed.
    void savedOutputs(const vardel::SavedGenerationOutputs& notice);

private:
    struct SaveRun;
    struct WriteResult;

    GenerationJob* addressableLiveJob(const QUuid& id);
    GenerationJob* findJob(const QUuid& id);
    void pruneFinishedJobs();
    void changed() { emit jobsChanged(); }
    void recordHistory(const GenerationRecord& record);
    GenerationTelemetry* telemetry();
    GenerationRecord historyRecord(const GenerationJob& job, std::string status) const;
    void recordCancellation(const GenerationJob& before);

    void saveOutputs(const std::shared_ptr<SaveRun>& run);
    void writeOutputs(const std::shared_ptr<SaveRun>& run, const std::filesystem::path& folder);
    void outputsWritten(const std::shared_ptr<SaveRun>& run, const WriteResult& result);
    void awaitRefresh(const std::shared_ptr<SaveRun>& run, std::function<void()> then);
    void finishSave(const std::shared_ptr<SaveRun>& run);
    void failSave(const std::shared_ptr<SaveRun>& run, const GenerationError& error);
    void endRun(const std::shared_ptr<SaveRun>& run);

    Dependencies deps_;
    bool telemetryResolved_ = false;
    GenerationTelemetry* telemetry_ = nullptr;
    std::vector<GenerationJob> jobs_;
    std::map<QUuid, QImage> previews_;
    std::set<QUuid> publishing_;
    // The staged files each publishing job is moving.
    std::map<QUuid, std::set<std::filesystem::path>> publishingFiles_;
    std::vector<std::shared_ptr<GenerationBackend>> backends_;
    std::int64_t outcomes_ = 0;
    QThreadPool writers_;
};

// The job's values with the other map's entries added or replacing theirs; the job's values
// unchanged (absent stays absent) when the other map is empty.
std::optional<GenerationValues> mergedValues(const std::optional<GenerationValues>& values,
                                             const GenerationValues& other);

}  // namespace vardel
