#include "Vardel/shell/vardel_shell.h"

#include "Vardel/components/component_accessibility.h"
#include "Vardel/app/base/component_settings.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/shell/application_identity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/persistence_manager.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_shortcuts.h"
#include "Vardel/app/app_state.h"
#include "Vardel/shell/app_theme.h"
#include "Vardel/app/container_config.h"
#include "Vardel/shell/desktop_appearance.h"
#include "Vardel/app/file_uri.h"
#include "Vardel/shell/launch_restore.h"
#include "Vardel/shell/library_load_error.h"
#include "Vardel/app/project_opening.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/shell_dialogs.h"
#include "Vardel/app/shell_notifications.h"
#include "Vardel/shell/shell_window.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/shell/start_view.h"
#include "Vardel/app/toolbar_migration.h"
#include "Vardel/app/window_command_context.h"
#include "Vardel/shell/window_manager.h"
#include "Vardel/shell/window_menu_bar.h"
#include "Vardel/shell/product_links.h"
#include "Vardel/app/settings_models.h"
#include "Vardel/shell/settings_window.h"
#include "Vardel/shell/software_updates.h"
#include "Vardel/app/work_notifications.h"
#include "Vardel/support/queued_continuation.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QUndoStack>
#include <QWindow>
#include <QComboBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace names = services;

namespace {

// The shell's settings as the shared components read them; nothing once the settings are gone.
class ShellSettingsReader final : public SettingsReader {
public:
    explicit ShellSettingsReader(AppSettings& settings) : settings_(&settings) {}
    QVariant value(const QString& key) const override { return settings_ ? settings_->value(key) : QVariant(); }

private:
    QPointer<AppSettings> settings_;
};

}  // namespace

VardelShell::VardelShell(ServiceContainer& container, const ContainerConfig& config, ShellPlatform platform,
                         QObject* parent)
    : QObject(parent), container_(container), config_(config), platform_(std::move(platform)) {}

VardelShell::~VardelShell() {
    // The notifications outlive the frame: a later click opens nothing.
    if (auto* notifications = container_.builtInstance<WorkNotificationService>(names::workNotifications))
        notifications->openProject = [](const QUuid&) {};
    if (windows_) windows_->closeAll();
    if (desktop_) setAccessibilityPreferences(nullptr);
    // The windows first: the project picker's view cancels the launch restore as it goes.
    windows_.reset();
    restore_.reset();
    QuickLookCoordinator::setSettings(nullptr);
}

bool VardelShell::libraryLoaded() const {
    return container_.resolve<LibraryAccess>(names::library).isLoaded &&
           !container_.resolve<PersistenceManager>(names::persistenceManager).damageInUse();
}

void VardelShell::libraryDamaged(const QString& message) {
    auto& manager = container_.resolve<PersistenceManager>(names::persistenceManager);
    if (manager.damageInUse() || !windows_) return;
    manager.noteDamageInUse(message.toStdString());
    AppLogger::coreData().error("The library is damaged; the windows show why and the next launch repairs it");
    for (ShellWindow* window : windows_->allWindows()) {
        if (!window || window->kind() == ShellWindow::Kind::settings) continue;
        if (QWidget* content = window->takeCentralWidget()) {
            content->setParent(window);
            content->hide();
        }
        window->setCentralWidget(loadErrorView(*window));
    }
}

