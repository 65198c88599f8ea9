/*
 * Connects one upscale service to the program's settings and to its project windows. The service
 * is built by a factory in the container, which also makes it a backend of the generation service;
 * the window and settings functions then look it up under the same name and go on without it where
 * it is not registered. Per window, an adapter joins the upscale model, the window's job run and a
 * follower that turns finished items into toasts. The toolbar item reads that same job run, so
 * upscales and generations share one pill. Callbacks that may outlive a window or a service hold
 * it through QPointer and check it before use.
 */
#include "Vardel/upscale/views/window_upscale_part.h"

#include "Vardel/generation/generate_canvas_model.h"
#include "Vardel/generation/generation_activity.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/views/generation_progress_toolbar_item.h"
#include "Vardel/generation/views/job_run_popover.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/local/local_worker_runtime.h"
#include "Vardel/local/subprocess_worker.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/container_config.h"
#include "Vardel/shell/local_generation_services.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/genpanel/views/generation_settings_part.h"
#include "Vardel/localform/views/local_generation_settings_view.h"
#include "Vardel/library/project_service.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/upscale/job_run_follower.h"
#include "Vardel/upscale/local_upscale_service.h"
#include "Vardel/upscale/upscale_model.h"
#include "Vardel/upscale/views/upscale_presenter.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/window/views/project_window_parts.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/window_sheet_link.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/support/bounded_file.h"

#include <QCoreApplication>

#include <cstdlib>
#include <QPointer>

