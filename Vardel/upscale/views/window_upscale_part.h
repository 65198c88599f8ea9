#pragma once

// Gives the program its upscale service ("localUpscaleService", registered with the generation
// service as its upscale backend) and each project window its upscaling: the window's
// UpscaleModel behind the File menu's item and the media context menu's action, and the
// presenter of the sheet over the window; and the toolbar's task item.

class QWidget;

namespace vardel {

class ProjectWindowState;
class ServiceContainer;
struct ProjectWindowPartContext;

void registerUpscaleServices(ServiceContainer& container);
void attachWindowUpscale(ProjectWindowState& state, ServiceContainer& container, QWidget* window);
// The toolbar's task item of the window: the pill of the window's run of generation and upscale
// jobs with its popovers, shown while the window has task work in the library section; null
// without a generation service.
QWidget* makeWindowTaskItem(ProjectWindowPartContext& context);

}  // namespace vardel
