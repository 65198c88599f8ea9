#pragma once

// The filmstrip under the viewer: one row of 72-point tiles of the window's list (the browsed
// folder's own media, or everything a search or scope matches), keeping the open record in view.
// Clicks select and open, arrows step (wrapping), Alt+arrows step a playing video by one frame,
// Space plays and pauses, digits rate, Escape leaves select mode and Delete asks before trashing;
// tiles drag out and open the media context menu. Only the tiles near the screen are resolved
// and ask for thumbnails.
//
// While upscales of an image wait or run, one placeholder tile per upscale stands directly after
// the image's tile (the window's job run says which): the image's thumbnail dimmed with a
// progress ring, "Upscaling <name>" as its tooltip; it takes no clicks and goes when its upscale
// is no longer waiting or running.
//
// Embedding: construct with the window's state and the application's service container (or a
// thumbnail source) and a parent, and, when the window has one, its grid model, whose loaded rows
// seed the first result; place it under the viewer while a record is open.

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/browser/views/grid_tile_data.h"
#include "Vardel/generation/upscale_placeholders.h"

#include <QAbstractItemView>
#include <QPointer>
#include <QTimer>
#include <QUndoStack>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace vardel {

class ContextMenuArea;
class FilmstripPlayer;
class MediaGridViewModel;
class MediaListItemModel;
class MediaListViewModel;
class ProjectEntity;
class ProjectFolderAccess;
class ServiceContainer;
class ThumbnailImageCache;
class ThumbnailTileSource;
class ThumbnailTiles;

class MediaFilmstripView : public QAbstractItemView {
    Q_OBJECT
public:
    static constexpr int kTile = 72;
    static constexpr int kGap = 8;
    static constexpr int kPadding = 8;

    MediaFilmstripView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent = nullptr,
                       MediaGridViewModel* browser = nullptr);
    MediaFilmstripView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                       QWidget* parent = nullptr, MediaGridViewModel* browser = nullptr,
                       ThumbnailImageCache* imageCache = nullptr);
    ~MediaFilmstripView() override;

    void refresh();
    MediaListViewModel& model() const { return *model_; }
    MediaListItemModel& items() const { return *items_; }
    ThumbnailTiles& tiles() const { return *tiles_; }
    ContextMenuArea& menus() const { return *menus_; }
    // A tile's accessibility actions: its click as the default (the keyboard's modifiers apply),
    // its menu's enabled commands, flattened, as the others; none for a record that is gone.
    void pressTile(int row);
    std::vector<MediaGridContextMenuCommand> tileCommands(int row);
    const std::optional<std::filesystem::path>& projectFolder() const { return folder_; }

    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
    // The viewer's player while it shows a video; null otherwise. Not owned.
    void setPlayer(FilmstripPlayer* player) { player_ = player; }

    std::optional<std::pair<int, int>> band() const;
    const GridTileData* tileData(int row) const;
    int lastPaintedTiles() const { return lastPaintedTiles_; }
    // Whether the tile of this media in the band shows it as a file that cannot be opened (a picture
    // of which no thumbnail can be made).
    bool isUnreadable(const QUuid& id) const;
    std::unique_ptr<QMimeData> dragMimeData(int row, std::vector<QUuid>* ids = nullptr) const;
    std::optional<std::filesystem::path> fileURL(const QUuid& id) const;
    // Pauses the player and seeks one frame (clamped to the video's length).
    void stepVideoFrame(int step);
    void toggleVideoPlayback();

    // The placeholders after a row's tile, in run order, and where each stands.
    struct PlaceholderRow {
        int row = 0;
        std::vector<UpscalePlaceholder> tiles;
        friend bool operator==(const PlaceholderRow&, const PlaceholderRow&) = default;
    };
    const std::vector<PlaceholderRow>& placeholders() const { return placeholders_; }
    QRect placeholderRect(int row, int index) const;
    // The placeholder under a point of the viewport, or none.
    std::optional<UpscalePlaceholder> placeholderAt(const QPoint& point) const;

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QSize sizeHint() const override;

protected:
    QModelIndex moveCursor(CursorAction, Qt::KeyboardModifiers) override { return {}; }
    int horizontalOffset() const override;
    int verticalOffset() const override { return 0; }
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    bool viewportEvent(QEvent* event) override;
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
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent*) override {}
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool isUnreadable(const GridTileData& data) const;
    std::optional<MediaGridContextMenuContent> menuContent(int row);
    void paintUnreadableMark(QPainter& painter, const QRectF& rect) const;
    void construct(MediaGridViewModel* browser, ThumbnailImageCache* imageCache);
    int contentLeft() const;
    void updateBand();
    void clearBand();
    void followSelection();
    void scrollToOpen();
    // Where the open record's tile stands in the viewport, noted after every change of the layout
    // or the scroll; a new order of the list (the record replaced on disk sorts first) puts the
    // strip back under a tile that was in view, so that it does not leave the view unmarked.
    void noteOpenTile();
    void keepOpenTileInPlace();
    void schedulePlaceholders();
    void updatePlaceholders();
    // Tile positions: every row and every placeholder takes one slot of the strip.
    int slotCount() const;
    int slotOfRow(int row) const;
    int rowOfSlot(int slot) const;

    QPointer<ProjectWindowState> window_;
    std::shared_ptr<ThumbnailTileSource> thumbnails_;
    std::shared_ptr<ProjectEntity> project_;
    std::unique_ptr<MediaListViewModel> model_;
    MediaListItemModel* items_ = nullptr;
    ThumbnailTiles* tiles_ = nullptr;
    ContextMenuArea* menus_ = nullptr;
    QPointer<QUndoStack> undoStack_;
    FilmstripPlayer* player_ = nullptr;
    std::optional<std::filesystem::path> folder_;
    std::shared_ptr<ProjectFolderAccess> folderAccess_;
    int bandFirst_ = 0;
    std::vector<std::optional<GridTileData>> bandData_;
    int lastPaintedTiles_ = 0;
    std::optional<QUuid> skipScrollID_;
    std::optional<QUuid> seenOpenID_;
    struct OpenTile {
        QUuid id;
        int left = 0;
    };
    std::optional<OpenTile> openTile_;
    int seenQueryVersion_ = 0;
    int seenStepSerial_ = 0;
    QPersistentModelIndex pressed_;
    QPoint pressPosition_;
    bool refreshPending_ = false;
    std::vector<PlaceholderRow> placeholders_;
    bool placeholdersPending_ = false;
    QTimer spin_;
    int spinAngle_ = 0;
};

}  // namespace vardel
