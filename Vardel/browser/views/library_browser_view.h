#pragma once

// The centre of a project window's library section: the window's one browser model shown as the
// thumbnail grid or as the table, following the window's browsing layout. Switching the layout
// replaces the view, never the model, its loaded rows or the selection; the view that appears
// brings the last browsed media into sight. The browser binds the model to the window the first
// time it is shown, resumes it on every later appearance (a query changed meanwhile is loaded
// then), and suspends it whenever it is hidden.

#include "Vardel/app/host_window.h"

#include <QPointer>
#include <QUndoStack>
#include <QWidget>

#include <memory>

namespace vardel {

class MediaGridView;
class MediaGridViewModel;
class MediaTableView;
class ProjectEntity;
class ProjectWindowState;
class ServiceContainer;
class ThumbnailImageCache;
class ThumbnailTileSource;

class LibraryBrowserView : public QWidget {
    Q_OBJECT
public:
    LibraryBrowserView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr);
    LibraryBrowserView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                       QWidget* parent = nullptr, ThumbnailImageCache* imageCache = nullptr);
    ~LibraryBrowserView() override;

    MediaGridViewModel& model() const { return *model_; }
    // The layout shown now and its view (the other one is null).
    BrowsingLayout shownLayout() const { return shown_; }
    MediaGridView* gridView() const { return grid_; }
    MediaTableView* tableView() const { return table_; }
    QWidget* browserContent() const;

    void setUndoStack(QUndoStack* stack);
    // Binds the model on the first appearance, resumes it afterwards.
    void startBrowsing();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void construct();
    void showLayout(BrowsingLayout layout);

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ThumbnailTileSource> thumbnails_;
    ThumbnailImageCache* imageCache_ = nullptr;
    std::shared_ptr<ProjectEntity> project_;
    MediaGridViewModel* model_ = nullptr;
    BrowsingLayout shown_ = BrowsingLayout::grid;
    MediaGridView* grid_ = nullptr;
    MediaTableView* table_ = nullptr;
    QPointer<QUndoStack> undoStack_;
    bool layoutCheckPending_ = false;
};

}  // namespace vardel
