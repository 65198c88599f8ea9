#pragma once

// What the viewer and the compare tiles take from the application: the stored settings that the
// players read (volume, mute), the queue of viewer file checks, the library's change feed and the
// project folder of the window. from() resolves them from the service container and the window.

#include "Vardel/app/base/component_settings.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vardel {

class AppSettings;
class BookmarkLookupQueue;
class MediaChangeFeed;
class ProjectWindowState;
class ServiceContainer;

// The application's settings as the components read them.
class AppSettingsReader final : public SettingsReader {
public:
    explicit AppSettingsReader(AppSettings& settings) : settings_(settings) {}
    QVariant value(const QString& key) const override;

private:
    AppSettings& settings_;
};

struct ViewerServices {
    AppSettings* settings = nullptr;
    std::shared_ptr<const SettingsReader> settingsReader;
    BookmarkLookupQueue* fileChecks = nullptr;
    MediaChangeFeed* changeFeed = nullptr;
    // The project folder as last resolved; none while unresolved or unreachable.
    std::function<std::optional<std::filesystem::path>()> projectFolder;

    static ViewerServices from(ServiceContainer& container, ProjectWindowState& window);
    // From the window's own services (its settings, store and refresh coordinator).
    static ViewerServices from(ProjectWindowState& window);
};

}  // namespace vardel
