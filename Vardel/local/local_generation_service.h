#pragma once

// The local generation backend: turns each LocalGenerationRequest into a job of the generation
// service, queues the jobs that cannot run yet, takes the worker gate it shares with local
// upscaling, runs each job in a lumagen worker process (reusing a worker whose model is loaded),
// follows the worker's events to the finished PNG and hands that file to the generation service.
//
// Lives on the GUI thread; every member is called there, and every timer and worker callback
// runs there. The worker's reader thread only wakes the service.
//
// Files: everything the service stages lies in its per-user private working folder (mode 0700):
// the workers' outputs, the prepared starting images of queued jobs and those prepared for a
// batch. It deletes only names it made, never follows a link, and removes every staged file on
// every end of a job.

#include "Vardel/generation/generation_backend.h"
#include "Vardel/local/local_generation_request.h"
#include "Vardel/local/local_generation_timing.h"
#include "Vardel/local/local_model_catalog.h"
#include "Vardel/local/local_worker_gate.h"
#include "Vardel/local/local_worker_protocol.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace vardel {

class LocalDefaults;
class SubprocessWorker;

class LocalGenerationError : public std::runtime_error {
public:
    enum class Case { unsupportedProcessor, workerUnavailable, stagingUnavailable };
    explicit LocalGenerationError(Case c);
    Case errorCase() const { return case_; }

private:
    Case case_;
};

// What a check of a model's files found after the worker failed to load it.
enum class LocalModelVerification { intact, restored, removed };

// The model store's side of the check made after a load failure.
class LocalModelVerifying {
public:
    virtual ~LocalModelVerifying() = default;
    // Finishes with the outcome, or with an exception whose text is logged.
    virtual QFuture<LocalModelVerification> verify(const std::string& modelID) = 0;
};

class LocalGenerationService : public QObject, public GenerationBackend, public LocalModelUseCoordinating {
    Q_OBJECT
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(QString activeModelID READ activeModelIDText NOTIFY activeModelIDChanged)
public:
    using WorkerMaker = std::function<std::shared_ptr<SubprocessWorker>()>;
    using StartingImageWriter =
        std::function<void(const LocalStartingImage& image, int width, int height, const std::filesystem::path& to)>;
    using Clock = std::chrono::steady_clock;

    struct PendingJob {
        GenerationJob job;
        LocalGenerationRequest request;
        std::optional<std::filesystem::path> preparedSource;
    };

    struct Dependencies {
        // The generation service; events are skipped once it is gone.
        GenerationEventSink* events = nullptr;
        QObject* eventsObject = nullptr;
        // Shared with local upscaling.
        LocalWorkerGate* gate = nullptr;
        // The user defaults of the timing history and the first-load mark; none: nothing kept.
        LocalDefaults* defaults = nullptr;
        // The per-user private folder the service stages its files in.
        std::filesystem::path workingDirectory;
        // Makes the client of a new worker process; null result: no runtime.
        WorkerMaker makeWorker;
        // Checks a model's files after a load failure; none: no check.
        LocalModelVerifying* verifier = nullptr;
        // True while the application is the active one: an idle worker may then be kept.
        std::function<bool()> mayKeepIdleWorker;
    };

    explicit LocalGenerationService(Dependencies dependencies, QObject* parent = nullptr);
    // Kills a worker still running.
    ~LocalGenerationService() override;

    // GenerationBackend
    GenerationBackendID backendID() const override { return GenerationBackendID::localMLX; }
    QFuture<void> cancel(const QUuid& jobID) override;

    // LocalModelUseCoordinating: the model of every queued job and of the active one.
    std::set<std::string> modelIDsInUse() const override;

