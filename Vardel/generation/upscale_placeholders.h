#pragma once

// The placeholder tiles that stand in the filmstrip for upscales of one source still waiting or
// running: which tiles, in run order, and what each shows (a determinate indicator while the worker
// reports steps, else an indeterminate one) and says ("Upscaling <name>").

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/job_run_model.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct UpscalePlaceholder {
    QUuid jobID;
    QString title;
    // 0…1 while the job runs with a total above 1; none: indeterminate.
    std::optional<double> progress;

    QString label() const { return QStringLiteral("Upscaling ") + title; }
    friend bool operator==(const UpscalePlaceholder&, const UpscalePlaceholder&) = default;
};

// sourcePath: the row's relative path; sourceIsLive: its record is neither deleted nor detached.
std::vector<UpscalePlaceholder> upscalePlaceholders(const std::vector<JobRunItem>& run, const std::string& sourcePath,
                                                    bool sourceIsLive,
                                                    const std::function<std::optional<GenerationJob>(const QUuid&)>& job);

}  // namespace vardel
