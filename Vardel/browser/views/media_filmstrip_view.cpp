/*
 * Shows a project's media as one horizontal strip of square tiles, with placeholder tiles for
 * unfinished upscales standing right after their source. Changes in the window, the list model and
 * the job run arrive as signals; refresh() turns them into steps and scrolling, while a rebuilt
 * item model recomputes the layout. All geometry goes through slots: a slot is a place in the
 * strip, taken by a media row or by a placeholder, and slotOfRow() and rowOfSlot() translate
 * between the two. A band of rows around the visible part holds the tile data that painting reads
 * and decides which thumbnails are asked for. Clicks, keys, menus and drags are resolved to a
 * media id and passed to the list model or the window.
 */
#include "Vardel/browser/views/media_filmstrip_view.h"

#include "Vardel/generation/views/upscale_placeholder_tile.h"

#include "Vardel/browser/filmstrip_keys.h"
#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_drops.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/media_list_view_model.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/filmstrip_player.h"
#include "Vardel/browser/views/media_list_item_model.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/browser/views/tile_painting.h"
#include "Vardel/browser/views/tile_view_accessibility.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/generation/job_run_model.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service.h"
#include "Vardel/app/service_container.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/support/queued_continuation.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

namespace vardel {

namespace {
// The distance between the left edges of neighbouring slots: slot s starts s * kPitch after
// contentLeft(), and the last kGap pixels of each pitch are empty.
constexpr int kPitch = MediaFilmstripView::kTile + MediaFilmstripView::kGap;
}  // namespace

// Takes the thumbnail source from the service container and leaves the image cache null, which
// construct() replaces by the shared cache.
MediaFilmstripView::MediaFilmstripView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent,
                                       MediaGridViewModel* browser)
    : QAbstractItemView(parent), window_(&window), thumbnails_(serviceTileSource(container)) {
    construct(browser, nullptr);
}

MediaFilmstripView::MediaFilmstripView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                                       QWidget* parent, MediaGridViewModel* browser, ThumbnailImageCache* imageCache)
    : QAbstractItemView(parent), window_(&window), thumbnails_(std::move(thumbnails)) {
    construct(browser, imageCache);
}

// The band is given back while tiles_ still exists: it is a child object, deleted later by the
// base class destructor.
MediaFilmstripView::~MediaFilmstripView() { clearBand(); }

