/*
 * Merges the service's jobs, the history entries and the grouped rows into one answer to what the
 * canvas shows and which row is marked. attach() feeds each source in once and then connects its
 * signal to the matching handler. The handlers keep the run, the followed job, the newest results
 * and the selection up to date. state() and highlightedRow() are worked out from these fields on
 * each call rather than stored, and changed() tells listeners to ask again.
 */
#include "Vardel/workspace/workspace_canvas_model.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/workspace/history_panel_view_model.h"

#include <algorithm>

namespace vardel {

namespace {

// Gates the pick: a job for which this is false cannot be picked, and a picked job loses the pick
// once it turns false.
bool isStarted(const GenerationJob& job) {
    return job.status.kind() == GenerationJobStatus::Kind::loadingModel || job.status.isRunning();
}

// Gives serviceJobs() something to return by reference when there is no service.
const std::vector<GenerationJob>& noJobs() {
    static const std::vector<GenerationJob> empty;
    return empty;
}

}  // namespace

WorkspaceCanvasModel::WorkspaceCanvasModel(GenerationService* service, QObject* parent)
    : GenerateCanvasModel(parent), service_(service) {
    // A new pick in the base class is announced as changed() too, so one user action may emit it
    // more than once.
    connect(this, &GenerateCanvasModel::pickedJobIDChanged, this, &WorkspaceCanvasModel::changed);
}

const std::vector<GenerationJob>& WorkspaceCanvasModel::serviceJobs() const {
    return service_ ? service_->jobs() : noJobs();
}

void WorkspaceCanvasModel::attach(const QUuid& project, HistoryPanelViewModel& history) {
    if (projectID) return;
    projectID = project;
    // The project must be set before this call, which otherwise returns at once. Jobs go in before
    // entries because entriesChanged() reads followedCompleted_, which jobsChanged() sets.
    jobsChanged(serviceJobs());
    entriesChanged(history.entries());
    groupsChanged(history.shownEntries());
    if (service_)
        connect(service_, &GenerationService::jobsChanged, this, [this] { jobsChanged(serviceJobs()); });
    // The QPointer turns null when the history is destroyed, and the handlers then do nothing.
    QPointer<HistoryPanelViewModel> source(&history);
    connect(&history, &HistoryPanelViewModel::entriesChanged, this, [this, source] {
        if (source) entriesChanged(source->entries());
    });
    connect(&history, &HistoryPanelViewModel::groupsChanged, this, [this, source] {
        if (source) groupsChanged(source->shownEntries());
    });
}

std::vector<GenerationJob> WorkspaceCanvasModel::projectJobs(const std::vector<GenerationJob>& jobs) const {
    std::vector<GenerationJob> out;
    if (!projectID) return out;
    for (const auto& job : jobs)
        if (job.projectID == *projectID) out.push_back(job);
    return out;
}

void WorkspaceCanvasModel::setSelection(Selection selection) {
    const bool differs = selection != selection_;
    selection_ = std::move(selection);
    // Clearing the id drops the entry with it, so the two do not drift apart; select() sets both
    // itself.
    if (!selection_) selectedEntry_.reset();
    if (differs) emit changed();
}

void WorkspaceCanvasModel::jobsChanged(const std::vector<GenerationJob>& jobs) {
    if (!projectID) return;
    const auto mine = projectJobs(jobs);
    std::vector<QUuid> live;
    for (const auto& job : mine)
        if (job.status.isLive()) live.push_back(job.id);
    std::vector<QUuid> fresh;
    for (const auto& id : live)
        if (std::find(run.begin(), run.end(), id) == run.end()) fresh.push_back(id);
    const bool runGoesOn = std::any_of(run.begin(), run.end(), [&](const QUuid& id) {
        return std::find(live.begin(), live.end(), id) != live.end();
    });
    // With run {A, B} and live {B, C}, B carries the run on and it becomes {A, B, C}, the ended A
    // included. With live {C} alone a new run {C} starts, and with nothing live the run becomes
    // empty.
    if (runGoesOn)
        run.insert(run.end(), fresh.begin(), fresh.end());
    else
        run = live;
    bool announce = false;
    if (!fresh.empty()) {
        // A live job that the run did not hold yet ends the new-generation state and takes the
        // canvas back from a selected history row.
        if (isNewGeneration_) {
            isNewGeneration_ = false;
            announce = true;
        }
        if (selection_) setSelection(std::nullopt);
    }
    if (const auto& picked = pickedJobID()) {
        const bool stillStarted = std::any_of(mine.begin(), mine.end(), [&](const GenerationJob& j) {
            return j.id == *picked && isStarted(j);
        });
        // Dropped before currentJob() reads the pick below, so that a job which is no longer
        // started cannot be followed through it.
        if (!stillStarted) setPickedJobID(std::nullopt);
    }
    // When currentJob() finds nothing, followedJobID_ keeps the last job; that is how a job that
    // has just completed can hold the canvas until its result arrives.
    if (const auto follow = currentJob(mine, pickedJobID()); follow && followedJobID_ != follow->id) {
        followedJobID_ = follow->id;
        announce = true;
    }
    // Worked out afresh on each call; it stays false when the followed job is no longer in the
    // list.
    followedCompleted_ = false;
    if (followedJobID_)
        for (const auto& job : mine)
            if (job.id == *followedJobID_) {
                followedCompleted_ = job.status.kind() == GenerationJobStatus::Kind::completed;
                break;
            }
    if (announce) emit changed();
}

void WorkspaceCanvasModel::entriesChanged(const std::vector<HistoryEntry>& entries) {
    if (selectedEntry_) {
        const QUuid id = selectedEntry_->id();
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const HistoryEntry& e) { return e && e->id() == id; });
        if (!isAlive(selectedEntry_) || !listed) setSelection(std::nullopt);
    }
    auto fresh = GenerateResult::results(entries, resultLimit);
    newestResultRow_.reset();
    if (!fresh.empty()) newestResultRow_ = GenerateHistoryRowID::entry(fresh.front().id);
    results_ = std::move(fresh);
    // Only a completed job is expected to have its row by now; for one still under way a list
    // without its id means nothing.
    if (!followedCompleted_) return;
    const QUuid followed = followedJobID_.value_or(QUuid());
    if (std::any_of(results_.begin(), results_.end(), [&](const GenerateResult& r) { return r.id == followed; }))
        return;
    // The completed job's row is not among the newest results: the canvas stops following it.
    followedCompleted_ = false;
    followedJobID_.reset();
    emit changed();
}

