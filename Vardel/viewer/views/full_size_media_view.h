#pragma once

// The full-size view of the one open record: its picture (still or animated) with the previous
// picture fading out, the player of a video or audio file, the empty state, or why the file cannot
// be opened with "Show in File Manager" and "Rescan". It owns the viewer model, tells it the
// viewport's size, zooms with Ctrl+wheel and pinch gestures, and places the zoom bar in its
// bottom-left corner while one picture is shown. The open record's media context menu opens on a
// secondary click anywhere over it, and its commands are the view's accessibility actions.

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;

namespace vardel {

class AnimatedImagePlayer;
class ContextMenuArea;
struct MediaGridContextMenuCommand;
class FullSizeMediaViewModel;
class ProjectWindowState;
class VideoPlayerView;
class ViewerCanvas;
class ViewerZoomBar;
struct ViewerServices;

class FullSizeMediaView : public QWidget {
    Q_OBJECT
public:
    FullSizeMediaView(ProjectWindowState& window, ViewerServices services, QWidget* parent = nullptr);
    ~FullSizeMediaView() override;

    FullSizeMediaViewModel& model() const { return *model_; }
    ViewerCanvas& canvas() const { return *canvas_; }
    VideoPlayerView& playerView() const { return *player_; }
    ViewerZoomBar& zoomBar() const { return *zoomBar_; }
    AnimatedImagePlayer& animation() const { return *animation_; }
    QWidget& failureView() const { return *failure_; }
    QLabel& failureMessage() const { return *failureMessage_; }
    QPushButton& revealButton() const { return *reveal_; }
    QPushButton& rescanButton() const { return *rescan_; }

    double pinchScale() const { return pinchScale_; }
    double effectiveZoom() const;
    QString zoomLabel() const;
    // Whether the pointer is over the enclosing viewer (true outside one).
    void setControlsShown(bool shown);
    void refresh();

    // The open record's media context menu (null while no live record is open) and its commands.
    QMenu* contextMenu(QWidget* parent = nullptr);
    std::vector<MediaGridContextMenuCommand> menuCommands();
    ContextMenuArea& menus() const { return *menus_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void scheduleRefresh();
    void layoutChildren();
    bool singleImageCondition() const;

    ProjectWindowState& window_;
    std::unique_ptr<FullSizeMediaViewModel> model_;
    ViewerCanvas* canvas_;
    VideoPlayerView* player_;
    QWidget* failure_;
    QLabel* failureName_;
    QLabel* failureMessage_;
    QPushButton* reveal_;
    QPushButton* rescan_;
    ViewerZoomBar* zoomBar_;
    AnimatedImagePlayer* animation_;
    ContextMenuArea* menus_;
    double pinchScale_ = 1.0;
    bool controlsShown_ = true;
    bool refreshPending_ = false;
    QUuid shownRecord_;
    int seenPlayPause_ = 0;
};

}  // namespace vardel
