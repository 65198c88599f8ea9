/*
 * Assembles the generation panel of one project window and connects it to the window's state.
 * makeGenerationPanelPart resolves the services, wraps the local ones in adapters, and builds the
 * view model, view and lifecycle under one host widget. The panel reaches the window through
 * callbacks in the view's environment, while the window's requests arrive by its changed signal
 * and are handled once each. The model and view are also stored as properties of the window state,
 * where the functions at the end find them again.
 */
#include "Vardel/genpanel/views/generation_panel_part.h"

#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/workflow_template_store.h"
#include "Vardel/genfields/history_run_settings.h"
#include "Vardel/genfields/settings_reuse.h"
#include "Vardel/genpanel/comfyui_panel_backend.h"
#include "Vardel/genpanel/generation_panel_view_model.h"
#include "Vardel/genpanel/views/generation_panel_view.h"
#include "Vardel/library/prompt_library_service.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/local_job_queue.h"
#include "Vardel/localform/local_model_store_adapter.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/app/app_section.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/settings_opening.h"
#include "Vardel/app/shell_notifications.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/window_telemetry.h"
#include "Vardel/window/side_panel.h"
#include "Vardel/window/views/project_folder_observer.h"
#include "Vardel/window/views/project_window_parts.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

namespace names = services;

// The name under which a window's state holds its panel's view model, for the Generate section's
// job actions.
constexpr const char* panelProperty = "vardel.generationPanel";
// Must differ from panelProperty: both live on the same window state, and a shared name would let
// the view replace the model.
constexpr const char* panelViewProperty = "vardel.generationPanelView";

// The local form's parts that live as long as the panel.
struct LocalParts : QObject {
    std::unique_ptr<LocalModelStoreReading> reading;
    std::unique_ptr<LocalJobQueue> queue;
};

}  // namespace

