#include "Vardel/shell/shell_services.h"

#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/shell/comfyui_registration.h"
#include "Vardel/app/app_state.h"
#include "Vardel/shell/desktop_notification_poster.h"
#include "Vardel/shell/local_generation_services.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/settings_models.h"
#include "Vardel/shell/software_updates.h"
#include "Vardel/app/work_notifications.h"

#include <QDBusConnection>

namespace vardel {

namespace names = services;

void registerShellServices(ServiceContainer& c, const ContainerConfig& config) {
    using Iso = ServiceIsolation;
    c.addSingleton<WorkNotificationService>(
        std::string(names::workNotifications), Iso::mainThread, [silent = config.silentNotifications](ServiceContainer& c) {
            std::shared_ptr<WorkNotificationPosting> poster;
            if (silent) poster = std::make_shared<SilentNotificationPoster>();
            else poster = std::make_shared<DesktopNotificationPoster>(QDBusConnection::sessionBus());
            auto service = std::make_shared<WorkNotificationService>(std::move(poster),
                                                                     c.resolve<AppSettings>(names::appDefaults));
            // The project's name for a notification's title; none while it is being removed.
            auto projects = std::make_shared<LazyService<ProjectService>>(c, std::string(names::projectService));
            service->projectName = [projects](const QUuid& id) -> std::optional<QString> {
                ProjectService& p = projects->get();
                if (p.removingProjectIDs().contains(id)) return std::nullopt;
                auto project = fetchProject(p, id);
                if (!project) return std::nullopt;
                return QString::fromStdString(project->name());
            };
            return service;
        });
    c.addSingleton<Updater>(std::string(names::updaterController), Iso::mainThread,
                            [](ServiceContainer&) { return std::make_shared<DisabledUpdater>(); });
    // The one ComfyUI backend: the generation service is its event sink and lists it among its
    // backends, replacing an earlier one of the same id.
    c.addSingleton<ComfyUIService>(std::string(names::comfyUIService), Iso::mainThread, [](ServiceContainer& c) {
        auto& generation = c.resolve<GenerationService>(names::generationService);
        auto defaults = std::make_shared<AppSettingsComfyUIDefaults>(c.resolve<AppSettings>(names::appDefaults));
        auto service = std::make_shared<ComfyUIService>(&generation, std::move(defaults));
        generation.registerBackend(service);
        return service;
    });
    c.addSingleton<ComfyUISettingsBackend>(std::string(names::comfyUISettingsBackend), Iso::mainThread,
                                           [](ServiceContainer& c) {
                                               auto& service = c.resolve<ComfyUIService>(names::comfyUIService);
                                               return std::make_shared<ComfyUIServiceSettingsBackend>(
                                                   service.shared_from_this());
                                           });
    registerLocalGenerationServices(c, config);
}

}  // namespace vardel

