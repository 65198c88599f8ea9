/*
 * Shows the window's open record as a picture, an animation, a video or audio player, a failure
 * notice or an empty canvas, with a zoom bar for a single image. Signals from the model, the
 * window and the animation lead to scheduleRefresh(), which runs refresh() once on a later turn of
 * the event loop; refresh() reads model and window afresh and sets up the child widgets from them.
 * The zoom lives in the window state, but a pinch in progress is held here until it ends. Playback
 * stops when the view is hidden or destroyed.
 */
#include "Vardel/viewer/views/full_size_media_view.h"

#include "Vardel/app/accessibility_labels.h"
#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/components/appearance.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/symbol_widgets.h"
#include "Vardel/components/video_playback.h"
#include "Vardel/components/video_surface.h"
#include "Vardel/watching/project_refresh_coordinator.h"
#include "Vardel/scanning/scan_records.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/animated_image_player.h"
#include "Vardel/viewer/views/full_size_media_view_model.h"
#include "Vardel/viewer/views/video_player_view.h"
#include "Vardel/viewer/views/viewer_accessibility.h"
#include "Vardel/viewer/views/viewer_canvas.h"
#include "Vardel/viewer/viewer_layout.h"
#include "Vardel/viewer/views/viewer_zoom_bar.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

namespace {

// Gap in pixels between the zoom bar and the left and bottom edges of the view.
constexpr int kInset = 12;

// The last component of the record's relative path: "trips/day1/a.mov" gives "a.mov".
QString fileNameOf(const MediaEntity& media) {
    return QString::fromStdString(std::filesystem::path(media.relativePath()).filename().string());
}

}  // namespace

