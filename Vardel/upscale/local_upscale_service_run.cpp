// The local upscale service's run of one job: the worker's request line (the staging folder emptied,
// the text chunks the result carries, the pins the worker checks its weights against), the
// worker's events turned into the job's loading, progress and time left, and the end: a result
// checked to be a PNG of the expected size handed to the generation service, or the failure's
// text shown, logged and counted, and the installed files checked when the upscaler would not load.

#include "Vardel/upscale/local_upscale_service.h"

#include "Vardel/upscale/local_upscale_service_internal.h"

#include "diagnostics/faultline/failure_reports.h"

#include "Vardel/local/subprocess_worker.h"
#include "Vardel/support/app_logger.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <random>

namespace vardel {

namespace fs = std::filesystem;
using namespace upscale_service_internal;

namespace {

constexpr const char* stoppedUnexpectedly = "The upscaler stopped unexpectedly.";
constexpr const char* wrongResult = "Upscale failed: the upscaler's result is not the expected image.";

// Width and height of a PNG's header; none for anything else.
std::optional<std::pair<int, int>> pngPixelSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (!std::equal(signature, signature + 8, head) || std::string(reinterpret_cast<char*>(head + 12), 4) != "IHDR")
        return std::nullopt;
    const auto word = [&](int at) {
        return static_cast<int>((std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) |
                                (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]});
    };
    return std::pair{word(16), word(20)};
}

std::int64_t randomSeed() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<std::int64_t>(generator() % (std::uint64_t{1} << 31));
}

}  // namespace

std::string LocalUpscaleService::outputFileName(const fs::path& source, double scale) {
    return source.stem().string() + " upscaled x" + upscaleScaleText(scale) + ".png";
}

void LocalUpscaleService::startRun(Queued queued, std::shared_ptr<SubprocessWorker> worker) {
    auto run = std::make_shared<Run>();
    run->job = queued.job;
    run->request = queued.request;
    run->input = queued.input;
    run->worker = std::move(worker);
    run->output = stagingDirectory() / (queued.job.backendJobID + ".png");
    run->scale = effectiveUpscaleScale(run->request.size, run->request.pixelWidth, run->request.pixelHeight);
    run->outputSize = run->request.size.outputSize(run->request.pixelWidth, run->request.pixelHeight);
    run->seed = randomSeed();
    running_ = run;
    events_->jobLoadingModel(run->job.id);

    std::string launchError;
    std::error_code ec;
    fs::remove_all(stagingDirectory(), ec);
    fs::create_directories(stagingDirectory(), ec);
    if (ec) {
        launchError = ec.message();
    } else {
        LocalUpscaleMetadata::Upscale record{upscaler_,  run->scale,           run->request.softness, run->seed,
                                             run->outputSize.first, run->outputSize.second, runtimeDescription_};
        LocalWorkerUpscaleRequest line;
        line.jobID = run->job.backendJobID;
        line.family = upscaler_.family;
        line.modelDirectory = installDirectory().string();
        line.sourceImagePath = run->input.string();
        line.scale = run->scale;
        line.softness = run->request.softness;
        line.seed = run->seed;
        line.outputPath = run->output.string();
        line.cacheLimitMB = 0;
        line.textChunks = LocalUpscaleMetadata::textChunks(run->request.metadata, record);
        // The weights as the hub pinned them: the worker checks what it loads against them. A
        // release file installed in another form (".pt") is not among them.
        if (upscaler_.source.revision.size() == 40) line.pins.revision = asciiLower(upscaler_.source.revision);
        for (const auto& file : upscaler_.files)
            if (isSha256Text(file.sha256) && !file.path.ends_with(".pt"))
                line.pins.files[file.path] = {file.size, asciiLower(file.sha256)};
        const auto relay = relay_;
        const std::weak_ptr<Run> weak = run;
        try {
            run->worker->upscaleOutputStream(line, line.jobID, [relay, weak] {
                relay->post([weak](LocalUpscaleService& s) {
                    if (auto r = weak.lock()) s.wake(r);
                });
            });
        } catch (const std::exception& e) {
            launchError = e.what();
        }
    }
    if (!launchError.empty()) {
        // A worker whose first line failed was killed; dropping the client reaps it.
        run->worker->kill();
        removeStaged(run->output);
        if (eventsAlive()) events_->jobFailed(run->job.id, "Upscale failed: " + launchError, true);
        removeQuietly(run->input);
        endRun(run);
    }
}

