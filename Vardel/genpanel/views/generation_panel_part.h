#pragma once

// The project window's Generate form part: the window's generation panel view model (with its
// local form model over the application's local generation and model store), the panel view and
// its lifecycle, and the window's "Reuse Settings" and "Use as Starting Image" requests handed to
// the view model, after which the Generate section shows its form.

class QWidget;

namespace vardel {

struct ProjectWindowPartContext;

QWidget* makeGenerationPanelPart(ProjectWindowPartContext& context);

}  // namespace vardel
