#pragma once

// What every browser view of a project window looks up first: the project the window shows and
// the thumbnails of the application's thumbnail service as a tile source.

#include <memory>

namespace vardel {

class ProjectEntity;
class ProjectWindowState;
class ServiceContainer;
class ThumbnailTileSource;

// The window's active project while its record is live; none otherwise, and when the store fails.
std::shared_ptr<ProjectEntity> windowProject(ProjectWindowState& window);
// The container's thumbnail service behind a tile source.
std::shared_ptr<ThumbnailTileSource> serviceTileSource(ServiceContainer& container);

}  // namespace vardel
