#pragma once

// The Image Generation settings pane's "Local Generation" section as the program makes it: a form
// model of the pane's own (separate from every project window's) over the application's local
// model store and local generation, and the section's view over it. Settings window only.

class QWidget;

namespace vardel {

class ServiceContainer;

QWidget* makeLocalGenerationSettingsPart(ServiceContainer& container, QWidget* parent);

}  // namespace vardel
