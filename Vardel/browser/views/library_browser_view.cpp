#include "Vardel/browser/views/library_browser_view.h"

#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/media_grid_view.h"
#include "Vardel/browser/views/media_table_view.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

LibraryBrowserView::LibraryBrowserView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent)
    : QWidget(parent),
      window_(&window),
      thumbnails_(serviceTileSource(container)) {
    construct();
}

LibraryBrowserView::LibraryBrowserView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                                       QWidget* parent, ThumbnailImageCache* imageCache)
    : QWidget(parent), window_(&window), thumbnails_(std::move(thumbnails)), imageCache_(imageCache) {
    construct();
}

LibraryBrowserView::~LibraryBrowserView() {
    // The views (a replaced one still waiting for its deletion too) go before the model they show.
    grid_ = nullptr;
    table_ = nullptr;
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void LibraryBrowserView::construct() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    model_ = new MediaGridViewModel(FeedClock::system(), this);
    project_ = windowProject(*window_);
    startBrowsing();
    showLayout(window_->browsingLayout());
    // The window announces a change before it makes it: the layout is read on the next turn.
    connect(window_, &ProjectWindowState::changed, this, [this] {
        if (layoutCheckPending_) return;
        layoutCheckPending_ = true;
        QTimer::singleShot(0, this, [this] {
            layoutCheckPending_ = false;
            if (window_ && window_->browsingLayout() != shown_) showLayout(window_->browsingLayout());
        });
    });
}

QWidget* LibraryBrowserView::browserContent() const {
    if (grid_) return grid_;
    return table_;
}

void LibraryBrowserView::setUndoStack(QUndoStack* stack) {
    undoStack_ = stack;
    if (grid_) grid_->setUndoStack(stack);
    if (table_) table_->setUndoStack(stack);
}

void LibraryBrowserView::startBrowsing() {
    if (!window_) return;
    if (model_->isAttached()) {
        model_->resume();
        return;
    }
    if (project_) model_->attach(*window_, project_);
}

void LibraryBrowserView::showLayout(BrowsingLayout layout) {
    if (!window_) return;
    QWidget* old = browserContent();
    shown_ = layout;
    grid_ = nullptr;
    table_ = nullptr;
    QWidget* next = nullptr;
    if (layout == BrowsingLayout::list) {
        table_ = new MediaTableView(*window_, thumbnails_, this, model_, imageCache_);
        table_->setUndoStack(undoStack_);
        next = table_;
    } else {
        grid_ = new MediaGridView(*window_, thumbnails_, this, model_, imageCache_);
        grid_->setUndoStack(undoStack_);
        next = grid_;
    }
    if (old) {
        {
            this->layout()->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
    }
    this->layout()->addWidget(next);
    next->show();
}

void LibraryBrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startBrowsing();
}

void LibraryBrowserView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_->setSuspended(true);
}

}  // namespace vardel

#include "moc_library_browser_view.cpp"
