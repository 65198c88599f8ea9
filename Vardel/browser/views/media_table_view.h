#pragma once

// The list layout of a project window's library browser: the window's browser model shown as a
// table of subfolder rows and media rows (MediaTableGrid), or, when there is nothing to show, the
// empty content that fits (blank before the first result, no results for a narrowed query, an
// empty library scope, or the drop area of an empty folder). The whole area takes drops of media
// files and of the application's own media drags into the shown folder; a folder row takes them
// into its folder; a drop that carries neither is refused, so no other kind of file is imported.
// Its one refresh() recomputes what it shows; the window's and the model's change signals reach it
// through a coalesced zero-time single shot.
//
// The table's actions live here: the menus of rows, selections and the empty area (the shared
// media menu for the selected records in display order, the folder menu otherwise), opening rows,
// the keys' commands, and the folder commands. Everything goes through the window state.

#include "Vardel/browser/folder_menu.h"
#include "Vardel/browser/media_table_keys.h"
#include "Vardel/browser/media_table_rows.h"

#include <QPointer>
#include <QUndoStack>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QMimeData;
class QStackedLayout;

namespace vardel {

class ContextMenuArea;
class EmptyFolderDropArea;
class LibraryScopeEmptyView;
class MediaEntity;
class MediaGridViewModel;
class MediaTableGrid;
class MediaTableItemModel;
class ProjectEntity;
class ProjectFolderAccess;
class ProjectWindowState;
class ServiceContainer;
class ThumbnailImageCache;
class ThumbnailTileSource;
class ThumbnailTiles;

class MediaTableView : public QWidget {
    Q_OBJECT
public:
    enum class Content { blank, table, noResults, libraryScopeEmpty, emptyFolder };

    // model: the window's browser model, attached here when it is not yet; none: one of the view's own.
    MediaTableView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr,
                   MediaGridViewModel* model = nullptr);
    MediaTableView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                   QWidget* parent = nullptr, MediaGridViewModel* model = nullptr,
                   ThumbnailImageCache* imageCache = nullptr);
    ~MediaTableView() override;

    void refresh();
    Content content() const { return content_; }

    MediaGridViewModel& model() const { return *model_; }
    MediaTableGrid& table() const { return *table_; }
    MediaTableItemModel& items() const { return *items_; }
    ContextMenuArea& menus() const { return *menus_; }
    ThumbnailTiles& tiles() const { return *tiles_; }
    EmptyFolderDropArea& emptyFolderArea() const { return *emptyArea_; }
    LibraryScopeEmptyView& scopeEmptyView() const { return *scopeEmptyPage_; }
    ProjectWindowState* window() const { return window_; }
    const std::shared_ptr<ProjectEntity>& project() const { return project_; }
    const std::optional<std::filesystem::path>& projectFolder() const { return folder_; }

    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
    QUndoStack* undoStack() const { return undoStack_; }
    // The panel that imports files into a folder (none: the project folder); a file dialog by default.
    void setImportPanel(std::function<void(const std::optional<std::string>&)> panel) { importPanel_ = std::move(panel); }

    // The live records of a set's media keys, in display order (what the media menu is built for).
    std::vector<std::shared_ptr<MediaEntity>> menuRecords(const LibraryRowKeys& keys) const;
    // The menu of a set of rows (the clicked row, the selection, or none for the empty area).
    QMenu* rowMenu(const LibraryRowKeys& keys, QWidget* parent);
    // The primary action: a lone folder row opens the folder, else the first selected media in
    // display order opens.
    void openRows(const LibraryRowKeys& keys);
    void openSelection();
    void clearSelection();
    void moveSelectionToTrash();
    void setRating(int rating);
    // Runs a key's command, deferred to the next turn unless it is Quick Look.
    void runKeyCommand(const TableKeyCommand& command);
    // Writes a resolved table selection into the window.
    void applySelection(const TableSelection& selection);
    // A drop into a folder row's folder, or (none) into the shown folder.
    bool dropInto(const QMimeData& data, const std::optional<std::string>& folderRow);

    FolderMenuActions folderActions(const std::string& path, bool allowsTrash);
    void importIntoFolder(const std::optional<std::string>& folder);
    void revealFolder(const std::string& path);
    void requestTrashFolder(const std::string& path);

    // The file of a media record, inside the project folder; none when it leaves the folder.
    std::optional<std::filesystem::path> fileURL(const QUuid& id) const;

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void construct(MediaGridViewModel* model, ThumbnailImageCache* imageCache);
    void scheduleRefresh();
    void openProjectFolder();
    void focusTableUnlessEditingText();
    void scrollToLastBrowsed();

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ThumbnailTileSource> thumbnails_;
    std::shared_ptr<ProjectEntity> project_;
    std::unique_ptr<MediaGridViewModel> ownModel_;
    MediaGridViewModel* model_ = nullptr;
    ThumbnailTiles* tiles_ = nullptr;
    MediaTableItemModel* items_ = nullptr;
    MediaTableGrid* table_ = nullptr;
    QWidget* blankPage_ = nullptr;
    QWidget* noResultsPage_ = nullptr;
    QLabel* noResultsText_ = nullptr;
    LibraryScopeEmptyView* scopeEmptyPage_ = nullptr;
    EmptyFolderDropArea* emptyArea_ = nullptr;
    QStackedLayout* stack_ = nullptr;
    ContextMenuArea* menus_ = nullptr;
    Content content_ = Content::blank;
    bool refreshPending_ = false;
    int seenShownVersion_ = -1;
    int seenFocusRequest_ = 0;
    std::optional<std::string> seenBasePath_;
    std::optional<std::string> seenSubfolder_;
    bool seenScopeSet_ = false;
    std::optional<std::string> seenScopeKey_;
    std::optional<std::filesystem::path> folder_;
    QPointer<QUndoStack> undoStack_;
    std::shared_ptr<ProjectFolderAccess> folderAccess_;
    std::function<void(const std::optional<std::string>&)> importPanel_;
};

}  // namespace vardel
