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
        if (job.status.isRunning() && job.secondsLeft) value = job.secondsLeft;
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

std::string destinationLine(const GenerationJob& job, const QUuid& projectID, const std::string& projectName) {
    if (job.projectID != projectID) return "Another project";
    std::string line = projectName;
    if (!job.outputSubfolder) return line;
    const std::string& folder = *job.outputSubfolder;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        const std::string component = folder.substr(start, end - start);
        if (!component.empty() && component != "." && component != "..") line += " / " + component;
        start = end + 1;
    }
    return line;
}

HeaderBadge headerBadge(const std::vector<GenerationJob>& jobs) {
    const int live = static_cast<int>(activeJobs(jobs).size());
    const int failed = static_cast<int>(GenerationJob::failures(jobs).size());
    if (live > 0) return {live, HeaderTint::active, "Active generations"};
    if (failed > 0) return {failed, HeaderTint::failure, "Failed generations"};
    return {0, HeaderTint::active, "Active generations"};
}

bool cancelAllNeedsConfirmation(const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const GenerationJob& job) { return job.status.isLive() && job.projectID != projectID; });
}

CancelAllQuestion cancelAllQuestion(const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    std::size_t others = 0;
    for (const GenerationJob& job : jobs)
        if (job.status.isLive() && job.projectID != projectID) ++others;
    const std::string count = std::to_string(others);
    return {"Cancel jobs of other projects too?",
            others == 1 ? "Cancel All also cancels 1 job of another project, including any that is running."
                        : "Cancel All also cancels " + count + " jobs of other projects, including any that are running.",
            "Cancel All Jobs"};
}

}  // namespace vardel
