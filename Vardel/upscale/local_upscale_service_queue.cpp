// The local upscale service's job queue: a request checked and registered as a generation job
// with the values it records, its source's clean copy prepared off the GUI thread one job at a
// time, the first prepared job started once the upscaler is ready and the worker gate is free, and
// a job's cancel (waiting: dropped; running: asked to stop, then killed after the grace period) and
// the queue's shutdown.

#include "Vardel/upscale/local_upscale_service.h"

#include "Vardel/upscale/local_upscale_service_internal.h"

#include "Vardel/local/local_starting_image.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/local_model_store_error.h"
#include "Vardel/support/pool_handover.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <set>

namespace vardel {

namespace fs = std::filesystem;
using namespace upscale_service_internal;

namespace {

constexpr const char* unreadableSource = "The image could not be read for upscaling.";
constexpr const char* notAvailable = "Upscaling is not available in this build.";

// A folder inside the project, relative and without "." or ".." components: an output saved
// there cannot leave the project folder by its name.
bool isConfinedFolder(const std::string& folder) {
    // An empty folder passes as the project folder itself; enqueue then leaves the job's subfolder
    // unset.
    if (folder.empty()) return true;
    if (folder.front() == '/' || folder.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    // The bound is "<=" so that a trailing slash is seen: "a/" yields "a", then an empty part at
    // start 2, and is refused like "a//b".
    while (start <= folder.size()) {
        const auto end = std::min(folder.find('/', start), folder.size());
        const auto part = folder.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// Width and height are the output's, not the source's. The prompt and source model are added when
// the source's metadata has them; the seed is not known yet and joins the values in finishRun,
// when the job completes.
GenerationValues LocalUpscaleService::recordedValues(const LocalUpscaleRequest& r) const {
    const double scale = effectiveUpscaleScale(r.size, r.pixelWidth, r.pixelHeight);
    const auto [w, h] = r.size.outputSize(r.pixelWidth, r.pixelHeight);
    GenerationValues values{
        {"upscaleModel", upscaler_.id},
        {"modelRevision", upscaler_.source.repository + "@" + upscaler_.source.revision},
        {"runtime", runtimeDescription_},
        {"scale", scale},
        {"softness", r.softness},
        {"sourceImage", r.source.filename().string()},
        {"width", w},
        {"height", h},
        {"license", upscaler_.license.name},
    };
    if (r.metadata.prompt) values["prompt"] = *r.metadata.prompt;
    if (r.metadata.model) values["sourceModel"] = *r.metadata.model;
    return values;
}

// Refusals come before anything is registered, so none of them leaves a trace in the job list.
// After addJob a problem is reported through jobFailed instead.
std::optional<GenerationJob> LocalUpscaleService::enqueue(const LocalUpscaleRequest& request) {
    if (!eventsAlive()) return std::nullopt;
    // Other install states let the job in: it waits in pending_, since processQueue starts nothing
    // before the upscaler is ready.
    if (installState_.kind == InstallState::Kind::failed || installState_.kind == InstallState::Kind::notInstalled)
        return std::nullopt;
    // Must precede the size computations below, which expect a valid request. A 1000 x 500 source
    // at factor 5 would come out 4992 pixels long, over the 4096 limit, and is refused here.
    if (!request.size.isValid(request.pixelWidth, request.pixelHeight)) return std::nullopt;
    if (!isConfinedFolder(request.relativeFolder)) return std::nullopt;

    GenerationJob job;
    job.id = QUuid::createUuid();
    job.backend = backendID();
    // A second identifier, apart from job.id: it names the prepared input and the staged output,
    // and is the job ID the worker gets.
    job.backendJobID = "upscale-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    job.projectID = request.projectID;
    if (!request.relativeFolder.empty()) job.outputSubfolder = request.relativeFolder;
    job.prompt = request.metadata.prompt.value_or("");
    job.createdAt = QDateTime::currentDateTime();
    job.templateID = upscaler_.id;
    // A long edge of 2048 on a source 700 pixels long is 2.9257 times, shown as 2.93.
    job.templateName = "Upscale \u00d7" +
                       upscaleScaleText(effectiveUpscaleScale(request.size, request.pixelWidth, request.pixelHeight));
    job.resolvedValues = recordedValues(request);
    job.batchSize = 1;
    job.batchIndex = 1;

    // Requests of jobs that have left the list are dropped here. This has to come before the new
    // request is stored, because its job is not listed until addJob below and would be swept out
    // with them.
    std::set<QUuid> listed;
    for (const auto& j : events_->jobs()) listed.insert(j.id);
    std::erase_if(requests_, [&](const auto& entry) { return !listed.contains(entry.first); });
    requests_[job.id] = request;

    // With a job running or waiting the folder holds copies that are still needed, so it is
    // emptied only when both are absent.
    if (!running_ && pending_.empty()) {
        std::error_code ec;
        fs::remove_all(preparedDirectory(), ec);  // copies left by an earlier launch
    }
    Queued queued{job, request, preparedDirectory() / (job.backendJobID + ".png"), false};
    // Listed before preparation begins, so that a preparation failure names a job the list already
    // has.
    events_->addJob(job);
    pending_.push_back(std::move(queued));
    prepareNext();
    return job;
}

// Takes the first unprepared job in queue order. preparing_ stays set until preparationFinished
// clears it and calls back here, which keeps this to one copy at a time.
void LocalUpscaleService::prepareNext() {
    if (preparing_) return;
    auto next = std::find_if(pending_.begin(), pending_.end(), [](const Queued& q) { return !q.isPrepared; });
    if (next == pending_.end()) return;
    preparing_ = next->job.id;
    // The task works on copies of these values: cancel or shutdown may erase the queue entry while
    // it runs.
    const QUuid id = next->job.id;
    const fs::path source = next->request.source;
    const fs::path input = next->input;
    const int width = next->request.pixelWidth;
    const int height = next->request.pixelHeight;
    const auto relay = relay_;
    const auto capacity = capacity_;
    preparation_ = runHandedOver([=] {
        std::string failure;
        try {
            std::error_code ec;
            fs::create_directories(input.parent_path(), ec);
            // An uncompressed copy is the most a PNG of the picture can take.
            requireDiskSpace(input.parent_path(), std::int64_t{width} * height * 3, capacity);
            LocalStartingImage::writePrepared(source, width, height, input);
        } catch (const LocalModelStoreError& e) {
            // The store's own message, such as one about disk space, reaches the user; other
            // exceptions are replaced by one fixed sentence.
            failure = e.what();
        } catch (const std::exception&) {
            failure = unreadableSource;
        }
        if (!failure.empty()) removeQuietly(input);
        // The queue is touched only back in the service, through the relay. An empty failure text
        // stands for success.
        relay->post([id, input, failure](LocalUpscaleService& s) { s.preparationFinished(id, input, failure); });
    });
}

void LocalUpscaleService::preparationFinished(const QUuid& jobID, const fs::path& input, std::string failure) {
    preparing_.reset();
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Queued& q) { return q.job.id == jobID; });
    if (it == pending_.end()) {
        // Cancelled meanwhile: whatever was written goes.
        removeQuietly(input);
    } else if (failure.empty()) {
        it->isPrepared = true;
    } else {
        const QUuid id = it->job.id;
        pending_.erase(it);
        // The place in the gate's line is given up only when no job is left to use it.
        if (pending_.empty()) gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
        if (eventsAlive()) events_->jobFailed(id, failure, true);
    }
    prepareNext();
    processQueue();
}

// Called again after each change that may let a job start; when something is still lacking it just
// returns. Only the front job is considered, so jobs start in the order they were queued.
void LocalUpscaleService::processQueue() {
    if (running_ || pending_.empty()) return;
    if (!pending_.front().isPrepared) return;
    if (installState_.kind != InstallState::Kind::ready) return;
    if (!eventsAlive()) return;
    // Taken after the other checks, so none of their early returns leaves the gate held. If it is
    // busy, the callback runs the whole function again, because the queue or install state may
    // have changed by then.
    if (!gate_->tryAcquire(LocalWorkerGate::Owner::upscale)) {
        QPointer<LocalUpscaleService> self(this);
        gate_->enqueue(LocalWorkerGate::Owner::upscale, [self] {
            if (self) self->processQueue();
        });
        return;
    }
    Queued queued = std::move(pending_.front());
    pending_.pop_front();
    auto worker = makeWorker_ ? makeWorker_() : nullptr;
    // No run exists to release the gate later, so it is released here before the next job is
    // tried.
    if (!worker) {
        removeQuietly(queued.input);
        events_->jobFailed(queued.job.id, notAvailable, true);
        gate_->release(LocalWorkerGate::Owner::upscale);
        processQueue();
        return;
    }
    startRun(std::move(queued), std::move(worker));
}

// The returned future is already finished: for a running job it does not mean that the worker has
// ended. A job whose copy is being made just leaves the queue, and preparationFinished deletes the
// file.
QFuture<void> LocalUpscaleService::cancel(const QUuid& jobID) {
    bool removed = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->job.id == jobID) {
            removeQuietly(it->input);
            it = pending_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed && pending_.empty()) gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
    if (running_ && running_->job.id == jobID) {
        auto run = running_;
        try {
            // A failed write is ignored, since the timer below kills a worker that does not end.
            LocalWorkerCancel().write(*run->worker);
        } catch (const std::exception&) {
        }
        // The timer does not keep the run alive, and it leaves alone a run that ended within the
        // grace period.
        const std::weak_ptr<Run> weak = run;
        QTimer::singleShot(cancelGracePeriod, this, [this, weak] {
            auto r = weak.lock();
            if (r && running_ == r && !r->ended) r->worker->kill();
        });
    }
    return QtFuture::makeReadyFuture();
}

// Waiting jobs are dropped without an event, and the running worker is killed at once, with no
// grace period.
void LocalUpscaleService::shutdown() {
    for (const auto& q : pending_) removeQuietly(q.input);
    pending_.clear();
    gate_->cancelWaiting(LocalWorkerGate::Owner::upscale);
    if (running_ && running_->worker) running_->worker->kill();
}

}  // namespace vardel