    // One image of a batch. Starts at once when nothing runs and the gate is free, else queues.
    // Throws LocalGenerationError, StartingImageError, LocalWorkerError or std::filesystem errors;
    // nothing is listed then. A prepared batch source is removed after the batch's last image and
    // after a failure (the panel stops at the first one).
    GenerationJob enqueue(const LocalGenerationRequest& request, const QUuid& projectID,
                          const std::optional<std::string>& outputSubfolder,
                          const std::optional<std::filesystem::path>& preparedSource, const std::optional<QUuid>& batchID,
                          int batchSize, int batchIndex);

    // The starting image of a request prepared once for a whole batch, in the service's folder;
    // none without a starting image. Throws StartingImageError.
    std::optional<std::filesystem::path> prepareStartingImage(const LocalGenerationRequest& request);

    // At quit: drops the queue, kills the worker, waits for it and removes every staged file.
    void prepareForTermination();

    bool isBusy() const { return isBusy_; }
    const std::optional<std::string>& activeModelID() const { return activeModelID_; }
    QString activeModelIDText() const { return activeModelID_ ? QString::fromStdString(*activeModelID_) : QString(); }
    bool activeModelMemoryIsTight() const { return activeModelMemoryIsTight_; }
    std::size_t pendingCount() const { return pending_.size(); }
    // The process id of the worker owned now, or -1.
    int activeWorkerPID() const;

    const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
    const std::filesystem::path& sourcesDirectory() const { return sourcesDirectory_; }
    const std::filesystem::path& batchSourcesDirectory() const { return batchSourcesDirectory_; }

    // The worker request of a job that writes its result to output.
    LocalWorkerRequest makeWorkerRequest(const PendingJob& job, const std::filesystem::path& output) const;

    // The first estimate of a request from the timing history; none without history.
    std::optional<double> estimatedSeconds(const LocalGenerationRequest& request) const;

