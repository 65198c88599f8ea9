/*
 * Runs image jobs one at a time in a separate worker process and reports their course to a sink.
 * enqueue starts a job or queues it; the worker's reader thread only posts wake-ups, and pump then
 * handles the outputs in order. After a job's terminal event the worker takes the next job with
 * the same load key, idles, or is told to end, and outputEnded releases the gate once it has
 * exited. isBusy_ stays true from a worker's start to that exit, idle time included. Prepared
 * images and outputs lie in private folders, cleaned by name pattern.
 */
#include "Vardel/local/local_generation_service.h"

#include "Vardel/local/local_defaults.h"
#include "Vardel/local/local_result_metadata.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/support/thread_handover.h"
#include "diagnostics/faultline/failure_reports.h"

#include <QImage>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace vardel {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() { return AppLogger::generation(); }

std::string idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toStdString(); }

// Also used without an exception: startNext and canStart pass the text to the sink for queued
// jobs, which have no caller left to catch a throw.
std::string errorDescription(LocalGenerationError::Case c) {
    switch (c) {
    case LocalGenerationError::Case::unsupportedProcessor:
        return "Local generation requires a 64-bit x86 or ARM processor.";
    case LocalGenerationError::Case::workerUnavailable: return "Local generation is not available in this build";
    case LocalGenerationError::Case::stagingUnavailable:
        return "Local generation could not prepare its private working folder.";
    }
    return {};
}

// A folder of this user only (mode 0700), made when missing; never a link.
bool ensurePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    // Missing parents get the default mode; only the last folder is made private. The error needs
    // no check of its own, because mkdir fails as well when the parent is not there.
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    // An entry that already exists passes mkdir as EEXIST, so its nature is checked here. lstat
    // looks at the name itself, so a link to a folder fails S_ISDIR, and another user's folder is
    // refused before any mode is changed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // The umask can take bits away from the mode given to mkdir, and an older folder may have
    // other bits, so the mode is read back and set only when it differs.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// Accepts the 8-4-4-4-12 form with capital hex digits only, which is why ids that become file
// names go through toUpper. A name with small letters would not be recognised by the clean-ups and
// would stay on disk.
bool isUUIDText(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// "<UUID>.png" and the worker's working names beside it.
bool isOwnStagedName(const std::string& name) {
    // The length comes first: substr(36) below throws on a name shorter than 36 characters.
    if (name.size() < 36 || !isUUIDText(std::string_view(name).substr(0, 36))) return false;
    const std::string rest = name.substr(36);
    return rest == ".png" || rest == ".png.partial" || rest == ".png.preview" || rest == ".png.preview.partial";
}

bool isOwnBatchName(const std::string& name) {
    static const std::string prefix = "vardel-batch-source-";
    // The prefix has 20 characters, so an own name has exactly 20 + 36 + 4 = 60. With the length
    // settled, the slices that follow cannot run past the end.
    return name.size() == prefix.size() + 36 + 4 && name.rfind(prefix, 0) == 0 &&
           isUUIDText(std::string_view(name).substr(prefix.size(), 36)) && name.substr(name.size() - 4) == ".png";
}

// Unlinks a name in a folder of ours; a link is removed itself, never followed.
void unlinkQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Removes the own names directly inside a folder.
void removeOwnNames(const fs::path& dir, bool (*own)(const std::string&), const std::set<fs::path>& keep = {}) {
    std::error_code ec;
    struct stat st{};
    // A missing folder, or a link in the folder's place, is left alone.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        // Paths are compared in lexically normal form, so the caller must put the entries of keep
        // in that form too; otherwise a file that is still needed would be deleted.
        if (!own(p.filename().string()) || keep.count(p.lexically_normal())) continue;
        unlinkQuietly(p);
    }
}

std::uint64_t machineMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    // 4,194,304 pages of 4096 bytes give 17,179,869,184. Zero stands for unknown, and activate
    // then treats memory as tight, since 0 lies below any model's need plus its reserve.
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

// The model's files as the store pinned them, for the worker to check what it loads: the hub's
// revision and each file's size and SHA-256 (a file kept in git whose SHA-256 is not known yet is
// left out), or a converted model's recorded files.
LocalWorkerPins workerPins(const LocalModelDescriptor& model) {
    LocalWorkerPins pins;
    const auto isSha256 = [](const std::string& text) {
        return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    };
    const auto lower = [](std::string text) {
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::vector<LocalModelFile>* files = nullptr;
    if (const auto* origin = model.catalogOrigin()) {
        files = &origin->files;
        const auto& revision = origin->source.revision;
        // Only a revision of exactly 40 characters is passed on, in small letters; anything else,
        // such as a branch name, leaves the pin unset.
        if (revision.size() == 40) pins.revision = lower(revision);
    } else if (const auto* imported = model.importedOrigin()) {
        files = &imported->files;
    }
    // Digests are accepted in either case and sent in small letters. A file with a negative size
    // or a digest that is not 64 hex digits gets no pin, while the model's other files keep
    // theirs.
    if (files)
        for (const auto& file : *files)
            if (isSha256(file.sha256) && file.size >= 0) pins.files[file.path] = {file.size, lower(file.sha256)};
    return pins;
}

}  // namespace

LocalGenerationError::LocalGenerationError(Case c) : std::runtime_error(errorDescription(c)), case_(c) {}

// One worker process and the outputs taken from it that wait to be handled.
struct LocalGenerationService::WorkerRun {
    std::shared_ptr<SubprocessWorker> worker;
    // Emptied from the front by pump. While busy is set, whatever followed the finished image
    // waits, the exit included, so the clean-up cannot overtake the save.
    std::deque<LocalWorkerOutput> backlog;
    bool busy = false;   // awaiting the save of a finished image
    bool ended = false;  // its exit was handled
};

// Carries wake-ups from the workers' reader threads to the service for as long as it lives.
struct LocalGenerationService::WakeRelay {
    std::mutex mutex;
    LocalGenerationService* target = nullptr;

    void post(std::weak_ptr<WorkerRun> run) {
        // The lock is held across the posting. The destructor clears target under the same lock,
        // so a reader thread either posts while the service still exists or finds null and does
        // nothing.
        std::lock_guard guard(mutex);
        if (!target) return;
        auto* service = target;
        postQueued(service, [service, run] { service->wake(run); });
    }
};