namespace vardel {

namespace {

// Registration and the lookups below share this key, and the lookups ask isRegistered before they
// resolve it.
constexpr const char* serviceName = "localUpscaleService";

// Copies what an upscale needs out of the media record, so the candidate can be used after the
// record has changed or gone. A record without a project leaves projectID and projectName at their
// defaults.
UpscaleCandidate candidateOf(MediaEntity& media) {
    UpscaleCandidate c;
    c.mediaID = media.id();
    c.relativePath = media.relativePath();
    c.mediaType = media.mediaType();
    if (auto project = media.project()) {
        c.projectID = project->id();
        c.projectName = project->name();
    }
    c.width = media.width();
    c.height = media.height();
    c.prompt = media.prompt();
    c.model = media.model();
    // The settings repeat the width, height and model set above, so they describe the source
    // picture as it is, not the size the upscale will have.
    c.settings.negativePrompt = media.negativePrompt();
    c.settings.steps = media.steps();
    c.settings.sampler = media.sampler();
    c.settings.scheduler = media.scheduler();
    c.settings.guidance = media.guidanceScale();
    c.settings.seed = media.seed();
    c.settings.width = media.width();
    c.settings.height = media.height();
    c.settings.model = media.model();
    return c;
}

// Hands candidateOf to the link as the converter, so candidates taken through the window are built
// the same way as those of isUpscalable.
UpscaleWindowLink linkTo(ProjectWindowState& state) {
    return sheetLinkTo<UpscaleWindowLink>(state, SheetRecordLookup::resolverOnly, &candidateOf);
}

// The adapter the window state holds as its WindowUpscaler. It forwards the questions and the
// command to UpscaleModel, and keeps the follower beside the model so that both last as long as
// the adapter.
class ProjectWindowUpscale final : public WindowUpscaler {
public:
    // The service and the generation service may both be null: the model and the follower get the
    // null service as it is, and without a generation service the follower is not connected to
    // one.
    ProjectWindowUpscale(ProjectWindowState& state, LocalUpscaleService* service, GenerationService* generation)
        : model_(service), run_(state.jobRun()),
          follower_(run_, service, [s = QPointer<ProjectWindowState>(&state)]() -> std::optional<QUuid> {
              // The project is asked for at each call instead of being captured, and a window
              // state that has gone answers with no project.
              return s ? std::optional(s->activeProjectID()) : std::nullopt;
          }) {
        model_.setWindow(linkTo(state));
        // A finished upscale: "Upscaled" and the new file's name, with the file to show.
        follower_.onUpscaled = [s = QPointer<ProjectWindowState>(&state)](const JobRunItem& item) {
            // An item without an output path has no file to name or show, so it raises no toast.
            if (!s || !item.outputPath) return;
            const QString path = QString::fromStdString(*item.outputPath);
            // Takes the part after the last slash: "out/a/cat.png" gives "cat.png", and a path
            // without a slash is its own name.
            const QString name = path.section(QLatin1Char('/'), -1);
            s->setStatusToast(StatusToast(QStringLiteral("Upscaled"), false, name, true, StatusToast::ShownFile{path, name}));
        };
        // Connected last, when onUpscaled is already set, so no finished item can arrive before
        // there is a handler for it.
        if (generation) follower_.connectTo(*generation);
    }
    UpscaleModel& model() { return model_; }
    JobRunModel& run() { return run_; }
    JobRunFollower& follower() { return follower_; }
    bool isSupported() const override { return model_.isSupported(); }
    bool canUpscaleSelection() const override { return model_.canUpscaleSelection(); }
    void upscaleSelection(const std::optional<QSet<QUuid>>& ids) override { model_.upscaleSelection(ids); }
    // The entity is const here while candidateOf takes a mutable reference, hence the cast.
    // candidateOf assigns nothing to the media, and it must stay so for this method to keep its
    // const promise.
    bool isUpscalable(const MediaEntity& media) const override {
        return model_.isSupported(candidateOf(const_cast<MediaEntity&>(media)));
    }

private:
    UpscaleModel model_;
    // Members are initialised in declaration order, and the follower's constructor receives run_,
    // so this reference has to stay declared before follower_.
    JobRunModel& run_;
    JobRunFollower follower_;
};

// Keeps the window's task work (a current job of the project, or a finished run that holds the
// item) and the item's shown state in step with the jobs, the run and the window's section.
class TaskItemPresence final : public QObject {
public:
    // The toolbar item is the QObject parent, so this object is deleted with it and the item_
    // reference is not used after the item's end. The project is read once, here: the activity
    // stays with the project that was active when the item was made.
    TaskItemPresence(ProjectWindowState& state, GenerationService& service, GenerationProgressToolbarItem& item)
        : QObject(&item), state_(&state), activity_(service, state.activeProjectID(), this), item_(item) {
        connect(&activity_, &GenerationActivity::changed, this, &TaskItemPresence::update);
        connect(&state.jobRun(), &JobRunModel::toolbarPresenceChanged, this, &TaskItemPresence::update);
        connect(&state, &ProjectWindowState::changed, this, &TaskItemPresence::update);
        // The first state is set at once; otherwise the item would keep its initial visibility
        // until one of the three signals came.
        update();
    }

private:
    // Recomputes everything from the current jobs and run instead of tracking changes, so it gives
    // the same result whichever signal called it and however often.
    void update() {
        if (!state_) return;
        GenerationService* service = activity_.generationService();
        const bool current = service && GenerationActivity::hasCurrentJob(service->jobs(), activity_.projectID());
        // The flag is written before isTaskItemShown is read, so the item follows this pass's
        // value. The state's changed signal also leads back here, so setHasTaskWork must stay
        // quiet for an unchanged value or the calls would not end.
        state_->setHasTaskWork(current || state_->jobRun().holdsToolbarItem());
        item_.setShown(state_->isTaskItemShown());
    }