// Builds in order of need: adapters, model dependencies, model, view environment, view, lifecycle,
// and last the request handler, which uses nearly all of them. Most services are resolved without
// asking first, so they have to be registered before a window makes its panel; the settings opener
// and telemetry are optional.
QWidget* makeGenerationPanelPart(ProjectWindowPartContext& c) {
    ServiceContainer& container = c.container;
    ProjectWindowState& state = c.state;
    auto& settings = container.resolve<AppSettings>(names::appDefaults);
    auto& generation = container.resolve<GenerationService>(names::generationService);
    auto& comfyService = container.resolve<ComfyUIService>(names::comfyUIService);
    auto& templates = container.resolve<WorkflowTemplateStore>(names::workflowTemplateStore);
    auto& local = container.resolve<LocalGenerationService>(names::localGenerationService);
    auto& notifications = container.resolve<ShellNotifications>(names::shellNotifications);

    auto* host = new QWidget(c.parent);
    host->setObjectName(QStringLiteral("generateForm"));
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);

    // Made a child of the host, so the two adapters are deleted with it. The model's hooks below
    // hold plain pointers to them.
    auto* parts = new LocalParts;
    parts->setParent(host);
    // The application's store, registered with the local generation service the form submits to.
    auto& store = container.resolve<LocalModelStore>(names::localModelStore);
    parts->reading = makeLocalModelStoreReading(store, &local);
    parts->queue = makeLocalJobQueue(local);

    GenerationPanelViewModel::Dependencies d;
    // shared_from_this() gives the backend a share in the service, and works only if a shared_ptr
    // already owns that service.
    d.comfyUI = makeComfyUIPanelBackend(comfyService.shared_from_this());
    d.generationService = &generation;
    // The templates folder is read on a worker thread as the window opens, never on this one.
    d.templateRead = templates.loadTemplatesInBackground();
    d.appDefaults = &settings.settings();
    d.flushNotifier = &notifications;
    // The hooks below are stored and called later, so they capture plain pointers by value;
    // references to these local variables would dangle once this function returns.
    LocalModelStoreReading* reading = parts->reading.get();
    LocalJobQueue* queue = parts->queue.get();
    QSettings* qsettings = &settings.settings();
    QObject* flush = &notifications;
    // A factory, not a finished model: the local form's model is made when the view model calls
    // it, and belongs to the view model from then on.
    d.makeLocal = [reading, queue, qsettings, flush] {
        LocalGenerationPanelModel::Dependencies l;
        l.store = reading;
        l.localGeneration = queue;
        l.appDefaults = qsettings;
        l.flushNotifier = flush;
        return std::make_unique<LocalGenerationPanelModel>(std::move(l));
    };
    // A file's model names a local model when exactly one of this computer's answers to it.
    d.matchLocalModel = [reading](const std::string& model) -> std::optional<std::string> {
        // Only the id is passed on; the reuse hook below looks up the full descriptor by it.
        const auto matched = LocalGenerationPanelModel::matchingModel(model, reading->availableModels());
        return matched ? std::optional<std::string>(matched->id) : std::nullopt;
    };
    // A file's settings reach the local form this panel owns; the panel is made just below, so the
    // hook finds it through a slot filled once it exists.
    auto panelSlot = std::make_shared<QPointer<GenerationPanelViewModel>>();
    d.reuseInLocalForm = [panelSlot, reading](const MediaGenerationSettings& s,
                                              const std::optional<std::string>& modelID) -> MediaSettingsReport {
        // Empty until the panel has been constructed, and null again once it is destroyed; the
        // report is then empty too. Because the slot holds a QPointer, the hook does not keep
        // alive the panel that stores it.
        if (!*panelSlot) return {};
        LocalFileSettings file;
        file.prompt = s.prompt;
        file.negativePrompt = s.negativePrompt;
        file.model = s.model;
        file.seed = s.seed;
        file.steps = s.steps;
        file.guidanceScale = s.guidanceScale;
        file.denoise = s.denoise;
        file.sampler = s.sampler;
        file.scheduler = s.scheduler;
        file.width = s.width;
        file.height = s.height;
        // The id is one of the available models' (the matcher above chose it among them).
        const std::optional<LocalModelDescriptor> matched = modelID ? reading->descriptor(*modelID) : std::nullopt;
        // Without a model id the descriptor is empty, yet the other settings are still handed to
        // the form.
        const LocalSettingsReport report = (*panelSlot)->local().reuseReport(file, matched);
        return MediaSettingsReport{report.notes, report.kept};
    };
    auto* model = new GenerationPanelViewModel(std::move(d), host);
    *panelSlot = model;
    // Stored as a plain QObject pointer, since the readers ask for exactly that type and cast it
    // back; a different type here would make them find nothing.
    state.setProperty(panelProperty, QVariant::fromValue(static_cast<QObject*>(model)));

    const QUuid projectID = state.activeProjectID();
    std::string projectName;
    // Looked up once, as the panel is made. If no project has this id, the name stays empty.
    if (auto project = container.resolve<ObjectContext>(names::managedObjectContext)
                           .fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(projectID))))
        projectName = project->name();

    // The callbacks below may run after the window's state is gone; each tests this pointer and
    // then does nothing or returns no value.
    QPointer<ProjectWindowState> window(&state);
    GenerationPanelView::Environment env;
    env.appDefaults = &settings.settings();
    env.settingsStore = &settings;
    env.dialogs = c.dialogs;
    env.promptLibrary = &container.resolve<PromptLibraryService>(names::promptLibraryService);
    env.undoStack = c.undoStack;
    env.selectedSubfolder = [window]() -> std::optional<std::string> {
        return window ? window->selectedSubfolder() : std::nullopt;
    };
    QPointer<ProjectFolderObserver> projectFolder(&c.folder);
    env.projectFolder = [projectFolder]() -> std::optional<std::filesystem::path> {
        return projectFolder ? projectFolder->folder() : std::nullopt;
    };
    env.showInLibrary = [window](const QUuid& id, const std::string& name) {
        if (window) window->showInLibrary(LibraryFileReference::media(id), name);
    };
    env.requestStartingImage = [window](const QUuid& id, const std::string&) {
        // Does nothing while generation is hidden in the window, or when the id no longer leads to
        // a library file. The name passed along is not used.
        if (!window || !window->isGenerationVisible()) return;
        if (auto media = window->resolveLibraryFile(LibraryFileReference::media(id))) window->startGeneration(media);
    };
    // With no settings opener registered, the ComfyUI tab is written to the settings as the
    // selected one instead of being opened.
    env.openComfyUISettings = [&container, &settings] {
        if (container.isRegistered(names::settingsOpening))
            container.resolve<SettingsOpening>(names::settingsOpening).openSettings(PreferencesTab::comfyUI);
        else
            settings.setString(QString::fromLatin1(selectedTabKey), rawValue(PreferencesTab::comfyUI));
    };
    env.recordPromptLibraryUse = [&container] {
        // The statistics service counts a feature once a day; a program without one records nothing.
        if (container.isRegistered(names::telemetryService))
            container.resolve<TelemetryRecording>(names::telemetryService).recordFeatureUse(TelemetryFeature::promptLibrary);
    };
    auto* view = new GenerationPanelView(*model, projectID, projectName, env, host);
    layout->addWidget(view);
    // generationPanelViewOf reads this back.
    state.setProperty(panelViewProperty, QVariant::fromValue(static_cast<QObject*>(view)));
    // The folder under Generate follows the subfolder chosen in the window.
    QObject::connect(&state, &ProjectWindowState::changed, view, &GenerationPanelView::scheduleRefresh);

    auto* lifecycle = new GenerationPanelLifecycle(*model, projectID, &settings.settings(), host);
    // Sets the starting state from the window as it is now; a request handled further down
    // switches the lifecycle on as well.
    lifecycle->setEnabled(state.isGenerationVisible());
    // The panel view follows the ComfyUI settings itself.
    QObject::connect(&settings, &AppSettings::changed, host, [lifecycle](const QString& key) {
        // Other settings keys are ignored, so unrelated changes do not cause a refresh.
        if (key == QStringLiteral("comfyUI.enabled")) lifecycle->refresh();
    });

    // The window's requests reach the panel once each (each has an id of its own).
    ProjectFolderObserver* folder = &c.folder;
    // The last handled ids: first for settings requests, second for starting images. Shared
    // because the handler is copied into the connection and into every timer call, and all copies
    // must remember the same ids.
    auto handled = std::make_shared<std::pair<QUuid, QUuid>>();
    auto take = [window, model, folder, handled, lifecycle, &settings] {
        if (!window) return;
        // Read on every run, so a request meets the backends that are enabled at that moment, not
        // those from when the window opened.
        const bool comfyOn = settings.boolValue(QStringLiteral("comfyUI.enabled"), false);
        // The window's changed signal also comes for other reasons, such as a new subfolder, while
        // an old request may still be stored; comparing ids keeps it from being applied again.
        if (const auto& request = window->generationSettingsRequest(); request && request->id != handled->first) {
            // Noted before anything else is called, so that a change set off by the calls below
            // finds the request already handled.
            handled->first = request->id;
            lifecycle->setEnabled(true);
            model->applySettingsRequest(*request, model->availableBackends(comfyOn));
            window->showSection(AppSection::generate);
            window->showGeneratePanel(GeneratePanelTab::form);
        }
        // Not an else branch: if both kinds are waiting, one run applies the settings first and
        // then the image.
        if (const auto& request = window->startingImageRequest(); request && request->id != handled->second) {
            handled->second = request->id;
            lifecycle->setEnabled(true);
            // Stays empty when the file cannot be found; the model is still told, with the image's
            // name, and the form is still brought to the front.
            std::optional<std::filesystem::path> url;
            if (auto media = window->resolveLibraryFile(LibraryFileReference::media(request->mediaID)))
                url = folder->fileURL(*media);
            model->useAsStartingImage(url, request->imageName, model->availableBackends(comfyOn));
            window->showSection(AppSection::generate);
            window->showGeneratePanel(GeneratePanelTab::form);
        }
    };
    // The window announces a change before it stores the request, so the request is read on the
    // next turn of the event loop.
    QObject::connect(&state, &ProjectWindowState::changed, host, [host, take] { QTimer::singleShot(0, host, take); });
    // Handles a request made before this panel existed, for which no further change signal need
    // come.
    take();
    return host;
}

