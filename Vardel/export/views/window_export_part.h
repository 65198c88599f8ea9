#pragma once

// Gives a project window its export: the window's ExportModel behind its menu command, toolbar
// button and context menus, the presenter over the window, the folder chooser, and the desktop
// notification for the report of an export whose window has closed.

class QWidget;

namespace vardel {

class ProjectWindowState;
class ServiceContainer;

void attachWindowExport(ProjectWindowState& state, ServiceContainer& container, QWidget* window);

}  // namespace vardel
