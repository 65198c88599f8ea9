#include "Vardel/shell/standard_services.h"

#include <cerrno>

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/generation/workflow_template_store.h"
#include "Vardel/watching/folder_listing_cache.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/scanning/folder_scan_service.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/fileops/media_service.h"
#include "Vardel/watching/mount_activation_events.h"
#include "Vardel/watching/project_refresh_service.h"
#include "Vardel/watching/project_removal_neighbours.h"
#include "Vardel/thumbnails/thumbnail_service.h"
#include "Vardel/thumbnails/thumbnail_service_registration.h"
#include "Vardel/thumbnails/thumbnail_store.h"
#include "Vardel/library/bookmark_lookup_queue.h"
#include "Vardel/library/collection_service.h"
#include "Vardel/library/duplicate_service.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/persistence_manager.h"
#include "Vardel/library/project_service.h"
#include "Vardel/library/prompt_library_service.h"
#include "Vardel/library/saved_view_service.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/app/shell_notifications.h"
#include "Vardel/shell/shell_services.h"

namespace vardel {

namespace {

using Iso = ServiceIsolation;
namespace names = services;

std::string key(std::string_view name) { return std::string(name); }

ThumbnailServiceRegistration& thumbnails(ServiceContainer& c) {
    return c.resolve<ThumbnailServiceRegistration>(names::thumbnailServiceRegistration);
}

// Thumbnail calls of scans and file operations; the thumbnail service is made by the first call.
// The registration itself is made with the hooks, inside the builder of the service that holds
// them: made before that service, it is destroyed after it, so the service's background passes,
// which its destructor waits for, still find it (made later by a pass, it went first and a pass
// re-keying a thumbnail at quit used it freed).
class ContainerThumbnailHooks : public ThumbnailHooks {
public:
    explicit ContainerThumbnailHooks(ServiceContainer& container) : container_(container) { thumbnails(container); }
    void removeThumbnail(const QUuid& id) override { thumbnails(container_).thumbnailService().removeThumbnail(id); }
    bool rekeyThumbnail(const QUuid& id, const std::string& from, const std::string& to) override {
        return thumbnails(container_).thumbnailService().rekeyThumbnail(id, from, to);
    }

private:
    ServiceContainer& container_;
};

// What a project's removal asks of its neighbours. The refresh service and the thumbnail service
// are only asked when they were made: without them there is no scan to cancel, no back-fill to
// wait for and no thumbnail cache in memory; thumbnail files on disk are removed through the
// thumbnail service all the same, which is made for it.
void noteUsage(ServiceContainer& c) {
    if (c.isRegistered(names::usageActivity)) c.resolve<UsageActivity>(names::usageActivity).noteActiveDay();
}

class ContainerProjectNeighbours : public ProjectServiceNeighbours {
public:
    explicit ContainerProjectNeighbours(ServiceContainer& container) : container_(container) {}

