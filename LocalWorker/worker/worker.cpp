/*
 * Runs one request from an input stream, or a series of generation requests on one kept engine,
 * and reports its course as emitted events. The first line is read directly; after that a reader
 * thread turns further lines into a cancel flag and queued jobs. The job thread polls that flag
 * and unwinds by throwing Cancelled. Job thread, reader and grace timers share the flags and the
 * active paths under state_. When the input ends or termination is requested, a timer gives the
 * job parentGrace seconds, then removes its unfinished files and ends the process with status 3.
 */
#include "LocalWorker/worker/worker.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <unistd.h>

#include "LocalWorker/worker/error_kind.h"
#include "LocalWorker/worker/fake_engine.h"
#include "LocalWorker/worker/generation_request_checks.h"
#include "LocalWorker/worker/model_engines.h"
#include "LocalWorker/worker/output_publisher.h"
#include "LocalWorker/worker/process_memory.h"

namespace lumagen {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millisecondsSince(Clock::time_point start) {
    // Cuts off the fraction: 1999.9 ms counts as 1999. The steady clock keeps a change of the
    // system time out of the result.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void writeStandardError(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text: if it takes 8 of 20 bytes, the next round starts
        // at byte 8 with 12 left. An interrupted call is retried; another error drops the rest
        // silently, so that lost diagnostics do not fail a job.
        ssize_t n = ::write(2, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void removePreviewFiles(const std::string& outputPath) {
    // For "a.png" these are "a.png.preview" and "a.png.preview.partial". The result of unlink is
    // ignored, so files that do not exist do no harm.
    removeFile(outputPath + ".preview");
    removeFile(outputPath + ".preview.partial");
}

// A "jobID" that is a string, or an integer written in decimal.
std::optional<std::string> usableJobID(const JSONValue::Object& object) {
    const JSONValue* id = member(object, "jobID");
    if (!id) return std::nullopt;
    if (id->isString()) return id->asString();
    // An id of 42 becomes "42", so the rest of the worker deals with strings only.
    if (id->isInt()) return std::to_string(id->asInt());
    return std::nullopt;
}

// Sleeps until `seconds` passed or a stop is requested; true when the time ran out.
bool sleepUnlessStopped(const std::stop_token& stop, double seconds) {
    std::mutex mutex;
    std::condition_variable_any condition;
    std::unique_lock guard(mutex);
    constexpr double noLimit = 365.0 * 24 * 3600;
    // NaN and very long waits become a wait for the stop alone. Converting such a double to the
    // clock's integer duration could overflow.
    if (std::isnan(seconds) || seconds >= noLimit) {
        condition.wait(guard, stop, [] { return false; });
        return false;
    }
    if (seconds <= 0) return !stop.stop_requested();
    auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The predicate is always false, so wait_for returns false both on timeout and on a stop; the
    // token tells the two apart.
    return !condition.wait_for(guard, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void writePhase(std::string_view name) { writeStandardError("phase: " + std::string(name) + "\n"); }

Worker::Worker(WorkerConfiguration configuration, int inputFD, EventEmitter::Writer write)
    : configuration_(std::move(configuration)), emitter_(std::move(write)), input_(inputFD) {
    // The lambdas below capture this copy by value, so they do not depend on the worker's own
    // configuration_.
    const Environment environment = configuration_.environment;
    if (configuration_.fakeEngine) {
        makeEngine = [environment](const LocalWorkerRequest&) { return std::make_unique<FakeEngine>(environment); };
        makeUpscaleBackend = [environment] { return std::make_unique<FakeUpscaleBackend>(environment); };
    } else {
        makeEngine = [environment](const LocalWorkerRequest& request) {
            return makeModelEngine(request.family, environment);
        };
        makeUpscaleBackend = [environment] { return makeSeedVR2Backend(environment); };
    }
    if (configuration_.fakeConvert) convertBackend = std::make_unique<FakeConvertBackend>(environment);
    else convertBackend = makeKleinConvertBackend();
    // _Exit ends the process without running destructors or atexit handlers. That matters because
    // expireGrace calls it from a timer thread while the job thread may still be working.
    exitProcess = [](int status) { std::_Exit(status); };
}

Worker::~Worker() {
    // The reader goes first, because at the end of its input it can start a grace timer. Once it
    // is joined, it can add none to the list taken below.
    if (reader_.joinable()) {
        reader_.request_stop();
        reader_.join();
    }
    std::vector<std::jthread> timers;
    {
        // The list is moved out under the lock and joined without it, so that joining does not
        // hold timersLock_.
        std::lock_guard guard(timersLock_);
        timers.swap(timers_);
    }
    // All timers are told to stop before the first is joined, so their waits end together and not
    // one after another.
    for (auto& timer : timers) timer.request_stop();
    for (auto& timer : timers)
        if (timer.joinable()) timer.join();
}

// ---- commands, termination, grace

void Worker::readCommands(std::stop_token stop) {
    // A line that is too long, malformed or of an unknown type is skipped and reading goes on. The
    // first line of the input is treated more strictly: runRequests answers a bad one with an
    // error and ends.
    while (true) {
        LineReader::Result line = input_.read(stop);
        if (line.status == LineReader::Status::end) break;
        if (line.status == LineReader::Status::tooLong) continue;
        std::optional<JSONValue> value = JSONValue::parse(line.text);
        if (!value || !value->isObject()) continue;
        const JSONValue* type = member(value->asObject(), "type");
        if (!type || !type->isString()) continue;
        if (type->asString() == "cancel") {
            std::lock_guard guard(state_);
            cancelRequested_ = true;
        } else if (type->asString() == "next") {
            {
                std::lock_guard guard(state_);
                // Cleared before the request is queued. If it were cleared afterwards, the job
                // thread could take the new request and still see the cancel meant for an earlier
                // one.
                cancelRequested_ = false;
            }
            const JSONValue* request = member(value->asObject(), "request");
            jobs_.push(JobQueue::Item::requestItem(request ? std::optional<JSONValue>(*request) : std::nullopt));
        }
    }
    if (stop.stop_requested()) return;  // the worker is shutting down, not losing its input
    {
        std::lock_guard guard(state_);
        cancelRequested_ = true;
    }
    // This item ends the wait of an idle run loop. The timer covers a job that does not reach a
    // cancel check in time.
    jobs_.push(JobQueue::Item::endOfInput());
    startGraceTimer();
}

// Takes locks and allocates memory, so it must be called from an ordinary thread and not from
// inside a signal handler.
void Worker::handleTermination() {
    bool outputActive;
    {
        std::lock_guard guard(state_);
        cancelRequested_ = true;
        terminating_ = true;
        outputActive = activeOutputPath_.has_value();
    }
    // With no output active and no closing event due, the process can leave at once, with the
    // status of run() if that has finished and 0 otherwise. A conversion sets no
    // activeOutputPath_, so for it the emitter's answer decides.
    if (!outputActive && !emitter_.awaitsTerminalEvent()) {
        int finished = finishedStatus_.load();
        exitProcess(finished >= 0 ? finished : 0);
        // exitProcess is a replaceable function and may return; without this line a grace timer
        // would then start as well.
        return;
    }
    jobs_.push(JobQueue::Item::endOfInput());
    startGraceTimer();
}

void Worker::startGraceTimer() {
    std::lock_guard guard(timersLock_);
    timers_.emplace_back([this](std::stop_token stop) { expireGrace(stop); });
}

void Worker::expireGrace(std::stop_token stop) {
    // A stop during the wait means the worker is being destroyed, so nothing is removed and the
    // process is not ended.
    if (!sleepUnlessStopped(stop, configuration_.parentGrace)) return;
    std::optional<std::string> outputPath;
    std::optional<std::string> destination;
    {
        std::lock_guard guard(state_);
        // Set in the same locked step that copies the paths. Publishing receives this mutex and a
        // predicate on abandoned_, which is how it learns that the job has been given up.
        abandoned_ = true;
        outputPath = activeOutputPath_;
        destination = activeConvertDestination_;
    }
    if (outputPath) {
        removeFile(*outputPath + ".partial");
        removePreviewFiles(*outputPath);
    }
    if (destination) ConvertJob::removeLeftovers(*destination);
    auto exitAt = Clock::now() + std::chrono::milliseconds(200);
    if (emitter_.awaitsTerminalEvent()) {
        EventFields fields = {{"message", std::string("Worker stopped: the host went away")}};
        if (destination) fields.emplace_back("code", std::string("internal"));
        // The error is written on a thread of its own: a blocked standard output must not hold up
        // the exit. The timer waits for that write a little longer than the usual 0.2 seconds on a
        // busy machine, but never for a pipe that nobody reads.
        auto written = std::make_shared<std::promise<void>>();
        // The thread is detached and may outlive this call, so it shares ownership of the promise
        // and has its own copy of the fields.
        std::future<void> done = written->get_future();
        std::thread([this, fields, written] {
            emitter_.emit("error", fields);
            written->set_value();
        }).detach();
        done.wait_for(std::chrono::seconds(2));
    }
    // exitAt was fixed before the write. A write of 50 ms leaves about 150 ms to sleep, one of 700
    // ms leaves none, and one that never ends costs the 2 seconds waited above.
    std::this_thread::sleep_until(exitAt);
    exitProcess(3);
}

// ---- helpers

void Worker::fail(const std::exception& error) {
    // Stays set for the rest of the run, so one failed job makes runRequests return 1 even if
    // others succeeded.
    failed_ = true;
    EventFields fields = {{"message", errorReport(error)}};
    if (auto code = errorCode(error)) fields.emplace_back("code", std::move(*code));
    emitter_.emit("error", fields);
}

void Worker::fail(const std::string& message, std::optional<std::string> jobID) {
    failed_ = true;
    // With an id given, the event belongs to a job that was never started, so it is started first.
    // Without one, the error goes to the current job.
    if (jobID) emitter_.startJob(*jobID);
    emitter_.emit("error", {{"message", message}});
}

bool Worker::cancelRequested() {
    std::lock_guard guard(state_);
    return cancelRequested_;
}

void Worker::checkCancel() {
    if (cancelRequested()) throw Cancelled();
}

// Called once a request has been accepted. It registers the path for the grace timer and clears
// abandoned_ in one locked step, then removes a .partial file left by an earlier run.
void Worker::setActiveOutput(const std::string& path) {
    {
        std::lock_guard guard(state_);
        activeOutputPath_ = path;
        abandoned_ = false;
    }
    removeFile(path + ".partial");
}

void Worker::clearActiveOutput() {
    std::lock_guard guard(state_);
    activeOutputPath_.reset();
}

void Worker::writeMetrics(std::string_view label) {
    if (!configuration_.mlxMetrics) return;
    // The label is inserted without escaping, so it must not contain quotes or backslashes.
    writeStandardError("metrics: {\"label\":\"" + std::string(label) + "\",\"activeBytes\":" +
                       std::to_string(residentBytes()) + ",\"cacheBytes\":0,\"peakBytes\":" +
                       std::to_string(peakResidentBytes()) + "}\n");
}

// Requests that "next" lines queued but that will never run each get an error, so the host is not
// left waiting for their events.
void Worker::reportUnrunRequests() {
    for (JobQueue::Item& item : jobs_.drain()) {
        // End-of-input markers have no host waiting for them. A request without a usable id is
        // still answered, with an empty one.
        if (item.kind != JobQueue::Item::Kind::request) continue;
        std::string jobID;
        if (item.request && item.request->isObject())
            jobID = usableJobID(item.request->asObject()).value_or("");
        fail("Worker stopped before this job started", jobID);
    }
}

// ---- the run loop

int Worker::run() {
    int status = runRequests();
    // Kept for handleTermination, which may be called after the run is over and then exits with
    // this status.
    finishedStatus_ = status;
    return status;
}

int Worker::runRequests() {
    LineReader::Result first = input_.read();
    std::optional<JSONValue> value;
    std::string refusal;
    if (first.status == LineReader::Status::line) value = JSONValue::parse(first.text, &refusal);
    std::optional<std::string> jobID;
    if (value && value->isObject()) jobID = usableJobID(value->asObject());
    if (!jobID) {
        // An unusable first line is answered under an empty id. At this point the reader thread
        // has not been started, so there is nothing to wind down.
        fail(refusal.empty() ? "Invalid request" : "Invalid request: the line " + refusal, "");
        return 1;
    }
    const JSONValue::Object& request = value->asObject();
    const JSONValue* reuseValue = member(request, "reuse");
    bool reuse = reuseValue && reuseValue->isBool() && reuseValue->asBool();

    // Started only now because both threads read from input_: an earlier start could let the
    // reader swallow the first request.
    reader_ = std::jthread([this](std::stop_token stop) { readCommands(stop); });

    // A "type" member of whatever kind rules out a generation. Upscales and conversions return
    // here and never enter the reuse loop.
    if (const JSONValue* type = member(request, "type")) {
        if (type->isString() && type->asString() == "upscale") return runUpscale(request, *jobID) ? 0 : 1;
        if (type->isString() && type->asString() == "convert") return runConversion(request, *jobID) ? 0 : 1;
        fail("Unsupported request type " + type->displayText(), *jobID);
        return 1;
    }

    bool ok = runGeneration(request, *jobID);
    // Only the first request's "reuse" counts, and only if its job left the worker usable. Each
    // later job must again return true for the loop to go on.
    if (reuse && ok) {
        while (true) {
            {
                std::lock_guard guard(state_);
                // Checked before each wait, so that after a termination request no further queued
                // job is taken.
                if (terminating_) break;
            }
            std::optional<JobQueue::Item> item = jobs_.next(configuration_.idle);
            // No item means that the idle time ran out; both cases end the loop normally, without
            // an error.
            if (!item || item->kind == JobQueue::Item::Kind::endOfInput) break;
            std::optional<std::string> nextID;
            if (item->request && item->request->isObject()) nextID = usableJobID(item->request->asObject());
            if (!nextID) {
                fail("Invalid request", "");
                break;
            }
            if (!runGeneration(item->request->asObject(), *nextID)) break;
        }
    }
    // Runs before the status is worked out: each request reported here sets failed_, so leftovers
    // make the result 1.
    reportUnrunRequests();
    // The engine is released before the metrics are written, so that "after-unload" shows the
    // memory without it.
    engine_.reset();
    engineKey_.reset();
    writeMetrics("after-unload");
    return failed_ ? 1 : 0;
}

// Returns whether the worker may take another job, which is not the same as success: a job
// cancelled after its model was loaded also returns true.
bool Worker::runGeneration(const JSONValue::Object& object, const std::string& jobID) {
    emitter_.startJob(jobID);
    if (configuration_.mlxMetrics) resetPeakResident();
    // The destructor writes the metrics on every way out, refusals included.
    struct AfterJob {
        Worker* worker;
        ~AfterJob() { worker->writeMetrics("after-job"); }
    } afterJob{this};

    const JSONValue* version = member(object, "version");
    if (!version || !version->isInt() || version->asInt() != 2) {
        fail("Unsupported contract version " + displayTextOf(object, "version"));
        return false;
    }
    if (auto problem = validateGenerationRequest(object)) {
        fail(*problem);
        return false;
    }
    std::optional<LocalWorkerRequest> request = LocalWorkerRequest::decode(normalizedRequestObject(object));
    if (!request) {
        fail("Invalid request");
        return false;
    }
    const std::string outputPath = request->outputPath;
    setActiveOutput(outputPath);

    std::int64_t loadMS = 0;
    try {
        LocalWorkerLoadKey key(*request);
        // The engine is kept while the load key stays equal. On a different key it is dropped and
        // modelLoaded_ cleared, so the load below runs again; otherwise that is skipped and loadMS
        // is reported as 0.
        if (!engine_ || !engineKey_ || !(*engineKey_ == key)) {
            engine_.reset();  // never two models at once
            engineKey_.reset();
            modelLoaded_ = false;
            engine_ = makeEngine(*request);
            engineKey_ = key;
        }
        bool metal = engine_->prepare(*request);
        emitter_.emit("started", {{"metal", metal}});
        checkCancel();
        if (!modelLoaded_) {
            writePhase("load");
            auto loadStart = Clock::now();
            engine_->load(*request);
            loadMS = millisecondsSince(loadStart);
            modelLoaded_ = true;
        }
        emitter_.emit("loaded", {{"loadMS", loadMS}});
        checkCancel();

        auto generationStart = Clock::now();
        previewPath_ = request->preview ? std::optional<std::string>(outputPath + ".preview") : std::nullopt;
        GenerationHooks hooks;
        hooks.step = [this](std::int64_t step, std::int64_t total) {
            // Sent before the cancel check, so the step that was just finished is still reported.
            // The exception then passes through generate to the handler below.
            emitter_.emit("progress", {{"step", step}, {"total", total}});
            checkCancel();
        };
        hooks.checkCancel = [this] { checkCancel(); };
        if (previewPath_) {
            hooks.preview = [this, path = *previewPath_](std::span<const std::uint8_t> bytes) {
                try {
                    AtomicFile::writePreview(bytes, path, nullptr);
                } catch (const std::exception&) {
                    // Leaves before the event, so the host is never pointed to a preview that was
                    // not written.
                    return;  // a preview that cannot be written is skipped
                }
                emitter_.emit("preview", {{"path", path}});
            };
        }
        hooks.phase = [](std::string_view name) { writePhase(name); };

        std::vector<std::uint8_t> png;
        try {
            png = engine_->generate(*request, hooks);
        } catch (...) {
            // Catches Cancelled too, so the preview files go away however generate ends; the
            // rethrow leaves the reporting to the outer handlers.
            previewPath_.reset();
            removePreviewFiles(outputPath);
            throw;
        }
        previewPath_.reset();
        removePreviewFiles(outputPath);
        // The last cancel check of the job: a cancel noticed here leaves the output unpublished,
        // while one arriving later is not looked at by this function.
        checkCancel();

        writePhase("publish");
        std::vector<std::uint8_t> bytes = PNGText::insertingTextChunks(request->textChunks, png);
        // The lambda reads abandoned_ without locking, so it must be called with state_ held.
        AtomicFile::publishOutput(bytes, outputPath, state_, [this] { return abandoned_; },
                                  configuration_.fakePublishPause);
        emitter_.emit("done", {{"outputPath", outputPath},
                               {"loadMS", loadMS},
                               {"generationMS", millisecondsSince(generationStart)},
                               {"peakFootprint", lifetimePeakResidentBytes()}});
        // Cleared only after "done" is out. Until then a termination request still finds an active
        // output and takes the grace path instead of exiting at once.
        clearActiveOutput();
        return true;
    } catch (const Cancelled&) {
        removeFile(outputPath + ".partial");
        emitter_.emit("cancelled");
        clearActiveOutput();
        // True if the model had been loaded, so the next job can use it. A cancel before that
        // returns false and ends the loop, but does not set failed_.
        return modelLoaded_;
    } catch (const std::exception& error) {
        removeFile(outputPath + ".partial");
        fail(error);
        clearActiveOutput();
        return false;
    }
}

bool Worker::runUpscale(const JSONValue::Object& object, const std::string& jobID) {
    emitter_.startJob(jobID);
    if (configuration_.mlxMetrics) resetPeakResident();
    struct AfterJob {
        Worker* worker;
        ~AfterJob() { worker->writeMetrics("after-job"); }
    } afterJob{this};

    auto parsed = parseUpscaleRequest(object);
    if (auto* failure = std::get_if<UpscaleFailure>(&parsed)) {
        fail(failure->message);
        return false;
    }
    const LocalWorkerUpscaleRequest request = std::get<LocalWorkerUpscaleRequest>(parsed);
    setActiveOutput(request.outputPath);
    try {
        // Local to the try block, so the model is freed after each upscale and before afterJob
        // writes its metrics.
        std::unique_ptr<UpscaleBackend> backend = makeUpscaleBackend();
        bool metal = backend->prepare();
        emitter_.emit("started", {{"metal", metal}});
        checkCancel();
        writePhase("load");
        auto loadStart = Clock::now();
        backend->load(request.modelDirectory, request.pins);
        std::int64_t loadMS = millisecondsSince(loadStart);
        emitter_.emit("loaded", {{"loadMS", loadMS}});
        checkCancel();

        auto upscaleStart = Clock::now();
        writePhase("upscale");
        std::vector<std::uint8_t> png = backend->upscale(request.sourceImagePath, request.scale, request.softness,
                                                         static_cast<std::uint64_t>(request.seed),
                                                         [this] { checkCancel(); });
        // The upscale is reported as a single step, 1 of 1, once it has finished.
        emitter_.emit("progress", {{"step", std::int64_t(1)}, {"total", std::int64_t(1)}});
        checkCancel();

        writePhase("publish");
        std::vector<std::uint8_t> bytes = PNGText::insertingTextChunks(request.textChunks, png);
        AtomicFile::publishUpscaled(bytes, request.outputPath, state_, [this] { return abandoned_; });
        emitter_.emit("done", {{"outputPath", request.outputPath},
                               {"loadMS", loadMS},
                               {"generationMS", millisecondsSince(upscaleStart)},
                               {"peakFootprint", lifetimePeakResidentBytes()}});
        clearActiveOutput();
        return true;
    } catch (const Cancelled&) {
        removeFile(request.outputPath + ".partial");
        emitter_.emit("cancelled");
        clearActiveOutput();
        // A cancelled upscale counts as a normal end, so the run's status is 0.
        return true;
    } catch (const std::exception& error) {
        removeFile(request.outputPath + ".partial");
        fail(error);
        clearActiveOutput();
        return false;
    }
}

bool Worker::runConversion(const JSONValue::Object& object, const std::string& jobID) {
    emitter_.startJob(jobID);
    auto checked = validateConvertRequest(object);
    if (auto* failure = std::get_if<ConvertFailure>(&checked)) {
        failed_ = true;
        // Emitted directly and not through fail, because a conversion error also carries its own
        // code.
        emitter_.emit("error", {{"code", std::string(rawValue(failure->code))}, {"message", failure->message()}});
        return false;
    }
    const LocalWorkerConvertRequest request = std::get<LocalWorkerConvertRequest>(checked);
    {
        std::lock_guard guard(state_);
        // Registered before the job starts, so that an expired grace period can remove what the
        // conversion has left at the destination.
        activeConvertDestination_ = request.destinationDirectory;
        abandoned_ = false;
    }
    // Cancelling works by polling here: the job is given a function that returns the flag, where
    // the other jobs get one that throws.
    ConvertJob job(request, *convertBackend, emitter_, [this] { return cancelRequested(); });
    bool ok = job.run();
    if (!ok) failed_ = true;
    {
        std::lock_guard guard(state_);
        activeConvertDestination_.reset();
    }
    return ok;
}

}  // namespace lumagen