void VardelShell::start(bool openRequestFollows) {
    // The library first: loading it is what everything else waits for, and a failed load is
    // kept for the windows to show.
    container_.resolve<ObjectContext>(names::managedObjectContext);
    if (const auto& access = container_.resolve<LibraryAccess>(names::library); access.isLoaded && access.store)
        connect(&access.store->notifier(), &StoreNotifier::damaged, this, &VardelShell::libraryDamaged);
    journal_.record("library");
    AppSettings& defaults = container_.resolve<AppSettings>(names::appDefaults);
    // The shared preview plays at the volume the viewer's players use.
    QuickLookCoordinator::setSettings(std::make_shared<ShellSettingsReader>(defaults));
    // Stills Qt cannot read (HEIC, TIFF) preview through the decoder of the thumbnail files.
    QuickLookCoordinator::setStillDecoder(
        [](const std::filesystem::path& file) { return ThumbnailImageCache::decodeFile(file); });
    journal_.record("appDefaults");
    runToolbarMigrations(defaults);
    journal_.record("toolbarMigrations");

    AppState& state = container_.resolve<AppState>(names::appState);
    ProjectService& projects = container_.resolve<ProjectService>(names::projectService);
    journal_.record("services");

    // Before the first window: assistive tools meet a stepper as one adjustable element with its
    // value, and the program's own buttons with their state, from the first question on.
    installComponentAccessibility();
    // The look before the first window, so that it never shows in another.
    if (platform_.desktopAppearance) desktop_ = platform_.desktopAppearance();
    // The shared controls ask the desktop whether to animate.
    if (desktop_)
        setAccessibilityPreferences(
            std::shared_ptr<const AccessibilityPreferences>(std::shared_ptr<void>(), desktop_.get()));
    theme_ = std::make_unique<ThemeController>(defaults, desktop_.get());
    theme_->apply();
    journal_.record("appearance");

    QuitController::Dependencies q;
    q.state = &state;
    q.jobs = [this]() -> std::optional<std::vector<GenerationJobSummary>> {
        if (generationJobs) return generationJobs();
        // A generation service that was never made has no jobs; it is not made to ask it.
        const auto* generation = container_.builtInstance<GenerationService>(names::generationService);
        if (!generation) return std::nullopt;
        std::vector<GenerationJobSummary> jobs;
        for (const GenerationJob& job : generation->jobs()) jobs.push_back({job.backend, job.status.isLive()});
        return jobs;
    };
    q.watchJobs = [this](std::function<void()> changed) -> QMetaObject::Connection {
        const auto* generation = container_.builtInstance<GenerationService>(names::generationService);
        if (!generation) return {};
        return connect(generation, &GenerationService::jobsChanged, this, std::move(changed));
    };
    q.mediaService = [this] { return container_.builtInstance<MediaService>(names::mediaService); };
    q.flushPendingSaves = [this] {
        container_.resolve<ShellNotifications>(names::shellNotifications).postFlushPendingSaves();
    };
    q.shutDownServices = [this] { container_.shutDownBuiltServices(); };
    q.finish = [this](int code) {
        if (windows_) windows_->closeAll();
        if (platform_.exit) platform_.exit(code);
    };
    q.prompts = platform_.quitPrompts;
    quit_ = std::make_unique<QuitController>(std::move(q));

    recents_ = std::make_unique<RecentProjectsMenuModel>(projects);

    WindowManager::Content content;
    content.picker = [this](ShellWindow& w) { fillPicker(w); };
    content.project = [this](ShellWindow& w, const QUuid& id) { fillProjectWindow(w, id); };
    content.settings = [this](ShellWindow& w) { fillSettings(w); };
    content.everyWindow = [this](ShellWindow& w) { installWindowActions(w); };
    windows_ = std::make_unique<WindowManager>(state, projects, defaults, std::move(content));
    windows_->setQuitController(quit_.get());
    if (platform_.availableArea) windows_->setAvailableArea(platform_.availableArea);
    if (!container_.isRegistered(names::settingsOpening))
        container_.addUnscoped<SettingsOpening>(std::string(names::settingsOpening), ServiceIsolation::mainThread,
                                                [this](ServiceContainer&) -> SettingsOpening& { return *windows_; });
    connect(windows_.get(), &WindowManager::windowCameUp, this, [this](ShellWindow* window) {
        Q_EMIT windowCameUp(window->identifier());
        connect(window, &ShellWindow::firstPaint, this, [this] {
            if (firstPaintAnnounced_) return;
            firstPaintAnnounced_ = true;
            Q_EMIT firstWindowPainted();
        });
    });

    PickerRestoreHooks hooks;
    // The start window's content answers when it installed its own hooks.
    hooks.isReadyForSelection = [this] {
        return pickerHooks_.isReadyForSelection ? pickerHooks_.isReadyForSelection() : pickerReady_;
    };
    hooks.setReadyForSelection = [this](bool ready) {
        if (pickerHooks_.setReadyForSelection) pickerHooks_.setReadyForSelection(ready);
        else pickerReady_ = ready;
    };
    hooks.isScanFailedAlertShowing = [this] {
        return pickerHooks_.isScanFailedAlertShowing && pickerHooks_.isScanFailedAlertShowing();
    };
    hooks.openProject = [this](const QUuid& id, bool pending) {
        if (pickerHooks_.openProject) pickerHooks_.openProject(id, pending);
        else pickerOpenProject(id, pending);
    };
    hooks.dismissPicker = [this] { windows_->dismissPicker(); };
    hooks.projectWindowInventory = [this] { return windows_->projectWindowNumbers(); };
    RestoreClock& clock = platform_.restoreClock ? *platform_.restoreClock : eventLoopRestoreClock();
    restore_ = std::make_unique<LaunchRestore>(state, defaults, std::move(hooks), clock);
    connect(windows_.get(), &WindowManager::pickerAppeared, restore_.get(), &LaunchRestore::pickerAppeared);

    if (!openRequestFollows) {
        windows_->openPicker();
        journal_.record("startWindow");
    }

    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState applicationState) {
            if (applicationState != Qt::ApplicationActive) return;
            if (auto* events = container_.builtInstance<MountActivationEvents>(names::mountActivationEvents))
                events->applicationBecameActive();
        });
        connect(app, &QGuiApplication::commitDataRequest, this, [this] { requestQuit(QuitReason::sessionEnd); });
    }
    QTimer::singleShot(0, this, &VardelShell::launchWork);
}

