#pragma once

// The grid of tiles itself: an item view over MediaGridItemModel with the grid's equal, centred
// columns (MediaGridLayout), so that visualRect and indexAt are arithmetic on the row number and
// a paint touches only the rows in the damaged part of the screen. Records are resolved and
// thumbnails asked for only for the band of rows on screen plus one screen (half above, half
// below); rows leaving the band cancel their loads, rows leaving the screen withdraw the decodes of
// their pictures that have not started. While the view scrolls by faster than half a screen in
// kFastScrollWindowMs, painting asks for no decodes (tiles show their placeholders); once it has
// stood still for kSettleMs the screen's pictures are asked for (its top left first) and it is
// painted, and once it has stood still for kPrefetchMs the rows of the band just off screen are
// decoded too (not sooner: a wheel turned by hand pauses between its clicks). Thumbnail arrivals are gathered into one
// repaint per turn of the event loop, and a selection change repaints only the rows whose flag
// flipped. The vertical scroller is always shown, so the columns never change when it would
// appear; the columns share the width beside it.
//
// Clicks, keys, the context-menu gesture (right click, the Menu key, Shift+F10), drags out and
// drops onto folder tiles go to the grid model and the window state; the grid keeps no selection
// of its own.

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_layout.h"
#include "Vardel/browser/views/grid_tile_data.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QPointer>
#include <QUndoStack>
#include <QSet>
#include <QUuid>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QMimeData;
class QTimer;

namespace vardel {

class ContextMenuArea;
class MediaGridItemModel;
class MediaGridTileDelegate;
class ProjectEntity;
class ThumbnailTiles;

class MediaTileGrid : public QAbstractItemView {
    Q_OBJECT
public:
    static constexpr int kTopMargin = 20;
    static constexpr int kBottomMargin = 68;
    static constexpr int kFastScrollWindowMs = 200;
    static constexpr int kSettleMs = 80;
    static constexpr int kPrefetchMs = 300;

    MediaTileGrid(MediaGridItemModel& items, ThumbnailTiles& tiles, QWidget* parent = nullptr);
    ~MediaTileGrid() override;

    MediaGridItemModel& items() const { return items_; }
    MediaGridTileDelegate& tileDelegate() const { return *delegate_; }
    ThumbnailTiles& tiles() const { return tiles_; }
    MediaGridLayout gridLayout() const { return layout_; }
    int columnCount() const { return layout_.columnCount; }
    void setTileSize(double size);
    double tileSize() const { return tileSize_; }

    // The project and undo stack drops and ratings act with; the project folder of drags.
    void setProject(std::shared_ptr<ProjectEntity> project) { project_ = std::move(project); }
    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
    void setProjectFolder(std::optional<std::filesystem::path> folder);
    const std::optional<std::filesystem::path>& projectFolder() const { return folder_; }
    void setQuickLook(std::function<void()> toggle) { quickLook_ = std::move(toggle); }

    // The menu of a tile (a media or folder row) or of the background (an invalid index). The
    // item id marks the tile while the menu shows: a media UUID or a folder path.
    using MenuBuilder = std::function<QMenu*(const QModelIndex& index, QWidget* parent)>;
    void setMenuBuilder(MenuBuilder builder) { menuBuilder_ = std::move(builder); }
    ContextMenuArea& menus() const { return *menus_; }
    // The enabled commands of a tile's menu, flattened: its further accessibility actions.
    using CommandsBuilder = std::function<std::vector<MediaGridContextMenuCommand>(const QModelIndex& index)>;
    void setCommandsBuilder(CommandsBuilder builder) { commandsBuilder_ = std::move(builder); }
    std::vector<MediaGridContextMenuCommand> tileCommands(int row) const;
    // A tile's default accessibility action: a media tile's click (the keyboard's modifiers
    // apply, the click counts as single), a folder tile's Open.
    void pressTile(int row);

