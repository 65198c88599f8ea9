#pragma once

// The few facts of the generation service's job list that the generation panel reacts to: how
// many jobs are active and on which backends, which failures there are, and per project the
// current failure and the latest completed job. Progress ticks of a running job change none of
// them, so a panel that drops equal summaries does not react to them.

#include "Vardel/generation/generation_job.h"

#include <QHash>
#include <QUuid>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vardel {

struct JobsSummary {
    int activeCount = 0;
    std::set<GenerationBackendID> activeBackends;
    std::vector<QUuid> failedIDs;
    std::map<QUuid, QUuid> currentFailureIDs;   // project id to job id
    std::map<QUuid, QUuid> latestCompletedIDs;  // project id to job id

    JobsSummary() = default;
    explicit JobsSummary(const std::vector<GenerationJob>& jobs);
    friend bool operator==(const JobsSummary&, const JobsSummary&) = default;

    // Of the failures, from the last to the first, the first of the project; none when a
    // completed job of the project has a higher outcome sequence (a failure without one is
    // superseded by any completed job whose sequence is above 0).
    static std::optional<GenerationJob> currentFailure(const std::vector<GenerationJob>& failures,
                                                       const std::vector<GenerationJob>& jobs, const QUuid& projectID);
    // The completed job of the project with the highest outcome sequence (none counts as 0; the
    // first wins ties).
    static std::optional<GenerationJob> latestCompleted(const std::vector<GenerationJob>& jobs, const QUuid& projectID);
};

}  // namespace vardel
