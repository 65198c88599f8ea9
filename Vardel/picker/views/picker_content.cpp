/*
 * Builds the start window's content on demand: the callable returned here collects the picker's
 * services from the container, bundles them with the window's own callbacks and hands the bundle
 * to a new view. The dialogs and the folder prober are shared by the windows one callable fills;
 * the services are looked up on each call. Where the start context carries restore hooks, they are
 * wired to the view's model through guarded pointers, so launch restore can query and drive the
 * picker.
 */
#include "Vardel/picker/views/picker_content.h"

#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/thumbnails/thumbnail_service_registration.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/project_service.h"
#include "Vardel/picker/folder_probe.h"
#include "Vardel/picker/views/picker_dialogs.h"
#include "Vardel/picker/views/picker_menu_commands.h"
#include "Vardel/picker/views/project_picker_window_view.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/shell/shell_window.h"
#include "Vardel/app/window_command_context.h"

#include <QPointer>

namespace vardel {

void chooseRelinkLocation(QWidget* parent, const QString& projectName,
                          std::function<void(std::optional<std::filesystem::path>)> done) {
    chooseFolder(parent, QStringLiteral("Select the new location for \"") + projectName + QStringLiteral("\""),
                 QStringLiteral("Relink"), std::move(done));
}

// The dialogs are abstract and reach the view by reference, so the returned callable, which shares
// ownership of them and of the prober, has to outlive the views it makes.
StartWindowContent projectPickerContent(std::shared_ptr<PickerDialogs> dialogs) {
    if (!dialogs) dialogs = std::make_shared<MessageBoxPickerDialogs>();
    // One prober for the program: a probe stuck on a dead mount keeps holding its thread, not a
    // place of the next window's prober.
    auto prober = std::make_shared<std::unique_ptr<FolderProber>>();
    // Copies of this callable share the outer pointer, and the first call fills the inner one. No
    // prober exists before a window needs it, and later windows reuse the same one.
    return [dialogs, prober](StartWindowContext& start) -> QWidget* {
        namespace names = services;
        ServiceContainer& c = start.container;
        if (!*prober) *prober = std::make_unique<FolderProber>();
        std::shared_ptr<ThumbnailTileSource> thumbnails;
        // A failure here costs only the covers: for a null source ProjectItemPainter::tiles
        // returns null and the cover areas stay plain fills. The lookups below are not caught, so
        // an exception from them leaves the callable and no view is made.
        try {
            thumbnails = std::make_shared<ServiceThumbnailTileSource>(
                c.resolve<ThumbnailServiceRegistration>(names::thumbnailServiceRegistration).thumbnailService());
        } catch (const std::exception&) {
            thumbnails = nullptr;
        }
        ProjectPickerViewModel::Services window{c.resolve<AppState>(names::appState),
                                                c.resolve<ProjectService>(names::projectService),
                                                c.resolve<BookmarkLookupQueue>(names::openingBookmarkLookups),
                                                &c.resolve<ProjectRefreshService>(names::projectRefreshService),
                                                c.resolve<AppSettings>(names::appDefaults)};
        PickerWindowEnvironment env{window,
                                    **prober,
                                    &c.resolve<MountActivationEvents>(names::mountActivationEvents),
                                    *dialogs,
                                    thumbnails,
                                    start.chooseFolder,
                                    chooseRelinkLocation,
                                    start.openProjectWindow,
                                    start.dismissPicker,
                                    &start.launchRestore};
        // Created without a parent here; the caller gets the pointer and places it in the window.
        auto* view = new ProjectPickerWindowView(std::move(env));
        // The window's menus: its folder opening, the project search and the selected project.
        if (auto* commands = WindowCommandContext::of(&start.window)) new PickerMenuCommands(*view, *commands);
        if (start.restoreHooks) {
            // The hooks may be called after the view is gone. The guard is null by then, so both
            // questions answer false and both actions do nothing.
            QPointer<ProjectPickerWindowView> guard(view);
            PickerRestoreHooks& hooks = *start.restoreHooks;
            hooks.isReadyForSelection = [guard] { return guard && guard->model().isPickerReadyForSelection(); };
            hooks.setReadyForSelection = [guard](bool ready) {
                if (guard) guard->model().setPickerReadyForSelection(ready);
            };
            hooks.isScanFailedAlertShowing = [guard] { return guard && guard->model().scanFailedAlert().has_value(); };
            hooks.openProject = [guard](const QUuid& id, bool userInitiated) {
                if (guard) guard->model().openProject(id, userInitiated);
            };
        }
        return view;
    };
}

}  // namespace vardel