    // The rows whose records are resolved and whose thumbnails are asked for: [first, last].
    std::optional<std::pair<int, int>> band() const;
    // The rows that lie on screen at the scroll offset: [first, last]; none when there are none.
    std::optional<std::pair<int, int>> screenRows(int offset) const;
    // Whether the view scrolls too fast for decodes (painting asks for none until it settles).
    bool decodesHeld() const;
    // Whether the band around the screen waits to be decoded ahead.
    bool prefetchPending() const;
    // Off, every paint asks for the pictures it shows however fast the view scrolls, and nothing is
    // withdrawn or asked ahead (the benchmark's earlier way, to compare). On by default.
    void setPacesDecodes(bool paces) { pacesDecodes_ = paces; }
    // The rows painted by the last paint.
    int lastPaintedTiles() const { return lastPaintedTiles_; }
    // The media tiles that lie on screen, and how many of them show their picture now.
    struct ScreenPictures {
        int tiles = 0;
        int pictures = 0;
    };
    ScreenPictures screenPictures();
    const GridTileData* tileData(int row) const;
    // The file of a media row, inside the project folder; none when it leaves the folder.
    std::optional<std::filesystem::path> fileURL(const QUuid& id) const;

    // The data of a drag that starts on a media row; ids (when given) gets the records it carries.
    std::unique_ptr<QMimeData> dragMimeData(int row, std::vector<QUuid>* ids = nullptr) const;

    // A drop at a point of the viewport: taken (true) when it lands on a folder tile and carries
    // the grid's own media drag or media files; files of other kinds are left out.
    bool dropOnto(const QMimeData& data, const QPoint& point);

    // Scrolls to the grid model's pending targets and clears them.
    void consumeScrollTargets();
    // Runs a key command as the grid's keyboard does (deferred unless immediate is set).
    bool handleKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);

    // QAbstractItemView.
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

Q_SIGNALS:
    // A tile or the background was clicked (the grid takes the focus).
    void clicked();

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void reset() override;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void relayout();
    int lineCount() const;
    int pitch() const;
    void updateBand();
    void clearBand();
    void refreshBandData();
    void scheduleBandRefresh();
    void flushTileChanges();
    void noteScroll(int dy);
    void settle();
    void prefetchBand();
    void setHovered(const QModelIndex& index);
    void clickMedia(const QUuid& id, Qt::KeyboardModifiers modifiers, bool doubleClick);
    void clickFolder(const std::string& path, bool doubleClick);
    QModelIndex keyboardMenuTarget() const;
    std::optional<std::string> folderAt(const QPoint& point) const;
    bool acceptsDrag(const QMimeData& data) const;

    MediaGridItemModel& items_;
    ThumbnailTiles& tiles_;
    MediaGridTileDelegate* delegate_;
    ContextMenuArea* menus_;
    MenuBuilder menuBuilder_;
    CommandsBuilder commandsBuilder_;
    MediaGridLayout layout_;
    double tileSize_ = 200;
    std::shared_ptr<ProjectEntity> project_;
    QPointer<QUndoStack> undoStack_;
    std::optional<std::filesystem::path> folder_;
    std::function<void()> quickLook_;

    // The band: rows [bandFirst_, bandFirst_ + bandData_.size()).
    int bandFirst_ = 0;
    std::vector<std::optional<GridTileData>> bandData_;
    bool bandRefreshPending_ = false;
    QSet<QUuid> pendingTileChanges_;
    bool tileFlushPending_ = false;
    int lastPaintedTiles_ = 0;
    // The scrolls of the last kFastScrollWindowMs (the time on scrollClock_, the distance) and the
    // timer that ends a scroll.
    std::deque<std::pair<qint64, int>> recentScrolls_;
    QElapsedTimer scrollClock_;
    QTimer* settleTimer_ = nullptr;
    QTimer* prefetchTimer_ = nullptr;
    bool pacesDecodes_ = true;
    // With VARDEL_REPORT_GRID_PICTURES set, a line goes to standard output whenever a paint leaves
    // every tile on screen showing its picture (for measuring the program from outside).
    bool reportPictures_ = false;
    bool reportedAllPictures_ = false;
    // With VARDEL_TRACE_GRID_STOP set, the stop's steps go to standard output as lines
    // "vardel: grid trace NS EVENT ...", NS the wall clock in nanoseconds: the settle with the
    // pictures it asked for, each batch of tiles whose picture arrived, each paint with its
    // pictures shown, its duration, the pictures it scaled to their tiles (each picture once;
    // later paints blit the tile's scaled copy) and the GUI thread's processor time in it (the
    // rest of its duration the thread waited for a processor).
    bool traceStop_ = false;
    void trace(const char* event, const QString& detail) const;

    QPersistentModelIndex hovered_;
    QPersistentModelIndex pressed_;
    QPoint pressPosition_;
    // The tile a plain press on a larger selection will select on release, unless a drag starts.
    std::optional<QUuid> deferredSelect_;
    bool pressedWithModifiers_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vardel