// The common part of both constructors. The order matters: tiles_ and items_ exist before
// setModel(), the signals are connected before the model is attached, and the project folder is
// opened last because its result arrives later.
void MediaFilmstripView::construct(MediaGridViewModel* browser, ThumbnailImageCache* imageCache) {
    installTileViewAccessibility();
    ProjectWindowState& window = *window_;
    project_ = windowProject(window);
    model_ = std::make_unique<MediaListViewModel>();
    if (browser) {
        // The grid's model belongs to someone else and may go first, so the seed holds a guarded
        // pointer and answers with no rows once it is gone.
        QPointer<MediaGridViewModel> grid(browser);
        model_->setSeed([grid](const BrowsingQuery& q) -> std::optional<MediaListViewModel::Rows> {
            if (!grid) return std::nullopt;
            return grid->reusableRows(q);
        });
    }
    tiles_ = new ThumbnailTiles(thumbnails_, imageCache ? imageCache : &ThumbnailImageCache::shared(), this);
    items_ = new MediaListItemModel(*model_, window, this);
    // items_ is assigned before this call because the overridden layout methods that a new model
    // sets off, such as updateGeometries(), read items_ directly.
    setModel(items_);
    // The view keeps no selection of its own. What is selected comes from the window's selection
    // through the item model's SelectedRole, so there is a single state to keep right.
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollMode(ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With this attribute Qt no longer clears the viewport before painting, so paintEvent() has to
    // fill the whole damaged area itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setDragEnabled(true);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Filmstrip"));
    setProperty(kTileSelectedRoleProperty, static_cast<int>(MediaListItemModel::SelectedRole));
    setFixedHeight(kTile + 2 * kPadding);
    menus_ = new ContextMenuArea(nullptr, {});
    menus_->setParent(this);
    // An id marks the tile whose menu is open, and none takes the mark away; paintEvent() outlines
    // that tile like a selected one.
    connect(menus_, &ContextMenuArea::activeIdChanged, this, [this](const std::optional<QVariant>& id) {
        items_->setContextMenuMediaID(id ? std::optional<QUuid>(id->toUuid()) : std::nullopt);
    });
    // A thumbnail may change after its media has left the list; without a position there is
    // nothing to repaint.
    connect(tiles_, &ThumbnailTiles::tileChanged, this, [this](const QUuid& id) {
        if (auto p = model_->position(id)) viewport()->update(visualRect(items_->index(*p)));
    });
    // Rows may stand for other media after a rebuild, so the band is emptied first rather than
    // reused by row number. The geometry must be right before the open tile is put back, and the
    // scroll position must be final before the new band is chosen.
    connect(items_, &MediaListItemModel::rebuilt, this, [this] {
        clearBand();
        updateGeometries();
        keepOpenTileInPlace();
        updateBand();
        viewport()->update();
        noteOpenTile();
    });
    connect(model_.get(), &MediaListViewModel::changed, this, &MediaFilmstripView::refresh);
    // Placeholders are stored by row number, so a rebuild makes them stale just as a change in the
    // run does. Several of these signals in one turn of the event loop lead to a single update.
    connect(items_, &MediaListItemModel::rebuilt, this, &MediaFilmstripView::schedulePlaceholders);
    connect(&window.jobRun(), &JobRunModel::runChanged, this, &MediaFilmstripView::schedulePlaceholders);
    connect(&window.jobRun(), &JobRunModel::jobsChanged, this, &MediaFilmstripView::schedulePlaceholders);
    // An indeterminate ring turns while its upscale waits or loads.
    spin_.setInterval(50);
    // At 30 degrees every 50 ms a turn takes 12 ticks, or 600 ms. Just the placeholders without a
    // known progress are repainted, not the whole strip.
    connect(&spin_, &QTimer::timeout, this, [this] {
        spinAngle_ = (spinAngle_ + 30) % 360;
        for (const auto& p : placeholders_)
            for (std::size_t i = 0; i < p.tiles.size(); ++i)
                if (!p.tiles[i].progress) viewport()->update(placeholderRect(p.row, static_cast<int>(i)));
    });
    // Several window changes in a row set the flag once and cause one refresh(), after the code
    // that made them has returned. The flag is cleared before refresh(), so a change made during
    // it schedules another.
    connect(&window, &ProjectWindowState::changed, this, [this] {
        if (refreshPending_) return;
        refreshPending_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshPending_ = false;
            refresh();
        });
    });
    // The current serial counts as seen, so a step requested before this strip existed is not
    // carried out now.
    seenStepSerial_ = window.viewerStepRequest().serial;
    if (project_) {
        model_->attach(window, project_);
        QPointer<MediaFilmstripView> self(this);
        // The folder opens asynchronously. Until then folder_ is empty and fileURL() gives none;
        // when opening fails it stays that way. The access object is kept for the life of the view
        // along with the path taken from it.
        thenQueued(window.openProjectFolder(project_), this, [self](const std::shared_ptr<ProjectFolderAccess>& access) {
            if (!self || !access) return;
            self->folderAccess_ = access;
            self->folder_ = access->url();
            self->tiles_->setProjectFolder(access->url());
        });
    }
}

// Brings the strip in line with the window and the list model. A pending step is applied first, so
// that the selection followed afterwards is the one the step leads to.
void MediaFilmstripView::refresh() {
    if (!window_) return;
    const int serial = window_->viewerStepRequest().serial;
    if (serial != seenStepSerial_) {
        // Stored before stepping: should the step lead back into refresh(), the same request is
        // not taken twice. For example, serial 4 seen and 5 found with forward set gives one
        // step(1).
        seenStepSerial_ = serial;
        model_->step(window_->viewerStepRequest().forward ? 1 : -1);
    }
    followSelection();
    // A new version means the shown list answers another query, so the open tile is centred again
    // even though the selection itself did not change.
    if (model_->shownQueryVersion() != seenQueryVersion_) {
        seenQueryVersion_ = model_->shownQueryVersion();
        scrollToOpen();
    }
    // The target is taken out of the model as it is read, so it scrolls the strip once and later
    // refreshes leave the user's scrolling alone.
    if (auto id = std::exchange(model_->scrollTargetID, std::nullopt))
        if (auto p = model_->position(*id)) scrollTo(items_->index(*p), PositionAtCenter);
    noteOpenTile();
}

// Remembers where the open tile stands in the viewport, for keepOpenTileInPlace() to compare with
// after a rebuild. It is called after scrolls, resizes and layout changes to keep the note
// current; with nothing open, or the open media not in the list, there is no note.
void MediaFilmstripView::noteOpenTile() {
    openTile_.reset();
    const auto open = model_->selectedMedia();
    if (!open) return;
    if (const auto p = model_->position(open->id())) openTile_ = OpenTile{open->id(), visualRect(items_->index(*p)).left()};
}

// Undoes the shift that rows added or removed before the open tile would cause. It does so only if
// the same media is still open and its tile was at least partly in view.
void MediaFilmstripView::keepOpenTileInPlace() {
    const auto before = std::exchange(openTile_, std::nullopt);
    const auto open = model_->selectedMedia();
    if (!before || !open || open->id() != before->id) return;
    // A tile the user had scrolled out of view stays out of it.
    if (before->left + kTile <= 0 || before->left >= viewport()->width()) return;
    const auto p = model_->position(open->id());
    if (!p) return;
    const QModelIndex index = items_->index(*p);
    const int now = visualRect(index).left();
    // With the tile at 300 before and at 420 now, the bar moves on by 120 and the tile is back at
    // 300. The scroll bar limits the value to its range.
    if (now != before->left) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + now - before->left);
    // Near an end of the strip it cannot stand where it stood: in view at least.
    scrollTo(index, EnsureVisible);
}

