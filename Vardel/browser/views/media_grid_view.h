#pragma once

// The grid browser of a project window: the tile grid of the window's grid model with the
// tile-size bar over its bottom-left corner, or, when there is nothing to show, the empty content
// that fits (blank before the first result, no results for a narrowed query, an empty library
// scope, or the drop area of an empty folder). Its one refresh() recomputes what it shows; the
// window's and the model's change signals reach it through a coalesced zero-time single shot.
//
// Embedding: construct with the window's state and the application's service container (or the
// services themselves) and a parent, then place it in the window's content area. Without a model
// of the window's own, it makes and attaches its own MediaGridViewModel.

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/views/media_browser_view.h"

#include <optional>
#include <vector>

class QMenu;

namespace vardel {

class MediaGridItemModel;
class MediaTileGrid;
class ServiceContainer;
class TileSizeBar;
struct MediaGroup;

class MediaGridView : public MediaBrowserView {
    Q_OBJECT
public:
    enum class Content { blank, grid, noResults, libraryScopeEmpty, emptyFolder };

    // model: the window's grid model, attached here when it is not yet; none: one of the view's own.
    MediaGridView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr,
                  MediaGridViewModel* model = nullptr);
    MediaGridView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                  QWidget* parent = nullptr, MediaGridViewModel* model = nullptr,
                  ThumbnailImageCache* imageCache = nullptr);
    ~MediaGridView() override;

    void refresh() override;
    Content content() const { return content_; }

    MediaTileGrid& grid() const { return *grid_; }
    MediaGridItemModel& items() const { return *items_; }
    TileSizeBar& sizeBar() const { return *sizeBar_; }

    void setUndoStack(QUndoStack* stack) override;

    // The actions of a folder tile and of the grid's background.
    using MediaBrowserView::folderActions;
    FolderMenuActions folderActions(const MediaGroup& group);
    FolderMenuActions backgroundMenuActions();
    // The window's last browsed media, scrolled to (centred) when the result shows it.
    void restoreLastBrowsedItem();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void projectFolderOpened(const std::filesystem::path& folder) override;

private:
    QMenu* menuFor(const QModelIndex& index, QWidget* parent);
    std::optional<MediaGridContextMenuContent> mediaMenuContent(int row);
    std::vector<MediaGridContextMenuCommand> commandsFor(const QModelIndex& index);
    void placeSizeBar();

    MediaGridItemModel* items_ = nullptr;
    MediaTileGrid* grid_ = nullptr;
    TileSizeBar* sizeBar_ = nullptr;
    QWidget* gridPage_ = nullptr;
    Content content_ = Content::blank;
    int seenShownVersion_ = -1;
    int seenFocusRequest_ = 0;
};

}  // namespace vardel
