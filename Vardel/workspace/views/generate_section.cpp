/*
 * Wires up the Generate section of one window: it builds the history and canvas models, the job
 * actions over them, and the three widgets that refer to both. Changes of the window's state come
 * back through sectionMaybeShown, which reacts to a new settings request and to the section coming
 * into view. The parts are handed to the window as plain widgets together with two functions, one
 * that computes the subtitle and one that registers for the moments it may change.
 */
#include "Vardel/workspace/views/generate_section.h"

#include "Vardel/generation/generation_history_service.h"
#include "Vardel/generation/generation_service.h"
#include "Vardel/app/app_state.h"
#include "Vardel/app/service_container.h"
#include "Vardel/app/service_names.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/views/project_folder_observer.h"
#include "Vardel/workspace/workspace_canvas_model.h"
#include "Vardel/workspace/history_panel_view_model.h"
#include "Vardel/workspace/section_title.h"
#include "Vardel/workspace/views/generate_canvas_view.h"
#include "Vardel/workspace/views/generate_inspector_view.h"
#include "Vardel/workspace/views/generate_job_actions.h"
#include "Vardel/workspace/views/history_sidebar_view.h"

#include <QPointer>
#include <QTimer>

namespace vardel {

namespace {

// "W × H" of the saved output's library record; none without a record that has a size.
std::optional<std::string> savedImageSizeText(LibraryStore* store, const QUuid& projectID, const std::string& relativePath) {
    if (!store || projectID.isNull()) return std::nullopt;
    // The path alone could match a record of another project, so both are compared. A size below 1
    // counts as not yet known. A record of 1024 by 768 gives "1024 × 768".
    const auto media = store->viewContext().fetchFirst<MediaEntity>(
        Predicate::andOf({Predicate::compare("project", CompareOp::equal, uuidBlob(projectID)),
                          Predicate::compare("relativePath", CompareOp::equal, relativePath)}));
    if (!media || media->isDeleted() || media->width() < 1 || media->height() < 1) return std::nullopt;
    return std::to_string(media->width()) + " \u00D7 " + std::to_string(media->height());
}

}  // namespace

GenerateWorkspace::GenerateWorkspace(ProjectWindowPartContext& context, QObject* parent)
    : QObject(parent), state_(context.state) {
    auto& service = context.container.resolve<GenerationService>(services::generationService);
    auto& historyService = context.container.resolve<GenerationHistoryService>(services::generationHistoryService);
    HistoryPanelViewModel::Dependencies d;
    d.historyService = &historyService;
    if (state_.services().store) d.notifier = &state_.services().store->notifier();
    history_ = std::make_unique<HistoryPanelViewModel>(d);
    canvas_ = std::make_unique<WorkspaceCanvasModel>(&service);
    // The observer belongs to the window, so the lookup holds it weakly and answers with no folder
    // once it is gone.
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
    // The widgets take references to the models and the actions, so those have to exist by now.
    canvasView_ = new GenerateCanvasView(*canvas_, *history_, service, *actions_, context.parent);
    canvasView_->sourceFileName = [this]() -> std::optional<QString> {
        // The name is offered only while the canvas is preparing a new generation; for a job or a
        // saved result it would name an unrelated file.
        if (!canvas_->isNewGeneration()) return std::nullopt;
        return sourceName_;
    };
    sidebar_ = new GenerateHistorySidebar(*history_, *canvas_, service, *actions_, state_.activeProjectID(), folderOf,
                                          context.parent);
    inspector_ = new GenerateInspectorView(state_, *canvas_, service, *actions_, form, context.parent);
    setParent(canvasView_);

    auto project = fetchProject(state_.services().projectService, state_.activeProjectID());
    ProjectWindowState* state = &state_;
    // Binding comes after the sidebar has connected to the history, so that the sidebar hears any
    // change the binding brings about. The canvas is attached last, to a history that already has
    // its project.
    history_->bind(project, [state] { return state->isGenerateSectionActive(); });
    canvas_->attach(state_.activeProjectID(), *history_);
    // The state announces a change before it makes it: look on the next turn.
    connect(&state_, &ProjectWindowState::changed, this, [this] {
        QTimer::singleShot(0, this, &GenerateWorkspace::sectionMaybeShown);
    });
    connect(&context.folder, &ProjectFolderObserver::changed, sidebar_, [this] { if (sidebar_) sidebar_->model().rebuild(true); });
    sectionMaybeShown();
}

GenerateWorkspace::~GenerateWorkspace() {
    // The sidebar and the inspector hold references to the models, and the members are destroyed
    // after this body. Deleting the two widgets here keeps them from outliving what they refer to.
    delete sidebar_.data();
    delete inspector_.data();
}

void GenerateWorkspace::sectionMaybeShown() {
    // Reuse Settings of a library file fills the form: the canvas prepares a new generation.
    if (const auto& request = state_.generationSettingsRequest(); request && request->id != requestID_) {
        requestID_ = request->id;
        sourceName_ = QString::fromStdString(request->source.fileName);
        canvas_->prepareNewGeneration();
    }
    const bool shown = state_.isGenerateSectionActive();
    // Only the step from hidden to shown reloads, not each state change while the section is
    // visible. wasShown_ starts as false, so a window that opens on this section passes through
    // here as well.
    if (shown && !wasShown_ && (history_->needsRefresh() || canvas_->hasCompletedFollowedJob())) history_->refresh();
    wasShown_ = shown;
}

void GenerateWorkspace::setSearchText(const QString& text) { history_->setSearchText(text.toStdString()); }

GenerateSectionParts GenerateWorkspace::parts() const {
    GenerateSectionParts parts;
    parts.canvas = canvasView_;
    parts.history = sidebar_.data();
    parts.inspector = inspector_.data();
    WorkspaceCanvasModel* canvas = canvas_.get();
    std::shared_ptr<LibraryStore> store = state_.services().store;
    const QUuid project = state_.activeProjectID();
    // The function holds the store by shared pointer but the canvas by plain pointer, so it may be
    // called only while this workspace lives. The state is a local copy; replacing its size
    // affects the text alone.
    parts.subtitle = [canvas, store, project] {
        GenerateCanvasState state = canvas->state();
        // The size the file holds, as the library read it, not the size the job asked for (a
        // server may make another); none until the library has read the file.
        if (state.kind == GenerateCanvasState::Kind::finished && state.result)
            state.result->size = savedImageSizeText(store.get(), project, state.result->outputPaths.front());
        return generateSubtitle(state, canvas->run);
    };
    // The connections need a non-const receiver. With the workspace as that receiver they end when
    // it is destroyed. Each call of watchSubtitle adds a further set of connections.
    QPointer<GenerateWorkspace> self(const_cast<GenerateWorkspace*>(this));
    parts.watchSubtitle = [self](std::function<void()> changed) {
        if (!self) return;
        connect(self->canvas_.get(), &WorkspaceCanvasModel::changed, self, changed);
        connect(self->history_.get(), &HistoryPanelViewModel::entriesChanged, self, changed);
        // The library reads a saved output's size after the job has ended.
        if (auto store = self->state_.services().store)
            connect(&store->notifier(), &StoreNotifier::didSave, self, changed);
        if (auto* service = self->canvas_->generationService())
            connect(service, &GenerationService::jobsChanged, self, changed);
    };
    return parts;
}

GenerateWorkspace* makeGenerateWorkspace(ProjectWindowPartContext& context) { return new GenerateWorkspace(context); }

}  // namespace vardel

#include "moc_generate_section.cpp"
