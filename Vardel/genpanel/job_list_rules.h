#pragma once

// Rules over the generation service's job list that the panel, its header and its jobs popover
// share: the live jobs, the failure to show for a project, the time the live jobs still need, the
// destination line of a job row, and the header's count and tint.

#include "Vardel/generation/generation_job.h"

#include <QUuid>

#include <optional>
#include <string>
#include <vector>

namespace vardel {

// Queued, loading or running jobs of every project and backend, in list order.
std::vector<GenerationJob> activeJobs(const std::vector<GenerationJob>& jobs);

// The failure to show for the project: its latest failure unless a later completed job superseded it.
std::optional<GenerationJob> currentFailure(const std::vector<GenerationJob>& jobs, const QUuid& projectID);

// The project's completed job with the greatest outcome sequence (none counting as 0); the earliest
// of equal ones.
std::optional<GenerationJob> latestCompletedJob(const std::vector<GenerationJob>& jobs, const QUuid& projectID);

// Seconds until every live job has finished; none when there is no live job or one lacks the value.
std::optional<double> secondsLeft(const std::vector<GenerationJob>& live);
// "less than a minute left", "about 3 min left"; none when secondsLeft gives none.
std::optional<std::string> timeLeftText(const std::vector<GenerationJob>& live);

// The components of a project-relative subfolder split at "/", without empty, "." and ".." ones.
std::vector<std::string> cleanedSubfolder(const std::optional<std::string>& subfolder);

// The project name, then the cleaned components of the job's subfolder joined by " / ", for a job of
// this project; "Another project" for any other.
std::string destinationLine(const GenerationJob& job, const QUuid& projectID, const std::string& projectName);

enum class HeaderTint { active, failure };
struct HeaderBadge {
    int count = 0;
    HeaderTint tint = HeaderTint::active;
    std::string help;
};
HeaderBadge headerBadge(const std::vector<GenerationJob>& jobs);

}  // namespace vardel
