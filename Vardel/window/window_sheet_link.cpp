#include "Vardel/window/window_sheet_link.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/window/live_media_record.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QPointer>

namespace vardel {

WindowSheetLink windowSheetLink(ProjectWindowState& state, SheetRecordLookup lookup) {
    QPointer<ProjectWindowState> s(&state);
    WindowSheetLink l;
    l.hasSelection = [s] { return s && s->hasSelection(); };
    l.actionTargetIDs = [s] { return s ? s->actionTargetIDs() : QSet<QUuid>{}; };
    l.record = [s, lookup](const QUuid& id) -> std::shared_ptr<MediaEntity> {
        if (!s) return nullptr;
        SelectionModel& selection = s->selection();
        std::shared_ptr<MediaEntity> found;
        if (lookup == SheetRecordLookup::openRecordsFirst) {
            if (const auto& open = selection.selectedMedia(); open && open->id() == id) found = open;
            else if (const auto first = selection.firstSelectedMedia(); first && first->id() == id) found = first;
        }
        if (!found && selection.mediaResolver()) found = selection.mediaResolver()(id);
        if (!found) found = liveMediaRecord(s->services().mediaService.context(), id);
        return found;
    };
    l.records = [s](const std::vector<QUuid>& ids) {
        std::vector<std::shared_ptr<MediaEntity>> out;
        if (!s) return out;
        for (auto& media : s->services().mediaService.fetchMedia(ids))
            if (media) out.push_back(std::move(media));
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

}  // namespace vardel
