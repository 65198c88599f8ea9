#pragma once

// The Generate section of one project window, as the window's part: the per-window history and
// canvas models over the application's generation service, history service and store, the job
// actions, and the three widgets (canvas, history sidebar, inspector with the form made by the
// window's form part). The models live as long as the canvas widget. The history reloads when the
// section is shown and a load was put off, or the canvas has a completed job waiting for its row.

#include "Vardel/window/views/project_window_parts.h"

#include <QObject>

#include <memory>

namespace vardel {

class GenerateCanvasView;
class GenerateHistorySidebar;
class GenerateInspectorView;
class GenerateJobActions;
class GenerationService;
class HistoryPanelViewModel;
class WorkspaceCanvasModel;

class GenerateWorkspace : public QObject {
    Q_OBJECT
public:
    GenerateWorkspace(ProjectWindowPartContext& context, QObject* parent = nullptr);
    ~GenerateWorkspace() override;

    HistoryPanelViewModel& history() const { return *history_; }
    WorkspaceCanvasModel& canvas() const { return *canvas_; }
    GenerateJobActions& actions() const { return *actions_; }
    GenerateCanvasView* canvasView() const { return canvasView_; }
    GenerateHistorySidebar* sidebar() const { return sidebar_; }
    GenerateInspectorView* inspector() const { return inspector_; }

    // The sidebar's search while it applies to the history.
    void setSearchText(const QString& text);

    GenerateSectionParts parts() const;

private:
    void sectionMaybeShown();

    ProjectWindowState& state_;
    std::unique_ptr<HistoryPanelViewModel> history_;
    std::unique_ptr<WorkspaceCanvasModel> canvas_;
    std::unique_ptr<GenerateJobActions> actions_;
    GenerateCanvasView* canvasView_ = nullptr;
    GenerateHistorySidebar* sidebar_ = nullptr;
    GenerateInspectorView* inspector_ = nullptr;
    bool wasShown_ = false;
};

// Makes the workspace for the window of context; it is owned by its canvas widget.
GenerateWorkspace* makeGenerateWorkspace(ProjectWindowPartContext& context);

}  // namespace vardel
