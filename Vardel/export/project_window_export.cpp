/*
 * Ties one window's state to its export model. The constructor builds the model, hands it a link
 * through which it reads the window's records as candidates, and then forwards the model's changes
 * to the window.
 */
#include "Vardel/export/project_window_export.h"

#include "Vardel/app/app_settings.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/window_sheet_link.h"

namespace vardel {

ExportCandidate ProjectWindowExport::candidate(MediaEntity& media) {
    ExportCandidate c;
    c.id = media.id();
    c.relativePath = media.relativePath();
    c.mediaType = media.mediaType();
    // A record without a project leaves projectID at its default.
    if (const auto project = media.project()) c.projectID = project->id();
    c.live = !media.isDeleted();
    return c;
}

ExportWindowLink ProjectWindowExport::linkTo(ProjectWindowState& state) {
    return sheetLinkTo<ExportWindowLink>(state, SheetRecordLookup::openRecordsFirst,
                                         [](MediaEntity& media) { return candidate(media); });
}

ProjectWindowExport::ProjectWindowExport(ProjectWindowState& state, AppSettings& defaults, int permits)
    : model_(std::make_unique<ExportModel>(defaults, permits)) {
    model_->setWindow(linkTo(state));
    // The window's command gates read the model: they look again at every change.
    QPointer<ProjectWindowState> s(&state);
    // With the state as context object, Qt drops the connection when the state is destroyed, so
    // the model may outlive it.
    QObject::connect(model_.get(), &ExportModel::changed, &state, [s] {
        if (s) s->announceChange();
    });
}

ProjectWindowExport::~ProjectWindowExport() = default;

bool ProjectWindowExport::isExportable(const MediaEntity& media, bool actsOnSeveral) const {
    // candidate() takes a non-const record but assigns nothing to it.
    return ExportModel::isExportable(candidate(const_cast<MediaEntity&>(media)), actsOnSeveral);
}

}  // namespace vardel
