#include "Vardel/inspector/inspector_panels_view.h"

#include "Vardel/inspector/duplicates_panel_view.h"
#include "Vardel/inspector/duplicates_panel_view_model.h"
#include "Vardel/inspector/media_metadata_view.h"
#include "Vardel/library/app_logger.h"
#include "Vardel/library/duplicate_service.h"
#include "Vardel/shell/app_state.h"
#include "Vardel/shell/service_container.h"
#include "Vardel/shell/service_names.h"
#include "Vardel/shell/standard_services.h"
#include "Vardel/window/project_window_state.h"

#include <QLabel>
#include <QStackedLayout>

namespace vardel {

InspectorPanelsView::InspectorPanelsView(ProjectWindowState& window, ServiceContainer& container,
                                         ShellDialogs* dialogs, QUndoStack* undoStack, QWidget* parent)
    : QWidget(parent), window_(window) {
    namespace names = services;
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    metadata_ = new MediaMetadataView(window, container, dialogs, undoStack, this);
    stack_->addWidget(metadata_);
    try {
        duplicatesModel_ = new DuplicatesPanelViewModel(container.resolve<DuplicateService>(names::duplicateService),
                                                        container.resolve<LibraryAccess>(names::library).store,
                                                        FeedClock::system(), this);
        if (auto project = fetchProject(window.services().projectService, window.activeProjectID()))
            duplicatesModel_->attach(window, project);
        duplicates_ = new DuplicatesPanelView(*duplicatesModel_, this);
        stack_->addWidget(duplicates_);
    } catch (const std::exception& e) {
        AppLogger::ui().error("The duplicates panel could not be made: {}", e.what());
    }
    auto* filters = new QLabel(QStringLiteral("Filters are not available in this version."), this);
    filters->setAlignment(Qt::AlignCenter);
    filters->setWordWrap(true);
    filters->setEnabled(false);
    filters_ = filters;
    stack_->addWidget(filters_);
    // The window announces before it stores: the panel is chosen on the next turn.
    connect(&window, &ProjectWindowState::changed, this,
            [this] { QMetaObject::invokeMethod(this, &InspectorPanelsView::refresh, Qt::QueuedConnection); });
    refresh();
}

void InspectorPanelsView::refresh() {
    QWidget* page = metadata_;
    if (const auto panel = window_.visibleSidePanel()) {
        if (*panel == SidePanel::duplicates && duplicates_) page = duplicates_;
        else if (*panel == SidePanel::filters) page = filters_;
    }
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
}

}  // namespace vardel
