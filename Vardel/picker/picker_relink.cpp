#include "Vardel/picker/picker_relink.h"

#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/store/project_entity.h"
#include "Vardel/library/project_service.h"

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

}  // namespace vardel
