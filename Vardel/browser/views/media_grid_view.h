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

#include "Vardel/window/project_window_state.h"
#include "Vardel/browser/folder_menu.h"

#include <QPointer>
#include <QUndoStack>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace vardel {

class EmptyFolderDropArea;
class MediaGridItemModel;
class MediaGridViewModel;
class MediaTileGrid;
class ProjectEntity;
class ProjectFolderAccess;
class ServiceContainer;
class ThumbnailImageCache;
class ThumbnailService;
class ThumbnailTileSource;
class ThumbnailTiles;
class TileSizeBar;
struct MediaGroup;

class MediaGridView : public QWidget {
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

    void refresh();
    Content content() const { return content_; }

    MediaGridViewModel& model() const { return *model_; }
    MediaTileGrid& grid() const { return *grid_; }
    MediaGridItemModel& items() const { return *items_; }
    ThumbnailTiles& tiles() const { return *tiles_; }
    TileSizeBar& sizeBar() const { return *sizeBar_; }
    EmptyFolderDropArea& emptyFolderArea() const { return *emptyArea_; }
    const std::shared_ptr<ProjectEntity>& project() const { return project_; }

    void setUndoStack(QUndoStack* stack);
    // The panel that imports files into a folder (none: the project folder); a file dialog by default.
    void setImportPanel(std::function<void(const std::optional<std::string>&)> panel) { importPanel_ = std::move(panel); }

    // The actions of a folder tile and of the grid's background.
    FolderMenuActions folderActions(const MediaGroup& group);
    FolderMenuActions backgroundMenuActions();
    void importIntoFolder(const std::optional<std::string>& folder);
    void revealFolder(const std::string& path);
    void requestTrashFolder(const std::string& path);
    // The window's last browsed media, scrolled to (centred) when the result shows it.
    void restoreLastBrowsedItem();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void construct(MediaGridViewModel* model, ThumbnailImageCache* imageCache);
    void scheduleRefresh();
    void openProjectFolder();
    QMenu* menuFor(const QModelIndex& index, QWidget* parent);
    void placeSizeBar();

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ThumbnailTileSource> thumbnails_;
    std::shared_ptr<ProjectEntity> project_;
    std::unique_ptr<MediaGridViewModel> ownModel_;
    MediaGridViewModel* model_ = nullptr;
    ThumbnailTiles* tiles_ = nullptr;
    MediaGridItemModel* items_ = nullptr;
    MediaTileGrid* grid_ = nullptr;
    TileSizeBar* sizeBar_ = nullptr;
    QWidget* gridPage_ = nullptr;
    QWidget* blankPage_ = nullptr;
    QWidget* noResultsPage_ = nullptr;
    QLabel* noResultsText_ = nullptr;
    QWidget* scopeEmptyPage_ = nullptr;
    EmptyFolderDropArea* emptyArea_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    Content content_ = Content::blank;
    bool refreshPending_ = false;
    int seenShownVersion_ = -1;
    std::optional<std::string> seenSubfolder_;
    bool seenScopeSet_ = false;
    std::optional<std::string> seenScopeKey_;
    QPointer<QUndoStack> undoStack_;
    std::shared_ptr<ProjectFolderAccess> folderAccess_;
    std::function<void(const std::optional<std::string>&)> importPanel_;
};

}  // namespace vardel