// Centres the strip on the open media, but just when another one has opened. Comparing with
// seenOpenID_ keeps unrelated refreshes from pulling back a strip the user has scrolled.
void MediaFilmstripView::followSelection() {
    const auto open = model_->selectedMedia();
    const std::optional<QUuid> id = open ? std::optional<QUuid>(open->id()) : std::nullopt;
    if (id == seenOpenID_) return;
    seenOpenID_ = id;
    // With nothing open a skip left by an earlier click no longer applies; kept, it could suppress
    // the scroll when that media is opened later by other means.
    if (!id) {
        skipScrollID_.reset();
        return;
    }
    // This change came from a click on a tile already in view. The skip is used up here, so the
    // next change to this media scrolls as usual.
    if (skipScrollID_ == id) {
        skipScrollID_.reset();
        return;
    }
    skipScrollID_.reset();
    if (auto p = model_->position(*id)) scrollTo(items_->index(*p), PositionAtCenter);
}

// Waits for the next turn of the event loop so that pending layout work can finish first. The open
// media and its position are looked up when the timer fires, not when it is set.
void MediaFilmstripView::scrollToOpen() {
    QPointer<MediaFilmstripView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        if (auto open = self->model_->selectedMedia())
            if (auto p = self->model_->position(open->id()))
                self->scrollTo(self->items_->index(*p), PositionAtCenter);
    });
}

QSize MediaFilmstripView::sizeHint() const { return QSize(600, kTile + 2 * kPadding); }

// The number of places in the strip: media rows plus placeholder tiles. The widths in
// contentLeft() and updateGeometries() must both use it, or the centring and the scroll range
// would disagree.
int MediaFilmstripView::slotCount() const {
    int n = items_->rowCount();
    for (const auto& p : placeholders_) n += static_cast<int>(p.tiles.size());
    return n;
}

// Adds the placeholders that belong to earlier rows. With two placeholders on row 2, row 2 stays
// at slot 2 and row 3 moves to slot 5. The early break relies on placeholders_ being sorted by
// row.
int MediaFilmstripView::slotOfRow(int row) const {
    int slot = row;
    for (const auto& p : placeholders_) {
        if (p.row >= row) break;
        slot += static_cast<int>(p.tiles.size());
    }
    return slot;
}

int MediaFilmstripView::rowOfSlot(int slot) const {
    // The row whose tile is at slot, or the row whose placeholders cover it.
    int row = slot;
    // With two placeholders on row 2, slots 3 and 4 lose 1 and 2 and both give row 2, while slot 5
    // loses the full 2 and gives row 3. A slot past the end gives a row past the last one, so
    // callers limit the result or check it.
    for (const auto& p : placeholders_) {
        const int start = slotOfRow(p.row);
        if (start >= slot) break;
        row -= std::min(static_cast<int>(p.tiles.size()), slot - start);
    }
    return row;
}

// The x of slot 0 in content coordinates, before scrolling is taken off. Painting, hit tests and
// the band all start from it, so they stay aligned when a short strip is centred.
int MediaFilmstripView::contentLeft() const {
    const int n = slotCount();
    const int content = 2 * kPadding + n * kTile + std::max(n - 1, 0) * kGap;
    // A strip narrower than the view stands centred.
    return kPadding + std::max((viewport()->width() - content) / 2, 0);
}

int MediaFilmstripView::horizontalOffset() const { return horizontalScrollBar()->value(); }

void MediaFilmstripView::updateGeometries() {
    const int n = slotCount();
    const int content = 2 * kPadding + n * kTile + std::max(n - 1, 0) * kGap;
    horizontalScrollBar()->setSingleStep(kPitch);
    horizontalScrollBar()->setPageStep(viewport()->width());
    // The range ends where the last tile plus its padding meets the right edge; content narrower
    // than the viewport gets an empty range and no scrolling.
    horizontalScrollBar()->setRange(0, std::max(content - viewport()->width(), 0));
    // A scroller that takes room grows the strip, so tiles stay whole.
    const int scroller = horizontalScrollBar()->isVisible() ? horizontalScrollBar()->height() : 0;
    setFixedHeight(kTile + 2 * kPadding + scroller);
    QAbstractItemView::updateGeometries();
}

// The tile's place in viewport coordinates, with the placeholders before it and the scrolling
// counted in. The result may lie outside the viewport.
QRect MediaFilmstripView::visualRect(const QModelIndex& index) const {
    if (!index.isValid()) return {};
    return QRect(contentLeft() + slotOfRow(index.row()) * kPitch - horizontalOffset(), kPadding, kTile, kTile);
}