void VardelShell::launchWork() {
    journal_.record("launchWork");
    restoreProjectsAfterReset();
    connectWorkNotifications();
    journal_.record("workNotifications");
    if (platform_.launchPasses) {
        container_.resolve<PersistenceManager>(names::persistenceManager).startLaunchPasses(false);
        journal_.record("libraryPasses");
    }
    QTimer::singleShot(0, this, [this] {
        container_.resolve<AppState>(names::appState).isLaunchRestorationFinished = true;
        journal_.record("launchRestorationFinished");
        launchWorkDone_ = true;
        Q_EMIT launchWorkFinished();
    });
}

void VardelShell::restoreProjectsAfterReset() {
    if (!libraryLoaded()) return;
    const auto projects = container_.resolve<PersistenceManager>(names::persistenceManager).takeProjectsToRestore();
    if (projects.empty()) return;
    ProjectService& service = container_.resolve<ProjectService>(names::projectService);
    int made = 0;
    for (const auto& project : projects) {
        std::error_code ec;
        if (!std::filesystem::is_directory(project.folder, ec)) continue;
        try {
            service.createProject(project.name, project.folder);
            ++made;
        } catch (const std::exception& e) {
            AppLogger::coreData().error("A project of the old library could not be made again: {}", e.what());
        }
    }
    AppLogger::coreData().notice("Made {} of the old library's {} projects again; their folders are indexed anew",
                                 made, projects.size());
}

QWidget* VardelShell::loadErrorView(ShellWindow& window) {
    auto* model = new LibraryLoadErrorModel(container_.resolve<PersistenceManager>(names::persistenceManager),
                                            *platform_.dialogs, [this] { requestQuit(QuitReason::userRequest); },
                                            &window);
    return new LibraryLoadErrorView(*model, &window);
}

void VardelShell::fillPicker(ShellWindow& window) {
    auto* context = new WindowCommandContext(&window);
    QPointer<ShellWindow> guard(&window);
    context->setOpenFolder([this, guard] { chooseFolder(guard); });
    if (!libraryLoaded()) {
        window.setCentralWidget(loadErrorView(window));
        return;
    }
    if (platform_.startWindowContent) {
        StartWindowContext start{container_, window, *platform_.dialogs, *restore_, platform_.chooseFolder,
                                 [this](const QUuid& id) {
                                     openProject(id, container_.resolve<ProjectService>(names::projectService), nullptr,
                                                 container_.resolve<AppState>(names::appState));
                                 },
                                 [this] { windows_->dismissPicker(); }, &pickerHooks_};
        pickerHooks_ = {};
        window.setCentralWidget(platform_.startWindowContent(start));
        return;
    }
    window.setCentralWidget(new StartView(
        *recents_, [this, guard] { chooseFolder(guard); },
        [this](const QUuid& id) { pickerOpenProject(id, false); }, &window));
}

