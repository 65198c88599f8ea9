#include "Vardel/window/new_media_badges.h"

#include "Vardel/generation/generation_job.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

NewMediaBadges::NewMediaBadges(MediaService& mediaService, const QUuid& projectID, SelectionModel& selection,
                               QObject* parent)
    : QObject(parent), mediaService_(mediaService), projectID_(projectID), selection_(selection) {}

void NewMediaBadges::observeSavedOutputs(GenerationService& generation) {
    if (savedOutputsObserver_) return;
    savedOutputsObserver_ = connect(&generation, &GenerationService::savedOutputs, this,
                                    [this](const SavedGenerationOutputs& outputs) { outputsSaved(outputs); });
}

void NewMediaBadges::outputsSaved(const SavedGenerationOutputs& outputs) {
    if (outputs.projectID != projectID_ || outputs.relativePaths.empty()) return;
    std::vector<Value> paths(outputs.relativePaths.begin(), outputs.relativePaths.end());
    FetchRequest request;
    request.predicate = Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(projectID_)),
                                          Predicate::in("relativePath", std::move(paths))});
    QSet<QUuid> found;
    try {
        for (const auto& media : mediaService_.context().fetch<MediaEntity>(request)) found.insert(media->id());
    } catch (const std::exception& error) {
        AppLogger::ui().error("Failed to fetch saved outputs: {}", priv(std::string(error.what())));
        return;
    }
    if (found.isEmpty() || mediaIDs_.contains(found)) return;
    mediaIDs_.unite(found);
    Q_EMIT shownChange();
}

void NewMediaBadges::selectionDidChange() {
    if (mediaIDs_.isEmpty()) {
        keptID_.reset();
        return;
    }
    QSet<QUuid> seen = selection_.selectedMediaIDs();
    if (const auto& open = selection_.selectedMedia()) seen.insert(open->id());
    if (keptID_) {
        if (seen.contains(*keptID_)) {
            seen.remove(*keptID_);
        } else {
            seen.insert(*keptID_);
            keptID_.reset();
        }
    }
    if (!seen.intersects(mediaIDs_)) return;
    mediaIDs_.subtract(seen);
    Q_EMIT shownChange();
}

}  // namespace vardel

#include "moc_new_media_badges.cpp"
