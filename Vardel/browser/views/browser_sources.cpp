#include "Vardel/browser/views/browser_sources.h"

#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

std::shared_ptr<ProjectEntity> windowProject(ProjectWindowState& window) {
    try {
        auto object =
            window.services().projectService.context().objectWithId(ProjectEntity::entityName, window.activeProjectID());
        if (!object || !isLive(object.get())) return nullptr;
        return std::static_pointer_cast<ProjectEntity>(object);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<ThumbnailTileSource> serviceTileSource(ServiceContainer& container) {
    return std::make_shared<ServiceThumbnailTileSource>(
        container.resolve<ThumbnailService>(services::thumbnailService));
}

}  // namespace vardel