LocalGenerationService::LocalGenerationService(Dependencies d, QObject* parent)
    : QObject(parent), events_(d.events), eventsObject_(d.eventsObject), gate_(d.gate), defaults_(d.defaults),
      makeWorker_(std::move(d.makeWorker)), verifier_(d.verifier), mayKeepIdleWorker_(std::move(d.mayKeepIdleWorker)),
      stagingDirectory_(d.workingDirectory / "generation-outputs"),
      sourcesDirectory_(d.workingDirectory / "generation-sources"),
      batchSourcesDirectory_(d.workingDirectory / "batch-sources"), timingHistory_(d.defaults) {
    // These values are set before any job can arrive: activate compares physicalMemory with the
    // model's need, and enqueue refuses every job when hostCanGenerate is false.
    physicalMemory = machineMemory();
    hostCanGenerate = hostCanRunLocalWorker();
    writePreparedStartingImage = [](const LocalStartingImage& image, int width, int height, const fs::path& to) {
        LocalStartingImage::writePrepared(image.sourceURL, width, height, to);
    };
    lastWorkerActivity_ = Clock::now();
    // Reader callbacks hold their own shared pointer to the relay, so the mutex outlives the
    // service if a reader is still calling post.
    relay_ = std::make_shared<WakeRelay>();
    relay_->target = this;
    watchdog_.setSingleShot(false);
    connect(&watchdog_, &QTimer::timeout, this, &LocalGenerationService::checkForStall);
    idleRelease_.setSingleShot(true);
    connect(&idleRelease_, &QTimer::timeout, this, [this] {
        if (!activeWorker_) return;
        logger().info("Local worker idle for {} ms; releasing the model", idleKeepAlive.count());
        // Checked again when the timer fires: a worker that has a job or is already ending must
        // not have its input closed here.
        if (!activeJob_ && !isWorkerEnding_) endAndCloseWorker(activeWorker_);
    });
    exitDeadline_.setSingleShot(true);
    connect(&exitDeadline_, &QTimer::timeout, this, [this] {
        auto worker = exitDeadlineWorker_.lock();
        // The deadline's worker is held weakly and compared with the active one, so a deadline set
        // for a worker that has since gone does not kill its successor.
        if (!worker || worker != activeWorker_) return;
        logger().error("Local worker did not exit after its last job; killing it");
        worker->kill();
    });
    // Batch sources left by an earlier run that ended abruptly.
    removeOwnNames(batchSourcesDirectory_, isOwnBatchName);
}

LocalGenerationService::~LocalGenerationService() {
    {
        // The target is cleared before the workers are killed, so their last outputs post nothing
        // more. The lock ends with this block: held any longer, it would block a reader inside
        // post while the destructor waits for that same reader.
        std::lock_guard guard(relay_->mutex);
        relay_->target = nullptr;
    }
    for (const auto& run : runs_) run->worker->kill();
    activeWorker_.reset();
    runs_.clear();  // each worker waits here for its reader
}

// MARK: Queue and start

GenerationJob LocalGenerationService::enqueue(const LocalGenerationRequest& request, const QUuid& projectID,
                                              const std::optional<std::string>& outputSubfolder,
                                              const std::optional<fs::path>& preparedSource,
                                              const std::optional<QUuid>& batchID, int batchSize, int batchIndex) {
    // The batch's prepared image is this service's: it goes after the last image, or at the first
    // failure, when the panel stops.
    struct BatchSourceRelease {
        // The destructor covers every return and throw below. Indexes count from 1: in a batch of
        // 4, images 1 to 3 leave the file for the next call, image 4 deletes it, and a throw at
        // image 2 deletes it at once. Each job works from its own staged copy, so the deletion
        // does not touch queued jobs.
        LocalGenerationService* service;
        std::optional<fs::path> file;
        bool last;
        bool failed = true;
        ~BatchSourceRelease() {
            if (file && (failed || last) && service->isOwnBatchSource(*file)) unlinkQuietly(*file);
        }
    } release{this, preparedSource, batchIndex >= batchSize};

    if (!hostCanGenerate) throw LocalGenerationError(LocalGenerationError::Case::unsupportedProcessor);
    // Capitals, as isUUIDText demands, because this id names both the staged source and the output
    // file.
    const std::string backendJobID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    // Staged before the job is built, so a starting image that cannot be used throws to the caller
    // with nothing listed or queued.
    const auto staged = stageStartingImage(request, backendJobID, preparedSource);

    GenerationJob job;
    job.id = QUuid::createUuid();
    job.backend = backendID();
    job.backendJobID = backendJobID;
    job.projectID = projectID;
    job.outputSubfolder = outputSubfolder;
    job.prompt = request.prompt;
    job.createdAt = QDateTime::currentDateTimeUtc();
    job.status = GenerationJobStatus::queued();
    job.estimatedSeconds = estimatedSeconds(request);
    job.templateID = request.model.id;
    job.templateName = request.model.displayName;
    job.resolvedValues = resolvedValues(request);
    job.batchID = batchID;
    job.batchSize = batchSize;
    job.batchIndex = batchIndex;
    PendingJob pendingJob{job, request, staged};

    // While a worker is up, even an idle one, the service is busy and holds the gate, so the job
    // goes through the queue. Only an idle service asks for the gate here.
    if (isBusy_ || !gate_->tryAcquire(LocalWorkerGate::Owner::generation)) {
        // The sink must know the job before handOverIdleWorker runs below: isStillWanted asks the
        // sink for it and would drop a job it does not find.
        if (auto* s = sink()) s->addJob(job);
        pending_.push_back(pendingJob);
        logger().info("Queued local job {} ({} waiting)", idText(job.id), pending_.size());
        // Not being busy here means that tryAcquire failed and another owner has the gate, so the
        // queue is started from the gate's callback. When busy, handOverIdleWorker or outputEnded
        // carries the queue on.
        if (!isBusy_) {
            QPointer<LocalGenerationService> self(this);
            gate_->enqueue(LocalWorkerGate::Owner::generation, [self] {
                if (self) self->startNext();
            });
        }
        // With an idle worker of the same load key, the job just queued starts at once. With
        // another key the worker is told to end, and the job starts after its exit. During a
        // running job this does nothing.
        handOverIdleWorker();
        release.failed = false;
        return job;
    }

    auto worker = makeWorker_ ? makeWorker_() : nullptr;
    if (!worker) {
        // startOnNewWorker has not run yet, so the staged image is removed here as well as the
        // gate given back.
        removeOwnFile(staged);
        gate_->release(LocalWorkerGate::Owner::generation);
        throw LocalGenerationError(LocalGenerationError::Case::workerUnavailable);
    }
    try {
        startOnNewWorker(pendingJob, std::move(worker), false);
    } catch (...) {
        // startOnNewWorker has already removed the staged image when it throws, which leaves just
        // the gate to give back.
        gate_->release(LocalWorkerGate::Owner::generation);
        throw;
    }
    release.failed = false;
    return job;
}

