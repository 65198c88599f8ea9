/*
 * Condenses the job list into ids and counts that can be compared for equality. One pass counts
 * the active jobs and collects the projects; a second goes over those projects and asks the two
 * static helpers for each one's failure and completed job. Only ids are kept, since whole jobs
 * would differ at each progress tick.
 */
#include "Vardel/genfields/jobs_summary.h"

#include <algorithm>

namespace vardel {

JobsSummary::JobsSummary(const std::vector<GenerationJob>& jobs) {
    std::set<QUuid> projects;
    for (const GenerationJob& job : jobs) {
        // Comes before the skip below, so a project whose jobs have all ended still gets its
        // entries.
        projects.insert(job.projectID);
        const auto kind = job.status.kind();
        if (kind == GenerationJobStatus::Kind::completed || kind == GenerationJobStatus::Kind::failed) continue;
        ++activeCount;
        activeBackends.insert(job.backend);
    }
    const std::vector<GenerationJob> failures = GenerationJob::failures(jobs);
    for (const GenerationJob& job : failures) failedIDs.push_back(job.id);
    for (const QUuid& project : projects) {
        // A project without a current failure gets no key at all, rather than a null id.
        if (const auto failure = currentFailure(failures, jobs, project)) currentFailureIDs[project] = failure->id;
        if (const auto completed = latestCompleted(jobs, project)) latestCompletedIDs[project] = completed->id;
    }
}

std::optional<GenerationJob> JobsSummary::currentFailure(const std::vector<GenerationJob>& failures,
                                                         const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    const auto failure = std::find_if(failures.rbegin(), failures.rend(),
                                      [&](const GenerationJob& job) { return job.projectID == projectID; });
    if (failure == failures.rend()) return std::nullopt;
    for (const GenerationJob& job : jobs) {
        if (job.projectID != projectID || job.status.kind() != GenerationJobStatus::Kind::completed) continue;
        if (!job.outcomeSequence) continue;
        // Strictly higher: against a failure with sequence 5, a completed job with 5 leaves it
        // current and one with 6 supersedes it. Completed jobs without a sequence were skipped
        // above, as their order is unknown.
        if (failure->outcomeSequence ? *job.outcomeSequence > *failure->outcomeSequence : *job.outcomeSequence > 0)
            return std::nullopt;
    }
    return *failure;
}

std::optional<GenerationJob> JobsSummary::latestCompleted(const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    // Points into jobs, so just the winner is copied, on return.
    const GenerationJob* best = nullptr;
    for (const GenerationJob& job : jobs) {
        if (job.projectID != projectID || job.status.kind() != GenerationJobStatus::Kind::completed) continue;
        if (!best || job.outcomeSequence.value_or(0) > best->outcomeSequence.value_or(0)) best = &job;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace vardel
