/*
 * Holds the single-item viewer and the compare mosaic in one stacked layout and brings forward the
 * one that suits the selection. Both pages are built with the view and stay alive, so a switch
 * changes only which of them is in front. A selection change queues refresh(), which counts the
 * selected items afresh.
 */
#include "Vardel/viewer/views/viewer_host_view.h"

#include "Vardel/viewer/views/compare_mosaic_view.h"
#include "Vardel/viewer/views/single_item_viewer.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QStackedLayout>

namespace vardel {

ViewerHostView::ViewerHostView(ProjectWindowState& window, ServiceContainer& container, QUndoStack* undoStack,
                               QWidget* parent)
    : QWidget(parent), window_(window) {
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    single_ = new SingleItemViewer(window, container, this);
    compare_ = new CompareMosaicView(window, container, this);
    compare_->setUndoStack(undoStack);
    stack_->addWidget(single_);
    stack_->addWidget(compare_);
    // The selection announces before it stores: the page is chosen on the next turn.
    connect(&window.selection(), &SelectionModel::shownChange, this,
            [this] { QMetaObject::invokeMethod(this, &ViewerHostView::refresh, Qt::QueuedConnection); });
    refresh();
}

bool ViewerHostView::isComparing() const { return window_.selection().selectedMediaIDs().size() >= 2; }

void ViewerHostView::refresh() {
    QWidget* page = isComparing() ? static_cast<QWidget*>(compare_) : static_cast<QWidget*>(single_);
    // Selection changes in quick succession queue a call each; one that finds the right page
    // already in front does nothing.
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
}

}  // namespace vardel

#include "moc_viewer_host_view.cpp"
