// The job values: backend names, the cancellation marker, failure order and field equality.
#include "Vardel/generation/generation_job.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(GenerationJobTest, BackendIdsDecodeOnlyFromTheirRawValues) {
    struct Case {
        GenerationBackendID id;
        const char* raw;
        const char* display;
    };
    for (const auto& c : std::vector<Case>{{GenerationBackendID::comfyUI, "comfyUI", "ComfyUI"},
                                           {GenerationBackendID::localMLX, "localMLX", "Local (MLX)"},
                                           {GenerationBackendID::localUpscale, "localUpscale", "Local Upscale (MLX)"}}) {
        EXPECT_EQ(rawValue(c.id), c.raw);
        EXPECT_EQ(displayName(c.id), c.display);
        EXPECT_EQ(generationBackendFromRaw(c.raw), c.id);
        EXPECT_EQ(generationBackendFromDisplayName(c.display), c.id);
    }
    EXPECT_FALSE(generationBackendFromRaw("ComfyUI").has_value());
    EXPECT_FALSE(generationBackendFromRaw("comfyui").has_value());
    EXPECT_FALSE(generationBackendFromDisplayName("comfyUI").has_value());
}

GenerationJob failedJob(const std::string& message, std::optional<std::int64_t> sequence) {
    GenerationJob job;
    job.id = QUuid::createUuid();
    job.status = GenerationJobStatus::failed(message);
    job.outcomeSequence = sequence;
    return job;
}

TEST(GenerationJobTest, FailuresLeaveOutCancellationsAndComeOldestFirst) {
    EXPECT_TRUE(GenerationJob::failures({}).empty());
    EXPECT_TRUE(GenerationJob::failures({failedJob("Cancelled", std::nullopt)}).empty());
    const auto seven = failedJob("Server error", 7), three = failedJob("cancelled", 3), none = failedJob("x", std::nullopt);
    GenerationJob running;
    running.status = GenerationJobStatus::running(1, 2);
    const auto failures = GenerationJob::failures({seven, running, three, failedJob("Cancelled", 1), none});
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0], none) << "no sequence counts as 0";
    EXPECT_EQ(failures[1], three) << "only the exact marker is a cancellation";
    EXPECT_EQ(failures[2], seven);
}

TEST(GenerationJobTest, StatusesAndJobsCompareFieldByField) {
    EXPECT_EQ(GenerationJobStatus::running(3, 30), GenerationJobStatus::running(3, 30));
    EXPECT_NE(GenerationJobStatus::running(3, 30), GenerationJobStatus::running(4, 30));
    EXPECT_NE(GenerationJobStatus::failed("a"), GenerationJobStatus::failed("b"));
    EXPECT_TRUE(GenerationJobStatus::cancelled().isCancellation());
    EXPECT_FALSE(GenerationJobStatus::failed("cancelled").isCancellation());
    EXPECT_FALSE(GenerationJobStatus::completed().isLive());
    EXPECT_TRUE(GenerationJobStatus::loadingModel().isLive());

    GenerationJob a;
    a.id = QUuid::createUuid();
    a.resolvedValues = GenerationValues{{"steps", 20}};
    GenerationJob b = a;
    EXPECT_EQ(a, b);
    b.secondsLeft = 12.0;
    EXPECT_NE(a, b) << "jobs that differ only in secondsLeft differ";
    b = a;
    b.resolvedValues = GenerationValues{{"steps", 20.0}};
    EXPECT_NE(a, b) << "an int and a double are different values";
}

}  // namespace
}  // namespace vardel
