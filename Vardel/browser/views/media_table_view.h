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

#include "Vardel/browser/media_table_keys.h"
#include "Vardel/browser/media_table_rows.h"
#include "Vardel/browser/views/media_browser_view.h"

#include <vector>

class QMenu;

namespace vardel {

class ContextMenuArea;
class MediaEntity;
class MediaTableGrid;
class MediaTableItemModel;
class ServiceContainer;

class MediaTableView : public MediaBrowserView {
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

    void refresh() override;
    Content content() const { return content_; }

    MediaTableGrid& table() const { return *table_; }
    MediaTableItemModel& items() const { return *items_; }
    ContextMenuArea& menus() const { return *menus_; }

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

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void focusTableUnlessEditingText();
    void scrollToLastBrowsed();

    MediaTableItemModel* items_ = nullptr;
    MediaTableGrid* table_ = nullptr;
    ContextMenuArea* menus_ = nullptr;
    Content content_ = Content::blank;
    int seenShownVersion_ = -1;
    int seenFocusRequest_ = 0;
    std::optional<std::string> seenBasePath_;
};

}  // namespace vardel