void LocalGenerationService::startNext() {
    // Takes jobs from the front until one runs or the queue is empty. A job that cannot run is
    // failed at the sink and passed over, so one bad job does not hold up those behind it.
    while (!isBusy_ && !pending_.empty()) {
        if (!gate_->tryAcquire(LocalWorkerGate::Owner::generation)) {
            QPointer<LocalGenerationService> self(this);
            gate_->enqueue(LocalWorkerGate::Owner::generation, [self] {
                if (self) self->startNext();
            });
            return;
        }
        PendingJob head = pending_.front();
        pending_.pop_front();
        // A job that is no longer live at the sink, or any job when there is no sink, is dropped
        // without a report; its staged image goes with it.
        if (!isStillWanted(head)) {
            removePreparedSource(head);
            continue;
        }
        if (!canStart(head)) continue;
        auto worker = makeWorker_ ? makeWorker_() : nullptr;
        if (!worker) {
            removePreparedSource(head);
            if (auto* s = sink())
                s->jobFailed(head.job.id, errorDescription(LocalGenerationError::Case::workerUnavailable), true);
            continue;
        }
        try {
            startOnNewWorker(head, std::move(worker), true);
        } catch (const std::exception& e) {
            if (auto* s = sink()) s->jobFailed(head.job.id, e.what(), true);
        }
    }
    // No job has started, so the gate goes back to other owners. When one has started, the service
    // is busy and outputEnded releases the gate after that worker's exit.
    if (!isBusy_) gate_->release(LocalWorkerGate::Owner::generation);
}

void LocalGenerationService::startOnNewWorker(const PendingJob& job, std::shared_ptr<SubprocessWorker> worker,
                                              bool isListed) {
    // Both callers come here only while the service is not busy, so no worker is writing to the
    // staging folder and every own name in it is a leftover.
    clearStagingDirectory();
    removeStaleSources(job);
    if (!ensurePrivateDirectory(stagingDirectory_)) {
        removePreparedSource(job);
        throw LocalGenerationError(LocalGenerationError::Case::stagingUnavailable);
    }
    const fs::path expectedOutput = stagingDirectory_ / (job.job.backendJobID + ".png");
    LocalWorkerRequest request;
    try {
        request = makeWorkerRequest(job, expectedOutput);
    } catch (...) {
        removePreparedSource(job);
        throw;
    }
    auto run = std::make_shared<WorkerRun>();
    run->worker = worker;
    // A strong pointer in the reader's callback would let the run, its worker and the callback
    // keep one another alive.
    std::weak_ptr<WorkerRun> weak = run;
    try {
        // The reader thread only posts a wake-up, through the relay, which the service's end closes.
        worker->outputStream(request, job.job.backendJobID, [relay = relay_, weak] { relay->post(weak); });
    } catch (...) {
        removePreparedSource(job);
        throw;
    }
    runs_.push_back(run);
    // A new job is listed only once its worker has started, so a failed start leaves no row
    // behind. A job from the queue was listed by enqueue.
    if (!isListed)
        if (auto* s = sink()) s->addJob(job.job);
    activeWorker_ = worker;
    activeLoadKey_ = LocalWorkerLoadKey::of(request);
    isWorkerEnding_ = false;
    activate(job, expectedOutput, false);
}

// The common end of both ways to start: a new worker has been launched with the request, or an
// idle one has been given it through next. The clocks and the tick count start afresh, so quiet
// time before the job does not count as a stall.
void LocalGenerationService::activate(const PendingJob& job, const fs::path& expectedOutput, bool isReused) {
    ActiveJob active;
    active.pending = job;
    active.expectedOutput = expectedOutput;
    active.filename = std::string(rawValue(job.request.model.family)) + "_" + std::to_string(job.request.seed) + ".png";
    active.isReused = isReused;
    if (auto estimate = timingHistory_.estimate(job.request.model.id, job.request.width, job.request.height)) {
        active.timing.finishingSeconds = estimate->second;
        active.timing.fallbackSecondsPerStep = estimate->first;
    }
    activeJob_ = std::move(active);
    setActiveModelID(job.request.model.id);
    // Tight means less than the model's measured peak plus 4,000,000,000 bytes: a peak of 12
    // billion needs 16 billion. The memory size is capped at the largest signed value first, as a
    // larger one would turn negative in the cast. The flag later decides how a kill or a stall is
    // worded and reported.
    activeModelMemoryIsTight_ = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    physicalMemory, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) <
                                job.request.model.measuredPeakMemoryBytes + 4'000'000'000LL;
    setBusy(true);
    lastWorkerActivity_ = Clock::now();
    lastWorkerBusy_ = lastWorkerActivity_;
    lastWorkerTicks_.reset();
    // Ticks often enough to notice both limits soon after they pass: a stall timeout of 100 s and
    // an unresponsive limit of 20 s give min(10, 5) = 5 s. The floor of 20 ms keeps very short
    // limits from making the timer spin.
    const auto tick = std::max<std::chrono::milliseconds>(std::min(stallTimeout / 10, unresponsiveAfter / 4),
                                                          std::chrono::milliseconds(20));
    watchdog_.start(tick);
    logger().info("Started local job {} (worker job {}, reused worker: {})", idText(job.job.id), job.job.backendJobID,
                  isReused);
}

GenerationValues LocalGenerationService::resolvedValues(const LocalGenerationRequest& r) const {
    GenerationValues v;
    v["prompt"] = r.prompt;
    v["seed"] = static_cast<std::int64_t>(r.seed);
    v["width"] = r.width;
    v["height"] = r.height;
    v["steps"] = r.steps;
    v["model"] = r.model.id;
    v["modelRevision"] = r.modelRevisionText();
    v["runtime"] = runtimeLabel;
    v["modelOrigin"] = std::string(r.model.isImported() ? "imported" : "catalog");
    v["license"] = r.model.license.name;
    if (auto g = r.effectiveGuidance()) v["guidance"] = *g;
    if (auto n = r.effectiveNegativePrompt()) v["negativePrompt"] = *n;
    // denoise has a value whenever the image strength has one, and the strength needs a starting
    // image, so both can be read here without another check.
    if (auto strength = r.effectiveImageStrength()) {
        v["sourceImage"] = r.startingImage->name;
        v["denoise"] = *r.denoise();
        v["imageStrength"] = *strength;
    }
    return v;
}