// The placeholder numbered index, from 0, stands index + 1 slots after its source's tile, so the
// first one is its direct neighbour.
QRect MediaFilmstripView::placeholderRect(int row, int index) const {
    return QRect(contentLeft() + (slotOfRow(row) + 1 + index) * kPitch - horizontalOffset(), kPadding, kTile, kTile);
}

// Only the square of a media tile gives an index; the padding, the gaps between tiles and the
// placeholders give an invalid one.
QModelIndex MediaFilmstripView::indexAt(const QPoint& point) const {
    const int x = point.x() + horizontalOffset() - contentLeft();
    // Negative x is rejected before the division, which rounds towards zero and would otherwise
    // place a point just left of the strip in slot 0.
    if (x < 0 || point.y() < kPadding || point.y() >= kPadding + kTile) return {};
    const int slot = x / kPitch;
    if (x - slot * kPitch >= kTile || slot >= slotCount()) return {};
    const int row = rowOfSlot(slot);
    if (row >= items_->rowCount() || slotOfRow(row) != slot) return {};  // a placeholder takes no clicks
    return items_->index(row);
}

// The counterpart of indexAt() for the tiles that it leaves out; it tests each rectangle in turn
// and returns a copy.
std::optional<UpscalePlaceholder> MediaFilmstripView::placeholderAt(const QPoint& point) const {
    for (const auto& p : placeholders_)
        for (std::size_t i = 0; i < p.tiles.size(); ++i)
            if (placeholderRect(p.row, static_cast<int>(i)).contains(point)) return p.tiles[i];
    return std::nullopt;
}

bool MediaFilmstripView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // A placeholder is tried first, since indexAt() finds nothing there. The unreadable hint
        // needs the row's data in the band, which covers the tiles in view.
        if (auto p = placeholderAt(help->pos())) QToolTip::showText(help->globalPos(), p->label(), viewport());
        else if (const QModelIndex at = indexAt(help->pos()); at.isValid() && isUnreadable(items_->mediaID(at.row())))
            QToolTip::showText(help->globalPos(), QStringLiteral("Can’t open file"), viewport());
        else QToolTip::hideText();
        return true;
    }
    return QAbstractItemView::viewportEvent(event);
}

// Lets a burst of run, job and rebuild signals end in one updatePlaceholders(), once the event
// loop is reached again.
void MediaFilmstripView::schedulePlaceholders() {
    if (placeholdersPending_) return;
    placeholdersPending_ = true;
    QTimer::singleShot(0, this, [this] {
        placeholdersPending_ = false;
        updatePlaceholders();
    });
}

// Builds the placeholder list anew from the run, then compares it with the current one to choose
// between doing nothing, repainting and a new layout. Without a window the new list is empty,
// which removes all placeholders and stops the spinner.
void MediaFilmstripView::updatePlaceholders() {
    std::vector<PlaceholderRow> next;
    if (window_) {
        const JobRunModel& run = window_->jobRun();
        for (const auto& item : run.run()) {
            if (!item.isUnfinished() || !item.upscale || !item.upscale->sourceMediaID) continue;
            const auto row = model_->position(*item.upscale->sourceMediaID);
            if (!row) continue;
            // One call to upscalePlaceholders() is given the whole run, so a source with several
            // unfinished upscales must be entered once. A second entry for the row would count its
            // slots twice.
            if (std::any_of(next.begin(), next.end(), [&](const PlaceholderRow& p) { return p.row == *row; })) continue;
            // The row's record by its path as it is now: a source moved or renamed since its
            // upscale was queued gets no placeholder.
            const auto media = model_->media(*item.upscale->sourceMediaID);
            if (!media) continue;
            // A source deleted (or gone from the disk) since keeps no placeholder behind.
            const GridTileData* shown = tileData(*row);
            // Both the stored record and the tile in the band have a say. A row outside the band
            // has no tile data, and then the record alone decides.
            const bool sourceIsLive = isLive(media.get()) && (!shown || shown->record.live);
            auto tiles = upscalePlaceholders(run.run(), media->relativePath(), sourceIsLive, run.jobLookup);
            if (!tiles.empty()) next.push_back({*row, std::move(tiles)});
        }
        // The run's order need not be the strip's order, and slotOfRow() and rowOfSlot() both stop
        // at the first later row, so the list has to be sorted.
        std::sort(next.begin(), next.end(), [](const PlaceholderRow& a, const PlaceholderRow& b) { return a.row < b.row; });
    }
    const bool spins = std::any_of(next.begin(), next.end(), [](const PlaceholderRow& p) {
        return std::any_of(p.tiles.begin(), p.tiles.end(), [](const UpscalePlaceholder& t) { return !t.progress; });
    });
    // The timer runs just while some placeholder has no progress to show. This is settled before
    // the comparison below, so it also holds when the list is unchanged.
    if (spins && !spin_.isActive()) spin_.start();
    if (!spins) spin_.stop();
    if (next == placeholders_) return;
    // Only the rows and the number of tiles on each decide the layout. A progress going from 40 to
    // 50 percent changes neither, so it costs a repaint and no new geometry.
    const bool moved = next.size() != placeholders_.size() ||
                       !std::equal(next.begin(), next.end(), placeholders_.begin(),
                                   [](const PlaceholderRow& a, const PlaceholderRow& b) {
                                       return a.row == b.row && a.tiles.size() == b.tiles.size();
                                   });
    placeholders_ = std::move(next);
    if (moved) {
        // Tiles after a new or finished placeholder move by one slot.
        clearBand();
        // The new slot count changes the scroll range and the centring, and the band is computed
        // from both, so the geometry comes first.
        updateGeometries();
        updateBand();
        noteOpenTile();
    }
    viewport()->update();
}

