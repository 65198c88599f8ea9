// The application's registrations, made for real from a test configuration: nothing is made before
// it is asked for, views answer their singleton, the library lives in memory, and a library that
// cannot be opened still gives working services with the failure kept.
#include "Vardel/comfyui/comfyui_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/local/local_generation_service.h"
#include "Vardel/modelstore/local_model_store.h"
#include "Vardel/shell/local_generation_services.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_service_registration.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/persistence_manager.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/settings_models.h"
#include "Vardel/shell/standard_services.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
namespace names = services;

class StandardServicesTest : public ::testing::Test {
protected:
    fs::path root() const { return fs::path(dir.path().toStdString()); }
    QTemporaryDir dir;
};

TEST_F(StandardServicesTest, ServicesAreMadeWhenAskedForWithTheirDependenciesFirst) {
    const ContainerConfig config = ContainerConfig::forTests(root());
    ServiceContainer c;
    registerStandardServices(c, config);
    EXPECT_TRUE(c.buildOrder().empty());

    auto& projects = c.resolve<ProjectService>(names::projectService);
    const auto order = c.buildOrder();
    const auto position = [&](std::string_view name) {
        return std::find(order.begin(), order.end(), std::string(name)) - order.begin();
    };
    EXPECT_LT(position(names::persistenceManager), position(names::library));
    EXPECT_LT(position(names::library), position(names::folderScanService));
    EXPECT_LT(position(names::folderScanService), position(names::projectService));
    // Scans and removals reach thumbnails only when they need one: the service is not made yet, but
    // its registration is, before the scan service, so it outlives the scans' passes at quit.
    EXPECT_LT(position(names::thumbnailServiceRegistration), position(names::folderScanService));
    EXPECT_FALSE(c.resolve<ThumbnailServiceRegistration>(names::thumbnailServiceRegistration).isMade());
    EXPECT_FALSE(c.isBuilt(names::projectRefreshService));
    EXPECT_FALSE(c.isBuilt(names::mediaService));

    // The library is in memory: a project saved through the service leaves no file behind.
    EXPECT_TRUE(c.resolve<LibraryAccess>(names::library).isLoaded);
    const fs::path folder = root() / "Shots";
    fs::create_directories(folder);
    auto project = projects.createProject("Shots", folder);
    ASSERT_TRUE(project);
    EXPECT_TRUE(fetchProject(projects, project->id()));
    EXPECT_FALSE(fs::exists(config.storeFile()));

    // Views answer the one object behind them.
    EXPECT_EQ(&c.resolve<ThumbnailBackfilling>(names::thumbnailBackfilling),
              static_cast<ThumbnailBackfilling*>(&c.resolve<ThumbnailService>(names::thumbnailService)));
    EXPECT_EQ(&c.resolve<FolderWatching>(names::folderWatching),
              static_cast<FolderWatching*>(&c.resolve<FolderWatcherService>(names::folderWatcherService)));
    EXPECT_EQ(&c.resolve<ObjectContext>(names::managedObjectContext), &projects.context());
    EXPECT_EQ(&c.resolve<ThumbnailService>(names::thumbnailService).store(),
              &c.resolve<ThumbnailStore>(names::thumbnailStore));

    // The generation service starts with no backend and no job.
    auto& generation = c.resolve<GenerationService>(names::generationService);
    EXPECT_TRUE(generation.backends().empty());
    EXPECT_TRUE(generation.jobs().empty());

    // The refresh and media services come up over the same library.
    c.resolve<MediaService>(names::mediaService);
    const auto later = c.buildOrder();
    EXPECT_LT(std::find(later.begin(), later.end(), std::string(names::thumbnailServiceRegistration)),
              std::find(later.begin(), later.end(), std::string(names::mediaService)));
    auto coordinator = c.resolve<ProjectRefreshService>(names::projectRefreshService).coordinator(project->id());
    EXPECT_TRUE(coordinator);
}