FullSizeMediaView::FullSizeMediaView(ProjectWindowState& window, ViewerServices services, QWidget* parent)
    : QWidget(parent), window_(window) {
    // Taken before services is moved into the model on the next line; after that move
    // services.settings can no longer be relied on.
    AppSettings& settings = *services.settings;
    model_ = std::make_unique<FullSizeMediaViewModel>(window, std::move(services));
    // Before anything asks for the view's element (the name set next may already).
    installViewerAccessibility();
    setAccessibleName(QStringLiteral("Image preview"));

    canvas_ = new ViewerCanvas(this);
    player_ = new VideoPlayerView(settings, this);
    player_->hide();
    model_->playback().setVideoSurface(&player_->surface());
    animation_ = new AnimatedImagePlayer(this);

    failure_ = new QWidget(this);
    auto* column = new QVBoxLayout(failure_);
    column->setSpacing(12);
    column->addStretch(1);
    auto* symbol = new SymbolView("exclamationmark.triangle", SymbolTint::tertiary, 44, failure_);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* headline = new QLabel(QStringLiteral("Can’t open file"), failure_);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    column->addWidget(headline, 0, Qt::AlignHCenter);
    failureName_ = new QLabel(failure_);
    failureName_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(failureName_, 0, Qt::AlignHCenter);
    failureMessage_ = new QLabel(failure_);
    failureMessage_->setWordWrap(true);
    failureMessage_->setAlignment(Qt::AlignCenter);
    // The same 320 is used in refresh() to elide the file name and to work out this label's
    // height, so the three have to change together.
    failureMessage_->setFixedWidth(320);
    failureMessage_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(failureMessage_, 0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    reveal_ = new QPushButton(QStringLiteral("Show in File Manager"), failure_);
    rescan_ = new QPushButton(QStringLiteral("Rescan"), failure_);
    buttons->addStretch(1);
    buttons->addWidget(reveal_);
    buttons->addWidget(rescan_);
    buttons->addStretch(1);
    column->addSpacing(4);
    column->addLayout(buttons);
    column->addStretch(1);
    failure_->hide();

    zoomBar_ = new ViewerZoomBar(window_, this);
    menus_ = new ContextMenuArea(this, {});

    connect(reveal_, &QPushButton::clicked, model_.get(), &FullSizeMediaViewModel::revealInFileManager);
    connect(rescan_, &QPushButton::clicked, this, [this] {
        // A window without a coordinator skips the scan, but the model still retries the open.
        if (ProjectRefreshCoordinator* coordinator = window_.refreshCoordinator())
            coordinator->refresh(RefreshReason::manual, ScanScope::full());
        model_->retryAfterRescan();
    });
    connect(model_.get(), &FullSizeMediaViewModel::changed, this, &FullSizeMediaView::scheduleRefresh);
    connect(model_.get(), &FullSizeMediaViewModel::crossfadeStarted, canvas_, &ViewerCanvas::startCrossfade);
    connect(&window_, &ProjectWindowState::changed, this, &FullSizeMediaView::scheduleRefresh);
    // The window toggled the player itself (the filmstrip's Space): flash the state it entered.
    seenPlayPause_ = window_.playPauseGeneration();
    // The window's changed signal fires for other reasons too, so the counter tells whether play
    // or pause was toggled since the last look. The queued delivery runs after the emitting code
    // has returned, and when several changes arrive together the first delivery takes the new
    // count and the rest return early.
    connect(
        &window_, &ProjectWindowState::changed, this,
        [this] {
            if (window_.playPauseGeneration() == seenPlayPause_) return;
            seenPlayPause_ = window_.playPauseGeneration();
            if (player_->isVisible()) player_->showToggleFeedback();
        },
        Qt::QueuedConnection);
    connect(animation_, &AnimatedImagePlayer::frameChanged, this, &FullSizeMediaView::scheduleRefresh);
    // Raising the counter makes each click a new request, even when the previous one asked for the
    // same thing.
    connect(canvas_, &ViewerCanvas::clicked, this,
            [this] { window_.setBrowserFocusRequest(window_.browserFocusRequest() + 1); });
    connect(canvas_, &ViewerCanvas::zoomStepRequested, this, [this](bool in) {
        if (!singleImageCondition()) return;
        window_.setViewerZoom(in ? viewer_layout::zoomedIn(window_.viewerZoom())
                                 : viewer_layout::zoomedOut(window_.viewerZoom()));
    });
    // The pinch scale stays apart from the window's zoom, which keeps its value from before the
    // gesture; effectiveZoom() combines the two for drawing and for the label.
    connect(canvas_, &ViewerCanvas::pinchChanged, this, [this](double scale) {
        if (!singleImageCondition()) return;
        pinchScale_ = scale;
        scheduleRefresh();
    });
    connect(canvas_, &ViewerCanvas::pinchEnded, this, [this] {
        // Read before the scale goes back to 1.0, otherwise the pinch would be lost and the old
        // zoom written back.
        const double zoom = effectiveZoom();
        pinchScale_ = 1.0;
        window_.setViewerZoom(zoom);
        scheduleRefresh();
    });
    refresh();
}

// Stops playback while the model and the video surface both still exist; the child widgets are
// deleted later, by QWidget's destructor.
FullSizeMediaView::~FullSizeMediaView() { model_->playback().stop(); }

double FullSizeMediaView::effectiveZoom() const { return viewer_layout::effectiveZoom(window_.viewerZoom(), pinchScale_); }

// Gates the zoom steps, the pinch and the zoom bar: the library section is active, the open record
// is an image and fewer than two items are selected.
bool FullSizeMediaView::singleImageCondition() const {
    const auto& open = window_.selection().selectedMedia();
    return window_.isLibrarySectionActive() && open && open->mediaKind() == MediaKind::image &&
           window_.selection().selectedMediaIDs().size() < 2;
}

QString FullSizeMediaView::zoomLabel() const {
    const QImage& picture = model_->displayedImage();
    const auto& open = model_->selectedMedia();
    return viewer_layout::zoomLabel(QSizeF(picture.size()), open ? open->width() : 0, model_->viewportSize(),
                                    window_.mediaScalingMode(), effectiveZoom());
}

void FullSizeMediaView::setControlsShown(bool shown) {
    controlsShown_ = shown;
    zoomBar_->setPointerOver(shown);
}

// Merges a burst of signals into one pass: five changes in the same turn give one refresh().
void FullSizeMediaView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call, so a change signalled while refresh() runs, such as its own
        // zoom reset, can schedule another pass.
        refreshPending_ = false;
        refresh();
    });
}

