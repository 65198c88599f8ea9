/*
 * Computes its answers purely from the lists passed in and keeps nothing between calls, so a
 * caller asks again whenever its job list changes. secondsLeft and timeLeftText expect a list
 * already narrowed by activeJobs, while headerBadge takes the full list and narrows it itself.
 * Picking a project's completed or failed job is left to JobsSummary.
 */
#include "Vardel/genpanel/job_list_rules.h"

#include "Vardel/genfields/jobs_summary.h"
#include "Vardel/local/local_generation_timing.h"

#include <algorithm>

namespace vardel {

std::vector<GenerationJob> activeJobs(const std::vector<GenerationJob>& jobs) {
    std::vector<GenerationJob> live;
    for (const GenerationJob& job : jobs)
        if (job.status.isLive()) live.push_back(job);
    return live;
}

std::optional<GenerationJob> latestCompletedJob(const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    return JobsSummary::latestCompleted(jobs, projectID);
}

std::optional<GenerationJob> currentFailure(const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    return JobsSummary::currentFailure(GenerationJob::failures(jobs), jobs, projectID);
}

std::optional<double> secondsLeft(const std::vector<GenerationJob>& live) {
    if (live.empty()) return std::nullopt;
    double total = 0;
    for (const GenerationJob& job : live) {
        std::optional<double> value = job.estimatedSeconds;
        // A running job's remaining time replaces its estimate; other jobs keep the estimate. The
        // values are added up as if the jobs ran one after another: a running job with 20 s left
        // and a queued one estimated at 60 s give 80.
        if (job.status.isRunning() && job.secondsLeft) value = job.secondsLeft;
        // One unknown value voids the whole sum, since a partial total would promise too short a
        // wait.
        if (!value) return std::nullopt;
        total += *value;
    }
    return total;
}

std::optional<std::string> timeLeftText(const std::vector<GenerationJob>& live) {
    const auto seconds = secondsLeft(live);
    if (!seconds) return std::nullopt;
    return LocalGenerationTimeEstimator::describe(*seconds) + " left";
}

std::vector<std::string> cleanedSubfolder(const std::optional<std::string>& subfolder) {
    std::vector<std::string> parts;
    if (!subfolder) return parts;
    const std::string& folder = *subfolder;
    std::size_t start = 0;
    while (start <= folder.size()) {
        // After the last slash find returns npos, which min turns into the folder's size; start
        // then becomes size + 1 and ends the loop. "a//../b" gives "a", "", ".." and "b", of which
        // "a" and "b" stay: ".." is dropped, not resolved against "a".
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        std::string component = folder.substr(start, end - start);
        if (!component.empty() && component != "." && component != "..") parts.push_back(std::move(component));
        start = end + 1;
    }
    return parts;
}

std::string destinationLine(const GenerationJob& job, const QUuid& projectID, const std::string& projectName) {
    if (job.projectID != projectID) return "Another project";
    std::string line = projectName;
    for (const std::string& component : cleanedSubfolder(job.outputSubfolder)) line += " / " + component;
    return line;
}

HeaderBadge headerBadge(const std::vector<GenerationJob>& jobs) {
    const int live = static_cast<int>(activeJobs(jobs).size());
    const int failed = static_cast<int>(GenerationJob::failures(jobs).size());
    // Live jobs win over failures: 2 live and 3 failed jobs show 2 in the active tint, and the
    // failures show only once no job is live.
    if (live > 0) return {live, HeaderTint::active, "Active generations"};
    if (failed > 0) return {failed, HeaderTint::failure, "Failed generations"};
    return {0, HeaderTint::active, "Active generations"};
}

}  // namespace vardel