void LocalUpscaleService::wake(const std::shared_ptr<Run>& run) {
    if (run->ended || running_ != run) return;
    for (auto& output : run->worker->takeOutputs()) {
        if (auto* event = std::get_if<LocalWorkerEvent>(&output)) {
            if (event->as<LocalWorkerEvent::Loaded>()) {
                run->loaded = true;
                if (eventsAlive()) events_->jobStarted(run->job.id);
            } else if (const auto* p = event->as<LocalWorkerEvent::Progress>()) {
                run->timing.record(p->step, p->total, QDateTime::currentDateTimeUtc());
                if (eventsAlive()) {
                    events_->jobProgress(run->job.id, static_cast<int>(p->step), static_cast<int>(p->total));
                    // Measured steps only: an upscale has no remembered speed to start from.
                    std::optional<double> left;
                    if (const auto rate = run->timing.rateForTimeLeft())
                        left = *rate * static_cast<double>(std::max<std::int64_t>(p->total - p->step, 0));
                    events_->jobTimeLeft(run->job.id, left);
                }
            } else if (event->isTerminal()) {
                run->terminal = *event;
                run->worker->closeInput();
            }
        } else {
            finishRun(run);
            return;
        }
    }
}

void LocalUpscaleService::removeStaged(const fs::path& output) const {
    removeQuietly(output);
    removeQuietly(fs::path(output.string() + ".partial"));
}

void LocalUpscaleService::finishRun(const std::shared_ptr<Run>& run) {
    if (eventsAlive()) {
        const bool done = run->terminal && run->terminal->as<LocalWorkerEvent::Done>();
        const auto size = done ? pngPixelSize(run->output) : std::nullopt;
        if (done && size == run->outputSize) {
            GenerationValues extra{{"seed", run->seed}};
            auto saved = events_->jobCompleted(
                run->job.id, {GeneratedOutput{outputFileName(run->request.source, run->scale), run->output}},
                std::move(extra));
            removeQuietly(run->input);
            // The next run empties the staging folder: it starts once this output has been moved.
            if (!saved.isFinished()) {
                const std::weak_ptr<Run> weak = run;
                saved.then(this, [this, weak] {
                    if (auto r = weak.lock()) endRun(r);
                });
                return;
            }
            endRun(run);
            return;
        } else {
            removeStaged(run->output);
            if (run->terminal && run->terminal->as<LocalWorkerEvent::Cancelled>()) {
                events_->jobFailed(run->job.id, std::string(cancelledMessage), false);
            } else {
                std::string message = stoppedUnexpectedly;
                // The worker's whole text (native stack frames and all) goes to the log only.
                std::string logged;
                if (done) message = wrongResult;
                else if (run->terminal)
                    if (const auto* e = run->terminal->as<LocalWorkerEvent::Error>()) {
                        message = "Upscale failed: " + localWorkerErrorText(*e);
                        logged = "Upscale failed: " + e->message;
                    }
                if (logged.empty()) logged = message;
                const auto job = events_->job(run->job.id);
                // A job the user cancelled has ended already: its worker's end is no failure.
                if (job && job->status.isLive()) {
                    AppLogger::generation().error("upscale {} failed: {}", run->job.backendJobID, logged);
                    ReportedFailure::report(ErrorReportCategory::upscale, 0);
                }
                events_->jobFailed(run->job.id, message, true);
                // A model that would not load may have a damaged file of the right size.
                if (!run->loaded && run->terminal && run->terminal->as<LocalWorkerEvent::Error>()) verifyInstallation();
            }
        }
    }
    removeQuietly(run->input);
    endRun(run);
}

void LocalUpscaleService::endRun(const std::shared_ptr<Run>& run) {
    run->ended = true;
    if (running_ == run) running_.reset();
    gate_->release(LocalWorkerGate::Owner::upscale);
    processQueue();
}

}  // namespace vardel