void VardelShell::fillProjectWindow(ShellWindow& window, const QUuid& projectID) {
    auto* context = new WindowCommandContext(&window);
    context->setProjectID(projectID);
    if (!libraryLoaded()) {
        window.setCentralWidget(loadErrorView(window));
        return;
    }
    if (platform_.projectWindowContent) {
        QPointer<VardelShell> self(this);
        ProjectWindowContext project{container_, window, projectID, *platform_.dialogs, platform_.chooseFolder,
                                     [self](const QUuid& id) {
                                         if (self) self->windows_->closeProjectWindow(id);
                                     }};
        window.setCentralWidget(platform_.projectWindowContent(project));
        return;
    }
    ProjectService& projects = container_.resolve<ProjectService>(names::projectService);
    auto project = fetchProject(projects, projectID);
    const QString name = project ? QString::fromStdString(project->name()) : QString();
    const QString folder =
        project && project->folderPath() ? QString::fromStdString(*project->folderPath()) : QString();
    auto* view = new ProjectPlaceholderView(name, folder, &window);
    window.setCentralWidget(view);

    // The window holds the project's folder while it is open, as the project window will.
    auto& refresh = container_.resolve<ProjectRefreshService>(names::projectRefreshService);
    auto coordinator = refresh.coordinator(projectID);
    const auto showStatus = [view, weak = std::weak_ptr(coordinator)] {
        auto c = weak.lock();
        if (!c) return;
        using Status = ProjectRefreshCoordinator::FolderStatus;
        switch (c->folderStatus()) {
        case Status::unknown: view->setFolderStatus("Looking for the folder…"); break;
        case Status::ok: view->setFolderStatus("The folder is ready."); break;
        case Status::broken: view->setFolderStatus("The folder cannot be found."); break;
        }
    };
    QPointer<ProjectPlaceholderView> viewGuard(view);
    coordinator->onFolderChanged([viewGuard, showStatus] {
        if (viewGuard) showStatus();
    });
    coordinator->attachWindow();
    showStatus();
    connect(&window, &QObject::destroyed, this, [coordinator] { coordinator->detachWindow(); });
}

void VardelShell::fillSettings(ShellWindow& window) {
    AppSettings& defaults = container_.resolve<AppSettings>(names::appDefaults);
    auto* comfyUI = new PreferencesViewModel(
        defaults, container_.resolve<ComfyUISettingsBackend>(names::comfyUISettingsBackend), &window);
    LocalGenerationSection local;
    if (platform_.localGenerationSettings)
        local = [this](QWidget* parent) { return platform_.localGenerationSettings(container_, parent); };
    auto* view = new SettingsView(defaults, *theme_,
                                  container_.resolve<WorkNotificationService>(names::workNotifications), *comfyUI,
                                  &window, local);
    window.setCentralWidget(view);
    window.resize(540, 420);
}

void VardelShell::installWindowActions(ShellWindow& window) {
    // Every window has its menu bar; its items carry the window's keys.
    QPointer<ShellWindow> guard(&window);
    // The windows may outlive the frame by a turn of the event loop (their deletion is deferred).
    QPointer<VardelShell> self(this);
    auto* bar = new WindowMenuBar(
        window, [self, guard]() { return self && guard ? self->menuInputs(*guard) : MenuInputs{}; },
        [self, guard](const MenuItem& item) {
            if (self && guard) self->performMenuItem(*guard, item);
        });
    QPointer<WindowMenuBar> barGuard(bar);
    const auto soon = [barGuard] {
        if (barGuard) barGuard->scheduleRefresh();
    };
    connect(&container_.resolve<AppSettings>(names::appDefaults), &AppSettings::changed, bar, soon);
    if (recents_) connect(recents_.get(), &RecentProjectsMenuModel::itemsChanged, bar, soon);
    // The window's context comes with its content, after this; the first refresh finds it.
    bar->scheduleRefresh();
}