TEST_F(StandardServicesTest, ALibraryThatCannotBeOpenedLeavesItsFailureAndWorkingServices) {
    ContainerConfig config = ContainerConfig::forTests(root());
    config.inMemoryStore = false;
    // A folder where the store file should be cannot be opened as a database.
    fs::create_directories(config.storeFile());
    ServiceContainer c;
    registerStandardServices(c, config);
    auto& manager = c.resolve<PersistenceManager>(names::persistenceManager);
    EXPECT_TRUE(manager.loadError().has_value());
    EXPECT_FALSE(c.resolve<LibraryAccess>(names::library).isLoaded);
    auto& projects = c.resolve<ProjectService>(names::projectService);
    EXPECT_TRUE(projects.recentProjects().empty());
    EXPECT_TRUE(fs::is_directory(config.storeFile()));  // nothing was put in its place
}

TEST_F(StandardServicesTest, SettingsAndStateAreTheContainersOwn) {
    const ContainerConfig config = ContainerConfig::forTests(root());
    {
        ServiceContainer c;
        registerStandardServices(c, config);
        c.resolve<AppSettings>(names::appDefaults).setBool("picker.reopenLastProject", false);
        EXPECT_EQ(&c.resolve<AppState>(names::appState), &c.resolve<AppState>(names::appState));
    }
    ServiceContainer again;
    registerStandardServices(again, config);
    EXPECT_EQ(again.resolve<AppSettings>(names::appDefaults).boolValue("picker.reopenLastProject"), false);
    EXPECT_TRUE(fs::exists(config.settingsFile));
}

TEST_F(StandardServicesTest, TheLocalGenerationServiceIsTheGenerationServicesLocalBackend) {
    const ContainerConfig config = ContainerConfig::forTests(root());
    ServiceContainer c;
    registerStandardServices(c, config);
    EXPECT_FALSE(c.isBuilt(names::localGenerationService));
    auto& generation = c.resolve<GenerationService>(names::generationService);
    EXPECT_TRUE(generation.backends().empty());

    auto& local = c.resolve<LocalGenerationService>(names::localGenerationService);
    ASSERT_EQ(generation.backends().size(), 1u);
    EXPECT_EQ(generation.backends()[0].get(), static_cast<GenerationBackend*>(&local));
    EXPECT_EQ(generation.backends()[0]->backendID(), GenerationBackendID::localMLX);
    EXPECT_TRUE(local.verifiesModelOnLoadFailure);
    EXPECT_EQ(&c.resolve<LocalModelUseCoordinating>(names::localModelUse),
              static_cast<LocalModelUseCoordinating*>(&local));
    EXPECT_TRUE(c.isBuilt(names::localWorkerGate));
    // Its files are staged in the per-user private folder, never in the shared temporary one.
    EXPECT_EQ(local.stagingDirectory().parent_path(), config.runtimeDirectory / "LocalGeneration");
    EXPECT_EQ(fs::status(config.runtimeDirectory / "LocalGeneration").permissions() & fs::perms::all,
              fs::perms::owner_all);
    c.shutDownBuiltServices();
    EXPECT_EQ(local.pendingCount(), 0u);
}