void WorkspaceCanvasModel::groupsChanged(const std::vector<HistoryEntry>& shown) { shownEntries_ = shown; }

std::optional<GenerateCanvasState> WorkspaceCanvasModel::selectedState() const {
    // A selection whose entry is gone or has another id is passed over here, and state() goes on
    // to the jobs.
    if (!selection_ || !selectedEntry_ || !isAlive(selectedEntry_) || selectedEntry_->id() != *selection_)
        return std::nullopt;
    if (auto result = GenerateResult::of(*selectedEntry_)) return GenerateCanvasState::finished(std::move(*result));
    return GenerateCanvasState::unfinishedJob(GenerateUnfinishedJob::of(*selectedEntry_));
}

GenerateCanvasState WorkspaceCanvasModel::state() const { return state(serviceJobs()); }

GenerateCanvasState WorkspaceCanvasModel::state(const std::vector<GenerationJob>& jobs) const {
    const auto mine = projectJobs(jobs);
    if (auto selected = selectedState()) return *selected;
    if (auto follow = currentJob(mine, pickedJobID())) return GenerateCanvasState::running(*follow);
    if (followedJobID_)
        for (const auto& job : mine)
            if (job.id == *followedJobID_) {
                if (job.status.kind() == GenerationJobStatus::Kind::completed) {
                    for (const auto& r : results_)
                        if (r.id == job.id) return GenerateCanvasState::finished(r);
                    // The job is done but results_ does not hold its id yet. Staying in the
                    // running state avoids showing the previous result for a moment.
                    return GenerateCanvasState::running(job);
                }
                // A followed job that is neither current nor completed falls through to the
                // placeholder or the newest result.
                break;
            }
    if (isNewGeneration_ || results_.empty()) return GenerateCanvasState::placeholder();
    return GenerateCanvasState::finished(results_.front());
}

