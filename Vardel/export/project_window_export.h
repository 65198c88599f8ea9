#pragma once

// The export of one project window: its ExportModel, reading the window's selection, library
// records and project folder, and showing its closing message in the window.

#include "Vardel/export/export_model.h"
#include "Vardel/window/window_exporter.h"

#include <QPointer>

#include <memory>

namespace vardel {

class AppSettings;
class ProjectWindowState;

class ProjectWindowExport final : public WindowExporter {
public:
    ProjectWindowExport(ProjectWindowState& state, AppSettings& defaults, int permits);
    ~ProjectWindowExport() override;

    ExportModel& model() { return *model_; }

    bool canExportSelection() const override { return model_->canExportSelection(); }
    void exportSelection(const std::optional<QSet<QUuid>>& ids) override { model_->exportSelection(ids); }
    bool isExportable(const MediaEntity& media, bool actsOnSeveral) const override;

    // The window's link as the model reads it.
    static ExportWindowLink linkTo(ProjectWindowState& state);
    static ExportCandidate candidate(MediaEntity& media);

private:
    std::unique_ptr<ExportModel> model_;
};

}  // namespace vardel
