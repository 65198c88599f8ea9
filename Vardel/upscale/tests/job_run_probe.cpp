/*
 * Builds a job run over a generation service and exposes only its announcements and pill text, so
 * that callers need no follower or run types.
 */
#include "Vardel/upscale/tests/job_run_probe.h"

#include "Vardel/generation/generation_service.h"
#include "Vardel/upscale/job_run_follower.h"
#include "Vardel/upscale/local_upscale_service.h"

namespace vardel::test {

namespace {

struct Probe : JobRunProbe {
    Probe(GenerationService& generation, LocalUpscaleService& upscales, QUuid project)
        : run(nullptr, project), follower(run, &upscales, [project] { return std::optional(project); }) {
        // Set before connectTo, so no announcement can be missed. An item without a path is
        // recorded as "".
        follower.onUpscaled = [this](const JobRunItem& item) { paths.push_back(item.outputPath.value_or("")); };
        follower.connectTo(generation);
    }
    std::vector<std::string> announced() const override { return paths; }
    std::string pill() const override {
        const auto summary = jobRunSummary(run.run());
        return summary ? summary->text : "";
    }
    // Must stay declared before the follower, whose constructor takes it.
    JobRunModel run;
    JobRunFollower follower;
    std::vector<std::string> paths;
};

}  // namespace

std::unique_ptr<JobRunProbe> followJobRuns(GenerationService& generation, LocalUpscaleService& upscales, QUuid project) {
    return std::make_unique<Probe>(generation, upscales, project);
}

}  // namespace vardel::test
