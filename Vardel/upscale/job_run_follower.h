#pragma once

// Keeps a window's JobRunModel in step with the generation service: the window's project's jobs
// that were queued or running while the window watched, each with its phase and, once saved, its
// output's path; a cancelled job leaves the run, a new job after a finished run starts a new one;
// each finished upscale is announced once (the window shows "Upscaled" with the new file); a run
// that ends with something done shows "Done" for doneDuration. Upscale jobs take their source,
// sizes and titles from the upscale service's requests.
//
// GUI thread only.

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/job_run_model.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vardel {

class GenerationService;
class LocalUpscaleService;

class JobRunFollower : public QObject {
    Q_OBJECT
public:
    JobRunFollower(JobRunModel& run, LocalUpscaleService* upscales, std::function<std::optional<QUuid>()> projectID,
                   QObject* parent = nullptr);

    // Follows the service's job list and saved-output notices from now on.
    void connectTo(GenerationService& service);

    void recordSavedOutputs(const SavedGenerationOutputs& notice);
    void sync(const std::vector<GenerationJob>& jobs);

    // The run's waiting or running upscales of the source ("folder/name", or the name at the top).
    std::vector<JobRunItem> activeUpscales(const std::string& sourcePath) const;

    // Called once per finished upscale whose output path is known.
    std::function<void(const JobRunItem&)> onUpscaled;
    std::chrono::milliseconds doneDuration{5000};

private:
    std::optional<JobRunItem> makeItem(const GenerationJob& job) const;
    void announceFinishedUpscales();
    void showDone();

    JobRunModel& run_;
    QPointer<LocalUpscaleService> upscales_;
    std::function<std::optional<QUuid>()> projectID_;
    std::map<QUuid, std::string> savedPaths_;
    std::set<QUuid> announced_;
    QTimer doneTimer_;
};

}  // namespace vardel
