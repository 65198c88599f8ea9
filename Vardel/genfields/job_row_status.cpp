/*
 * Maps a job to the line its row draws, with no state of its own. A live job's waiting text
 * overrides everything; otherwise the status kind picks look, symbol and text, and a running job
 * with a known total gets its text from jobProgressText(). Durations pass through one helper that
 * drops unusable estimates, so the texts fall back instead of showing nonsense.
 */
#include "Vardel/genfields/job_row_status.h"

#include "Vardel/local/local_generation_timing.h"

#include <algorithm>
#include <cmath>

namespace vardel {

namespace {

std::optional<std::string> durationText(const std::optional<double>& seconds) {
    // Tested before the clamp because std::clamp would hand a NaN through. A finite -3 becomes 0
    // and 5e12 becomes 1e9.
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    // A backend's estimate can be absurd; the text only has to stay a text (a billion seconds is
    // decades), and the whole-second conversion must not overflow.
    return LocalGenerationTimeEstimator::describe(std::clamp(*seconds, 0.0, 1e9));
}

}  // namespace

std::string jobProgressText(const GenerationJob& job) {
    const int step = job.status.step(), total = job.status.total();
    if (job.backend != GenerationBackendID::localMLX) return std::to_string(step) + "/" + std::to_string(total);
    std::string text = "Step " + std::to_string(step) + " of " + std::to_string(total) + " \u00b7 ";
    // The time left wins over the estimate for the job; when neither is present and finite, the
    // text ends in "Estimating…". Step 3 of 8 without either gives "Step 3 of 8 · Estimating…".
    if (const auto left = durationText(job.secondsLeft)) return text + *left + " left";
    if (const auto estimate = durationText(job.estimatedSeconds)) return text + *estimate + " left";
    return text + "Estimating\u2026";
}

JobStatusLine jobStatusLine(const GenerationJob& job, bool hasLoadedModel) {
    JobStatusLine line;
    // A live job whose backend lost the way to it: no spinner, no bar, until it is back.
    if (job.waitingText && job.status.isLive()) {
        line.look = JobStatusLine::Look::waiting;
        line.symbol = "clock.arrow.circlepath";
        line.text = *job.waitingText;
        return line;
    }
    switch (job.status.kind()) {
    case GenerationJobStatus::Kind::queued:
        line.look = JobStatusLine::Look::queued;
        line.symbol = "clock";
        line.text = "Queued";
        if (const auto estimate = durationText(job.estimatedSeconds)) line.text += " \u00b7 " + *estimate;
        break;
    case GenerationJobStatus::Kind::loadingModel:
        line.look = JobStatusLine::Look::loading;
        // The symbol stays empty here and in both running looks.
        line.text = "Loading model\u2026";
        if (!hasLoadedModel) line.hint = "First run: loading takes longer the first time.";
        break;
    case GenerationJobStatus::Kind::running:
        // Without a total there is no fraction to draw, and the text would read "3/0"; step and
        // total keep their zeros.
        if (job.status.total() < 1) {
            line.look = JobStatusLine::Look::indeterminate;
            line.text = "Generating\u2026";
        } else {
            line.look = JobStatusLine::Look::progress;
            line.step = job.status.step();
            line.total = job.status.total();
            line.text = jobProgressText(job);
        }
        break;
    case GenerationJobStatus::Kind::completed:
        line.look = JobStatusLine::Look::completed;
        line.symbol = "checkmark.seal.fill";
        line.text = "Completed";
        break;
    case GenerationJobStatus::Kind::failed:
        line.look = JobStatusLine::Look::failed;
        line.symbol = "xmark.octagon.fill";
        line.text = job.status.message();
        break;
    }
    return line;
}

}  // namespace vardel