// Scrolls sideways only. Centring moves by the distance between the two centres: a tile centred at
// 700 in a viewport 600 wide moves the bar on by 400. Other hints bring a cut-off tile fully into
// view with kPadding to spare, and leave a visible one where it is.
void MediaFilmstripView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid()) return;
    const QRect r = visualRect(index);
    QScrollBar* bar = horizontalScrollBar();
    if (hint == PositionAtCenter) bar->setValue(bar->value() + r.center().x() - viewport()->width() / 2);
    else if (r.left() < 0) bar->setValue(bar->value() + r.left() - kPadding);
    else if (r.right() > viewport()->width()) bar->setValue(bar->value() + r.right() - viewport()->width() + kPadding);
}

// Each scroll, by the user or by code, passes through here, so this is where the band and the
// noted tile position follow the offset.
void MediaFilmstripView::scrollContentsBy(int dx, int dy) {
    QAbstractItemView::scrollContentsBy(dx, dy);
    updateBand();
    noteOpenTile();
}

void MediaFilmstripView::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    updateGeometries();
    updateBand();
    noteOpenTile();
}

// After a model reset the row numbers no longer stand for the same media, so the band is given up
// before the base class resets.
void MediaFilmstripView::reset() {
    clearBand();
    QAbstractItemView::reset();
}

// updateBand() keeps nothing while the view is hidden, so the band is filled here, and the open
// tile, which may have changed meanwhile, is centred.
void MediaFilmstripView::showEvent(QShowEvent* event) {
    QAbstractItemView::showEvent(event);
    updateBand();
    scrollToOpen();
}

void MediaFilmstripView::hideEvent(QHideEvent* event) {
    QAbstractItemView::hideEvent(event);
    // A hidden strip holds no tiles, so its thumbnails are reported as gone until showEvent()
    // fills the band again.
    clearBand();
}

