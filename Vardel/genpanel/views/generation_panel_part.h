#pragma once

// The project window's Generate form part: the window's generation panel view model (with its
// local form model over the application's local generation and model store), the panel view and
// its lifecycle, and the window's "Reuse Settings" and "Use as Starting Image" requests handed to
// the view model, after which the Generate section shows its form.

class QWidget;

namespace vardel {

class GenerationHistoryEntity;
class GenerationPanelView;
class GenerationPanelViewModel;
class ProjectWindowState;
class ServiceContainer;
struct ProjectWindowPartContext;

QWidget* makeGenerationPanelPart(ProjectWindowPartContext& context);
// The window's panel view made by makeGenerationPanelPart; null before or without one.
GenerationPanelView* generationPanelViewOf(const ProjectWindowState& state);
// The window's panel view model, likewise.
GenerationPanelViewModel* generationPanelModelOf(const ProjectWindowState& state);

// A history entry's Reuse Settings (generateAgain false) and Try Again (true) in the window's
// panel: the entry's stored settings go into the form; Try Again then submits them for the
// window's project and selected subfolder as one image (whatever the form's count), unless the
// job had used a starting image, which it cannot bring back (the panel says so); an entry that
// cannot be loaded leaves the form as it was. Settings that cannot be decoded change nothing.
void reuseHistoryEntryInPanel(ProjectWindowState& state, ServiceContainer& container,
                              const GenerationHistoryEntity& entry, bool generateAgain);

}  // namespace vardel
