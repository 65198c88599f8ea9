#include "Vardel/generation/generation_history_service.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/store_error.h"

namespace vardel {

namespace {
constexpr std::string_view saveLabel = "Core Data";
}

void GenerationHistoryService::record(const GenerationRecord& record) {
    const auto project =
        context_.fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(record.projectID)));
    if (!project) {
        AppLogger::comfyUI().error("GenerationHistoryService: project {} not found",
                                   record.projectID.toString(QUuid::WithoutBraces).toStdString());
        return;
    }
    // The row takes the job's id unless the job already has one (a second ending of the same job).
    std::optional<QUuid> id = record.jobID;
    if (id && context_.objectWithId(GenerationHistoryEntity::entityName, *id)) id.reset();
    auto row = context_.insert<GenerationHistoryEntity>(id);
    row->update(record);
    row->setRelatedObject("project", project);
    saveIfChanged(context_, saveLabel);
}

std::vector<std::shared_ptr<GenerationHistoryEntity>> GenerationHistoryService::entries(const ProjectEntity& project) {
    FetchRequest request;
    request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(project.id()));
    // The jobs of one press are created within the same millisecond: the one that ended last
    // comes first among them, as the canvas shows it.
    request.sortDescriptors = {{"createdAt", false}, {"completedAt", false}};
    try {
        return context_.fetch<GenerationHistoryEntity>(request);
    } catch (const StoreError&) {
        return {};
    }
}

void GenerationHistoryService::deleteEntries(const std::vector<std::shared_ptr<GenerationHistoryEntity>>& rows) {
    std::vector<std::shared_ptr<GenerationHistoryEntity>> mine;
    for (const auto& row : rows)
        if (row && row->managedObjectContext() == &context_ && !row->isDeleted()) mine.push_back(row);
    if (mine.empty()) return;
    for (const auto& row : mine) context_.deleteObject(row);
    saveIfChanged(context_, saveLabel);
}

}  // namespace vardel
