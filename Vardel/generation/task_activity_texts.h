#pragma once

// The texts of the toolbar's task item and its two popovers, apart from the widgets that show them.

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/job_run_model.h"

#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct TaskTimeLeft {
    // The remaining-time wording of a number of seconds, rounded up to whole seconds: "less than
    // a minute" up to 59, then "about <m> min", from one hour on "about <h> h" or "about <h> h
    // <m> min". None for values that are not finite or beyond the 64-bit range.
    static std::optional<std::string> describe(double seconds);
};

// Where the outputs go: the project name, then the subfolder's pieces (empty, "." and ".."
// dropped), joined by " / ".
std::string outputLocationText(const std::string& projectName, const std::optional<std::string>& subfolder);

// "Waiting", "Loading model…", "Generating…" or "Step s of t", "Finishing…"; empty for failed.
std::string generationStatusText(const GenerationJobStatus& status);

// The running-generation card.
struct GenerationProgressTexts {
    // "Generating i of n" for a job of the run the canvas follows (i counts from 1), else
    // "Generating".
    static std::string titleText(const GenerationJob& job, const std::vector<QUuid>& canvasRun);
    // The status, the time left while running, and "saves to <location>", joined by " · ".
    static std::string detailText(const GenerationJob& job, const std::string& projectName);
};

// The task run popover.
struct JobRunTexts {
    struct Progress {
        double fraction = 0;
        bool determinate = false;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    static std::string itemTitle(const JobRunItem& item);
    static std::string itemSubtitle(const JobRunItem& item);
    static std::string rowTitle(const JobRunItem& item);
    static std::string rowStatusText(const JobRunItem& item);
    // job: the item's job in the service, or null. A live job that waits on its backend shows the
    // waiting text; a running job with a total of 2 or more shows its percentage, and its time left
    // when known ("40% · about 2 min left").
    static std::string progressStatusText(const GenerationJob* job, bool isUpscale);
    // Determinate only for a job running with a total of 2 or more. A list row has progress only
    // while its item runs; the card also while it waits.
    static Progress progressFraction(const JobRunItem& item, const GenerationJob* job, bool inListRow);
    // "Working on <i of n>" while an item is unfinished, else "Finished <done> of <n>".
    static std::string listHeader(const std::vector<JobRunItem>& items);
    // "Saves to <location>" while unfinished, "Saved to <location>" after.
    static std::string locationText(const JobRunItem& item, const std::string& projectName);
    // The last path component of the output path; empty without one.
    static std::string outputFileName(const JobRunItem& item);
};

}  // namespace vardel