    // Tuning, with the application's defaults.
    std::string runtimeLabel = localRuntimeLabel();
    bool hostCanGenerate = true;
    std::uint64_t physicalMemory = 0;
    std::chrono::milliseconds cancelGracePeriod{1500};
    std::chrono::milliseconds releaseGracePeriod{10'000};
    // Above the load of the largest model and the slowest step at 1024² measured on 8 cores.
    std::chrono::milliseconds stallTimeout{900'000};
    // A worker that sends no event and uses no processor time for this long (stopped, or hung in
    // a driver) is shown as not responding, with its job still live; it shows its progress again
    // once it answers. The stall limit above still ends it.
    std::chrono::milliseconds unresponsiveAfter{60'000};
    std::chrono::milliseconds idleKeepAlive{0};
    std::int64_t cacheLimitMB = 0;
    bool reusesWorker = true;
    bool showsPreviews = true;
    bool verifiesModelOnLoadFailure = false;
    StartingImageWriter writePreparedStartingImage;

    // The status text of a job whose worker does not respond.
    static constexpr std::string_view unresponsiveText = "Local generation is not responding";

signals:
    void isBusyChanged();
    void activeModelIDChanged();

private:
    struct ActiveJob {
        PendingJob pending;
        std::filesystem::path expectedOutput;
        std::string filename;
        bool isReused = false;
        bool sawEvent = false;
        bool sawTerminal = false;
        bool cancelRequested = false;
        bool sawStarted = false;
        bool sawLoaded = false;
        // Shown as not responding now.
        bool isUnresponsive = false;
        LocalGenerationTimeEstimator timing;
    };
    struct LoadFailure {
        QUuid jobID;
        LocalModelDescriptor model;
        std::string message;
    };
    struct WorkerRun;
    struct WakeRelay;

    GenerationEventSink* sink() const { return eventsObject_ ? events_ : nullptr; }

    // Queue and start.
    void startNext();
    void startOnNewWorker(const PendingJob& job, std::shared_ptr<SubprocessWorker> worker, bool isListed);
    void activate(const PendingJob& job, const std::filesystem::path& expectedOutput, bool isReused);
    GenerationValues resolvedValues(const LocalGenerationRequest& request) const;

    // Running a job.
    void wake(const std::weak_ptr<WorkerRun>& run);
    void pump(const std::shared_ptr<WorkerRun>& run);
    // True when the handling goes on asynchronously and calls pump again itself.
    bool handle(const LocalWorkerEvent& event, const std::shared_ptr<WorkerRun>& run);
    void handleDone(const LocalWorkerEvent::Done& done, const std::shared_ptr<WorkerRun>& run);
    void handleError(const LocalWorkerEvent::Error& error);
    void workerExited(const LocalWorkerExit& exit);
    void outputEnded(const std::shared_ptr<WorkerRun>& run);
    void finishActiveJob(const LocalWorkerEvent& event, const std::shared_ptr<SubprocessWorker>& worker);
    void removeJobFiles(const ActiveJob& job);
    void showPreview(const std::string& path, const QUuid& jobID, const std::filesystem::path& expectedOutput);
    void updateTimeLeft(const QUuid& jobID, std::int64_t step, std::int64_t total);
    bool deferLoadFailure(const ActiveJob& job, const std::string& message);
    void verifyAfterLoadFailure(LoadFailure failure);
    void checkForStall();
    void setUnresponsive(bool unresponsive);

    // Reuse and release.
    void handOverIdleWorker();
    void keepOrEndWorker(const LocalWorkerEvent& event, const std::shared_ptr<SubprocessWorker>& worker);
    void endWorker(const std::shared_ptr<SubprocessWorker>& worker);
    void endAndCloseWorker(const std::shared_ptr<SubprocessWorker>& worker);
    bool isStillWanted(const PendingJob& job) const;
    LocalWorkerLoadKey loadKey(const PendingJob& job) const;

    // Staging.
    std::optional<LocalStartingImage> validatedStartingImage(const LocalGenerationRequest& request) const;
    std::optional<std::filesystem::path> stageStartingImage(const LocalGenerationRequest& request,
                                                            const std::string& name,
                                                            const std::optional<std::filesystem::path>& prepared);
    bool canStart(const PendingJob& job);
    void clearStagingDirectory();
    void removeStaleSources(const PendingJob& keeping);
    void removePreparedSource(const PendingJob& job);
    void removeOwnFile(const std::optional<std::filesystem::path>& file);
    bool isOwnBatchSource(const std::filesystem::path& file) const;

    void setBusy(bool busy);
    void setActiveModelID(std::optional<std::string> id);

    GenerationEventSink* events_;
    QPointer<QObject> eventsObject_;
    LocalWorkerGate* gate_;
    LocalDefaults* defaults_;
    WorkerMaker makeWorker_;
    LocalModelVerifying* verifier_;
    std::function<bool()> mayKeepIdleWorker_;
    std::filesystem::path stagingDirectory_;
    std::filesystem::path sourcesDirectory_;
    std::filesystem::path batchSourcesDirectory_;
    LocalGenerationTimingHistory timingHistory_;

    bool isBusy_ = false;
    std::optional<std::string> activeModelID_;
    bool activeModelMemoryIsTight_ = false;
    std::optional<ActiveJob> activeJob_;
    std::shared_ptr<SubprocessWorker> activeWorker_;
    std::optional<LocalWorkerLoadKey> activeLoadKey_;
    bool isWorkerEnding_ = false;
    std::set<std::string> verifiedAfterLoadFailure_;
    std::optional<LoadFailure> deferredLoadFailure_;
    QTimer watchdog_;
    QTimer idleRelease_;
    QTimer exitDeadline_;
    std::weak_ptr<SubprocessWorker> exitDeadlineWorker_;
    Clock::time_point lastWorkerActivity_;
    // The last time the active worker's processor time was seen to grow, and that figure.
    Clock::time_point lastWorkerBusy_;
    std::optional<std::uint64_t> lastWorkerTicks_;
    std::deque<PendingJob> pending_;
    std::vector<std::shared_ptr<WorkerRun>> runs_;
    std::shared_ptr<WakeRelay> relay_;
};

}  // namespace vardel
