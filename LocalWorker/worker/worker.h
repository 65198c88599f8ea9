#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "LocalWorker/worker/convert_job.h"
#include "LocalWorker/worker/event_emitter.h"
#include "LocalWorker/worker/job_queue.h"
#include "LocalWorker/worker/json_value.h"
#include "LocalWorker/worker/line_reader.h"
#include "LocalWorker/worker/local_worker_request.h"
#include "LocalWorker/worker/upscale_job.h"
#include "LocalWorker/worker/worker_configuration.h"
#include "LocalWorker/worker/worker_engine.h"

namespace lumagen {

// Writes "phase: <name>" to standard error in one write; failures are ignored.
void writePhase(std::string_view name);

// The one worker of the process: reads the first request, runs its job (and, for a reusing
// generation worker, the requests that "next" lines queue), and handles cancellation, the end of
// input, SIGTERM and the parent-grace timer.
class Worker {
public:
    using EngineFactory = std::function<std::unique_ptr<WorkerEngine>(const LocalWorkerRequest&)>;
    using UpscaleBackendFactory = std::function<std::unique_ptr<UpscaleBackend>()>;
    using ExitProcess = std::function<void(int status)>;

    explicit Worker(WorkerConfiguration configuration, int inputFD = 0,
                    EventEmitter::Writer write = writeToStandardOutput);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs the first request and any queued ones; the exit status (0, 1).
    int run();

    // SIGTERM: cancel, stop taking queued jobs; exit at once when nothing is in flight.
    void handleTermination();

    // Replaceable collaborators; the defaults follow the configuration.
    EngineFactory makeEngine;
    UpscaleBackendFactory makeUpscaleBackend;
    std::unique_ptr<ConvertBackend> convertBackend;
    ExitProcess exitProcess;

private:
    int runRequests();
    void readCommands(std::stop_token stop);
    void startGraceTimer();
    void expireGrace(std::stop_token stop);
    bool runGeneration(const JSONValue::Object& request, const std::string& jobID);
    bool runUpscale(const JSONValue::Object& request, const std::string& jobID);
    bool runConversion(const JSONValue::Object& request, const std::string& jobID);
    void fail(const std::string& message, std::optional<std::string> jobID = std::nullopt);
    // A job ended by an error: its report, and its code when it has one (an allocation failure).
    void fail(const std::exception& error);
    void reportUnrunRequests();
    void checkCancel();
    bool cancelRequested();
    void setActiveOutput(const std::string& path);
    void clearActiveOutput();
    void writeMetrics(std::string_view label);

    WorkerConfiguration configuration_;
    EventEmitter emitter_;
    JobQueue jobs_;

    std::mutex state_;
    bool cancelRequested_ = false;
    bool terminating_ = false;
    bool abandoned_ = false;
    std::optional<std::string> activeOutputPath_;
    std::optional<std::string> activeConvertDestination_;

    // Job thread only.
    std::unique_ptr<WorkerEngine> engine_;
    std::optional<LocalWorkerLoadKey> engineKey_;
    bool modelLoaded_ = false;
    bool failed_ = false;
    std::optional<std::string> previewPath_;
    // The status run() returned, for a SIGTERM that arrives while the process is already ending.
    std::atomic<int> finishedStatus_{-1};

    LineReader input_;
    std::jthread reader_;
    std::mutex timersLock_;
    std::vector<std::jthread> timers_;
};

}  // namespace lumagen