    void cancelRunningScan(const QUuid& projectId) override {
        if (auto* refresh = container_.builtInstance<ProjectRefreshService>(names::projectRefreshService))
            if (auto coordinator = refresh->existingCoordinator(projectId)) coordinator->cancelRunningScan();
    }
    void cancelBackgroundPasses(const QUuid& projectId) override {
        if (auto* scans = container_.builtInstance<FolderScanService>(names::folderScanService))
            scans->cancelBackgroundPasses(projectId);
    }
    QFuture<void> cancelThumbnailBackfillAndWait(const QUuid& projectId, std::chrono::milliseconds timeout) override {
        auto* registration =
            container_.builtInstance<ThumbnailServiceRegistration>(names::thumbnailServiceRegistration);
        if (!registration || !registration->isMade()) return QtFuture::makeReadyFuture();
        ProjectRemovalNeighbours::Services services;
        services.thumbnails = &registration->thumbnailService();
        return ProjectRemovalNeighbours(std::move(services)).cancelThumbnailBackfillAndWait(projectId, timeout);
    }
    void invalidateFolderListings(const QUuid& projectId) override {
        if (auto* listings = container_.builtInstance<FolderListingCache>(names::folderListingCache))
            listings->invalidate(projectId);
    }
    void removeThumbnail(const QUuid& mediaId) override {
        thumbnails(container_).thumbnailService().removeThumbnail(mediaId);
    }
    void noteActiveDay() override { noteUsage(container_); }

private:
    ServiceContainer& container_;
};

}  // namespace

void registerStandardServices(ServiceContainer& c, const ContainerConfig& config) {
    c.addSingleton<AppSettings>(key(names::appDefaults), Iso::mainThread, [config](ServiceContainer&) {
        return std::make_shared<AppSettings>(config.settingsFile);
    });
    c.addSingleton<AppState>(key(names::appState), Iso::mainThread,
                             [](ServiceContainer&) { return std::make_shared<AppState>(); });
    c.addSingleton<ShellNotifications>(key(names::shellNotifications), Iso::mainThread,
                                       [](ServiceContainer&) { return std::make_shared<ShellNotifications>(); });

    c.addSingleton<PersistenceManager>(key(names::persistenceManager), Iso::any, [config](ServiceContainer&) {
        if (config.libraryFolderNotWritable && !config.inMemoryStore)
            return std::make_shared<PersistenceManager>(
                false, config.storeFile(),
                StoreError(StoreError::Domain::file, EACCES,
                           "The library folder " + config.dataDirectory.string() + " cannot be written: " +
                               *config.libraryFolderNotWritable + "."));
        if (!config.inMemoryStore) makePrivateDirectory(config.dataDirectory);
        return std::make_shared<PersistenceManager>(config.inMemoryStore, config.storeFile());
    });
    c.addSingleton<LibraryAccess>(key(names::library), Iso::any, [](ServiceContainer& c) {
        auto& manager = c.resolve<PersistenceManager>(names::persistenceManager);
        auto access = std::make_shared<LibraryAccess>();
        access->isLoaded = manager.container() != nullptr;
        access->store = access->isLoaded ? manager.container() : LibraryStore::openInMemory();
        return access;
    });
    c.addUnscoped<ObjectContext>(key(names::managedObjectContext), Iso::mainThread,
                                 [](ServiceContainer& c) -> ObjectContext& {
                                     return c.resolve<LibraryAccess>(names::library).store->viewContext();
                                 });

    c.addUnscoped<BookmarkLookupQueue>(key(names::statusBookmarkLookups), Iso::any,
                                       [](ServiceContainer&) -> BookmarkLookupQueue& {
                                           return BookmarkLookupQueue::statusBookmarkLookups();
                                       });
    c.addUnscoped<BookmarkLookupQueue>(key(names::openingBookmarkLookups), Iso::any,
                                       [](ServiceContainer&) -> BookmarkLookupQueue& {
                                           return BookmarkLookupQueue::openingBookmarkLookups();
                                       });
    c.addUnscoped<BookmarkLookupQueue>(key(names::viewerFileChecks), Iso::any,
                                       [](ServiceContainer&) -> BookmarkLookupQueue& {
                                           return BookmarkLookupQueue::viewerFileChecks();
                                       });

    c.addSingleton<FolderOperationTracker>(key(names::folderOperationTracker), Iso::mainThread, [](ServiceContainer&) {
        return std::make_shared<FolderOperationTracker>();
    });
    c.addSingleton<FolderListingCache>(key(names::folderListingCache), Iso::mainThread,
                                       [](ServiceContainer&) { return std::make_shared<FolderListingCache>(); });

    c.addSingleton<ThumbnailStore>(key(names::thumbnailStore), Iso::any, [config](ServiceContainer&) {
        return std::make_shared<ThumbnailStore>(config.thumbnailsDirectory());
    });
    c.addSingleton<ThumbnailServiceRegistration>(
        key(names::thumbnailServiceRegistration), Iso::any,
        [config](ServiceContainer& c) {
            ThumbnailServiceRegistration::Dependencies d;
            ServiceContainer* container = &c;
            d.container = [container] { return container->resolve<LibraryAccess>(names::library).store; };
            d.bookmarkLookups = &c.resolve<BookmarkLookupQueue>(names::statusBookmarkLookups);
            d.store = &c.resolve<ThumbnailStore>(names::thumbnailStore);
            d.watchMemoryPressure = config.watchMemoryPressure;
            return std::make_shared<ThumbnailServiceRegistration>(std::move(d));
        });
    c.addUnscoped<ThumbnailService>(key(names::thumbnailService), Iso::any, [](ServiceContainer& c) -> ThumbnailService& {
        return thumbnails(c).thumbnailService();
    });
    c.addUnscoped<ThumbnailBackfilling>(key(names::thumbnailBackfilling), Iso::any,
                                        [](ServiceContainer& c) -> ThumbnailBackfilling& {
                                            return thumbnails(c).thumbnailBackfilling();
                                        });

    c.addSingleton<FolderWatcherService>(key(names::folderWatcherService), Iso::mainThread,
                                         [](ServiceContainer&) { return std::make_shared<FolderWatcherService>(); });
    c.addUnscoped<FolderWatching>(key(names::folderWatching), Iso::mainThread,
                                  [](ServiceContainer& c) -> FolderWatching& {
                                      return c.resolve<FolderWatcherService>(names::folderWatcherService);
                                  });
    c.addSingleton<MountActivationEvents>(key(names::mountActivationEvents), Iso::mainThread,
                                          [config](ServiceContainer&) -> std::shared_ptr<MountActivationEvents> {
                                              if (!config.mountInfo)
                                                  return {std::shared_ptr<void>(), &MountActivationEvents::shared()};
                                              return std::make_shared<MountActivationEvents>(*config.mountInfo);
                                          });

    c.addSingleton<FolderScanService>(key(names::folderScanService), Iso::mainThread, [](ServiceContainer& c) {
        FolderScanService::Options options;
        options.thumbnails = std::make_shared<ContainerThumbnailHooks>(c);
        options.passLookups = &c.resolve<BookmarkLookupQueue>(names::statusBookmarkLookups);
        return std::make_shared<FolderScanService>(c.resolve<LibraryAccess>(names::library).store, std::move(options));
    }, [](FolderScanService& scans) {
        // Stopped at the start of the quit, so that the content-hash pass of a large first import
        // ends while the windows close instead of holding up the end.
        scans.stopAll();
    });
    c.addSingleton<ProjectService>(key(names::projectService), Iso::mainThread, [](ServiceContainer& c) {
        ObjectContext& context = c.resolve<ObjectContext>(names::managedObjectContext);
        c.resolve<FolderScanService>(names::folderScanService);
        c.resolve<FolderListingCache>(names::folderListingCache);
        auto& opening = c.resolve<BookmarkLookupQueue>(names::openingBookmarkLookups);
        return std::make_shared<ProjectService>(context, BookmarkResolver::system(), opening,
                                                std::make_shared<ContainerProjectNeighbours>(c));
    });
    c.addSingleton<ProjectRefreshService>(key(names::projectRefreshService), Iso::mainThread, [](ServiceContainer& c) {
        auto dependencies = ProjectRefreshService::standardDependencies(
            c.resolve<FolderScanService>(names::folderScanService), c.resolve<ProjectService>(names::projectService),
            c.resolve<FolderOperationTracker>(names::folderOperationTracker),
            c.resolve<FolderWatching>(names::folderWatching), nullptr, [&c] { noteUsage(c); });
        dependencies.mountEvents = &c.resolve<MountActivationEvents>(names::mountActivationEvents);
        dependencies.openingLookups = &c.resolve<BookmarkLookupQueue>(names::openingBookmarkLookups);
        dependencies.bookmarkLookups = &c.resolve<BookmarkLookupQueue>(names::statusBookmarkLookups);
        dependencies.thumbnails = &thumbnails(c).thumbnailService();
        return std::make_shared<ProjectRefreshService>(std::move(dependencies));
    });
    c.addSingleton<MediaService>(key(names::mediaService), Iso::mainThread, [](ServiceContainer& c) {
        ServiceContainer* container = &c;
        auto reconcile = [container](const QUuid& projectID) {
            container->resolve<ProjectRefreshService>(names::projectRefreshService).reconciliationRequest()(projectID);
        };
        // The hooks live as long as the service, which keeps a plain pointer to them.
        struct Owned {
            ContainerThumbnailHooks hooks;
            std::unique_ptr<MediaService> service;
        };
        auto owned = std::shared_ptr<Owned>(new Owned{ContainerThumbnailHooks(c), nullptr});
        owned->service = std::make_unique<MediaService>(
            c.resolve<LibraryAccess>(names::library).store,
            c.resolve<FolderOperationTracker>(names::folderOperationTracker), std::move(reconcile), &owned->hooks);
        return std::shared_ptr<MediaService>(owned, owned->service.get());
    });

    const auto contextService = [&c]<typename T>(std::string_view name) {
        c.addSingleton<T>(key(name), Iso::mainThread, [](ServiceContainer& c) {
            return std::make_shared<T>(c.resolve<ObjectContext>(names::managedObjectContext));
        });
    };
    contextService.operator()<TagService>(names::tagService);
    contextService.operator()<DuplicateService>(names::duplicateService);
    contextService.operator()<PromptLibraryService>(names::promptLibraryService);
    contextService.operator()<SavedViewService>(names::savedViewService);
    contextService.operator()<CollectionService>(names::collectionService);
    contextService.operator()<GenerationHistoryService>(names::generationHistoryService);

    c.addSingleton<WorkflowTemplateStore>(key(names::workflowTemplateStore), Iso::any, [config](ServiceContainer&) {
        return std::make_shared<WorkflowTemplateStore>(config.dataDirectory / "Templates");
    });
    // The backends join the service when they are made; until then its list is empty.
    c.addSingleton<GenerationService>(key(names::generationService), Iso::mainThread, [](ServiceContainer& c) {
        GenerationService::Dependencies d;
        d.projectService = &c.resolve<ProjectService>(names::projectService);
        d.openingLookups = &c.resolve<BookmarkLookupQueue>(names::openingBookmarkLookups);
        d.projectRefreshService = &c.resolve<ProjectRefreshService>(names::projectRefreshService);
        d.historyService = &c.resolve<GenerationHistoryService>(names::generationHistoryService);
        // The telemetry service is the program's, when it registered one.
        d.telemetry = [&c]() -> GenerationTelemetry* {
            if (!c.isRegistered(names::generationTelemetry)) return nullptr;
            return &c.resolve<GenerationTelemetry>(names::generationTelemetry);
        };
        return std::make_shared<GenerationService>(std::move(d));
    });
    registerShellServices(c, config);
}

}  // namespace vardel