// A change of one row repaints one tile; a range repaints the strip. The tile data in the band is
// not read again here.
void MediaFilmstripView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                     const QList<int>& roles) {
    if (topLeft == bottomRight) viewport()->update(visualRect(topLeft));
    else viewport()->update();
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

// MARK: the band

std::optional<std::pair<int, int>> MediaFilmstripView::band() const {
    if (bandData_.empty()) return std::nullopt;
    // Both ends are included: nine entries starting at row 4 give 4 and 12.
    return std::pair(bandFirst_, bandFirst_ + static_cast<int>(bandData_.size()) - 1);
}

// The data of a row in the band, or null for a row outside it or one whose media was not found.
// The pointer leads into bandData_ and must not be kept across a change of the band.
const GridTileData* MediaFilmstripView::tileData(int row) const {
    const int i = row - bandFirst_;
    if (i < 0 || i >= static_cast<int>(bandData_.size()) || !bandData_[static_cast<std::size_t>(i)]) return nullptr;
    return &*bandData_[static_cast<std::size_t>(i)];
}

// Reports the held tiles as gone before forgetting them; dropping the data alone would leave
// tiles_ counting them as shown. It may be called on an empty band.
void MediaFilmstripView::clearBand() {
    for (const auto& d : bandData_)
        if (d) tiles_->disappear(d->record.id);
    bandData_.clear();
    bandFirst_ = 0;
}

// Moves the band to the rows around the visible part, keeping the data of rows that stay in it.
// Rows are matched by number, so whoever changes what the numbers mean has to call clearBand()
// first.
void MediaFilmstripView::updateBand() {
    const int n = items_->rowCount();
    if (n == 0 || !isVisible()) {
        clearBand();
        return;
    }
    const int w = viewport()->width();
    const int left = horizontalOffset() - contentLeft();
    // Half a viewport and a little more is added on each side. With ten pitches in view, extra is
    // 6: if slots 20 to 30 are in view and there are no placeholders, the band is rows 14 to 36.
    const int extra = (w / kPitch + 2) / 2;
    const int first = std::clamp(rowOfSlot(std::max(left / kPitch, 0)) - extra, 0, n - 1);
    const int last = std::clamp(rowOfSlot(std::max((left + w) / kPitch, 0)) + extra, 0, n - 1);
    // An empty band gives oldFirst 0 and oldLast -1, so the test below cannot match, nothing is
    // carried over and each row is fetched.
    const int oldFirst = bandFirst_, oldLast = bandFirst_ + static_cast<int>(bandData_.size()) - 1;
    if (first == oldFirst && last == oldLast) return;
    std::vector<std::optional<GridTileData>> next(static_cast<std::size_t>(last - first + 1));
    for (int row = oldFirst; row <= oldLast; ++row) {
        auto& d = bandData_[static_cast<std::size_t>(row - oldFirst)];
        // Rows still wanted keep their data without another appear(); those left behind are
        // reported as gone.
        if (row >= first && row <= last) next[static_cast<std::size_t>(row - first)] = std::move(d);
        else if (d) tiles_->disappear(d->record.id);
    }
    for (int row = first; row <= last; ++row) {
        if (row >= oldFirst && row <= oldLast) continue;
        auto media = model_->media(items_->mediaID(row));
        // The entry stays empty, and tileData() answers null for it, so the painting code skips
        // the row.
        if (!media) continue;
        auto& slot = next[static_cast<std::size_t>(row - first)];
        slot = GridTileData::from(*media);
        // Thumbnails are asked for live records only; paintEvent() draws nothing for the others,
        // though they keep their place.
        if (slot->record.live) tiles_->appear(slot->record);
    }
    bandFirst_ = first;
    bandData_ = std::move(next);
}

// MARK: painting

void MediaFilmstripView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect damaged = event->rect();
    // Comes before the return for an empty strip, since nobody else clears the viewport.
    painter.fillRect(damaged, SharedColors::filmstripBackground(palette()));
    lastPaintedTiles_ = 0;
    const int n = items_->rowCount();
    if (n == 0) return;
    const int left = damaged.left() + horizontalOffset() - contentLeft();
    // If the left edge falls on a placeholder this is the row of its source, so the loop over
    // placeholders still includes it.
    const int first = std::max(rowOfSlot(std::max(left / kPitch, 0)), 0);
    const int last = std::min(rowOfSlot(std::max((damaged.right() + horizontalOffset() - contentLeft()) / kPitch, 0)), n - 1);
    for (const auto& p : placeholders_) {
        if (p.row < first || p.row > last + 1) continue;
        const GridTileData* source = tileData(p.row);
        for (std::size_t i = 0; i < p.tiles.size(); ++i) {
            const QRectF r = placeholderRect(p.row, static_cast<int>(i));
            if (!r.intersects(damaged)) continue;
            UpscalePlaceholderTile::SourcePainter sourcePicture;
            if (source && source->record.live)
                sourcePicture = [this, source](QPainter& on, const QRectF& at) {
                    tiles_->paint(on, at, source->record, palette(), true, UpscalePlaceholderTile::cornerRadius);
                };
            UpscalePlaceholderTile::paint(painter, r, palette(), p.tiles[i], spinAngle_, sourcePicture);
        }
    }
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = items_->index(row);
        const QRectF r = visualRect(index);
        const GridTileData* d = tileData(row);
        // Without live data the tile shows as plain background. Its slot remains, so the tiles
        // after it do not move.
        if (!d || !d->record.live) continue;
        ++lastPaintedTiles_;
        painter.save();
        painter.setClipPath(roundedRectPath(r, 8));
        painter.fillRect(r, SharedColors::subtleFill(palette()));
        tiles_->paint(painter, r, d->record, palette(), true, 8);
        // The rounded clip ends here, so that the mark, the outline and the badges below are not
        // cut at the tile's corners.
        painter.restore();
        if (isUnreadable(*d)) paintUnreadableMark(painter, r);
        const bool selected = index.data(MediaListItemModel::SelectedRole).toBool();
        const bool menu = index.data(MediaListItemModel::ContextMenuRole).toBool();
        paintSelectionOutline(painter, r, selected || menu, palette());
        if (index.data(MediaListItemModel::SelectModeRole).toBool()) {
            const QRectF mark(r.left() + 4, r.top() + 4, 18, 18);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(20, 20, 20, 160));
            painter.drawEllipse(mark);
            SymbolIcons::paint(painter, mark.adjusted(2, 2, -2, -2), selected ? "checkmark.circle.fill" : "circle.fill",
                               selected ? QColor(Qt::white) : QColor(255, 255, 255, 90));
        }
        if (d->upscaleScale) paintUpscaleBadge(painter, QPointF(r.right() - 4, r.top() + 4), *d->upscaleScale, false);
    }
}