std::optional<double> LocalGenerationService::estimatedSeconds(const LocalGenerationRequest& request) const {
    int steps = request.steps;
    // A starting image replaces the first steps. With 4 steps and a change of 2 the strength is
    // 2.5 ÷ 4 = 0.625, floor(4 × 0.625) = 2 steps are skipped and 2 remain. At 3 s a step and 4 s
    // to finish, the estimate is 10 s.
    if (auto strength = request.effectiveImageStrength())
        steps -= std::max(1, static_cast<int>(std::floor(request.steps * *strength)));
    auto estimate = timingHistory_.estimate(request.model.id, request.width, request.height);
    if (!estimate) return std::nullopt;
    return std::max(steps, 0) * estimate->first + estimate->second;
}

// The returned future is already finished in every case: it does not wait for a running worker to
// stop. A queued job is removed without a word to the sink, and an id that is neither queued nor
// active is ignored.
QFuture<void> LocalGenerationService::cancel(const QUuid& jobID) {
    auto queued = std::find_if(pending_.begin(), pending_.end(), [&](const PendingJob& p) { return p.job.id == jobID; });
    if (queued != pending_.end()) {
        // Copied out first, because erase destroys the entry that holds the path of the staged
        // image.
        PendingJob dropped = *queued;
        pending_.erase(queued);
        removePreparedSource(dropped);
        return QtFuture::makeReadyFuture();
    }
    if (activeJob_ && activeJob_->pending.job.id == jobID && activeWorker_) {
        // Set before the message is written, so that a worker which exits because of the
        // cancellation is not counted as a failure in workerExited's report.
        activeJob_->cancelRequested = true;
        try {
            LocalWorkerCancel{}.write(*activeWorker_);
        } catch (const std::exception&) {
            // The grace period below still ends it.
        }
        std::weak_ptr<SubprocessWorker> worker = activeWorker_;
        QPointer<LocalGenerationService> self(this);
        QTimer::singleShot(cancelGracePeriod, this, [self, jobID, worker] {
            // The same worker may have moved on to another job by now, so the job's id is compared
            // as well; without that the kill would hit the next job.
            if (!self || !self->activeJob_ || self->activeJob_->pending.job.id != jobID) return;
            logger().info("Local job {} did not stop within the grace period; killing worker", idText(jobID));
            if (auto w = worker.lock()) w->kill();
        });
    }
    return QtFuture::makeReadyFuture();
}

