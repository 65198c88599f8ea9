#include "Vardel/viewer/viewer_services.h"

#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/window/project_window_state.h"

#include <QPointer>

namespace vardel {

QVariant AppSettingsReader::value(const QString& key) const { return settings_.value(key); }

ViewerServices ViewerServices::from(ProjectWindowState& window) {
    ViewerServices s;
    s.settings = &window.services().defaults;
    s.settingsReader = std::make_shared<AppSettingsReader>(*s.settings);
    s.fileChecks = &BookmarkLookupQueue::viewerFileChecks();
    if (window.services().store) s.changeFeed = &MediaChangeFeed::of(*window.services().store);
    QPointer<ProjectWindowState> guard(&window);
    s.projectFolder = [guard]() -> std::optional<std::filesystem::path> {
        if (!guard || !guard->refreshCoordinator()) return std::nullopt;
        return guard->refreshCoordinator()->resolvedFolderURL();
    };
    return s;
}

ViewerServices ViewerServices::from(ServiceContainer& container, ProjectWindowState& window) {
    ViewerServices s = from(window);
    s.settings = &container.resolve<AppSettings>(services::appDefaults);
    s.settingsReader = std::make_shared<AppSettingsReader>(*s.settings);
    s.fileChecks = &container.resolve<BookmarkLookupQueue>(services::viewerFileChecks);
    return s;
}

}  // namespace vardel
