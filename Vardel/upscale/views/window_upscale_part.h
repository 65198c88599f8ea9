#pragma once

// Gives the program its upscale service ("localUpscaleService", registered with the generation
// service as its upscale backend) and each project window its upscaling: the window's
// UpscaleModel behind the File menu's item and the media context menu's action, and the
// presenter of the sheet over the window; and the toolbar's task item.

class QWidget;

namespace vardel {

class GenerationService;
class LocalUpscaleService;
class ProjectWindowState;
class ServiceContainer;
class WorkNotificationService;
struct ProjectWindowPartContext;

// Registers the service; when the program has work notifications, they follow its install state.
void registerUpscaleServices(ServiceContainer& container);
// Hands every install state of the service, with the upscaler's display name, to the work
// notifications, which announce a download that ends while the program is not the active one.
// The link ends with either object.
void followUpscalerInstallState(LocalUpscaleService& service, WorkNotificationService& notices);
// Settings' Local Generation section with the upscaler's row: what it takes on the disk, and
// "Remove…". The section the program makes, for the service the container gives.
QWidget* makeLocalGenerationSettingsWithUpscaler(ServiceContainer& container, QWidget* parent);
// Gives a Local Generation section (a LocalGenerationSettingsView) the service's storage row,
// kept current as the service's files and the jobs change.
void attachUpscalerStorage(QWidget* section, LocalUpscaleService& service, GenerationService* generation);
void attachWindowUpscale(ProjectWindowState& state, ServiceContainer& container, QWidget* window);
// The toolbar's task item of the window: the pill of the window's run of generation and upscale
// jobs with its popovers, shown while the window has task work in the library section; null
// without a generation service.
QWidget* makeWindowTaskItem(ProjectWindowPartContext& context);

}  // namespace vardel
