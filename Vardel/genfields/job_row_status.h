#pragma once

// What the row of one generation job says about it: the status line by the job's status, with
// the symbol, spinner, progress bar and texts the row shows.

#include "Vardel/generation/generation_job.h"

#include <optional>
#include <string>

namespace vardel {

struct JobStatusLine {
    enum class Look { queued, loading, indeterminate, progress, completed, failed, waiting };
    Look look = Look::queued;
    std::string symbol;            // "clock", "clock.arrow.circlepath", "checkmark.seal.fill", "xmark.octagon.fill"; empty for none
    std::string text;              // the line's text
    std::optional<std::string> hint;  // the first-run hint under "Loading model…"
    int step = 0;                  // of the progress bar
    int total = 0;
    friend bool operator==(const JobStatusLine&, const JobStatusLine&) = default;
};

// hasLoadedModel: the stored flag that a local worker has loaded a model once.
JobStatusLine jobStatusLine(const GenerationJob& job, bool hasLoadedModel);
// "Step 1 of 8 · about 2 min left" for a local job, "1/8" for any other.
std::string jobProgressText(const GenerationJob& job);

}  // namespace vardel
