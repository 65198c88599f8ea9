// The status line of a job row by the job's status and backend.

#include "Vardel/genfields/job_row_status.h"

#include <gtest/gtest.h>

#include <limits>

namespace vardel {
namespace {

using Look = JobStatusLine::Look;

// The backend defaults to the local one, so rows about ComfyUI have to name it. The last two
// arguments are separate sources for the time shown: the seconds left and an estimate.
GenerationJob job(GenerationJobStatus status, GenerationBackendID backend = GenerationBackendID::localMLX,
                  std::optional<double> left = std::nullopt, std::optional<double> estimate = std::nullopt) {
    GenerationJob j;
    j.status = std::move(status);
    j.backend = backend;
    j.secondsLeft = left;
    j.estimatedSeconds = estimate;
    return j;
}

// Besides the table, this pins the limit on long durations: 1e300 seconds reads as 277777 h 47
// min, which is 1e9 seconds rounded up to a whole minute.
TEST(JobStatusLine, EveryStatus) {
    struct Case {
        std::string name;
        GenerationJob job;
        // Passed as the second argument of jobStatusLine. The loading rows expect the first-run
        // hint with false and no hint with true.
        bool loaded;
        Look look;
        // Empty for the loading, indeterminate and progress looks; the other looks name a symbol.
        std::string symbol;
        std::string text;
        std::optional<std::string> hint;
    };
    // The time rows fix which value is used and how it is rounded. With 200 seconds left and an
    // estimate of 30, the text is "about 4 min left": the time left wins, and 3.33 minutes round
    // up. With the estimate alone it is "less than a minute left". A NaN estimate is dropped as if
    // there were none, and a local job with neither value reads "Estimating…". A ComfyUI job shows
    // just "1/8", even with 20 seconds left. A total of 0 gives the indeterminate look with no
    // step count.
    const Case cases[] = {
        {"queued", job(GenerationJobStatus::queued()), false, Look::queued, "clock", "Queued", std::nullopt},
        {"queued with an estimate", job(GenerationJobStatus::queued(), GenerationBackendID::comfyUI, std::nullopt, 45),
         false, Look::queued, "clock", "Queued \u00b7 less than a minute", std::nullopt},
        {"queued with a NaN estimate", job(GenerationJobStatus::queued(), GenerationBackendID::localMLX, std::nullopt,
                                           std::numeric_limits<double>::quiet_NaN()),
         false, Look::queued, "clock", "Queued", std::nullopt},
        {"loading, first run", job(GenerationJobStatus::loadingModel(), GenerationBackendID::comfyUI), false,
         Look::loading, "", "Loading model\u2026", "First run: loading takes longer the first time."},
        {"loading after a load", job(GenerationJobStatus::loadingModel()), true, Look::loading, "",
         "Loading model\u2026", std::nullopt},
        {"running without a total", job(GenerationJobStatus::running(0, 0)), false, Look::indeterminate, "",
         "Generating\u2026", std::nullopt},
        {"local, nothing known", job(GenerationJobStatus::running(1, 8)), false, Look::progress, "",
         "Step 1 of 8 \u00b7 Estimating\u2026", std::nullopt},
        {"local, time left", job(GenerationJobStatus::running(2, 8), GenerationBackendID::localMLX, 200, 30), false,
         Look::progress, "", "Step 2 of 8 \u00b7 about 4 min left", std::nullopt},
        {"local, estimate only", job(GenerationJobStatus::running(2, 8), GenerationBackendID::localMLX, std::nullopt, 30),
         false, Look::progress, "", "Step 2 of 8 \u00b7 less than a minute left", std::nullopt},
        {"ComfyUI", job(GenerationJobStatus::running(1, 8), GenerationBackendID::comfyUI, 20), false, Look::progress, "",
         "1/8", std::nullopt},
        {"completed", job(GenerationJobStatus::completed()), false, Look::completed, "checkmark.seal.fill", "Completed",
         std::nullopt},
        {"failed", job(GenerationJobStatus::failed("The worker ended")), false, Look::failed, "xmark.octagon.fill",
         "The worker ended", std::nullopt},
    };
    // The row's name is printed with a failed check, since the loop would otherwise not tell which
    // case broke.
    for (const Case& c : cases) {
        const JobStatusLine line = jobStatusLine(c.job, c.loaded);
        EXPECT_EQ(line.look, c.look) << c.name;
        EXPECT_EQ(line.symbol, c.symbol) << c.name;
        EXPECT_EQ(line.text, c.text) << c.name;
        EXPECT_EQ(line.hint, c.hint) << c.name;
    }
    // An absurd estimate still reads as a duration.
    EXPECT_EQ(jobStatusLine(job(GenerationJobStatus::running(1, 2), GenerationBackendID::localMLX, 1e300), true).text,
              "Step 1 of 2 \u00b7 about 277777 h 47 min left");
    // The step and total are also exposed as numbers, apart from the text.
    const JobStatusLine progress = jobStatusLine(job(GenerationJobStatus::running(3, 9)), true);
    EXPECT_EQ(progress.step, 3);
    EXPECT_EQ(progress.total, 9);
}

}  // namespace
}  // namespace vardel