void FullSizeMediaView::refresh() {
    const auto& media = model_->selectedMedia();
    // A newly opened record starts unzoomed and centred.
    const QUuid recordID = media ? media->id() : QUuid();
    // No open record counts as the null id, so closing a record and reopening it resets the view
    // as well. This stands before effectiveZoom() is read below, so the new record is not drawn at
    // the previous one's zoom.
    if (recordID != shownRecord_) {
        shownRecord_ = recordID;
        canvas_->recentre();
        if (window_.viewerZoom() != 1.0) window_.setViewerZoom(1.0);
    }

    MediaPlayer* player = model_->player();
    // At most one of the three is true: a player wins over a picture, and a picture over a
    // failure. A failed open therefore shows its notice only when there is no picture to keep on
    // screen.
    const bool showsPlayer = player != nullptr;
    const bool showsPicture = !showsPlayer && model_->hasDisplayedImage();
    const bool showsFailure = !showsPlayer && !showsPicture && model_->openFailure().has_value();

    ViewerCanvas::Content content;
    content.previous = model_->previousImage();
    content.previousOpacity = model_->previousImageOpacity();
    content.contentOpacity = model_->contentOpacity();
    content.mode = window_.mediaScalingMode();
    content.zoom = effectiveZoom();
    // With a resolved file but nothing to show yet, the canvas is not told to draw the empty
    // state.
    content.showsEmptyState = !showsPlayer && !showsPicture && !showsFailure && !model_->resolvedURL();
    if (showsPicture) {
        if (const auto& animated = model_->animatedURL()) {
            // Each new frame schedules a refresh, so this call is repeated for the same file while
            // the animation runs. The size is the bucket already requested, or the model's decode
            // bucket when that is still 0.
            animation_->play(*animated, model_->displayedImage(), model_->requestedBucket() > 0
                                                                      ? model_->requestedBucket()
                                                                      : model_->decodeBucket());
            // The still stands in until the animation has its first frame.
            content.picture = animation_->currentFrame().isNull() ? model_->displayedImage() : animation_->currentFrame();
            content.animated = true;
        } else {
            animation_->stop();
            content.picture = model_->displayedImage();
        }
    } else {
        animation_->stop();
    }
    canvas_->setContent(std::move(content));
    // The open record's media label (rating, colour label, tags), as its tile reads.
    const QString label = media && isLive(media.get()) ? mediaAccessibilityLabel(*media) : QString();
    const QString pictureName = label.isEmpty() ? QStringLiteral("Image preview") : label;
    // A running animation refreshes on each frame, so the names are written only when they differ.
    if (accessibleName() != pictureName) setAccessibleName(pictureName);
    if (canvas_->accessibleName() != pictureName) canvas_->setAccessibleName(pictureName);

    player_->setVisible(showsPlayer);
    if (showsPlayer) {
        std::optional<QString> audioTitle;
        // Only audio gets a title. The record is checked with isLive() before its fields are read.
        if (media && isLive(media.get()) && media->mediaKind() == MediaKind::audio) audioTitle = fileNameOf(*media);
        player_->setPlayer(player, audioTitle);
        player_->setAccessibleName(label.isEmpty() ? QStringLiteral("Video preview") : label);
    } else {
        player_->setPlayer(nullptr, std::nullopt);
    }

    failure_->setVisible(showsFailure);
    if (showsFailure) {
        failureName_->setVisible(media != nullptr);
        if (media) {
            const QString name = fileNameOf(*media);
            failureName_->setText(failureName_->fontMetrics().elidedText(name, Qt::ElideMiddle, 320));
        }
        // The failure can be dereferenced here because showsFailure requires it to hold a value.
        failureMessage_->setText(*model_->openFailure() == FullSizeMediaViewModel::OpenFailure::undecodable
                                     ? QStringLiteral("The file could not be read. It may be damaged or in an "
                                                      "unsupported format.")
                                     : QStringLiteral("The file is missing. It may have been moved, renamed or deleted."));
        // Reserves the height the wrapped text needs at the label's fixed width, so a longer
        // message is not cut off.
        failureMessage_->setMinimumHeight(failureMessage_->heightForWidth(320));
    }

    const bool barWanted = singleImageCondition() && showsPicture;
    zoomBar_->setVisible(barWanted);
    if (barWanted) {
        zoomBar_->setLabel(zoomLabel());
        zoomBar_->refresh();
    }
    // Comes last because the bar's size hint may change with its label, and the player's place
    // depends on the record and scaling mode just shown.
    layoutChildren();
}

