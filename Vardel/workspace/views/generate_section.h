#pragma once

// The Generate section of one project window, as the window's part: the per-window history and
// canvas models over the application's generation service, history service and store, the job
// actions, and the three widgets (canvas, history sidebar, inspector with the form made by the
// window's form part). The models live as long as the canvas widget. The history reloads when the
// section is shown and a load was put off, or the canvas has a completed job waiting for its row.

#include "Vardel/window/views/project_window_parts.h"
#include "Vardel/workspace/views/generate_inspector_view.h"
#include "Vardel/workspace/views/history_sidebar_view.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace vardel {

class GenerateCanvasView;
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
    GenerateHistorySidebar* sidebar() const { return sidebar_.data(); }
    GenerateInspectorView* inspector() const { return inspector_.data(); }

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
    // Wherever the window put them, they go with the models they show.
    QPointer<GenerateHistorySidebar> sidebar_;
    QPointer<GenerateInspectorView> inspector_;
    bool wasShown_ = false;
    // The last settings request the window applied from a library file.
    std::optional<QUuid> requestID_;
    std::optional<QString> sourceName_;
};

// Makes the workspace for the window of context; it is owned by its canvas widget.
GenerateWorkspace* makeGenerateWorkspace(ProjectWindowPartContext& context);

}  // namespace vardel
