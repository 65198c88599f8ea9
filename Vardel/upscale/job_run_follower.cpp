/*
 * Follows a generation service's jobs and turns those of the current project into the items of a
 * JobRunModel. Control comes in through two signals: savedOutputs only notes a job's output path,
 * and jobsChanged runs sync(), which rebuilds the item list, attaches noted paths to finished
 * items, announces finished upscales and decides whether the run has ended. The model's current
 * run is the state each sync() starts from, so a job enters it only if some sync() saw it live.
 */
#include "Vardel/upscale/job_run_follower.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/upscale/local_upscale_service.h"

#include <algorithm>

namespace vardel {

namespace {

using Phase = JobRunItem::Phase;

Phase phaseOf(const GenerationJobStatus& status) {
    switch (status.kind()) {
    case GenerationJobStatus::Kind::queued: return Phase::waiting;
    case GenerationJobStatus::Kind::loadingModel:
    case GenerationJobStatus::Kind::running: return Phase::running;
    case GenerationJobStatus::Kind::completed: return Phase::done;
    // Leaves the switch for the return below it. Without a default case, the compiler can warn
    // when a new kind is not handled here.
    case GenerationJobStatus::Kind::failed: break;
    }
    return Phase::failed;
}

bool isActive(const std::vector<JobRunItem>& run) {
    return std::any_of(run.begin(), run.end(), [](const JobRunItem& i) { return i.isUnfinished(); });
}

}  // namespace

JobRunFollower::JobRunFollower(JobRunModel& run, LocalUpscaleService* upscales,
                               std::function<std::optional<QUuid>()> projectID, QObject* parent)
    : QObject(parent), run_(run), upscales_(upscales), projectID_(std::move(projectID)) {
    doneTimer_.setSingleShot(true);
    // Only the flag is taken back when the time is up; the finished items stay in the run until a
    // new run replaces them.
    connect(&doneTimer_, &QTimer::timeout, this, [this] {
        run_.showsDone = false;
        run_.updateToolbarPresence();
    });
}

void JobRunFollower::connectTo(GenerationService& service) {
    // The lookup is stored in the model and may be called after the service is gone, so it holds a
    // guarded pointer and then answers nullopt.
    QPointer<GenerationService> s(&service);
    run_.jobLookup = [s](const QUuid& id) -> std::optional<GenerationJob> {
        if (!s) return std::nullopt;
        return s->job(id);
    };
    connect(&service, &GenerationService::savedOutputs, this,
            [this](const SavedGenerationOutputs& notice) { recordSavedOutputs(notice); });
    connect(&service, &GenerationService::jobsChanged, this, [this, s] {
        if (!s) return;
        // The run is brought up to date before announceJobs(), so whoever reacts to that call
        // finds the new phases.
        sync(s->jobs());
        run_.announceJobs();
    });
}

// Notes the first path of the notice and changes no item; the path reaches its item in the next
// sync() that finds the job done. Notices without a job, for another project or without paths are
// ignored.
void JobRunFollower::recordSavedOutputs(const SavedGenerationOutputs& notice) {
    if (!notice.jobID) return;
    const auto project = projectID_ ? projectID_() : std::nullopt;
    if (!project || notice.projectID != *project) return;
    if (notice.relativePaths.empty()) return;
    savedPaths_[*notice.jobID] = notice.relativePaths.front();
}

// Gives nullopt for an upscale whose service is gone or has no request for the job. sync() then
// leaves the job out, and tries it again on later calls as long as it is live.
std::optional<JobRunItem> JobRunFollower::makeItem(const GenerationJob& job) const {
    JobRunItem item;
    item.id = job.id;
    item.outputSubfolder = job.outputSubfolder;
    item.phase = phaseOf(job.status);
    if (job.backend != GenerationBackendID::localUpscale) {
        item.title = job.prompt;
        return item;
    }
    if (!upscales_) return std::nullopt;
    const auto it = upscales_->requests().find(job.id);
    if (it == upscales_->requests().end()) return std::nullopt;
    const LocalUpscaleRequest& r = it->second;
    const std::string name = r.source.filename().string();
    item.title = name;
    const auto [w, h] = r.size.outputSize(r.pixelWidth, r.pixelHeight);
    // The source path is built the way activeUpscales() compares it: folder "Art" and file cat.png
    // give "Art/cat.png", an empty folder gives "cat.png".
    item.upscale = JobRunItem::Upscale{r.relativeFolder.empty() ? name : r.relativeFolder + "/" + name, r.sourceMediaID,
                                       JobRunSize{r.pixelWidth, r.pixelHeight}, JobRunSize{w, h}};
    return item;
}

void JobRunFollower::sync(const std::vector<GenerationJob>& jobs) {
    const auto project = projectID_ ? projectID_() : std::nullopt;
    if (!project) return;
    std::vector<const GenerationJob*> projectJobs;
    for (const auto& j : jobs)
        if (j.projectID == *project) projectJobs.push_back(&j);
    if (projectJobs.empty() && run_.run().empty()) return;
    const bool wasActive = isActive(run_.run());

    std::vector<JobRunItem> kept;
    for (const auto& item : run_.run()) {
        const auto found = std::find_if(projectJobs.begin(), projectJobs.end(),
                                        [&](const GenerationJob* j) { return j->id == item.id; });
        if (found == projectJobs.end()) {
            // A job no longer in the list keeps its item only if that was finished; an unfinished
            // one could never change phase again and would hold the run active.
            if (!item.isUnfinished()) kept.push_back(item);
            continue;
        }
        // Skipped before phaseOf(), which has no phase for a cancellation.
        if ((*found)->status.isCancellation()) continue;
        JobRunItem copy = item;
        copy.phase = phaseOf((*found)->status);
        if (copy.phase == Phase::done)
            if (auto saved = savedPaths_.find(item.id); saved != savedPaths_.end()) copy.outputPath = saved->second;
        kept.push_back(std::move(copy));
    }
    std::vector<const GenerationJob*> newJobs;
    for (const auto* j : projectJobs)
        if (j->status.isLive() &&
            std::none_of(kept.begin(), kept.end(), [&](const JobRunItem& i) { return i.id == j->id; }))
            newJobs.push_back(j);
    // Tests the updated items, not the old run. With one item still running, a new job joins the
    // run; with all of them finished, the old items go, and the pending timer is stopped so that
    // it can't fire into the new run.
    if (!newJobs.empty() && !isActive(kept)) {
        kept.clear();
        doneTimer_.stop();
        run_.showsDone = false;
    }
    for (const auto* j : newJobs)
        if (auto item = makeItem(*j)) kept.push_back(std::move(*item));
    run_.setRun(kept);
    announceFinishedUpscales();
    // True only in the sync() where the last unfinished item ends, so "Done" is not shown again by
    // later calls. A run of one done and one failed item shows it; a run with nothing done is
    // emptied at once.
    if (wasActive && !isActive(run_.run())) {
        const auto& r = run_.run();
        if (std::any_of(r.begin(), r.end(), [](const JobRunItem& i) { return i.phase == Phase::done; })) showDone();
        else run_.setRun({});
    }
    // Comes after the run may have been emptied, so paths are kept just for items that are still
    // in it.
    std::erase_if(savedPaths_, [&](const auto& entry) {
        const auto& r = run_.run();
        return std::none_of(r.begin(), r.end(), [&](const JobRunItem& i) { return i.id == entry.first; });
    });
    run_.updateToolbarPresence();
}

void JobRunFollower::announceFinishedUpscales() {
    for (const auto& item : run_.run()) {
        if (!item.isUpscale() || item.phase != Phase::done || !item.outputPath) continue;
        // The insert both tests and marks: a second pass over the same item finds the id present
        // and stays silent. The id is marked even when no callback is set.
        if (announced_.insert(item.id).second && onUpscaled) onUpscaled(item);
    }
    // An id is forgotten once its item has left the run, which keeps the set from growing.
    std::erase_if(announced_, [&](const QUuid& id) {
        const auto& r = run_.run();
        return std::none_of(r.begin(), r.end(), [&](const JobRunItem& i) { return i.id == id; });
    });
}

void JobRunFollower::showDone() {
    run_.showsDone = true;
    // Starting a timer that is already running restarts it, so the full duration counts from the
    // latest finish.
    doneTimer_.start(doneDuration);
}

std::vector<JobRunItem> JobRunFollower::activeUpscales(const std::string& sourcePath) const {
    std::vector<JobRunItem> out;
    for (const auto& item : run_.run())
        if (item.isUnfinished() && item.upscale && item.upscale->sourcePath == sourcePath) out.push_back(item);
    return out;
}

}  // namespace vardel

#include "moc_job_run_follower.cpp"
