#pragma once

// The table itself: a QTableView over MediaTableItemModel with a fixed row height, whose selection
// mirrors the window's (the media selection plus at most one folder row) and whose header mirrors
// the window's sort. A change the user makes (a click, a range, select-all, a header click) is
// resolved at once and written to the window one turn of the event loop later; the window's
// answer then shows in the table. Records are read, and thumbnails asked for, only for the band
// of rows on screen plus one screen (half above, half below); rows leaving the band cancel their
// loads. The column layout (order, hidden columns, widths) is the user's and is stored under
// "list.columns" whenever it changes; Name cannot be hidden.
//
// Keys, the context-menu gesture, double clicks, drags of media rows and drops (on a folder row,
// or anywhere else for the shown folder) go to the owning MediaTableView.
//
// Assistive tools read it as the program's item views are read (item_view_accessibility.h): a
// table of cells named by their texts, its current cell the one focused element while the table
// has the keyboard focus; the owner installs that accessibility before it makes the table.

#include "Vardel/browser/media_table_columns.h"
#include "Vardel/browser/media_table_rows.h"
#include "Vardel/components/item_view_accessibility.h"

#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QTableView>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMimeData;

namespace vardel {

class MediaTableDelegate;
class MediaTableItemModel;
class MediaTableView;
class ThumbnailTiles;

class MediaTableGrid : public QTableView, public AccessibleItemActions {
    Q_OBJECT
public:
    MediaTableGrid(MediaTableItemModel& items, ThumbnailTiles& tiles, MediaTableView& owner, QWidget* parent = nullptr);
    ~MediaTableGrid() override;

    MediaTableItemModel& items() const { return items_; }

    // The keys the table shows selected now.
    LibraryRowKeys selectedKeys() const;
    // Shows the window's selection and sort; unless forced, only when the window's selection is
    // not the one last shown.
    void syncFromWindow(bool force = false);

    // The column layout as shown; applying one shows it (Name stays shown).
    MediaTableColumnLayout columnLayout() const;
    void applyColumnLayout(const MediaTableColumnLayout& layout);
    // Hides or shows a column as the header's menu does, and stores the layout.
    void setColumnHidden(MediaTableColumn column, bool hidden);
    // The header's menu of columns: one checkable item per column, Name disabled.
    QMenu* makeColumnMenu(QWidget* parent);

    // A drop at a point of the viewport: on a folder row into that folder, elsewhere into the
    // shown folder. True when it was taken.
    bool dropAt(const QMimeData& data, const QPoint& point);
    // The data of a drag that starts on a media row; ids gets the media it carries.
    std::unique_ptr<QMimeData> dragMimeData(int row, std::vector<QUuid>* ids = nullptr) const;

    // The rows whose records are read and whose thumbnails are asked for: [first, last].
    std::optional<std::pair<int, int>> band() const;
    // Re-reads the band's records (a change of the library or of the window).
    void refreshBandData();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void rebuilt();
    void updateBand();
    void clearBand();
    void scheduleBandRefresh();
    void headerClicked(int section);
    void columnsChangedByUser();
    std::optional<std::string> folderAt(const QPoint& point) const;
    int lastShownVisual() const;

    MediaTableItemModel& items_;
    ThumbnailTiles& tiles_;
    MediaTableView& owner_;
    MediaTableDelegate* delegate_;
    bool applyingWindow_ = false;
    bool applyingLayout_ = false;
    bool bandRefreshPending_ = false;
    bool storePending_ = false;
    int bandFirst_ = 0;
    int bandLast_ = -1;
    std::vector<QUuid> bandIDs_;
    QSet<QUuid> syncedIDs_;
    std::optional<std::string> syncedFolder_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
