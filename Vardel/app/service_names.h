/*
 * Gives the keys of the service container's registrations as compile-time constants, so the code
 * that registers a service and the code that looks it up can share one spelling. Each constant's
 * text equals its own identifier, and no two texts are alike. A mistyped constant fails to
 * compile, where a mistyped string literal would compile and simply be another key. The views
 * refer to string literals, which live as long as the program, so a key may be kept or copied
 * freely.
 */
#pragma once

// The names of the application's registrations in the service container.

#include <string_view>

namespace vardel::services {

inline constexpr std::string_view appDefaults = "appDefaults";
// The usage statistics of the program, when it has them: the window's feature uses and the
// generation service's finished and failed jobs.
inline constexpr std::string_view telemetryService = "telemetryService";
inline constexpr std::string_view generationTelemetry = "generationTelemetry";
inline constexpr std::string_view usageActivity = "usageActivity";
inline constexpr std::string_view appState = "appState";
inline constexpr std::string_view persistenceManager = "persistenceManager";
inline constexpr std::string_view library = "library";
inline constexpr std::string_view managedObjectContext = "managedObjectContext";
inline constexpr std::string_view mediaService = "mediaService";
inline constexpr std::string_view statusBookmarkLookups = "statusBookmarkLookups";
inline constexpr std::string_view openingBookmarkLookups = "openingBookmarkLookups";
inline constexpr std::string_view viewerFileChecks = "viewerFileChecks";
inline constexpr std::string_view folderOperationTracker = "folderOperationTracker";
inline constexpr std::string_view folderListingCache = "folderListingCache";
inline constexpr std::string_view folderScanService = "folderScanService";
inline constexpr std::string_view projectService = "projectService";
inline constexpr std::string_view tagService = "tagService";
inline constexpr std::string_view thumbnailStore = "thumbnailStore";
// A different key from thumbnailService, although it begins with the same text: the two compare
// unequal and cannot stand in for each other.
inline constexpr std::string_view thumbnailServiceRegistration = "thumbnailServiceRegistration";
inline constexpr std::string_view thumbnailService = "thumbnailService";
inline constexpr std::string_view thumbnailBackfilling = "thumbnailBackfilling";
inline constexpr std::string_view folderWatching = "folderWatching";
inline constexpr std::string_view folderWatcherService = "folderWatcherService";
inline constexpr std::string_view mountActivationEvents = "mountActivationEvents";
inline constexpr std::string_view projectRefreshService = "projectRefreshService";
inline constexpr std::string_view duplicateService = "duplicateService";
inline constexpr std::string_view promptLibraryService = "promptLibraryService";
inline constexpr std::string_view savedViewService = "savedViewService";
inline constexpr std::string_view collectionService = "collectionService";
// One shared instance matters here: a signal reaches only the receivers connected to the object
// that emits it, so a second ShellNotifications would post to nobody who listens on the first.
inline constexpr std::string_view shellNotifications = "shellNotifications";
inline constexpr std::string_view generationHistoryService = "generationHistoryService";
inline constexpr std::string_view workflowTemplateStore = "workflowTemplateStore";
inline constexpr std::string_view generationService = "generationService";
inline constexpr std::string_view localWorkerGate = "localWorkerGate";
inline constexpr std::string_view localGenerationService = "localGenerationService";
inline constexpr std::string_view localModelUse = "localModelUse";
inline constexpr std::string_view localModelStore = "localModelStore";
inline constexpr std::string_view workNotifications = "workNotifications";
inline constexpr std::string_view updaterController = "updaterController";
// PreferencesViewModel works through an interface of this name: it reports each setting it writes
// there and asks it for the connection test.
inline constexpr std::string_view comfyUISettingsBackend = "comfyUISettingsBackend";
inline constexpr std::string_view comfyUIService = "comfyUIService";
// Opens the settings window at a tab (the window manager).
inline constexpr std::string_view settingsOpening = "settingsOpening";

}  // namespace vardel::services