    // The item may outlast the window state, so the state is held weakly and update does nothing
    // once it has gone.
    QPointer<ProjectWindowState> state_;
    GenerationActivity activity_;
    GenerationProgressToolbarItem& item_;
};

}  // namespace

// Translates the service's install kinds into the notifications' own enum, so neither type needs
// to know the other. The lambda keeps plain pointers, which the connection covers: the service is
// its sender and the notices are its context.
void followUpscalerInstallState(LocalUpscaleService& service, WorkNotificationService& notices) {
    auto publish = [service = &service, notices = &notices] {
        using K = LocalUpscaleService::InstallState::Kind;
        UpscalerInstallState state = UpscalerInstallState::notInstalled;
        // There is no default case, so a compiler that warns about unhandled enumerators can point
        // here when a new kind is added.
        switch (service->installState().kind) {
        case K::downloading: state = UpscalerInstallState::downloading; break;
        case K::failed: state = UpscalerInstallState::failed; break;
        case K::notInstalled: state = UpscalerInstallState::notInstalled; break;
        case K::ready: state = UpscalerInstallState::ready; break;
        }
        notices->upscalerStateChanged(state, QString::fromStdString(service->upscaler().displayName));
    };
    // The notices' object as the context: nothing arrives once they are gone.
    QObject::connect(&service, &LocalUpscaleService::installStateChanged, &notices, publish);
    // Reports the state the service already has, since the signal tells of later changes only.
    publish();
}

// Fills a table of callbacks for the settings view, which thereby needs no knowledge of the
// service type. A section of another class, or a null one, is left as it is.
void attachUpscalerStorage(QWidget* section, LocalUpscaleService& service, GenerationService* generation) {
    auto* view = qobject_cast<LocalGenerationSettingsView*>(section);
    if (!view) return;
    // The view keeps the callbacks and may outlive the service. Each one therefore checks this
    // pointer and has an answer for a missing service: zero bytes, false or a message.
    QPointer<LocalUpscaleService> s(&service);
    LocalGenerationSettingsView::UpscalerStorage storage;
    storage.displayName = QString::fromStdString(service.upscaler().displayName);
    storage.storageBytes = [s]() -> std::int64_t { return s ? s->storageBytes() : 0; };
    // A returned text is the reason the removal is refused, and no value means there is none. A
    // missing service has to answer with a text, because an empty optional would read as
    // permission.
    storage.removalRefusal = [s]() -> std::optional<std::string> {
        if (!s) return std::string("Upscaling is not available.");
        return s->removalRefusal();
    };
    storage.remove = [s]() -> std::optional<std::string> {
        if (!s) return std::string("Upscaling is not available.");
        return s->removeUpscaler();
    };
    QPointer<GenerationService> g(generation);
    // The caller's context object bounds the connections: when it is destroyed they end, and
    // changed is not called any more. Without a generation service the two storage signals still
    // work.
    storage.observe = [s, g](QObject* context, std::function<void()> changed) {
        if (!s) return;
        QObject::connect(s, &LocalUpscaleService::installStateChanged, context, changed);
        QObject::connect(s, &LocalUpscaleService::storageChanged, context, changed);
        // An upscale that starts or ends changes whether the files may go.
        if (g) QObject::connect(g, &GenerationService::jobsChanged, context, changed);
    };
    storage.holdsFiles = [s](const std::filesystem::path& folder) { return s && s->folderHoldsUpscalerFiles(folder); };
    // A missing service still gives a future that is already finished and holds the message, so
    // the caller can wait on the result in the same way in both cases.
    storage.install = [s](const std::filesystem::path& folder) -> QFuture<std::optional<std::string>> {
        if (!s) return QtFuture::makeReadyFuture(std::optional<std::string>("Upscaling is not available."));
        return s->installFromFolder(folder);
    };
    storage.isInstalling = [s] { return s && s->isInstallingFromFolder(); };
    view->setUpscalerStorage(std::move(storage));
}

// Builds the plain section first and adds the upscaler to it, so a container without the upscale
// service still yields a usable section. Registration is checked before each resolve.
QWidget* makeLocalGenerationSettingsWithUpscaler(ServiceContainer& container, QWidget* parent) {
    QWidget* section = makeLocalGenerationSettingsPart(container, parent);
    if (!container.isRegistered(serviceName)) return section;
    GenerationService* generation = container.isRegistered(services::generationService)
                                        ? &container.resolve<GenerationService>(services::generationService)
                                        : nullptr;
    attachUpscalerStorage(section, container.resolve<LocalUpscaleService>(serviceName), generation);
    return section;
}

// The factory resolves the generation service, the worker gate and the settings without asking
// whether they are registered, so these must be in the container before the upscale service is
// built. The last argument is the teardown, which shuts the service down.
void registerUpscaleServices(ServiceContainer& container) {
    container.addSingleton<LocalUpscaleService>(
        serviceName, ServiceIsolation::mainThread, [](ServiceContainer& c) {
            auto& generation = c.resolve<GenerationService>(services::generationService);
            const ContainerConfig config = ContainerConfig::standard();
            const auto working = config.stagingDirectory("LocalUpscale");
            // When no staging directory is available, the worker's temporary files go to a folder
            // of the same name in the runtime directory.
            const std::filesystem::path temporary = working.value_or(config.runtimeDirectory / "LocalUpscale");
            const auto bundle = LocalWorkerBundle::application(QCoreApplication::applicationDirPath().toStdString(),
                                                               temporary, config.dataDirectory);
            LocalUpscaleService::Dependencies d;
            // Another pin table (a development build's own upscaler) replaces the built-in pins.
            if (const char* pins = std::getenv("VARDEL_UPSCALER_PINS"); pins && *pins) {
                // The read is limited to 1 << 20 bytes, which is 1,048,576 or 1 MiB. An unset or
                // empty variable does not get this far.
                const BoundedFileRead read = readBoundedRegularFile(pins, std::size_t{1} << 20);
                // Both failures, an unreadable file and a table that withPins rejects, are logged
                // and leave d.upscaler as it was, so a bad table does not stop the service from
                // being built.
                if (!read.ok()) AppLogger::generation().error("The upscaler pin table {} is not used: it {}", pins, read.reason);
                else if (auto table = d.upscaler.withPins(read.bytes)) d.upscaler = std::move(*table);
                else AppLogger::generation().error("The upscaler pin table {} is not usable", pins);
            }
            d.events = &generation;
            d.eventsObject = &generation;
            d.gate = &c.resolve<LocalWorkerGate>(services::localWorkerGate);
            // Beside the model store's folder, in the container's data folder.
            d.rootDirectory = c.isRegistered(services::localModelStore)
                                  ? c.resolve<LocalModelStore>(services::localModelStore).rootDirectory().parent_path() /
                                        "LocalUpscalers"
                                  : config.dataDirectory / "LocalUpscalers";
            // The asset server's mirrors and the model hub of the models' settings.
            auto& settings = c.resolve<AppSettings>(services::appDefaults);
            // The key is passed with its explicit size, so it need not end in a null character. A
            // missing setting becomes an empty string, and spaces around a typed address are cut
            // off.
            d.assetServer = settings.stringValue(QString::fromUtf8(localModelAssetServerKey.data(), localModelAssetServerKey.size()))
                                .value_or(QString())
                                .trimmed()
                                .toStdString();
            d.hub = localModelHubAccess(settings);
            // An empty endpoint in the settings means the public hub.
            if (d.hub.endpoint.empty()) d.hub.endpoint = std::string(HubAccess::publicHub);
            // Upscaling always runs the native worker.
            d.makeWorker = [bundle]() -> std::shared_ptr<SubprocessWorker> {
                // The runtime is looked up at each call, from a bundle captured by value, so the
                // function does not depend on this factory's locals. A null result tells the
                // service that no worker could be made.
                auto runtime = LocalWorkerRuntime::native(bundle);
                if (!runtime) return nullptr;
                return std::make_shared<SubprocessWorker>(std::move(*runtime), &SubprocessWorker::logExit);
            };
            // Both conditions have to hold: the host can run a local worker, and the bundle has a
            // native runtime. The second is the same lookup makeWorker does, so the two agree on
            // what is available.
            d.checkSupport = [bundle] { return hostCanRunLocalWorker() && LocalWorkerRuntime::native(bundle).has_value(); };
            // The dependencies are moved away here, so every field of d must be filled in before
            // this line.
            auto service = std::make_shared<LocalUpscaleService>(std::move(d));
            // The generation service receives the same shared pointer the container gets from the
            // return below, so both refer to one instance.
            generation.registerBackend(service);
            if (c.isRegistered(services::workNotifications))
                followUpscalerInstallState(*service, c.resolve<WorkNotificationService>(services::workNotifications));
            return service;
        },
        [](LocalUpscaleService& service) { service.shutdown(); });
}

// Either service may be missing. The window still gets an upscaler then, built with null pointers,
// so the code that asks it need not handle a window without one.
void attachWindowUpscale(ProjectWindowState& state, ServiceContainer& container, QWidget* window) {
    LocalUpscaleService* service =
        container.isRegistered(serviceName) ? &container.resolve<LocalUpscaleService>(serviceName) : nullptr;
    GenerationService* generation = container.isRegistered(services::generationService)
                                        ? &container.resolve<GenerationService>(services::generationService)
                                        : nullptr;
    auto upscaler = std::make_shared<ProjectWindowUpscale>(state, service, generation);
    // The presenter takes the model by reference and so has to be made before the next line moves
    // the shared pointer away. The move leaves the model at the same address, because only the
    // pointer changes hands.
    new UpscalePresenter(upscaler->model(), window);
    state.setUpscaler(std::move(upscaler));
}

// Gathers what the toolbar item needs, creates it, and then ties its visibility to the window
// through TaskItemPresence.
QWidget* makeWindowTaskItem(ProjectWindowPartContext& context) {
    ServiceContainer& container = context.container;
    if (!container.isRegistered(services::generationService)) return nullptr;
    auto& service = container.resolve<GenerationService>(services::generationService);
    ProjectWindowState& state = context.state;
    std::string projectName;
    // The name is a nicety, so neither a missing project nor a failing read stops the item: in
    // both cases projectName stays empty.
    try {
        auto object = state.services().projectService.context().objectWithId(ProjectEntity::entityName,
                                                                             state.activeProjectID());
        if (object) projectName = std::static_pointer_cast<ProjectEntity>(object)->name();
    } catch (const std::exception&) {
        // A project that cannot be read shows its outputs' folders without its name.
    }
    // Stays empty when the window has no refresh coordinator or the coordinator has no resolved
    // folder.
    std::optional<std::filesystem::path> folder;
    if (auto* coordinator = state.refreshCoordinator()) folder = coordinator->resolvedFolderURL();
    // The canvas the item asks for the current generation: the window's project, no run of its own.
    auto* canvas = new GenerateCanvasModel();
    // The project is fixed when the item is made, as it is for TaskItemPresence.
    canvas->projectID = state.activeProjectID();
    QPointer<ProjectWindowState> s(&state);
    GenerationProgressToolbarItem::Actions actions;
    actions.onShowInLibrary = [s](const std::string& path) {
        if (!s) return;
        // For "a/b.png" the slash is at 1 and the name shown is "b.png". Without a slash the whole
        // path is the name.
        const auto slash = path.rfind('/');
        s->showInLibrary(LibraryFileReference::path(path), slash == std::string::npos ? path : path.substr(slash + 1));
    };
    actions.onShowInGenerate = [s] {
        if (s) s->showSection(AppSection::generate);
    };
    auto* item = new GenerationProgressToolbarItem(service, *canvas, state.jobRun(), std::move(projectName),
                                                   std::move(folder), std::move(actions), context.parent);
    // The canvas had to exist before the item, whose constructor takes it by reference, so it gets
    // its owner only now. From here on it is deleted with the item.
    canvas->setParent(item);
    // The run's saved outputs show their library thumbnails.
    if (container.isRegistered(services::thumbnailService))
        item->runPopover().useLibraryThumbnails(
            std::make_shared<ServiceThumbnailTileSource>(container.resolve<ThumbnailService>(services::thumbnailService)),
            nullptr, [s]() -> std::optional<std::filesystem::path> {
                // The folder is asked for at each call, unlike the copy given to the item above,
                // so thumbnails follow a project folder that is resolved later or moves.
                auto* coordinator = s ? s->refreshCoordinator() : nullptr;
                return coordinator ? coordinator->resolvedFolderURL() : std::nullopt;
            });
    item->setObjectName(QStringLiteral("taskItem"));
    // Not stored anywhere because the item owns it as its parent. It is made last, since its
    // constructor already sets whether the item is shown.
    new TaskItemPresence(state, service, *item);
    return item;
}

}  // namespace vardel
