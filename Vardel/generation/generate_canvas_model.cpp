#include "Vardel/generation/generate_canvas_model.h"

namespace vardel {

namespace {
bool isActive(const GenerationJob& job) {
    return job.status.isRunning() || job.status.kind() == GenerationJobStatus::Kind::loadingModel;
}
}  // namespace

void GenerateCanvasModel::setPickedJobID(std::optional<QUuid> id) {
    if (pickedJobID_ == id) return;
    pickedJobID_ = id;
    emit pickedJobIDChanged();
}

std::optional<GenerationJob> GenerateCanvasModel::currentJob(const std::vector<GenerationJob>& jobs,
                                                             const std::optional<QUuid>& picked) {
    if (picked)
        for (const auto& job : jobs)
            if (job.id == *picked && isActive(job)) return job;
    for (const auto& job : jobs)
        if (isActive(job)) return job;
    for (const auto& job : jobs)
        if (job.status.kind() == GenerationJobStatus::Kind::queued) return job;
    return std::nullopt;
}

std::optional<GenerationJob> GenerateCanvasModel::currentJob(const std::vector<GenerationJob>& jobs) const {
    if (!projectID) return std::nullopt;
    std::vector<GenerationJob> mine;
    for (const auto& job : jobs)
        if (job.projectID == *projectID) mine.push_back(job);
    return currentJob(mine, pickedJobID_);
}

}  // namespace vardel

#include "moc_generate_canvas_model.cpp"