std::optional<QUuid> WorkspaceCanvasModel::shownEntryID() const {
    const auto s = state();
    if (s.kind == GenerateCanvasState::Kind::finished) return s.result->id;
    if (s.kind == GenerateCanvasState::Kind::unfinished) return s.unfinished->id;
    return std::nullopt;
}

// With live rows {A, B, C}, B gives C forward and A backward. C forward, A backward and an id that
// is not listed give null. Rows no longer alive are left out first, so a step passes over them.
HistoryEntry WorkspaceCanvasModel::neighbourEntry(const QUuid& id, bool forward) const {
    std::vector<HistoryEntry> alive;
    for (const auto& e : shownEntries_)
        if (isAlive(e)) alive.push_back(e);
    const auto it = std::find_if(alive.begin(), alive.end(), [&](const HistoryEntry& e) { return e->id() == id; });
    if (it == alive.end()) return nullptr;
    if (forward) return std::next(it) == alive.end() ? nullptr : *std::next(it);
    return it == alive.begin() ? nullptr : *std::prev(it);
}

std::optional<GenerateHistoryRowID> WorkspaceCanvasModel::highlightedRow() const {
    if (selection_ && selectedEntry_) return GenerateHistoryRowID::entry(selectedEntry_->id());
    // Searching the jobs of all projects is enough here, since followedJobID_ is only ever set
    // from this project's jobs. A failed job is not marked, and the newest result's row is used
    // instead unless a new generation is prepared.
    if (followedJobID_)
        for (const auto& job : serviceJobs())
            if (job.id == *followedJobID_ && job.status.kind() != GenerationJobStatus::Kind::failed)
                return GenerateHistoryRowID::job(*followedJobID_);
    if (isNewGeneration_) return std::nullopt;
    return newestResultRow_;
}

// Emits even when the same row is selected again. The followed job is left alone, so clearing the
// selection later returns to it.
void WorkspaceCanvasModel::select(const HistoryEntry& entry) {
    if (!isAlive(entry)) return;
    isNewGeneration_ = false;
    selectedEntry_ = entry;
    selection_ = entry->id();
    emit changed();
}

// The selection is cleared even when the job turns out not to be started, in which case the canvas
// goes back to the current generation.
void WorkspaceCanvasModel::pick(const QUuid& jobID) {
    setSelection(std::nullopt);
    const auto mine = projectJobs(serviceJobs());
    const bool startedHere = std::any_of(mine.begin(), mine.end(),
                                         [&](const GenerationJob& j) { return j.id == jobID && isStarted(j); });
    if (!startedHere) return;
    setPickedJobID(jobID);
    followedJobID_ = jobID;
    emit changed();
}

void WorkspaceCanvasModel::prepareNewGeneration() {
    setSelection(std::nullopt);
    isNewGeneration_ = true;
    const auto& jobs = serviceJobs();
    // The run can still hold ended jobs, so their status is looked up in the service's present
    // list. While one is live the followed job is kept, and its progress comes before the
    // placeholder.
    const bool runLive = std::any_of(run.begin(), run.end(), [&](const QUuid& id) {
        return std::any_of(jobs.begin(), jobs.end(),
                           [&](const GenerationJob& j) { return j.id == id && j.status.isLive(); });
    });
    if (!runLive) {
        followedJobID_.reset();
        followedCompleted_ = false;
    }
    emit changed();
}

void WorkspaceCanvasModel::showCurrent() { setSelection(std::nullopt); }

}  // namespace vardel

#include "moc_workspace_canvas_model.cpp"
