#include "Vardel/picker/picker_relink.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"

#include <QPointer>

namespace vardel {

bool relinkToChosenFolder(ProjectService& projects, ProjectRefreshService* refreshService,
                          const std::shared_ptr<ProjectEntity>& project, const std::filesystem::path& folder,
                          std::optional<RelinkFailure>& refusal) {
    try {
        projects.relinkProject(project, folder);
    } catch (const RelinkFailure& failure) {
        refusal = failure;
        return false;
    } catch (const std::exception& e) {
        AppLogger::ui().error("Relinking a project failed: {}", e.what());
        return false;
    }
    if (refreshService) refreshService->restartAfterRelink(project->id());
    return true;
}

void relinkThroughChooser(QObject* owner, const RelinkLocationChooser& choose, ProjectService& projects,
                          ProjectRefreshService* refreshService, const std::shared_ptr<ProjectEntity>& project,
                          std::function<void(const std::shared_ptr<ProjectEntity>&)> relinked,
                          std::function<void(RelinkFailure)> refused) {
    if (!choose || !project) return;
    QPointer<QObject> alive(owner);
    std::weak_ptr<ProjectEntity> weak(project);
    choose(*project, [alive, weak, &projects, refreshService, relinked = std::move(relinked),
                      refused = std::move(refused)](std::optional<std::filesystem::path> folder) {
        auto project = weak.lock();
        if (!alive || !folder || !project) return;
        std::optional<RelinkFailure> refusal;
        if (!relinkToChosenFolder(projects, refreshService, project, *folder, refusal)) {
            if (refusal) refused(std::move(*refusal));
            return;
        }
        relinked(project);
    });
}

}  // namespace vardel
