#pragma once

// Several selected items side by side: one tile per record in display order, laid out by the
// mosaic's column search and reflowed with a 350 ms animation. At most kMaxTiles are shown (the
// view says how many of the selection it shows). A click or Tab focuses a tile, which makes it the
// window's focused compare tile: the keys 0 to 5 rate it, Backspace or Delete asks to move it to
// the Trash. Only the focused tile's video or audio plays. One widget paints every tile; the
// player of the focused tile lies over it. Each tile has the media context menu (the secondary
// click, or the Menu key and Shift+F10 on the focused tile) and is one accessibility element with
// its rating and menu commands as actions.
//
// Hosting: construct with the window's state and the service container (or the viewer services)
// and put it in the viewer area while two or more items are selected. While it is hidden it loads no
// tile; it catches up when it is shown.

#include "Vardel/viewer/compare_mosaic_layout.h"
#include "Vardel/viewer/selection_entity_cache.h"
#include "Vardel/viewer/viewer_services.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QFontMetricsF;
class QMenu;
class QUndoStack;
class QVariantAnimation;

namespace vardel {

class CompareTileModel;
class ContextMenuArea;
class MediaEntity;
struct MediaGridContextMenuCommand;
class ProjectWindowState;
class ServiceContainer;
class VideoPlayerView;

class CompareMosaicView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxTiles = 12;

    CompareMosaicView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr);
    CompareMosaicView(ProjectWindowState& window, ViewerServices services, QWidget* parent = nullptr);
    ~CompareMosaicView() override;

    // Rating keys register their undo step here.
    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }

    const std::vector<std::shared_ptr<MediaEntity>>& shownRecords() const { return shown_; }
    int selectedCount() const { return selectedCount_; }
    const CompareMosaicLayout& layout() const { return layout_; }
    // Where each tile is drawn now (moving while a reflow runs).
    const std::vector<QRectF>& tileRects() const { return current_; }
    CompareTileModel* tileModel(const QUuid& id) const;
    std::optional<QUuid> focusedTile() const { return focused_; }
    void focusTile(const QUuid& id);
    VideoPlayerView& playerView() const { return *player_; }
    bool isReflowing() const;
    void refresh();

    // The media context menu of the index-th shown tile (null when there is none), and its
    // commands with the tile's rating commands first, as the tile's accessibility actions.
    QMenu* menuForTile(int index, QWidget* parent = nullptr);
    std::vector<MediaGridContextMenuCommand> tileCommands(int index);
    ContextMenuArea& menus() const { return *menus_; }
    // The tile whose context menu is open.
    std::optional<QUuid> contextMenuTile() const;
    // The index-th tile's spoken description: empty for a record that is gone.
    QString tileAccessibleText(int index) const;

    // The hover caption's name, elided in the middle to the room a tile of that width leaves it,
    // and the width the shown name takes.
    struct HoverCaption {
        QString text;
        int textWidth = 0;
    };
    static HoverCaption hoverCaption(const QFontMetricsF& metrics, const QString& name, double tileWidth);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleRefresh();
    void placePlayer();
    void releaseFocus();
    std::optional<int> tileAt(QPointF point) const;
    int indexOf(const QUuid& id) const;

    ProjectWindowState& window_;
    ViewerServices services_;
    SelectionEntityCache cache_;
    std::vector<std::shared_ptr<MediaEntity>> shown_;
    int selectedCount_ = 0;
    std::map<QUuid, std::unique_ptr<CompareTileModel>> models_;
    CompareMosaicLayout layout_;
    std::vector<QUuid> layoutIDs_;
    std::vector<QRectF> from_;
    std::vector<QRectF> current_;
    QVariantAnimation* reflow_;
    std::optional<QUuid> focused_;
    std::optional<QUuid> hovered_;
    VideoPlayerView* player_;
    ContextMenuArea* menus_;
    QUndoStack* undoStack_ = nullptr;
    bool refreshPending_ = false;
};

}  // namespace vardel
