#pragma once

// Gives the program its upscale service ("localUpscaleService", registered with the generation
// service as its upscale backend) and each project window its upscaling: the window's
// UpscaleModel behind the File menu's item and the media context menu's action, and the
// presenter of the sheet over the window.

class QWidget;

namespace vardel {

class ProjectWindowState;
class ServiceContainer;

void registerUpscaleServices(ServiceContainer& container);
void attachWindowUpscale(ProjectWindowState& state, ServiceContainer& container, QWidget* window);

}  // namespace vardel
