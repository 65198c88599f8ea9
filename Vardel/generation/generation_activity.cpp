#include "Vardel/generation/generation_activity.h"

#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/generation/generation_service.h"

namespace vardel {

GenerationActivity::GenerationActivity(GenerationService& service, const QUuid& projectID, QObject* parent)
    : QObject(parent), service_(&service), projectID_(projectID), last_(hasCurrentJob(service.jobs(), projectID)) {
    connect(&service, &GenerationService::jobsChanged, this, [this] {
        if (!service_) return;
        const bool now = hasCurrentJob(service_->jobs(), projectID_);
        if (now == last_) return;
        last_ = now;
        emit changed();
    });
}

bool GenerationActivity::hasCurrentJob(const std::vector<GenerationJob>& jobs, const QUuid& projectID) {
    std::vector<GenerationJob> mine;
    for (const auto& job : jobs)
        if (job.projectID == projectID) mine.push_back(job);
    return GenerateCanvasModel::currentJob(mine, std::nullopt).has_value();
}

}  // namespace vardel

#include "moc_generation_activity.cpp"