TEST_F(StandardServicesTest, TheLocalModelStoreLivesInTheDataFolderAndTheServiceChecksModelsThroughIt) {
    const ContainerConfig config = ContainerConfig::forTests(root());
    {
        ServiceContainer c;
        registerStandardServices(c, config);
        c.resolve<AppSettings>(names::appDefaults)
            .setString(QString::fromUtf8(localModelAssetServerKey.data()), " https://assets.example.com/vardel ");
        auto& store = c.resolve<LocalModelStore>(names::localModelStore);
        EXPECT_EQ(store.rootDirectory(), config.dataDirectory / "LocalModels");
        EXPECT_EQ(store.sources().manifestURL(), std::optional<std::string>("https://assets.example.com/vardel/models/v1.json"));
        EXPECT_EQ(store.sources().cacheURL(), config.dataDirectory / "LocalModels" / "sources" / "v1.json");
        // Creating the store touches no file and does not make the generation service.
        EXPECT_FALSE(fs::exists(store.rootDirectory()));
        EXPECT_FALSE(c.isBuilt(names::localGenerationService));
        EXPECT_EQ(store.catalog(), LocalModelDescriptor::catalog());
    }
    {
        // Without the setting the hub alone serves; the generation service's load-failure check
        // is the store's verifier, so making the service makes the store.
        ServiceContainer c;
        registerStandardServices(c, config);
        c.resolve<AppSettings>(names::appDefaults).remove(QString::fromUtf8(localModelAssetServerKey.data()));
        c.resolve<LocalGenerationService>(names::localGenerationService);
        EXPECT_TRUE(c.isBuilt(names::localModelStore));
        EXPECT_FALSE(c.resolve<LocalModelStore>(names::localModelStore).sources().manifestURL());
        c.shutDownBuiltServices();
    }
}

TEST_F(StandardServicesTest, StagingFoldersArePrivateToTheUser) {
    const ContainerConfig config = ContainerConfig::forTests(root());
    const auto staging = config.stagingDirectory("LocalGeneration");
    ASSERT_TRUE(staging);
    EXPECT_EQ(staging->parent_path(), config.runtimeDirectory);
    for (const fs::path& dir : {config.runtimeDirectory, *staging})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    // A folder that was left open to others is closed again.
    fs::permissions(*staging, fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(config.stagingDirectory("LocalGeneration"));
    EXPECT_EQ(fs::status(*staging).permissions() & fs::perms::all, fs::perms::owner_all);
    // A link planted in its place is refused.
    fs::create_directories(root() / "elsewhere");
    fs::create_directory_symlink(root() / "elsewhere", config.runtimeDirectory / "Planted");
    EXPECT_FALSE(config.stagingDirectory("Planted"));
    EXPECT_FALSE(config.stagingDirectory("../escape"));
}

TEST_F(StandardServicesTest, TheComfyUIBackendJoinsTheGenerationServiceAndBacksTheSettings) {
    const ContainerConfig config = ContainerConfig::forTests(root());
    ServiceContainer c;
    registerStandardServices(c, config);
    auto& defaults = c.resolve<AppSettings>(names::appDefaults);
    defaults.setString("comfyUI.host", "192.168.1.20");
    defaults.setString("comfyUI.plaintextHost", "192.168.1.20");
    auto& generation = c.resolve<GenerationService>(names::generationService);
    EXPECT_TRUE(generation.backends().empty());
    auto& comfy = c.resolve<ComfyUIService>(names::comfyUIService);
    ASSERT_EQ(generation.backends().size(), 1u);
    EXPECT_EQ(generation.backends()[0].get(), static_cast<GenerationBackend*>(&comfy));
    EXPECT_EQ(comfy.backendID(), GenerationBackendID::comfyUI);
    // Made after the TLS migration over the application's settings.
    EXPECT_EQ(defaults.boolValue("comfyUI.useTLS"), false);
    EXPECT_FALSE(defaults.contains("comfyUI.plaintextHost"));
    EXPECT_EQ(comfy.connectionStatus(), comfy::ComfyUIConnectionStatus::disconnected());

    // The settings window's backend is the service: its test reads the stored settings.
    defaults.remove("comfyUI.host");
    auto& backend = c.resolve<ComfyUISettingsBackend>(names::comfyUISettingsBackend);
    std::optional<ComfyUIConnectionStatus> tested;
    backend.testConnection({}, [&](ComfyUIConnectionStatus status) { tested = status; });
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->kind, ComfyUIConnectionStatus::Kind::error);
    EXPECT_EQ(tested->message, "Host not configured");
    c.shutDownBuiltServices();
}

}  // namespace
}  // namespace vardel
