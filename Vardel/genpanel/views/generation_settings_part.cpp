/*
 * Builds the settings section from four services resolved out of the container: the store and the
 * local generation are wrapped in adapters, a model is made over the adapters, and the view over
 * the model. The caller gets only the view, which owns everything made here, while the services
 * stay with the container.
 */
#include "Vardel/genpanel/views/generation_settings_part.h"

#include "Vardel/local/local_generation_service.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/local_job_queue.h"
#include "Vardel/localform/local_model_store_adapter.h"
#include "Vardel/localform/views/local_generation_settings_view.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/shell_notifications.h"

#include <memory>

namespace vardel {

namespace {

// The section's model and what it reaches the services through, as long as the section lives;
// the model goes first.
struct SettingsParts : QObject {
    // Members are destroyed in reverse order, so the model, which was given raw pointers to the
    // other two, must stay declared last.
    std::unique_ptr<LocalModelStoreReading> reading;
    std::unique_ptr<LocalJobQueue> queue;
    std::unique_ptr<LocalGenerationPanelModel> model;
};

}  // namespace

QWidget* makeLocalGenerationSettingsPart(ServiceContainer& container, QWidget* parent) {
    namespace names = services;
    auto& settings = container.resolve<AppSettings>(names::appDefaults);
    auto& local = container.resolve<LocalGenerationService>(names::localGenerationService);
    auto& store = container.resolve<LocalModelStore>(names::localModelStore);
    auto& notifications = container.resolve<ShellNotifications>(names::shellNotifications);

    auto parts = std::make_unique<SettingsParts>();
    parts->reading = makeLocalModelStoreReading(store, &local);
    parts->queue = makeLocalJobQueue(local);
    LocalGenerationPanelModel::Dependencies d;
    d.store = parts->reading.get();
    d.localGeneration = parts->queue.get();
    d.appDefaults = &settings.settings();
    d.flushNotifier = &notifications;
    parts->model = std::make_unique<LocalGenerationPanelModel>(std::move(d));

    auto* view = new LocalGenerationSettingsView(parts->model.get(), parent);
    // As a child object the bundle is deleted by the view's base class destructor, after the
    // view's own destructor has run, so the model outlives that code.
    parts.release()->setParent(view);
    return view;
}

}  // namespace vardel
