#pragma once

// What a project window's Generate canvas shows and which history row its sidebar marks: a live
// job with its progress, a finished result, a run that ended without an image, or the placeholder.
// A history row the user selected wins; otherwise the canvas follows a live job (the picked one
// while it is loading or running, else the oldest started, else the oldest queued); a job that has
// just completed keeps the canvas until its row is among the newest results, then shows that
// result; otherwise the newest result, or the placeholder when there is none or the user prepared
// a new generation. Results are linked to their jobs by the job's id, which the history row keeps
// as its own id.
//
// The task activity's part (the run, the project, the pick and the rule of the job to follow)
// lives in the base class; this one adds the rest. GUI thread only.

#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/workspace/generate_result.h"
#include "Vardel/workspace/history_grouping.h"
#include "Vardel/workspace/job_outcome.h"

#include <QPointer>

#include <optional>
#include <vector>

namespace vardel {

class GenerationService;
class HistoryPanelViewModel;

struct GenerateCanvasState {
    enum class Kind { running, finished, unfinished, placeholder };
    Kind kind = Kind::placeholder;
    std::optional<GenerationJob> job;
    std::optional<GenerateResult> result;
    std::optional<GenerateUnfinishedJob> unfinished;

    static GenerateCanvasState running(GenerationJob job) { return {Kind::running, std::move(job), {}, {}}; }
    static GenerateCanvasState finished(GenerateResult r) { return {Kind::finished, {}, std::move(r), {}}; }
    static GenerateCanvasState unfinishedJob(GenerateUnfinishedJob u) { return {Kind::unfinished, {}, {}, std::move(u)}; }
    static GenerateCanvasState placeholder() { return {}; }
    friend bool operator==(const GenerateCanvasState&, const GenerateCanvasState&) = default;
};

class WorkspaceCanvasModel : public GenerateCanvasModel {
    Q_OBJECT
public:
    static constexpr std::size_t resultLimit = 8;

    // The selection: a history row by id, or none (the current generation).
    using Selection = std::optional<QUuid>;

    explicit WorkspaceCanvasModel(GenerationService* service, QObject* parent = nullptr);

    // Binds to a project and the window's history; once (later calls do nothing).
    void attach(const QUuid& project, HistoryPanelViewModel& history);
    bool isAttached() const { return projectID.has_value(); }

    // User actions.
    void select(const HistoryEntry& entry);
    void pick(const QUuid& jobID);
    void prepareNewGeneration();
    // Back to the current generation (the window does this before it shows the section).
    void showCurrent();

    // Queries.
    GenerateCanvasState state(const std::vector<GenerationJob>& jobs) const;
    GenerateCanvasState state() const;
    std::optional<QUuid> shownEntryID() const;
    HistoryEntry neighbourEntry(const QUuid& id, bool forward) const;
    std::optional<GenerateHistoryRowID> highlightedRow() const;
    std::optional<GenerationJob> jobToFollow(const std::vector<GenerationJob>& jobs) const { return currentJob(jobs); }
    bool hasCompletedFollowedJob() const { return followedCompleted_; }

    const Selection& selection() const { return selection_; }
    const HistoryEntry& selectedEntry() const { return selectedEntry_; }
    const std::optional<QUuid>& followedJobID() const { return followedJobID_; }
    bool isNewGeneration() const { return isNewGeneration_; }
    const std::vector<GenerateResult>& results() const { return results_; }
    const std::vector<HistoryEntry>& shownEntries() const { return shownEntries_; }
    GenerationService* generationService() const { return service_; }

    // The handlers of the three sources, public for the tests that script them.
    void jobsChanged(const std::vector<GenerationJob>& jobs);
    void entriesChanged(const std::vector<HistoryEntry>& entries);
    void groupsChanged(const std::vector<HistoryEntry>& shown);

signals:
    // Any of selection, pick, followed job or new-generation flag changed.
    void changed();

private:
    void setSelection(Selection selection);
    std::vector<GenerationJob> projectJobs(const std::vector<GenerationJob>& jobs) const;
    std::optional<GenerateCanvasState> selectedState() const;
    const std::vector<GenerationJob>& serviceJobs() const;

    GenerationService* service_ = nullptr;  // the application's, which outlives every window
    Selection selection_;
    HistoryEntry selectedEntry_;
    std::vector<HistoryEntry> shownEntries_;
    std::optional<QUuid> followedJobID_;
    std::vector<GenerateResult> results_;
    bool followedCompleted_ = false;
    bool isNewGeneration_ = false;
    std::optional<GenerateHistoryRowID> newestResultRow_;
};

}  // namespace vardel
