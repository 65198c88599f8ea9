// The jobs summary and its per-project rules.

#include "Vardel/genfields/jobs_summary.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Each job gets a fresh ID, so the tests can tell apart jobs that are otherwise alike. The
// sequence is the order of outcomes that decides which failure or completion is the later one; it
// is left out for jobs still active and for the cases that test a missing number.
GenerationJob job(QUuid project, GenerationJobStatus status, std::optional<std::int64_t> sequence = std::nullopt,
                  GenerationBackendID backend = GenerationBackendID::comfyUI) {
    GenerationJob j;
    j.id = QUuid::createUuid();
    j.projectID = project;
    j.status = std::move(status);
    j.outcomeSequence = sequence;
    j.backend = backend;
    return j;
}

TEST(JobsSummary, EmptyList) {
    // Spelling out the vector type selects the constructor that takes jobs, so the comparison at
    // the end really sets an empty list against a default summary.
    const JobsSummary s{std::vector<GenerationJob>{}};
    EXPECT_EQ(s.activeCount, 0);
    EXPECT_TRUE(s.activeBackends.empty());
    EXPECT_TRUE(s.failedIDs.empty());
    EXPECT_TRUE(s.currentFailureIDs.empty());
    EXPECT_TRUE(s.latestCompletedIDs.empty());
    EXPECT_EQ(s, JobsSummary());
}

TEST(JobsSummary, ActiveJobsFailuresAndPerProjectFacts) {
    // Project b has only a running and a cancelled job, so it must appear in neither of the two
    // per-project maps.
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    const auto queued = job(a, GenerationJobStatus::queued(), std::nullopt, GenerationBackendID::localMLX);
    const auto running = job(b, GenerationJobStatus::running(3, 8));
    const auto cancelled = job(b, GenerationJobStatus::cancelled(), 1);
    const auto failedA = job(a, GenerationJobStatus::failed("Out of memory"), 2);
    const auto doneA = job(a, GenerationJobStatus::completed(), 1);
    const std::vector<GenerationJob> jobs{queued, running, cancelled, failedA, doneA};
    const JobsSummary s(jobs);
    EXPECT_EQ(s.activeCount, 2);
    EXPECT_EQ(s.activeBackends, (std::set<GenerationBackendID>{GenerationBackendID::localMLX, GenerationBackendID::comfyUI}));
    EXPECT_EQ(s.failedIDs, (std::vector<QUuid>{failedA.id}));  // a cancellation is no failure
    // The failure (2) came after the completion (1), so it is current. The same project still
    // keeps its latest completion, as one map does not exclude the other.
    EXPECT_EQ(s.currentFailureIDs, (std::map<QUuid, QUuid>{{a, failedA.id}}));
    EXPECT_EQ(s.latestCompletedIDs, (std::map<QUuid, QUuid>{{a, doneA.id}}));
}

TEST(JobsSummary, ProgressDoesNotChangeItAStatusChangeDoes) {
    const QUuid p = QUuid::createUuid();
    // One job is changed in place and keeps its ID, so a difference between summaries can come
    // only from the changed fields.
    auto running = job(p, GenerationJobStatus::running(1, 8));
    const JobsSummary before({running});
    running.status = GenerationJobStatus::running(5, 8);
    running.secondsLeft = 12;
    EXPECT_EQ(JobsSummary({running}), before);
    // The job leaves the active count, which goes from 1 to 0, and becomes the project's latest
    // completion.
    running.status = GenerationJobStatus::completed();
    EXPECT_NE(JobsSummary({running}), before);
}

TEST(JobsSummary, ALaterCompletionSupersedesAFailure) {
    const QUuid p = QUuid::createUuid();
    struct Case {
        std::optional<std::int64_t> failure, completion;
        bool failureIsCurrent;
    };
    // A completion clears the failure only with a strictly higher sequence: 3 beats 2, but 2
    // against 2 leaves the failure current. A missing number acts as 0 in these rows, so an
    // unnumbered failure yields to 1 but not to 0.
    const Case cases[] = {
        {2, 3, false}, {3, 2, true}, {2, 2, true}, {std::nullopt, 1, false}, {std::nullopt, 0, true},
        {std::nullopt, std::nullopt, true}, {5, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const auto failed = job(p, GenerationJobStatus::failed("Server error"), c.failure);
        const auto done = job(p, GenerationJobStatus::completed(), c.completion);
        const JobsSummary s({failed, done});
        EXPECT_EQ(s.currentFailureIDs.count(p) == 1, c.failureIsCurrent)
            << c.failure.value_or(-1) << " vs " << c.completion.value_or(-1);
        // The completion is reported in every row, whether or not the failure is still current.
        EXPECT_EQ(s.latestCompletedIDs.at(p), done.id);
    }
}

TEST(JobsSummary, LatestCompletedTakesTheHighestSequenceFirstOnTies) {
    const QUuid p = QUuid::createUuid();
    const auto first = job(p, GenerationJobStatus::completed(), 4);
    const auto tie = job(p, GenerationJobStatus::completed(), 4);
    const auto older = job(p, GenerationJobStatus::completed(), 2);
    const auto unnumbered = job(p, GenerationJobStatus::completed());
    // The older job comes first in the list, so position alone does not win. Between the two jobs
    // numbered 4 the earlier in the list is kept.
    EXPECT_EQ(JobsSummary::latestCompleted({older, first, tie, unnumbered}, p)->id, first.id);
    // A completion without a number still counts when it is the only one, while a project with no
    // jobs in the list gives none.
    EXPECT_EQ(JobsSummary::latestCompleted({unnumbered}, p)->id, unnumbered.id);
    EXPECT_FALSE(JobsSummary::latestCompleted({first}, QUuid::createUuid()));
}

}  // namespace
}  // namespace vardel
