#pragma once

// What the grid and the table of a project window's library browser share: the window, the
// project it shows and the project folder once opened, the browser model (the window's, or one of
// the view's own), the thumbnail tiles, and a stack of pages — blank before the first result, the
// subclass's content, no results for a narrowed query (NoResultsView), an empty library scope
// (LibraryScopeEmptyView), and the drop area of an empty folder. The window's and the model's
// change signals reach the subclass's refresh() through a coalesced zero-time single shot.
//
// The folder commands live here too (the folder menu's actions, importing into a folder, revealing
// a folder, asking to trash one), and drops into the shown folder or a folder of its own.
//
// A subclass calls beginConstruction(), makes its item model and content page over model() and
// tiles(), then finishConstruction(page), which places the pages, connects the signals, attaches
// the model when it is not yet, opens the project folder and runs the first refresh().

#include "Vardel/browser/folder_menu.h"

#include <QPointer>
#include <QUuid>
#include <QUndoStack>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMimeData;
class QStackedLayout;

namespace vardel {

class EmptyFolderDropArea;
class LibraryScopeEmptyView;
class MediaGridViewModel;
class NoResultsView;
class ProjectEntity;
class ProjectFolderAccess;
class ProjectWindowState;
class ThumbnailImageCache;
class ThumbnailTileSource;
class ThumbnailTiles;

class MediaBrowserView : public QWidget {
    Q_OBJECT
public:
    // The pages in the stack; the subclass's content is the second.
    enum class Page { blank, content, noResults, libraryScopeEmpty, emptyFolder };

    ~MediaBrowserView() override;

    virtual void refresh() = 0;

    MediaGridViewModel& model() const { return *model_; }
    ThumbnailTiles& tiles() const { return *tiles_; }
    EmptyFolderDropArea& emptyFolderArea() const { return *emptyArea_; }
    NoResultsView& noResultsView() const { return *noResultsPage_; }
    LibraryScopeEmptyView& scopeEmptyView() const { return *scopeEmptyPage_; }
    ProjectWindowState* window() const { return window_; }
    const std::shared_ptr<ProjectEntity>& project() const { return project_; }
    const std::optional<std::filesystem::path>& projectFolder() const { return folder_; }

    virtual void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
    QUndoStack* undoStack() const { return undoStack_; }
    // The panel that imports files into a folder (none: the project folder); a file dialog by default.
    void setImportPanel(std::function<void(const std::optional<std::string>&)> panel) { importPanel_ = std::move(panel); }

    // The actions of a folder's menu; allowsTrash: the folder may be moved to the trash.
    FolderMenuActions folderActions(const std::string& path, bool allowsTrash);
    void importIntoFolder(const std::optional<std::string>& folder);
    void revealFolder(const std::string& path);
    void requestTrashFolder(const std::string& path);
    // A drop into a folder, or (none) into the shown folder; false when it is refused.
    bool dropInto(const QMimeData& data, const std::optional<std::string>& folder);

    // The file of a media record, inside the project folder; none when it leaves the folder.
    std::optional<std::filesystem::path> fileURL(const QUuid& id) const;

protected:
    MediaBrowserView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails, QWidget* parent);

    // The project, the model (model, or one of the view's own), the tiles and the page stack.
    void beginConstruction(MediaGridViewModel* model, ThumbnailImageCache* imageCache);
    void finishConstruction(QWidget* contentPage);
    QStackedLayout& stack() const { return *stack_; }

    void scheduleRefresh();
    // A folder selection ends when media get selected, another folder or scope is shown, or the
    // folder leaves the result (showsFolder false).
    void dropStaleFolderSelection(const std::function<bool(const std::string&)>& showsFolder);
    // The page for the model's state (hasContent: the result has something to show), made current.
    Page showPageForState(bool hasContent);
    // Called once the project folder is open.
    virtual void projectFolderOpened(const std::filesystem::path& folder);

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ProjectEntity> project_;
    MediaGridViewModel* model_ = nullptr;
    ThumbnailTiles* tiles_ = nullptr;
    QPointer<QUndoStack> undoStack_;

private:
    void openProjectFolder();

    std::shared_ptr<ThumbnailTileSource> thumbnails_;
    std::unique_ptr<MediaGridViewModel> ownModel_;
    QStackedLayout* stack_ = nullptr;
    QWidget* blankPage_ = nullptr;
    QWidget* contentPage_ = nullptr;
    NoResultsView* noResultsPage_ = nullptr;
    LibraryScopeEmptyView* scopeEmptyPage_ = nullptr;
    EmptyFolderDropArea* emptyArea_ = nullptr;
    bool refreshPending_ = false;
    std::optional<std::string> seenSubfolder_;
    bool seenScopeSet_ = false;
    std::optional<std::string> seenScopeKey_;
    std::optional<std::filesystem::path> folder_;
    std::shared_ptr<ProjectFolderAccess> folderAccess_;
    std::function<void(const std::optional<std::string>&)> importPanel_;
};

}  // namespace vardel