bool MediaFilmstripView::isUnreadable(const GridTileData& d) const {
    // Pictures only: a video without a frame to show (sound alone) may still play.
    return d.record.kind == MediaKind::image && tiles_->hasNoThumbnail(d.record);
}

bool MediaFilmstripView::isUnreadable(const QUuid& id) const {
    // By id the answer depends on the band: media outside it, or no longer in the list, count as
    // not unreadable.
    const auto p = model_->position(id);
    if (!p) return false;
    const GridTileData* d = tileData(*p);
    return d && isUnreadable(*d);
}

// A file no decoder reads keeps its place: a stronger fill than the strip's own, an outline and the
// warning sign the viewer shows for it.
void MediaFilmstripView::paintUnreadableMark(QPainter& painter, const QRectF& r) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(SharedColors::hairline(palette()), 1));
    painter.setBrush(SharedColors::mediumFill(palette()));
    // Moving the edges in by half a pixel puts the one pixel pen inside the tile instead of across
    // its border.
    painter.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const qreal side = std::min(r.width(), r.height()) * 0.4;
    const QRectF sign(r.center().x() - side / 2, r.center().y() - side / 2, side, side);
    SymbolIcons::paint(painter, sign, "exclamationmark.triangle", SharedColors::supportingCopy(palette()));
    painter.restore();
}

// MARK: clicks, keys, menus, drags

void MediaFilmstripView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    // The base class is not called, so press, drag and click are worked out from this index and
    // position. It is persistent so that it follows its row, or turns invalid, when the model
    // changes before the release.
    pressed_ = QPersistentModelIndex(indexAt(event->position().toPoint()));
    pressPosition_ = event->position().toPoint();
}

void MediaFilmstripView::mouseMoveEvent(QMouseEvent* event) {
    // The distance is the sum of both directions, so 6 across and 5 down counts as 11. Shorter
    // moves still count as a click.
    if ((event->buttons() & Qt::LeftButton) && pressed_.isValid() &&
        (event->position().toPoint() - pressPosition_).manhattanLength() >= QApplication::startDragDistance())
        startDrag(Qt::CopyAction | Qt::MoveAction);
}

void MediaFilmstripView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // A click needs press and release on the same tile. After a drag pressed_ is already invalid,
    // so the release selects nothing.
    if (event->button() == Qt::LeftButton && index.isValid() && index == QModelIndex(pressed_)) {
        const QUuid id = items_->mediaID(index.row());
        // The clicked tile is on screen: its selection does not scroll the strip.
        skipScrollID_ = id;
        model_->handleClick(id, event->modifiers());
    }
    pressed_ = QPersistentModelIndex();
}

void MediaFilmstripView::stepVideoFrame(int step) {
    if (!player_ || !window_) return;
    // Pausing comes first, so that the current time stands still while the step is worked out;
    // with no time to go to, the video just stays paused.
    player_->pause();
    if (auto t = frameStepTime(player_->currentTime(), step, window_->currentFrameDuration(), player_->duration()))
        player_->seek(*t);
}

void MediaFilmstripView::toggleVideoPlayback() {
    if (!player_ || !window_) return;
    if (player_->isPlaying()) player_->pause();
    else player_->play();
    // The count goes up for play and pause alike, so a reader that compares it with its last value
    // notices either.
    window_->setPlayPauseGeneration(window_->playPauseGeneration() + 1);
}

void MediaFilmstripView::keyPressEvent(QKeyEvent* event) {
    if (!window_) return event->ignore();
    // Shift+F10 is turned into a keyboard menu event, whose empty positions do not matter because
    // contextMenuEvent() places the menu on the open tile.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        contextMenuEvent(&menuEvent);
        return;
    }
    const auto command = filmstripKeyCommand(event->key(), event->modifiers(), event->text(), player_ != nullptr,
                                             window_->isListSelectMode());
    // Keys without a command are ignored so that Qt passes them on to the parent widget.
    if (!command) return event->ignore();
    event->accept();
    QPointer<MediaFilmstripView> self(this);
    const FilmstripKeyCommand c = *command;
    // The command runs after the key event has returned, from a copy, because by then the view or
    // its window may be gone. The player is checked again inside the methods that use it.
    QTimer::singleShot(0, this, [self, c] {
        if (!self || !self->window_) return;
        using Kind = FilmstripKeyCommand::Kind;
        switch (c.kind) {
        case Kind::step:
            self->model_->step(c.value);
            // The selection is followed at once, so that the strip scrolls to the new tile without
            // waiting for the change signal.
            self->refresh();
            break;
        case Kind::frameStep: self->stepVideoFrame(c.value); break;
        case Kind::togglePlayback: self->toggleVideoPlayback(); break;
        case Kind::setRating: self->window_->setRating(static_cast<std::int16_t>(c.value), self->undoStack_); break;
        case Kind::leaveSelectMode: self->window_->toggleListSelectMode(); break;
        case Kind::confirmTrash: self->window_->confirmTrashSelection(); break;
        }
    });
}