void LocalGenerationService::prepareForTermination() {
    // The queue is emptied first: nothing handled later can then start another job, and
    // removeJobFiles does not mistake the active job for a requeued one and keep its source.
    for (const auto& p : pending_) removePreparedSource(p);
    pending_.clear();
    if (activeWorker_) {
        activeWorker_->kill();
        // The worker must be gone before its files are: a dying worker could still publish.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Blocks the calling thread, looking every 5 ms, for at most 5 s; after that the files are
        // removed even if the worker still runs.
        while (activeWorker_->isRunning() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (activeJob_) removeJobFiles(*activeJob_);
    clearStagingDirectory();
    removeOwnNames(sourcesDirectory_, isOwnStagedName);
    removeOwnNames(batchSourcesDirectory_, isOwnBatchName);
}

std::set<std::string> LocalGenerationService::modelIDsInUse() const {
    std::set<std::string> ids;
    for (const auto& p : pending_) ids.insert(p.request.model.id);
    // The active id stays set while a worker idles with the model loaded and is cleared by
    // outputEnded, so the model counts as in use until the process has gone.
    if (activeModelID_) ids.insert(*activeModelID_);
    return ids;
}

int LocalGenerationService::activeWorkerPID() const { return activeWorker_ ? activeWorker_->pid() : -1; }

void LocalGenerationService::setBusy(bool busy) {
    // Signals a change only: when a reused worker takes its next job, isBusy_ is already true and
    // nothing is emitted.
    if (isBusy_ == busy) return;
    isBusy_ = busy;
    emit isBusyChanged();
}

void LocalGenerationService::setActiveModelID(std::optional<std::string> id) {
    if (activeModelID_ == id) return;
    activeModelID_ = std::move(id);
    emit activeModelIDChanged();
}

// MARK: Running a job

void LocalGenerationService::wake(const std::weak_ptr<WorkerRun>& weak) {
    // A wake-up can arrive after outputEnded has dropped the run; it then finds nothing to lock
    // and is ignored.
    if (auto run = weak.lock()) pump(run);
}

void LocalGenerationService::pump(const std::shared_ptr<WorkerRun>& run) {
    // A busy run leaves its outputs where they are. The save's continuation calls pump again, so a
    // wake-up ignored here loses nothing.
    if (run->busy || run->ended) return;
    for (auto& o : run->worker->takeOutputs()) run->backlog.push_back(std::move(o));
    while (!run->backlog.empty() && !run->busy) {
        LocalWorkerOutput output = std::move(run->backlog.front());
        run->backlog.pop_front();
        lastWorkerActivity_ = Clock::now();
        if (const auto* exit = std::get_if<LocalWorkerExit>(&output)) {
            // workerExited reads activeJob_ to word the failure or to requeue the job, so it must
            // run before outputEnded clears that state and starts the next job.
            if (activeWorker_ == run->worker) workerExited(*exit);
            run->ended = true;
            outputEnded(run);
            return;
        }
        const auto& event = std::get<LocalWorkerEvent>(output);
        // Events that follow a terminal one, or that come when no job is active, are taken off the
        // backlog and dropped, so a job is not ended twice.
        if (!activeJob_ || activeJob_->sawTerminal || activeWorker_ != run->worker) continue;
        activeJob_->sawEvent = true;
        setUnresponsive(false);
        const bool terminal = event.isTerminal();
        if (terminal) {
            activeJob_->sawTerminal = true;
            watchdog_.stop();
            // Decided before the event is handled, so a worker with no further use can begin to
            // exit while the finished image is still being saved.
            keepOrEndWorker(event, run->worker);
        }
        // True means that a save is under way. The loop stops, and the save's continuation
        // finishes the job in place of the call below.
        if (handle(event, run)) {
            run->busy = true;
            return;
        }
        if (terminal) finishActiveJob(event, run->worker);
    }
}

bool LocalGenerationService::handle(const LocalWorkerEvent& event, const std::shared_ptr<WorkerRun>& run) {
    const QUuid jobID = activeJob_->pending.job.id;
    auto* s = sink();
    if (event.as<LocalWorkerEvent::Started>()) {
        activeJob_->sawStarted = true;
        if (s) s->jobLoadingModel(jobID);
    } else if (event.as<LocalWorkerEvent::Loaded>()) {
        activeJob_->sawLoaded = true;
        if (defaults_) defaults_->setBool(QString::fromLatin1(hasLoadedModelKey), true);
        if (s) s->jobStarted(jobID);
    } else if (const auto* p = event.as<LocalWorkerEvent::Progress>()) {
        if (s) s->jobProgress(jobID, static_cast<int>(p->step), static_cast<int>(p->total));
        updateTimeLeft(jobID, p->step, p->total);
    } else if (const auto* preview = event.as<LocalWorkerEvent::Preview>()) {
        showPreview(preview->path, jobID, activeJob_->expectedOutput);
    } else if (event.as<LocalWorkerEvent::Cancelled>()) {
        if (s) s->jobFailed(jobID, std::string(cancelledMessage), false);
    } else if (const auto* error = event.as<LocalWorkerEvent::Error>()) {
        handleError(*error);
    } else if (const auto* done = event.as<LocalWorkerEvent::Done>()) {
        handleDone(*done, run);
        // Still false when the output was refused or there is no sink; pump then finishes the job
        // itself.
        return run->busy;
    }
    return false;
}

void LocalGenerationService::handleDone(const LocalWorkerEvent::Done& done, const std::shared_ptr<WorkerRun>& run) {
    const ActiveJob job = *activeJob_;
    const QUuid jobID = job.pending.job.id;
    std::error_code ec;
    // The worker must name the very file it was told to write, and lstat must find a regular file
    // there; a link or a folder counts as no output.
    const bool sameFile = fs::path(done.outputPath).lexically_normal() == job.expectedOutput.lexically_normal();
    struct stat st{};
    const bool present = ::lstat(job.expectedOutput.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!sameFile || !present) {
        if (auto* s = sink()) s->jobFailed(jobID, "Local generation produced no output", true);
        return;
    }
    // Pairs the measured seconds per step with the time from the last step until now. It is taken
    // before the save, so the time the sink needs is not counted. Without a rate or a last step
    // there is no sample.
    std::optional<LocalGenerationTimingSample> sample;
    if (auto rate = job.timing.secondsPerStep(); rate && job.timing.lastTime)
        sample = LocalGenerationTimingSample{
            *rate, std::max(0.0, static_cast<double>(job.timing.lastTime->msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0)};
    logger().info("Local job {} done: load {} ms, generation {} ms, peak {} bytes", idText(jobID), done.loadMS,
                  done.generationMS, done.peakFootprint);
    auto* s = sink();
    if (!s) return;
    GenerationValues metrics;
    metrics["loadMS"] = static_cast<std::int64_t>(done.loadMS);
    metrics["generationMS"] = static_cast<std::int64_t>(done.generationMS);
    metrics["peakBytes"] = static_cast<std::int64_t>(
        std::min<std::uint64_t>(done.peakFootprint, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::vector<GeneratedOutput> outputs;
    outputs.push_back(GeneratedOutput{job.filename, job.expectedOutput});
    QFuture<void> saved = s->jobCompleted(jobID, std::move(outputs), std::move(metrics));
    // Set before the continuation is attached, because the continuation is what clears it; set
    // afterwards, it could block the run for good.
    run->busy = true;
    const LocalWorkerEvent event{done};
    saved.then(this, [this, run, event, jobID, sample, request = job.pending.request] {
        if (auto* sinkNow = sink()) {
            auto finished = sinkNow->job(jobID);
            // Only a job that the sink holds as completed adds to the timing history; one that
            // ended otherwise leaves later estimates as they were.
            if (finished && finished->status.kind() == GenerationJobStatus::Kind::completed && sample)
                timingHistory_.add(request.model.id, request.width, request.height, *sample);
        }
        run->busy = false;
        // The id is compared because the active job may have changed during the save. pump
        // follows, to handle what the worker sent meanwhile, its exit included.
        if (activeJob_ && activeJob_->pending.job.id == jobID) finishActiveJob(event, run->worker);
        pump(run);
    });
}

void LocalGenerationService::handleError(const LocalWorkerEvent::Error& error) {
    // A failure counts as one of loading when Started has been seen and Loaded has not. A job on a
    // reused worker is judged by its own events, as activate starts it with fresh flags.
    const bool loading = activeJob_->sawStarted && !activeJob_->sawLoaded;
    const bool outOfMemory = error.code == LocalWorkerErrorCode::outOfMemory;
    // The worker's whole text, native stack frames and all, is for the log; the user reads it worded.
    logger().error("Local job {} failed in the worker: {}", idText(activeJob_->pending.job.id), error.message);
    ReportedFailure::report(outOfMemory ? ErrorReportCategory::outOfMemory
                            : loading   ? ErrorReportCategory::modelLoad
                                        : ErrorReportCategory::generation,
                            0);
    const std::string message = localWorkerErrorText(error);
    // A deferred failure has been logged and reported above, but the sink hears nothing until the
    // model's files have been checked. Running out of memory says nothing about the files and is
    // passed on at once.
    if (loading && !outOfMemory && deferLoadFailure(*activeJob_, message)) return;
    if (auto* s = sink()) s->jobFailed(activeJob_->pending.job.id, message, true);
}

void LocalGenerationService::workerExited(const LocalWorkerExit& exit) {
    if (!activeJob_ || activeJob_->sawTerminal) return;
    const QUuid jobID = activeJob_->pending.job.id;
    // A kept worker can exit just as it is given a job. If it sent no event for that job, the job
    // goes back to the front of the queue and startNext runs it on a new worker; the sink sees no
    // failure.
    if (activeJob_->isReused && !activeJob_->sawEvent) {
        logger().info("Reused worker exited before local job {} started; restarting it", idText(jobID));
        pending_.push_front(activeJob_->pending);
        return;
    }
    // An end the user asked for is not reported as a failure. A signal counts as out of memory
    // only when memory was tight for this model.
    if (!activeJob_->cancelRequested)
        ReportedFailure::report(activeModelMemoryIsTight_ && exit.signaled ? ErrorReportCategory::outOfMemory
                                                                           : ErrorReportCategory::generation,
                                exit.status);
    // A worker ended for misbehaving says so; any other end is worded from its status.
    const std::string message =
        !exit.fault.empty() ? exit.fault : localWorkerExitMessage(exit.status, exit.signaled, activeModelMemoryIsTight_);
    if (auto* s = sink()) s->jobFailed(jobID, message, true);
}

void LocalGenerationService::outputEnded(const std::shared_ptr<WorkerRun>& run) {
    // Comes after workerExited, which may have requeued the job, and before activeJob_ is cleared.
    // A job that finished normally is no longer active and has been cleaned up already.
    if (activeJob_ && activeWorker_ == run->worker) removeJobFiles(*activeJob_);
    auto failure = std::move(deferredLoadFailure_);
    // Moving from an optional leaves it engaged, so without the reset the same failure would be
    // handled again at the next worker's end.
    deferredLoadFailure_.reset();
    if (activeWorker_ == run->worker) {
        watchdog_.stop();
        idleRelease_.stop();
        exitDeadline_.stop();
        activeJob_.reset();
        activeWorker_.reset();
        activeLoadKey_.reset();
        isWorkerEnding_ = false;
        setActiveModelID(std::nullopt);
        setBusy(false);
    }
    // The caller still holds the run; its worker's reader has delivered its last output.
    std::erase(runs_, run);
    if (!isBusy_) {
        // The gate is released before startNext asks for it afresh. If another owner has it by
        // then, startNext queues a callback and the jobs wait their turn.
        gate_->release(LocalWorkerGate::Owner::generation);
        startNext();
    }
    if (failure) {
        QPointer<LocalGenerationService> guard(this);
        // Posted, so the check begins after this call has returned; the worker has exited by then
        // and no longer has the model's files open.
        postQueued(this, [guard, f = *failure] { if (guard) guard->verifyAfterLoadFailure(f); });
    }
}

void LocalGenerationService::finishActiveJob(const LocalWorkerEvent& event, const std::shared_ptr<SubprocessWorker>& worker) {
    if (!activeJob_) return;
    removeJobFiles(*activeJob_);
    watchdog_.stop();
    activeJob_.reset();
    // keepOrEndWorker passes over a worker that reported an error, so it is marked as ending here
    // and given a deadline to exit.
    if (event.as<LocalWorkerEvent::Error>()) endWorker(worker);
    // Does nothing when the worker is already ending; its exit then moves the queue on.
    if (activeWorker_ == worker) handOverIdleWorker();
}

void LocalGenerationService::removeJobFiles(const ActiveJob& job) {
    if (auto* s = sink()) s->setPreview(std::nullopt, job.pending.job.id);
    const std::string out = job.expectedOutput.string();
    // The empty suffix is the output image itself. After a good job this runs once the save has
    // ended, so the sink must have taken its copy by then.
    for (const char* suffix : {".preview", ".preview.partial", "", ".partial"}) unlinkQuietly(out + suffix);
    // A job put back by workerExited will run again and needs its staged source, so that file is
    // kept while the job is in the queue.
    const bool requeued = std::any_of(pending_.begin(), pending_.end(),
                                      [&](const PendingJob& p) { return p.job.id == job.pending.job.id; });
    if (!requeued) removePreparedSource(job.pending);
}

void LocalGenerationService::showPreview(const std::string& path, const QUuid& jobID, const fs::path& expectedOutput) {
    if (!activeJob_ || activeJob_->pending.job.id != jobID || !showsPreviews) return;
    auto* s = sink();
    if (!s) return;
    auto job = s->job(jobID);
    if (!job || !job->status.isLive()) return;
    // Only the preview file that belongs to this job's own output is read. An image that does not
    // load is skipped without a report, as a preview is no part of the result.
    if (fs::path(path).lexically_normal() != fs::path(expectedOutput.string() + ".preview").lexically_normal()) return;
    QImage image;
    if (!image.load(QString::fromStdString(path))) return;
    s->setPreview(image, jobID);
}

void LocalGenerationService::updateTimeLeft(const QUuid& jobID, std::int64_t step, std::int64_t total) {
    if (activeJob_) activeJob_->timing.record(step, total, QDateTime::currentDateTimeUtc());
    auto* s = sink();
    if (!s) return;
    std::optional<double> left;
    if (activeJob_) {
        // At step 2 of 8, with 3 s a step and 4 s to finish, 6 × 3 + 4 = 22 s are left. Without a
        // rate the sink is told that the time is unknown.
        if (auto rate = activeJob_->timing.rateForTimeLeft())
            left = *rate * static_cast<double>(std::max<std::int64_t>(total - step, 0)) + activeJob_->timing.finishingSeconds;
    }
    s->jobTimeLeft(jobID, left);
}

bool LocalGenerationService::deferLoadFailure(const ActiveJob& job, const std::string& message) {
    if (!verifiesModelOnLoadFailure || !verifier_) return false;
    const std::string& id = job.pending.request.model.id;
    // One check for each model: a second load failure after the files were found in order is
    // reported straight away. verifyAfterLoadFailure takes the id out again when files were
    // removed or the check itself failed, so a later failure can be checked anew.
    if (verifiedAfterLoadFailure_.count(id)) return false;
    verifiedAfterLoadFailure_.insert(id);
    deferredLoadFailure_ = LoadFailure{job.pending.job.id, job.pending.request.model, message};
    return true;
}

void LocalGenerationService::verifyAfterLoadFailure(LoadFailure failure) {
    QFuture<LocalModelVerification> check = verifier_->verify(failure.model.id);
    QPointer<LocalGenerationService> self(this);
    auto report = [self, failure](std::string message) {
        if (!self) return;
        if (auto* s = self->sink()) s->jobFailed(failure.jobID, message, true);
    };
    // Each outcome ends in report, since the job still counts as live at the sink until then.
    // Unless files were removed, the user reads the worker's original message.
    check.then(this, [self, failure, report](LocalModelVerification outcome) {
             if (!self) return;
             std::string message = failure.message;
             if (outcome == LocalModelVerification::removed) {
                 self->verifiedAfterLoadFailure_.erase(failure.model.id);
                 message = "Some files of " + failure.model.displayName + " were damaged and have been removed. " +
                           (failure.model.isImported() ? "Import" : "Download") + " it again to repair it.";
             }
             report(message);
         })
        .onFailed(this, [self, failure, report](const std::exception& e) {
            if (!self) return;
            self->verifiedAfterLoadFailure_.erase(failure.model.id);
            logger().info("Not verifying {} after a load failure: {}", failure.model.id, e.what());
            report(failure.message);
        });
}

void LocalGenerationService::checkForStall() {
    if (!activeJob_ || activeJob_->sawTerminal || !activeWorker_) {
        watchdog_.stop();
        return;
    }
    const auto now = Clock::now();
    // A worker at a long step sends nothing but uses the processor; a stopped or hung one does not.
    if (auto ticks = activeWorker_->processorTicks(); ticks && ticks != lastWorkerTicks_) {
        // The first reading of a job only sets the baseline. A later reading that differs shows
        // that the worker used the processor since the last tick.
        if (lastWorkerTicks_) lastWorkerBusy_ = now;
        lastWorkerTicks_ = ticks;
    }
    // Either sign of life counts: with the last output at 0 s, processor use at 50 s and a limit
    // of 20 s, the worker still passes at 60 s, because just 10 s have gone by.
    setUnresponsive(now - std::max(lastWorkerActivity_, lastWorkerBusy_) >= unresponsiveAfter);
    // The kill depends on output alone, so a worker that uses the processor but sends nothing for
    // the whole timeout is stopped too.
    if (now - lastWorkerActivity_ < stallTimeout) return;
    watchdog_.stop();
    const QUuid jobID = activeJob_->pending.job.id;
    logger().error("Local job {} stopped responding; killing worker", idText(jobID));
    ReportedFailure::report(activeModelMemoryIsTight_ ? ErrorReportCategory::outOfMemory : ErrorReportCategory::generation, 0);
    if (auto* s = sink())
        s->jobFailed(jobID,
                     activeModelMemoryIsTight_
                         ? "Local generation stopped responding and was stopped. It may have run short of memory. Try a "
                           "smaller image size or close other apps."
                         : "Local generation stopped responding and was stopped",
                     true);
    // Marks the job as ended, so that the exit which follows the kill does not fail it a second
    // time. Its files are removed in outputEnded.
    activeJob_->sawTerminal = true;
    activeWorker_->kill();
}

void LocalGenerationService::setUnresponsive(bool unresponsive) {
    // Acts on a change only, since pump calls this for every event and the watchdog at every tick.
    // Empty text takes the waiting note away again.
    if (!activeJob_ || activeJob_->isUnresponsive == unresponsive) return;
    activeJob_->isUnresponsive = unresponsive;
    const QUuid jobID = activeJob_->pending.job.id;
    if (unresponsive)
        logger().error("Local job {}: the worker has not answered for {} ms", idText(jobID),
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastWorkerActivity_).count());
    else
        logger().info("Local job {}: the worker answers again", idText(jobID));
    if (auto* s = sink())
        s->jobWaiting(jobID, unresponsive ? std::optional<std::string>(std::string(unresponsiveText)) : std::nullopt);
}

// MARK: Reuse and release

LocalWorkerLoadKey LocalGenerationService::loadKey(const PendingJob& job) const {
    // Holds what has to match for a loaded worker to serve another job. Prompt, size, steps and
    // seed are left out, as they may differ from job to job.
    return {job.request.model.family, job.request.modelDirectory.string(), job.request.model.quantize, cacheLimitMB};
}

bool LocalGenerationService::isStillWanted(const PendingJob& job) const {
    auto* s = sink();
    if (!s) return false;
    auto found = s->job(job.job.id);
    return found && found->status.isLive();
}

void LocalGenerationService::keepOrEndWorker(const LocalWorkerEvent& event, const std::shared_ptr<SubprocessWorker>& worker) {
    // A worker that reported an error is not judged here; finishActiveJob marks it as ending.
    if (worker != activeWorker_ || isWorkerEnding_ || !activeLoadKey_ || event.as<LocalWorkerEvent::Error>()) return;
    // A waiting upscale comes before reuse: the gate is free for it only after this worker has
    // exited.
    if (!reusesWorker || gate_->hasWaiter(LocalWorkerGate::Owner::upscale)) return endAndCloseWorker(worker);
    // The first job still wanted decides. If its load key matches, the worker is kept for
    // handOverIdleWorker to use; if not, it is closed now. Only without such a job does the idle
    // setting count.
    for (const auto& p : pending_) {
        if (!isStillWanted(p)) continue;
        if (loadKey(p) != *activeLoadKey_) endAndCloseWorker(worker);
        return;
    }
    const bool keep = idleKeepAlive.count() > 0 && (!mayKeepIdleWorker_ || mayKeepIdleWorker_());
    if (!keep) endAndCloseWorker(worker);
}

void LocalGenerationService::handOverIdleWorker() {
    // Callable at any time: it acts only on a live worker that has no job and has not been told to
    // end. enqueue calls it after queueing a job and finishActiveJob after ending one.
    if (!activeWorker_ || activeJob_ || isWorkerEnding_ || !activeLoadKey_) return;
    idleRelease_.stop();
    if (!reusesWorker || gate_->hasWaiter(LocalWorkerGate::Owner::upscale)) return endAndCloseWorker(activeWorker_);
    while (!pending_.empty()) {
        PendingJob head = pending_.front();
        if (!isStillWanted(head)) {
            pending_.pop_front();
            removePreparedSource(head);
            continue;
        }
        // The job stays in the queue here; outputEnded starts it through startNext when this
        // worker has exited.
        if (loadKey(head) != *activeLoadKey_) return endAndCloseWorker(activeWorker_);
        pending_.pop_front();
        if (!canStart(head)) continue;
        const fs::path expectedOutput = stagingDirectory_ / (head.job.backendJobID + ".png");
        try {
            activeWorker_->next(makeWorkerRequest(head, expectedOutput));
        } catch (const std::exception&) {
            // The request did not reach the worker, so the job returns to its old place, with its
            // staged source intact, and runs on a new worker after this one's exit.
            pending_.push_front(head);
            return endAndCloseWorker(activeWorker_);
        }
        activate(head, expectedOutput, true);
        return;
    }
    // Nothing is waiting, so the model stays loaded for idleKeepAlive unless the owner's callback
    // refuses; with no callback, keeping is allowed.
    if (idleKeepAlive.count() > 0 && (!mayKeepIdleWorker_ || mayKeepIdleWorker_()))
        idleRelease_.start(idleKeepAlive);
    else
        endAndCloseWorker(activeWorker_);
}

// Marks the worker as ending and starts the countdown to a kill, but does not ask it to stop. That
// is enough after an error; endAndCloseWorker also closes the input.
void LocalGenerationService::endWorker(const std::shared_ptr<SubprocessWorker>& worker) {
    isWorkerEnding_ = true;
    exitDeadline_.stop();
    exitDeadlineWorker_ = worker;
    exitDeadline_.start(releaseGracePeriod);
}

void LocalGenerationService::endAndCloseWorker(const std::shared_ptr<SubprocessWorker>& worker) {
    if (!worker) return;
    endWorker(worker);
    worker->closeInput();
}

// MARK: Staging

std::optional<LocalStartingImage> LocalGenerationService::validatedStartingImage(const LocalGenerationRequest& r) const {
    if (!r.startingImage) return std::nullopt;
    if (!isFlux2Klein(r.model.family)) throw StartingImageError::unsupportedModel(r.model.displayName);
    // Checked before the strength, which is empty for fewer than 2 steps as well, so the user gets
    // the more precise message. With 4 steps, changes of 1 to 3 pass.
    if (r.steps < 2) throw StartingImageError::needsMoreSteps();
    if (!r.effectiveImageStrength()) throw StartingImageError::invalidChange();
    return r.startingImage;
}

// Prepares the image once for a whole batch. The path is then handed to enqueue for each image,
// which copies it and deletes the original after the last one. Gives nothing when the request has
// no starting image.
std::optional<fs::path> LocalGenerationService::prepareStartingImage(const LocalGenerationRequest& request) {
    auto image = validatedStartingImage(request);
    if (!image) return std::nullopt;
    if (!ensurePrivateDirectory(batchSourcesDirectory_)) throw StartingImageError::cannotPrepare();
    const fs::path destination =
        batchSourcesDirectory_ /
        ("vardel-batch-source-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".png");
    try {
        writePreparedStartingImage(*image, request.width, request.height, destination);
    } catch (...) {
        // A half-written file would otherwise stay until the next start or shutdown, as the caller
        // never learns its path.
        unlinkQuietly(destination);
        throw;
    }
    return destination;
}

std::optional<fs::path> LocalGenerationService::stageStartingImage(const LocalGenerationRequest& request,
                                                                  const std::string& name,
                                                                  const std::optional<fs::path>& prepared) {
    auto image = validatedStartingImage(request);
    if (!image) return std::nullopt;
    if (!ensurePrivateDirectory(sourcesDirectory_)) throw LocalGenerationError(LocalGenerationError::Case::stagingUnavailable);
    const fs::path destination = sourcesDirectory_ / (name + ".png");
    if (!prepared) {
        writePreparedStartingImage(*image, request.width, request.height, destination);
        return destination;
    }
    // copy_file without options fails when the target exists, so the name is cleared first. A copy
    // that breaks off is removed again.
    unlinkQuietly(destination);
    std::error_code ec;
    fs::copy_file(*prepared, destination, fs::copy_options::none, ec);
    if (ec) {
        unlinkQuietly(destination);
        throw StartingImageError::cannotPrepare();
    }
    return destination;
}

bool LocalGenerationService::canStart(const PendingJob& job) {
    std::string message;
    std::error_code ec;
    // Checked at the start and not when queueing, because the model may be removed while the job
    // waits. On failure the job is ended here in full, source and sink included, so callers simply
    // go on to the next.
    if (!fs::is_directory(job.request.modelDirectory, ec))
        message = job.request.model.displayName + " was removed before this job started";
    else if (!hostCanGenerate)
        message = errorDescription(LocalGenerationError::Case::workerUnavailable);
    if (message.empty()) return true;
    removePreparedSource(job);
    if (auto* s = sink()) s->jobFailed(job.job.id, message, true);
    return false;
}

LocalWorkerRequest LocalGenerationService::makeWorkerRequest(const PendingJob& job, const fs::path& output) const {
    const auto& r = job.request;
    LocalWorkerRequest w;
    w.version = 2;
    w.jobID = job.job.backendJobID;
    w.family = r.model.family;
    w.modelDirectory = r.modelDirectory.string();
    w.quantize = r.model.quantize;
    w.prompt = r.prompt;
    w.seed = r.seed;
    w.width = r.width;
    w.height = r.height;
    w.steps = r.steps;
    w.outputPath = output.string();
    w.cacheLimitMB = cacheLimitMB;
    w.textChunks = localResultTextChunks(r, runtimeLabel);
    // The strength is sent only together with a source image. Guidance and negative prompt go
    // through the same effective values that resolvedValues records, so the job shows what the
    // worker was given.
    if (job.preparedSource) {
        w.sourceImagePath = job.preparedSource->string();
        w.imageStrength = r.effectiveImageStrength();
    }
    w.guidance = r.effectiveGuidance();
    w.negativePrompt = r.effectiveNegativePrompt();
    w.reuse = reusesWorker;
    w.preview = showsPreviews;
    w.pins = workerPins(r.model);
    return w;
}

void LocalGenerationService::clearStagingDirectory() { removeOwnNames(stagingDirectory_, isOwnStagedName); }

void LocalGenerationService::removeStaleSources(const PendingJob& keeping) {
    std::set<fs::path> keep;
    // The job about to start has left the queue or was never in it, so its source is added by hand
    // to those of the waiting jobs. Anything else of the service's naming is stale.
    if (keeping.preparedSource) keep.insert(keeping.preparedSource->lexically_normal());
    for (const auto& p : pending_)
        if (p.preparedSource) keep.insert(p.preparedSource->lexically_normal());
    removeOwnNames(sourcesDirectory_, isOwnStagedName, keep);
}

void LocalGenerationService::removePreparedSource(const PendingJob& job) { removeOwnFile(job.preparedSource); }

void LocalGenerationService::removeOwnFile(const std::optional<fs::path>& file) {
    if (!file) return;
    // Only a name this service made inside its own folder is deleted.
    if (file->parent_path().lexically_normal() != sourcesDirectory_.lexically_normal() ||
        !isOwnStagedName(file->filename().string()))
        return;
    unlinkQuietly(*file);
}

bool LocalGenerationService::isOwnBatchSource(const fs::path& file) const {
    // Both folder and name must match, so a prepared file that a caller passes from elsewhere is
    // copied but not deleted.
    return file.parent_path().lexically_normal() == batchSourcesDirectory_.lexically_normal() &&
           isOwnBatchName(file.filename().string());
}

}  // namespace vardel

#include "moc_local_generation_service.cpp"
