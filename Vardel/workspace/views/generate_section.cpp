#include "Vardel/workspace/views/generate_section.h"

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/shell/app_state.h"
#include "Vardel/shell/service_container.h"
#include "Vardel/shell/service_names.h"
#include "Vardel/store/library_store.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/views/project_folder_observer.h"
#include "Vardel/workspace/canvas_model.h"
#include "Vardel/workspace/history_panel_model.h"
#include "Vardel/workspace/views/generate_canvas_view.h"
#include "Vardel/workspace/views/generate_inspector_view.h"
#include "Vardel/workspace/views/generate_job_actions.h"
#include "Vardel/workspace/views/history_sidebar_view.h"

#include <QPointer>
#include <QTimer>

namespace vardel {

GenerateWorkspace::GenerateWorkspace(ProjectWindowPartContext& context, QObject* parent)
    : QObject(parent), state_(context.state) {
    auto& service = context.container.resolve<GenerationService>(services::generationService);
    auto& historyService = context.container.resolve<GenerationHistoryService>(services::generationHistoryService);
    HistoryPanelViewModel::Dependencies d;
    d.historyService = &historyService;
    if (state_.services().store) d.notifier = &state_.services().store->notifier();
    history_ = std::make_unique<HistoryPanelViewModel>(d);
    canvas_ = std::make_unique<WorkspaceCanvasModel>(&service);
    QPointer<ProjectFolderObserver> folder(&context.folder);
    const auto folderOf = [folder]() -> std::optional<std::filesystem::path> {
        return folder ? folder->folder() : std::nullopt;
    };
    actions_ = std::make_unique<GenerateJobActions>(state_, *canvas_, *history_, folderOf);

    QWidget* form = nullptr;
    if (context.generateForm && *context.generateForm) {
        ProjectWindowPartContext formContext = context;
        form = (*context.generateForm)(formContext);
    }
    canvasView_ = new GenerateCanvasView(*canvas_, *history_, service, *actions_, context.parent);
    sidebar_ = new GenerateHistorySidebar(*history_, *canvas_, service, *actions_, state_.activeProjectID(), folderOf,
                                          context.parent);
    inspector_ = new GenerateInspectorView(state_, *canvas_, service, *actions_, form, context.parent);
    setParent(canvasView_);

    auto project = fetchProject(state_.services().projectService, state_.activeProjectID());
    ProjectWindowState* state = &state_;
    history_->bind(project, [state] { return state->isGenerateSectionActive(); });
    canvas_->attach(state_.activeProjectID(), *history_);
    // The state announces a change before it makes it: look on the next turn.
    connect(&state_, &ProjectWindowState::changed, this, [this] {
        QTimer::singleShot(0, this, &GenerateWorkspace::sectionMaybeShown);
    });
    connect(&context.folder, &ProjectFolderObserver::changed, sidebar_, [this] { sidebar_->model().rebuild(); });
    sectionMaybeShown();
}

GenerateWorkspace::~GenerateWorkspace() = default;

void GenerateWorkspace::sectionMaybeShown() {
    const bool shown = state_.isGenerateSectionActive();
    if (shown && !wasShown_ && (history_->needsRefresh() || canvas_->hasCompletedFollowedJob())) history_->refresh();
    wasShown_ = shown;
}

void GenerateWorkspace::setSearchText(const QString& text) { history_->setSearchText(text.toStdString()); }

GenerateSectionParts GenerateWorkspace::parts() const { return {canvasView_, sidebar_, inspector_}; }

GenerateWorkspace* makeGenerateWorkspace(ProjectWindowPartContext& context) { return new GenerateWorkspace(context); }

}  // namespace vardel