// None until the project folder is open, for media the model does not find, and for a path that
// containedURLForRelativePath() refuses.
std::optional<std::filesystem::path> MediaFilmstripView::fileURL(const QUuid& id) const {
    if (!folder_) return std::nullopt;
    auto media = model_->media(id);
    if (!media) return std::nullopt;
    return containedURLForRelativePath(*folder_, media->relativePath());
}

void MediaFilmstripView::contextMenuEvent(QContextMenuEvent* event) {
    if (!window_) return;
    QModelIndex index;
    QPoint global = event->globalPos();
    // From the keyboard the menu belongs to the open media and appears at the centre of its tile;
    // from the mouse it belongs to the tile under the pointer. With no tile found the event is
    // left unaccepted.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        if (auto open = model_->selectedMedia())
            if (auto p = model_->position(open->id())) index = items_->index(*p);
        if (index.isValid()) global = viewport()->mapToGlobal(visualRect(index).center());
    } else {
        index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    }
    if (!index.isValid()) return;
    const auto content = menuContent(index.row());
    if (!content) return;
    // The menu is tied to the media's id, since the row may change while it is open.
    menus_->open(makeMediaMenu(*content, *menus_, this), items_->mediaID(index.row()), global);
    event->accept();
}

// Built anew on each call from the current record and window. None when the row is out of range or
// its media cannot be found.
std::optional<MediaGridContextMenuContent> MediaFilmstripView::menuContent(int row) {
    if (!window_ || row < 0 || row >= items_->rowCount()) return std::nullopt;
    auto media = model_->media(items_->mediaID(row));
    if (!media) return std::nullopt;
    const MediaMenuHooks hooks = mediaFileHooks(*window_, media, project_, this);
    return MediaGridContextMenuContent::make(media, fileURL(media->id()), MediaMenuSurface::list, *window_, hooks);
}

std::vector<MediaGridContextMenuCommand> MediaFilmstripView::tileCommands(int row) {
    const auto content = menuContent(row);
    return content ? content->commands() : std::vector<MediaGridContextMenuCommand>{};
}

// Acts like a click on the row, with the modifier keys held at this moment. It does not set
// skipScrollID_, so opening another media this way centres the strip on its tile, which may have
// been out of view.
void MediaFilmstripView::pressTile(int row) {
    if (!window_ || row < 0 || row >= items_->rowCount()) return;
    const QUuid id = items_->mediaID(row);
    if (id.isNull()) return;
    model_->handleClick(id, QGuiApplication::keyboardModifiers());
}

// The file offered is that of the dragged tile, while the ids may take in the rest of the
// selection. The ids are copied into the callback, so later selection changes do not alter a
// running drag; carried gets the same list for the count badge.
std::unique_ptr<QMimeData> MediaFilmstripView::dragMimeData(int row, std::vector<QUuid>* carried) const {
    const QUuid id = items_->mediaID(row);
    if (id.isNull() || !window_) return nullptr;
    const std::vector<QUuid> ids = draggedMediaIDs(id, window_->selection().selectedMediaIDs());
    if (carried) *carried = ids;
    return MediaDragProvider::mimeData(fileURL(id), [ids] { return ids; });
}

void MediaFilmstripView::startDrag(Qt::DropActions supportedActions) {
    if (!pressed_.isValid()) return;
    std::vector<QUuid> ids;
    auto data = dragMimeData(pressed_.row(), &ids);
    if (!data) return;
    const qreal dpr = devicePixelRatioF();
    // Sized in device pixels, twice kTile each way at a ratio of 2; with the ratio set on the
    // pixmap, the drawing below still works in kTile units.
    QPixmap image(QSize(kTile, kTile) * dpr);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(0, 0, kTile, kTile);
        p.setClipPath(roundedRectPath(r, 8));
        p.fillRect(r, SharedColors::subtleFill(palette()));
        // Without data in the band the drag picture keeps the plain fill.
        if (const GridTileData* d = tileData(pressed_.row())) tiles_->paint(p, r, d->record, palette(), true, 8);
        p.setClipping(false);
        paintCountBadge(p, r, static_cast<int>(ids.size()));
    }
    auto* drag = new QDrag(this);
    // QDrag takes ownership of the data, hence the release().
    drag->setMimeData(data.release());
    drag->setPixmap(image);
    drag->setHotSpot(dragImageHotSpot());
    // Cleared before exec(), which runs its own event loop: a move or release handled meanwhile
    // finds no pressed tile and starts neither a second drag nor a click.
    pressed_ = QPersistentModelIndex();
    drag->exec(supportedActions, Qt::CopyAction);
}

}  // namespace vardel

#include "moc_media_filmstrip_view.cpp"
