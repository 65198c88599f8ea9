#include "Vardel/export/project_window_export.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/store/media_entity.h"
#include "Vardel/store/project_entity.h"
#include "Vardel/window/live_media_record.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/watching/project_refresh_coordinator.h"

namespace vardel {

ExportCandidate ProjectWindowExport::candidate(MediaEntity& media) {
    ExportCandidate c;
    c.id = media.id();
    c.relativePath = media.relativePath();
    c.mediaType = media.mediaType();
    if (const auto project = media.project()) c.projectID = project->id();
    c.live = !media.isDeleted();
    return c;
}

ExportWindowLink ProjectWindowExport::linkTo(ProjectWindowState& state) {
    QPointer<ProjectWindowState> s(&state);
    ExportWindowLink l;
    l.hasSelection = [s] { return s && s->hasSelection(); };
    l.actionTargetIDs = [s] { return s ? s->actionTargetIDs() : QSet<QUuid>{}; };
    l.lookup = [s](const QUuid& id) -> std::optional<ExportCandidate> {
        if (!s) return std::nullopt;
        SelectionModel& sel = s->selection();
        std::shared_ptr<MediaEntity> found;
        if (const auto& open = sel.selectedMedia(); open && open->id() == id) found = open;
        else if (const auto first = sel.firstSelectedMedia(); first && first->id() == id) found = first;
        else if (sel.mediaResolver()) found = sel.mediaResolver()(id);
        if (!found) found = liveMediaRecord(s->services().mediaService.context(), id);
        if (!found) return std::nullopt;
        return candidate(*found);
    };
    l.fetch = [s](const std::vector<QUuid>& ids) {
        std::vector<ExportCandidate> out;
        if (!s) return out;
        for (const auto& m : s->services().mediaService.fetchMedia(ids))
            if (m) out.push_back(candidate(*m));
        return out;
    };
    l.displayOrder = [s] { return s ? std::vector<QUuid>(s->selection().displayOrder()) : std::vector<QUuid>{}; };
    l.activeProjectID = [s] { return s ? std::optional<QUuid>(s->activeProjectID()) : std::nullopt; };
    l.projectFolder = [s]() -> std::optional<std::filesystem::path> {
        if (!s || !s->refreshCoordinator()) return std::nullopt;
        return s->refreshCoordinator()->resolvedFolderURL();
    };
    l.showStatus = [s](const QString& message) {
        if (!s) return;
        StatusToast toast;
        toast.message = message;
        s->setStatusToast(toast);
    };
    return l;
}

ProjectWindowExport::ProjectWindowExport(ProjectWindowState& state, AppSettings& defaults, int permits)
    : model_(std::make_unique<ExportModel>(defaults, permits)) {
    model_->setWindow(linkTo(state));
    // The window's command gates read the model: they look again at every change.
    QPointer<ProjectWindowState> s(&state);
    QObject::connect(model_.get(), &ExportModel::changed, &state, [s] {
        if (s) s->announceChange();
    });
}

ProjectWindowExport::~ProjectWindowExport() = default;

bool ProjectWindowExport::isExportable(const MediaEntity& media, bool actsOnSeveral) const {
    return ExportModel::isExportable(candidate(const_cast<MediaEntity&>(media)), actsOnSeveral);
}

}  // namespace vardel