MenuInputs VardelShell::menuInputs(ShellWindow& window) {
    MenuInputs in;
    AppSettings& defaults = container_.resolve<AppSettings>(names::appDefaults);
    in.isGenerationEnabled = defaults.boolValue(QStringLiteral("generation.visible"), true);
    in.fillsGridThumbnails = defaults.boolValue(QStringLiteral("grid.fillsThumbnails"), true);
    if (auto* context = WindowCommandContext::of(&window)) {
        // Follow the context's changes from the first time it is seen.
        if (!context->property("vardelMenuHooked").toBool()) {
            context->setProperty("vardelMenuHooked", true);
            QPointer<ShellWindow> guard(&window);
            connect(context, &WindowCommandContext::changed, this, [guard] {
                if (!guard) return;
                if (auto* bar = guard->findChild<WindowMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
                    bar->scheduleRefresh();
            });
        }
        if (const auto& project = context->projectMenu(); project && project->state) in.project = project->state();
        in.hasFindProjects = bool(context->findProjects());
        in.hasOpenFolder = bool(context->openFolder());
        if (const auto& actions = context->pickerProjectActions()) in.pickerProjectActions = actions->available;
        if (QUndoStack* stack = context->projectUndoStack()) {
            in.canUndo = stack->canUndo();
            in.canRedo = stack->canRedo();
            in.undoText = stack->undoText();
            in.redoText = stack->redoText();
        }
    }
    if (recents_)
        for (const auto& item : recents_->items()) in.recentProjects.push_back({item.id, item.name});
    auto& updater = container_.resolve<Updater>(names::updaterController);
    in.updaterAvailable = updater.isAvailable();
    in.canCheckForUpdates = updater.canCheckForUpdates();
    return in;
}

void VardelShell::openHelp() {
    if (!platform_.openUrl) return;
    const QUrl address = ProductLinks::support();
    QPointer<VardelShell> self(this);
    platform_.openUrl(address, [self, address](bool opened) {
        if (opened || !self || !self->platform_.dialogs) return;
        // No browser took the page: the user gets its address to open by hand.
        self->platform_.dialogs->showAlert(
            AlertText{QStringLiteral("Help Could Not Be Opened"),
                      QStringLiteral("No web browser opened the help page. Copy its address into a browser:\n\n") +
                          address.toString()},
            [] {});
    });
}

void VardelShell::performMenuItem(ShellWindow& window, const MenuItem& item) {
    QPointer<ShellWindow> guard(&window);
    auto* context = WindowCommandContext::of(&window);
    switch (item.command) {
    case MenuCommand::none: return;
    case MenuCommand::about: return showAbout(window);
    case MenuCommand::help: return openHelp();
    case MenuCommand::checkForUpdates: return container_.resolve<Updater>(names::updaterController).checkForUpdates();
    case MenuCommand::settings: return windows_->openSettings();
    case MenuCommand::quit: return requestQuit(QuitReason::userRequest);
    case MenuCommand::closeWindow:
        // After the menu has closed, so the window is not deleted under its own event.
        QTimer::singleShot(0, this, [guard] {
            if (guard) guard->close();
        });
        return;
    case MenuCommand::showProjectPicker: return windows_->openPicker();
    case MenuCommand::openFolder:
        if (context && context->openFolder()) return context->openFolder()();
        return chooseFolder(&window);
    case MenuCommand::openRecent: {
        ProjectService& projects = container_.resolve<ProjectService>(names::projectService);
        openProject(item.uuidArgument, projects,
                    &container_.resolve<ProjectRefreshService>(names::projectRefreshService),
                    container_.resolve<AppState>(names::appState));
        return;
    }
    case MenuCommand::pickerAction:
        if (context && context->pickerProjectActions() && context->pickerProjectActions()->perform)
            context->pickerProjectActions()->perform(static_cast<ProjectCardAction>(item.intArgument));
        return;
    case MenuCommand::find:
        if (context && context->findProjects()) return context->findProjects()();
        break;
    case MenuCommand::undo:
        if (context && context->projectUndoStack()) context->projectUndoStack()->undo();
        return;
    case MenuCommand::redo:
        if (context && context->projectUndoStack()) context->projectUndoStack()->redo();
        return;
    case MenuCommand::fillThumbnails:
        container_.resolve<AppSettings>(names::appDefaults)
            .setBool(QStringLiteral("grid.fillsThumbnails"), !item.checked);
        return;
    default: break;
    }
    // The rest acts on the project window.
    if (context && context->projectMenu() && context->projectMenu()->perform) context->projectMenu()->perform(item);
}

void VardelShell::showAbout(ShellWindow& window) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Vardel"), QString(), QMessageBox::Ok, &window);
    box->setObjectName("aboutVardel");
    box->setIconPixmap(applicationIcon().pixmap(64, 64));
    box->setTextFormat(Qt::RichText);
    box->setText(QStringLiteral("<p align=\"center\"><b>Vardel</b><br>Version ") + applicationVersion().toHtmlEscaped() +
                 QStringLiteral("</p>") + aboutPanelCredits());
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, [this](const QString& link) {
            if (platform_.openUrl) platform_.openUrl(QUrl(link), {});
        });
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void VardelShell::connectWorkNotifications() {
    auto& notifications = container_.resolve<WorkNotificationService>(names::workNotifications);
    notifications.openProject = [this](const QUuid& id) {
        ProjectService& projects = container_.resolve<ProjectService>(names::projectService);
        openProject(id, projects, &container_.resolve<ProjectRefreshService>(names::projectRefreshService),
                    container_.resolve<AppState>(names::appState));
    };
    auto& generation = container_.resolve<GenerationService>(names::generationService);
    QPointer<WorkNotificationService> weak(&notifications);
    connect(&generation, &GenerationService::savedOutputs, &notifications,
            [weak](const SavedGenerationOutputs& outputs) {
                if (weak) weak->outputsSaved(outputs);
            });
    QPointer<GenerationService> source(&generation);
    connect(&generation, &GenerationService::jobsChanged, &notifications, [weak, source] {
        if (weak && source) weak->jobsChanged(source->jobs());
    });
    notifications.jobsChanged(generation.jobs());
    // The project of the active window: no notification for the batch the user looks at.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::focusWindowChanged, this, [weak, this](QWindow*) {
            if (!weak || !windows_) return;
            auto* active = qobject_cast<ShellWindow*>(QApplication::activeWindow());
            if (active && active->projectID()) weak->setKeyProjectID(active->projectID());
            else weak->setKeyProjectID(std::nullopt);
        });
}