// Returns null when the window has no panel: a missing property reads as a null pointer, which the
// cast passes through.
GenerationPanelView* generationPanelViewOf(const ProjectWindowState& state) {
    return qobject_cast<GenerationPanelView*>(state.property(panelViewProperty).value<QObject*>());
}

// Null without a panel, just as for the view, so callers have to test the result.
GenerationPanelViewModel* generationPanelModelOf(const ProjectWindowState& state) {
    return qobject_cast<GenerationPanelViewModel*>(state.property(panelProperty).value<QObject*>());
}

// Puts a history entry's settings back into the panel's form, or also runs them again when
// generateAgain is set. Without a panel it returns before the entry is decoded.
void reuseHistoryEntryInPanel(ProjectWindowState& state, ServiceContainer& container,
                              const GenerationHistoryEntity& entry, bool generateAgain) {
    auto* model = qobject_cast<GenerationPanelViewModel*>(state.property(panelProperty).value<QObject*>());
    if (!model) return;
    // Settings that cannot be decoded leave the form and the tab as they are.
    const std::optional<HistoryRunSettings> settings = decodedSettings(entry);
    if (!settings) return;
    auto& appSettings = container.resolve<AppSettings>(names::appDefaults);
    const bool comfyOn = appSettings.boolValue(QStringLiteral("comfyUI.enabled"), false);
    // Trying again starts a run, so it also needs a place for the result: the project and
    // subfolder active now, not those of the old entry.
    if (generateAgain)
        model->tryAgain(*settings, model->availableBackends(comfyOn), state.activeProjectID(), state.selectedSubfolder());
    else
        model->reuseHistorySettings(*settings, model->availableBackends(comfyOn));
    // Shows the form tab in both cases, but does not switch the window's section as the request
    // handler does.
    state.showGeneratePanel(GeneratePanelTab::form);
}

}  // namespace vardel