void FullSizeMediaView::layoutChildren() {
    canvas_->setGeometry(rect());
    failure_->setGeometry(rect());
    // A record with a width or height of 0 falls through to the full area.
    if (model_->selectedMedia() && model_->player() && window_.mediaScalingMode() == MediaScalingMode::originalSize &&
        model_->selectedMedia()->width() > 0 && model_->selectedMedia()->height() > 0) {
        // A video at its own pixel size, centred (cut where it is larger than the area).
        const QSize own(model_->selectedMedia()->width(), model_->selectedMedia()->height());
        // In an 800 by 600 view a 1920 by 1080 video gets the origin (-560, -240), so the overhang
        // is cut equally on opposite sides.
        player_->setGeometry(QRect(QPoint((width() - own.width()) / 2, (height() - own.height()) / 2), own));
    } else {
        player_->setGeometry(rect());
    }
    const QSize bar = zoomBar_->sizeHint();
    zoomBar_->setGeometry(kInset, height() - kInset - bar.height(), bar.width(), bar.height());
    // Keeps the bar above the canvas and the player, which cover the same area.
    zoomBar_->raise();
}

void FullSizeMediaView::resizeEvent(QResizeEvent*) {
    // The model gets the new size before it is told of the change. The children are placed at
    // once, while the zoom label and the rest follow with the scheduled refresh.
    model_->setViewportSize(QSizeF(size()));
    model_->viewportDidChange();
    layoutChildren();
    scheduleRefresh();
}

void FullSizeMediaView::showEvent(QShowEvent*) {
    model_->setViewportSize(QSizeF(size()));
    model_->attach(false);
}

void FullSizeMediaView::hideEvent(QHideEvent*) {
    // Nothing keeps playing once the viewer is gone.
    model_->playback().stop();
    window_.setCurrentFrameDuration(0);
}

namespace {

// Builds the content for both the menu and the command list, so the two offer the same entries for
// a record.
MediaGridContextMenuContent menuContentOf(FullSizeMediaView& view, ProjectWindowState& window,
                                          const std::shared_ptr<MediaEntity>& media,
                                          const std::optional<std::filesystem::path>& url) {
    const MediaMenuHooks hooks = mediaFileHooks(window, media, windowProject(window), &view);
    return MediaGridContextMenuContent::make(media, url, MediaMenuSurface::viewer, window, hooks);
}

}  // namespace

QMenu* FullSizeMediaView::contextMenu(QWidget* parent) {
    // The shared pointer is copied, so the record object outlives a selection change while the
    // menu is being built.
    const std::shared_ptr<MediaEntity> media = model_->selectedMedia();
    if (!media || !isLive(media.get())) return nullptr;
    return makeMediaMenu(menuContentOf(*this, window_, media, model_->resolvedURL()), *menus_, parent ? parent : this);
}

std::vector<MediaGridContextMenuCommand> FullSizeMediaView::menuCommands() {
    const std::shared_ptr<MediaEntity> media = model_->selectedMedia();
    if (!media || !isLive(media.get())) return {};
    return menuContentOf(*this, window_, media, model_->resolvedURL()).commands();
}

void FullSizeMediaView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = contextMenu();
    // Without a live record there is no menu, and ignoring the event lets the parent widget handle
    // it.
    if (!menu) return event->ignore();
    // A menu exists only when a record is open, so selectedMedia() is not null here; its id tells
    // the menu area which item the menu belongs to.
    menus_->open(menu, QVariant::fromValue(model_->selectedMedia()->id()), event->globalPos());
    event->accept();
}

void FullSizeMediaView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
}

}  // namespace vardel

#include "moc_full_size_media_view.cpp"