void VardelShell::pickerOpenProject(const QUuid& projectID, bool pending) {
    Q_UNUSED(pending);
    if (!pickerReady_) return;
    ProjectService& projects = container_.resolve<ProjectService>(names::projectService);
    if (projects.removingProjectIDs().contains(projectID) || !fetchProject(projects, projectID)) return;
    AppState& state = container_.resolve<AppState>(names::appState);
    state.setPendingProjectToOpen(std::nullopt);
    pickerReady_ = false;
    openProject(projectID, projects, &container_.resolve<ProjectRefreshService>(names::projectRefreshService), state);
    if (!windows_->projectWindows(projectID).empty()) windows_->dismissPicker();
    else pickerReady_ = true;
}

FolderOpening VardelShell::folderOpening() {
    return FolderOpening{container_.resolve<ProjectService>(names::projectService),
                         [this] { return &container_.resolve<ProjectRefreshService>(names::projectRefreshService); },
                         container_.resolve<AppState>(names::appState), *platform_.dialogs, libraryLoaded()};
}

void VardelShell::chooseFolder(QWidget* parent) {
    if (!platform_.chooseFolder) return;
    QPointer<QWidget> from(parent);
    platform_.chooseFolder(parent, [this, from](std::optional<std::filesystem::path> folder) {
        if (!folder) return;
        const bool fromPicker = from && from == windows_->pickerWindow();
        thenQueued(openFolderAsProject(*folder, folderOpening()), this, [this, fromPicker] {
            if (fromPicker && !windows_->projectWindows().empty()) windows_->dismissPicker();
        });
    });
}

bool VardelShell::openRequest(const QStringList& uris) {
    if (uris.isEmpty()) {
        // Bring the application forward: its most recent window, else the start window.
        auto all = windows_->allWindows();
        if (all.empty()) windows_->openPicker();
        else {
            ShellWindow* last = all.back();
            if (last->isMinimized()) last->showNormal();
            last->show();
            last->raise();
            last->activateWindow();
        }
        return true;
    }
    std::vector<std::filesystem::path> paths;
    for (const QString& uri : uris)
        if (auto path = pathFromFileUri(uri.toUtf8())) paths.push_back(*path);
    const std::size_t before = windows_->projectWindows().size();
    const auto settle = [this, before] {
        // The start window goes when the request brought project windows, and comes when no window
        // is there at all.
        if (windows_->allWindows().empty()) windows_->openPicker();
        else if (windows_->pickerWindow() && windows_->projectWindows().size() > before) windows_->dismissPicker();
    };
    // Addresses were given but none was a local file: nothing usable.
    if (paths.empty()) {
        if (windows_->allWindows().empty()) settle();
        return false;
    }
    return openFolders(paths, folderOpening(), settle);
}

void VardelShell::requestQuit(QuitReason reason) {
    if (quit_) quit_->requestQuit(reason);
    else if (platform_.exit) platform_.exit(0);
}

}  // namespace vardel

#include "moc_software_updates.cpp"
#include "moc_vardel_shell.cpp"
