#pragma once

// The part of a window's generate canvas that the task activity reads: the project it shows, the
// jobs of the run it follows, the job the user picked, and its rule for the job to show.

#include "Vardel/generation/generation_job.h"

#include <QObject>
#include <QUuid>

#include <optional>
#include <vector>

namespace vardel {

class GenerateCanvasModel : public QObject {
    Q_OBJECT
public:
    explicit GenerateCanvasModel(QObject* parent = nullptr) : QObject(parent) {}

    // The ids of the jobs of the run the canvas follows.
    std::vector<QUuid> run;
    std::optional<QUuid> projectID;

    const std::optional<QUuid>& pickedJobID() const { return pickedJobID_; }
    void setPickedJobID(std::optional<QUuid> id);

    // The picked job when it is in the list and running or loading its model; else the first such
    // job; else the first queued job; else none.
    static std::optional<GenerationJob> currentJob(const std::vector<GenerationJob>& jobs,
                                                   const std::optional<QUuid>& picked);
    // That rule over the jobs of the canvas's project (none without a project).
    std::optional<GenerationJob> currentJob(const std::vector<GenerationJob>& jobs) const;

signals:
    void pickedJobIDChanged();

private:
    std::optional<QUuid> pickedJobID_;
};

}  // namespace vardel
