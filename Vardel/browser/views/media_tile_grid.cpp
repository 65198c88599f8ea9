/*
 * Lays out, paints and drives a scrolling grid of square tiles, folders and media alike. Geometry
 * comes from one layout and a whole-pixel pitch, shared by painting, hit testing and scrolling.
 * Around the screen it keeps a band of rows whose records are loaded; scrolling, resizing and
 * resets move the band, which tells the tile store what appears and disappears. Fast scrolling
 * holds picture decoding until a timer settles it, and another timer fetches pictures ahead.
 * Clicks, keys, menus and drops go to the browser model or the window, whose changes come back as
 * item or band updates.
 */
#include "Vardel/browser/views/media_tile_grid.h"

#include "Vardel/browser/media_grid_drops.h"
#include "Vardel/browser/media_grid_keys.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/media_grid_item_model.h"
#include "Vardel/browser/views/media_grid_tile_delegate.h"
#include "Vardel/browser/views/tile_painting.h"
#include "Vardel/browser/views/tile_view_accessibility.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/components/surface_painting.h"
#include "Vardel/thumbnails/thumbnail_image_cache.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/support/contained_path.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vardel {

namespace {
// The processor time of the calling thread, for the stop's trace: a paint's wall time less this is
// time the thread waited for a processor.
std::int64_t threadCpuNs() {
    // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

MediaTileGrid::MediaTileGrid(MediaGridItemModel& items, ThumbnailTiles& tiles, QWidget* parent)
    : QAbstractItemView(parent), items_(items), tiles_(tiles) {
    // The delegate is set before the model because setModel() calls reset(), which already runs
    // this class's relayout() from here. The view is still hidden then, so the band stays empty.
    installTileViewAccessibility();
    delegate_ = new MediaGridTileDelegate(tiles, [this](int row) { return tileData(row); }, this);
    setItemDelegate(delegate_);
    setModel(&items_);
    // Qt's own selection is off: the window's selection model holds it, and the item model reports
    // it through a role.
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An always present scroll bar keeps the viewport's width, and with it the column count, the
    // same whether or not the content overflows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // Qt no longer clears the viewport before a paint, so paintEvent() has to cover every damaged
    // pixel itself.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragEnabled(true);
    setDragDropMode(DragDrop);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Media"));
    setProperty(kTileSelectedRoleProperty, static_cast<int>(MediaGridItemModel::SelectedRole));
    menus_ = new ContextMenuArea(nullptr, {});
    menus_->setParent(this);
    // The type of the id tells the row's kind, a QUuid for media and a QString for a folder, as
    // contextMenuEvent() passes them. Both are written each time, so marking one clears the other.
    connect(menus_, &ContextMenuArea::activeIdChanged, this, [this](const std::optional<QVariant>& id) {
        std::optional<QUuid> media;
        std::optional<std::string> folder;
        if (id && id->typeId() == QMetaType::QUuid) media = id->toUuid();
        else if (id && id->typeId() == QMetaType::QString) folder = id->toString().toStdString();
        items_.setContextMenuMediaID(media);
        items_.setContextMenuFolderPath(folder);
    });
    // Changes are gathered in a set and flushed once per turn of the event loop, so a burst of
    // arriving pictures costs one pass over the band.
    connect(&tiles_, &ThumbnailTiles::tileChanged, this, [this](const QUuid& id) {
        pendingTileChanges_.insert(id);
        if (tileFlushPending_) return;
        tileFlushPending_ = true;
        QTimer::singleShot(0, this, &MediaTileGrid::flushTileChanges);
    });
    connect(&items_, &MediaGridItemModel::rebuilt, this, [this] { consumeScrollTargets(); });
    // The item model may have no window; the grid then gets no refreshes from window or store
    // changes.
    if (auto* window = items_.window()) {
        connect(window, &ProjectWindowState::changed, this, &MediaTileGrid::scheduleBandRefresh);
        if (window->services().store)
            connect(&MediaChangeFeed::of(*window->services().store), &MediaChangeFeed::summaryPublished, this,
                    &MediaTileGrid::scheduleBandRefresh);
    }
    quickLook_ = [] { QuickLookCoordinator::toggle(); };
    scrollClock_.start();
    // Both timers are single shots that noteScroll() restarts, so they fire only after scrolling
    // has paused for their interval.
    settleTimer_ = new QTimer(this);
    settleTimer_->setSingleShot(true);
    settleTimer_->setInterval(kSettleMs);
    connect(settleTimer_, &QTimer::timeout, this, &MediaTileGrid::settle);
    prefetchTimer_ = new QTimer(this);
    prefetchTimer_->setSingleShot(true);
    prefetchTimer_->setInterval(kPrefetchMs);
    connect(prefetchTimer_, &QTimer::timeout, this, &MediaTileGrid::prefetchBand);
    reportPictures_ = std::getenv("VARDEL_REPORT_GRID_PICTURES") != nullptr;
    traceStop_ = std::getenv("VARDEL_TRACE_GRID_STOP") != nullptr;
}

// The time is in nanoseconds since the epoch. Each line is flushed at once, so a reader on a pipe
// gets it without waiting for a full buffer.
void MediaTileGrid::trace(const char* event, const QString& detail) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::printf("vardel: grid trace %lld %s %s\n", static_cast<long long>(ns), event, detail.toUtf8().constData());
    std::fflush(stdout);
}

MediaTileGrid::~MediaTileGrid() {
    *alive_ = false;
    // The band's rows are given back to the tile store, which the grid holds by reference and
    // which must therefore outlive it.
    clearBand();
}

void MediaTileGrid::setTileSize(double size) {
    if (size == tileSize_) return;
    tileSize_ = size;
    relayout();
}

void MediaTileGrid::setProjectFolder(std::optional<std::filesystem::path> folder) {
    // Copied here first, because the next line moves the argument away.
    folder_ = folder;
    tiles_.setProjectFolder(std::move(folder));
}

// Each step builds on the one before: the scroll range needs the layout, and the band needs the
// scroll offset that the new range may have clamped.
void MediaTileGrid::relayout() {
    layout_ = MediaGridLayout::make(viewport()->width(), 0, tileSize_);
    // A tile's picture is drawn within its column's square.
    tiles_.setShownSide(static_cast<int>(std::ceil(layout_.columnWidth * devicePixelRatioF())));
    updateGeometries();
    updateBand();
    viewport()->update();
}

// Rounded once to a whole pixel and multiplied by the line everywhere, so painting, hit testing
// and the scroll range agree on where a line starts, however far down it is.
int MediaTileGrid::pitch() const {
    return static_cast<int>(std::lround(layout_.columnWidth + MediaGridLayout::spacing));
}

int MediaTileGrid::lineCount() const {
    const int n = items_.rowCount();
    // Division rounded up: 10 items in 4 columns give 13 / 4 = 3 lines, the last partly filled.
    return n == 0 ? 0 : (n + layout_.columnCount - 1) / layout_.columnCount;
}

int MediaTileGrid::verticalOffset() const { return verticalScrollBar()->value(); }

void MediaTileGrid::updateGeometries() {
    const int lines = lineCount();
    // The last line has no gap below it, so one spacing is taken off. With 3 lines, a pitch of 110
    // and a spacing of 10, that is 320 plus the two margins.
    const int content = lines == 0 ? 0 : kTopMargin + lines * pitch() - static_cast<int>(MediaGridLayout::spacing) +
                                             kBottomMargin;
    const int h = viewport()->height();
    verticalScrollBar()->setSingleStep(std::max(pitch() / 4, 1));
    verticalScrollBar()->setPageStep(h);
    // Content shorter than the viewport gives the range 0 to 0, not a negative one.
    verticalScrollBar()->setRange(0, std::max(content - h, 0));
    QAbstractItemView::updateGeometries();
}

QRect MediaTileGrid::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != &items_) return {};
    const int row = index.row();
    const int line = row / layout_.columnCount;
    const int column = row % layout_.columnCount;
    const int side = static_cast<int>(std::floor(layout_.columnWidth));
    const int x = static_cast<int>(std::lround(layout_.columnLeft(column)));
    const int y = kTopMargin + line * pitch() - verticalOffset();
    return QRect(x, y, side, side);
}

QModelIndex MediaTileGrid::indexAt(const QPoint& point) const {
    // The reverse of visualRect(): the point is moved into content coordinates first. Points in
    // the margins or in the gaps between tiles give an invalid index.
    const int y = point.y() + verticalOffset() - kTopMargin;
    if (y < 0) return {};
    const int line = y / pitch();
    if (y - line * pitch() >= static_cast<int>(layout_.columnWidth)) return {};  // between rows
    const double x = point.x() - layout_.leadingInset();
    if (x < 0) return {};
    const double columnPitch = layout_.columnWidth + MediaGridLayout::spacing;
    const int column = static_cast<int>(x / columnPitch);
    if (column >= layout_.columnCount || x - column * columnPitch >= layout_.columnWidth) return {};
    const int row = line * layout_.columnCount + column;
    // The last line may have fewer tiles than columns; its free places are no row.
    if (row >= items_.rowCount()) return {};
    return items_.index(row);
}

void MediaTileGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid()) return;
    // The rectangle is relative to the current offset, so the moves below are added to the bar's
    // value, and the bar clamps the sum to its range. With no special hint, a tile already inside
    // the viewport moves nothing. A tile ending at 650 in a viewport of 600, with a spacing of 10,
    // scrolls by 60.
    const QRect r = visualRect(index);
    const int h = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    if (hint == PositionAtCenter) {
        bar->setValue(bar->value() + r.center().y() - h / 2);
    } else if (hint == PositionAtTop) {
        bar->setValue(bar->value() + r.top() - kTopMargin);
    } else if (r.top() < 0) {
        bar->setValue(bar->value() + r.top() - kTopMargin);
    } else if (r.bottom() > h) {
        bar->setValue(bar->value() + r.bottom() - h + static_cast<int>(MediaGridLayout::spacing));
    }
}

// Cursor keys are handled by handleKey() and the browser model, so Qt's own cursor movement gets
// no target.
QModelIndex MediaTileGrid::moveCursor(CursorAction, Qt::KeyboardModifiers) { return {}; }

void MediaTileGrid::scrollContentsBy(int dx, int dy) {
    // The offset has changed already: the screen before was dy higher up.
    const auto before = screenRows(verticalOffset() + dy);
    QAbstractItemView::scrollContentsBy(dx, dy);
    if (dy != 0 && pacesDecodes_) noteScroll(dy);
    // Rows that were on screen and no longer are get reported as left. This must come before
    // updateBand(), since the band still holds their records now. With the rows 8 to 27 before and
    // 12 to 31 after, rows 8 to 11 are reported.
    if (const auto after = screenRows(verticalOffset()); before && pacesDecodes_) {
        for (int row = before->first; row <= before->second; ++row) {
            if (after && row >= after->first && row <= after->second) continue;
            if (const GridTileData* d = tileData(row)) tiles_.leaveScreen(d->record.id);
        }
    }
    updateBand();
}

// The rows of the lines touching a screen at the given offset, both ends included, or nothing when
// there are none. With 4 columns, 100 items, a pitch of 110, a height of 500 and a top of 230
// after the margin, the lines are 2 to 6 and the rows 8 to 27.
std::optional<std::pair<int, int>> MediaTileGrid::screenRows(int offset) const {
    const int n = items_.rowCount();
    const int cols = layout_.columnCount;
    if (n == 0 || cols <= 0) return std::nullopt;
    const int p = pitch();
    const int top = offset - kTopMargin;
    const int first = std::max(top, 0) / p * cols;
    const int last = std::min((std::max(top + viewport()->height(), 0) / p + 1) * cols, n) - 1;
    if (first > last) return std::nullopt;
    return std::pair(first, last);
}

bool MediaTileGrid::decodesHeld() const { return tiles_.decodesHeld(); }

bool MediaTileGrid::prefetchPending() const { return prefetchTimer_->isActive(); }

void MediaTileGrid::noteScroll(int dy) {
    const qint64 now = scrollClock_.elapsed();
    // The new entry goes in before the old ones are dropped, so the list cannot run empty in the
    // loop below. Distances are absolute: scrolling back and forth adds up and does not cancel
    // out.
    recentScrolls_.emplace_back(now, std::abs(dy));
    while (now - recentScrolls_.front().first > kFastScrollWindowMs) recentScrolls_.pop_front();
    int moved = 0;
    // Moves of 100, 150 and 80 sum to 330; doubled, that is 660, enough to hold decoding in a
    // viewport 600 high.
    for (const auto& [at, distance] : recentScrolls_) moved += distance;
    // Faster than half a screen in the window: pictures would be decoded only to scroll away.
    if (moved * 2 >= viewport()->height()) tiles_.setDecodesHeld(true);
    // Each scroll step pushes both timers back. Once decoding is held, settle() is what releases
    // it.
    settleTimer_->start();
    prefetchTimer_->start();
}

void MediaTileGrid::settle() {
    recentScrolls_.clear();
    // Read before the hold is lifted, because only a held stop has pictures to catch up on.
    const bool wasHeld = tiles_.decodesHeld();
    // Lifted before the requests below, which are meant to be decoded at once.
    tiles_.setDecodesHeld(false);
    if (traceStop_)
        trace("settle", QStringLiteral("held=%1 pending=%2").arg(wasHeld).arg(tiles_.imageCache().pendingLoads()));
    if (!wasHeld) return;  // the paints asked for the screen's pictures already
    if (const auto screen = screenRows(verticalOffset())) {
        // From its end, so that its top left is decoded first (the newest asked goes first).
        for (int row = screen->second; row >= screen->first; --row)
            if (const GridTileData* d = tileData(row); d && d->record.live) tiles_.prefetch(d->record, false);
    }
    // The screen waits for every one of them: more decode threads until they are decoded.
    tiles_.imageCache().burst();
    if (traceStop_) trace("asked", QStringLiteral("pending=%1").arg(tiles_.imageCache().pendingLoads()));
    viewport()->update();
}

void MediaTileGrid::prefetchBand() {
    // Looks ahead only within the band, since rows outside it have no record to ask with. While
    // decoding is held it does nothing.
    const auto screen = screenRows(verticalOffset());
    const auto around = band();
    if (!screen || !around || tiles_.decodesHeld()) return;
    // Within half the cache's count and cost, so that the pictures ahead never push out those on
    // screen.
    const ThumbnailImageCache& cache = tiles_.imageCache();
    // With a limit of 200 pictures and 30 rows on screen, 100 - 30 = 70 rows may be asked for
    // ahead. A cache already over half its cost limit gets none.
    const int room = cache.countLimit() / 2 - (screen->second - screen->first + 1);
    if (room <= 0 || cache.totalCost() * 2 > cache.costLimit()) return;
    std::vector<int> rows;
    for (int row = around->first; row <= around->second; ++row)
        if (row < screen->first || row > screen->second) rows.push_back(row);
    // Counted in rows from the nearer edge: with rows 20 to 39 on screen, rows 17 and 42 are both
    // 3 away.
    const auto distance = [&](int row) { return row < screen->first ? screen->first - row : row - screen->second; };
    // Nearest first, so that the cut to the room below drops the farthest. The stable sort keeps
    // row order among equals, which puts the row above before the one below.
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return distance(a) < distance(b); });
    if (static_cast<int>(rows.size()) > room) rows.resize(static_cast<std::size_t>(room));
    // Farthest first: the nearest, asked last, are decoded first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (const GridTileData* d = tileData(*it); d && d->record.live) tiles_.prefetch(d->record);
}

void MediaTileGrid::resizeEvent(QResizeEvent* event) {
    QAbstractItemView::resizeEvent(event);
    relayout();
}

void MediaTileGrid::reset() {
    // The band is keyed by row number, and updateBand() keeps the data of rows that stay in range.
    // Without clearing it here, the new rows would show the records of the old ones.
    clearBand();
    QAbstractItemView::reset();
    hovered_ = QPersistentModelIndex();
    pressed_ = QPersistentModelIndex();
    relayout();
}

void MediaTileGrid::showEvent(QShowEvent* event) {
    QAbstractItemView::showEvent(event);
    // updateBand() loads nothing while the grid is hidden, so it is run again once the grid shows.
    updateBand();
}

void MediaTileGrid::hideEvent(QHideEvent* event) {
    QAbstractItemView::hideEvent(event);
    // A hidden grid gives up its band and the loads that go with it.
    clearBand();
}

// MARK: the band

std::optional<std::pair<int, int>> MediaTileGrid::band() const {
    // Both ends included: 24 entries starting at row 8 are the rows 8 to 31.
    if (bandData_.empty()) return std::nullopt;
    return std::pair(bandFirst_, bandFirst_ + static_cast<int>(bandData_.size()) - 1);
}

const GridTileData* MediaTileGrid::tileData(int row) const {
    // Null for a row outside the band and for a band row without a record, so callers have to
    // test. The pointer leads into bandData_ and holds only until the band changes.
    const int i = row - bandFirst_;
    if (i < 0 || i >= static_cast<int>(bandData_.size()) || !bandData_[static_cast<std::size_t>(i)]) return nullptr;
    return &*bandData_[static_cast<std::size_t>(i)];
}

void MediaTileGrid::clearBand() {
    for (const auto& d : bandData_)
        if (d) tiles_.disappear(d->record.id);
    bandData_.clear();
    // An empty band starting at 0 ends at -1, so the next updateBand() sees every row as entering.
    bandFirst_ = 0;
}

// Moves the band to the lines around the screen in three passes: carry over the rows that stay,
// fetch the records of those entering, then fill their places. It runs on each scroll step, so an
// unchanged range returns early; changed records are the business of refreshBandData().
void MediaTileGrid::updateBand() {
    const int n = items_.rowCount();
    if (n == 0 || !isVisible()) {
        clearBand();
        return;
    }
    const int h = viewport()->height();
    const int p = pitch();
    const int top = verticalOffset() - kTopMargin;
    const int firstLine = std::max(top / p, 0);
    const int lastLine = std::max((top + h) / p, 0);
    // A height of 600 and a pitch of 110 give 5 full lines and (5 + 2) / 2 = 3 extra. With a top
    // of 1000, the lines on screen are 9 to 14; in 4 columns the band is rows 24 to 71, before
    // clamping to the rows there are.
    const int extra = (h / p + 2) / 2;  // half a screen of lines on either side
    const int cols = layout_.columnCount;
    const int first = std::clamp((firstLine - extra) * cols, 0, n - 1);
    const int last = std::clamp((lastLine + extra + 1) * cols - 1, 0, n - 1);
    const int oldFirst = bandFirst_;
    const int oldLast = bandFirst_ + static_cast<int>(bandData_.size()) - 1;
    if (first == oldFirst && last == oldLast) return;

    // Built beside the old band, because the two ranges overlap and their positions shift.
    std::vector<std::optional<GridTileData>> next(static_cast<std::size_t>(last - first + 1));
    // Rows that stay keep what they hold; rows that leave cancel their loads.
    for (int row = oldFirst; row <= oldLast; ++row) {
        auto& d = bandData_[static_cast<std::size_t>(row - oldFirst)];
        if (row >= first && row <= last) next[static_cast<std::size_t>(row - first)] = std::move(d);
        else if (d) tiles_.disappear(d->record.id);
    }
    MediaGridViewModel& model = items_.gridModel();
    // The records entering the band are read in one fetch.
    std::vector<QUuid> entering;
    for (int row = first; row <= last; ++row)
        if ((row < oldFirst || row > oldLast) && !items_.isFolder(row)) entering.push_back(items_.mediaID(row));
    QHash<QUuid, std::shared_ptr<MediaEntity>> fetched;
    // A single entering row skips the batch and is read by the item model below, as is any record
    // the fetch did not return.
    if (ProjectWindowState* window = items_.window(); window && entering.size() > 1)
        for (auto& m : window->services().mediaService.fetchMedia(entering))
            if (m) fetched.insert(m->id(), std::move(m));
    for (int row = first; row <= last; ++row) {
        auto& slot = next[static_cast<std::size_t>(row - first)];
        // Rows that stayed are skipped even when their place is empty, so a missing record is not
        // asked for again on each scroll step.
        if (row >= oldFirst && row <= oldLast) continue;
        std::shared_ptr<MediaEntity> media;
        // A folder tile carries the record of its first preview item, so its picture loads like
        // that of a media tile. An empty folder has no data.
        if (items_.isFolder(row)) {
            auto preview = model.previewMedia(items_.folder(row), 4);
            if (!preview.empty()) media = preview.front();
        } else if (auto it = fetched.constFind(items_.mediaID(row)); it != fetched.cend()) {
            // A record that came back but is no longer live counts as missing, and its place stays
            // empty.
            media = isLive(it.value().get()) ? it.value() : nullptr;
        } else {
            media = items_.media(row);
        }
        if (!media) continue;
        slot = GridTileData::from(*media);
        // Only live records ask for a picture.
        if (slot->record.live) tiles_.appear(slot->record);
    }
    // The first row and the data are replaced together, as each is meaningless without the other.
    bandFirst_ = first;
    bandData_ = std::move(next);
}

void MediaTileGrid::scheduleBandRefresh() {
    if (bandRefreshPending_) return;
    bandRefreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, so a change reported during the refresh schedules another one.
        bandRefreshPending_ = false;
        refreshBandData();
    });
}

// Reads the band's records again and repaints only the tiles whose data differs. Empty places are
// not retried here.
void MediaTileGrid::refreshBandData() {
    for (std::size_t i = 0; i < bandData_.size(); ++i) {
        auto& slot = bandData_[i];
        if (!slot) continue;
        const int row = bandFirst_ + static_cast<int>(i);
        if (items_.isFolder(row)) continue;  // previews follow their folder's next result
        std::shared_ptr<MediaEntity> media = items_.media(row);
        // A record that has gone keeps its last data, marked as not live, so the tile can still be
        // drawn until the rows are rebuilt.
        GridTileData now = media ? GridTileData::from(*media) : *slot;
        if (!media) now.record.live = false;
        if (now == *slot) continue;
        tiles_.update(now.record);
        slot = std::move(now);
        viewport()->update(visualRect(items_.index(row)));
    }
}

void MediaTileGrid::flushTileChanges() {
    tileFlushPending_ = false;
    // The set is taken away and the flag lowered before the work, so later changes start a fresh
    // round.
    const QSet<QUuid> ids = std::exchange(pendingTileChanges_, {});
    if (traceStop_)
        trace("arrived", QStringLiteral("tiles=%1 pending=%2").arg(ids.size()).arg(tiles_.imageCache().pendingLoads()));
    // The band is searched by record id, which finds a folder tile by its preview's picture too.
    // Ids that have left the band match nothing.
    for (std::size_t i = 0; i < bandData_.size(); ++i) {
        const auto& d = bandData_[i];
        if (d && ids.contains(d->record.id))
            viewport()->update(visualRect(items_.index(bandFirst_ + static_cast<int>(i))));
    }
}

void MediaTileGrid::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
    // A single item repaints its own tile; a range repaints the whole viewport, as its rows can
    // span lines and columns.
    if (topLeft == bottomRight) viewport()->update(visualRect(topLeft));
    else viewport()->update();
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

// MARK: painting

void MediaTileGrid::paintEvent(QPaintEvent* event) {
    QElapsedTimer paintClock;
    if (traceStop_) paintClock.start();
    // Counters are read before painting, so the trace can report this paint's share as a
    // difference.
    const std::int64_t scaledBefore = tiles_.scaledPictures();
    const std::int64_t cpuBefore = traceStop_ ? threadCpuNs() : 0;
    QPainter painter(viewport());
    const QRect damaged = event->rect();
    const QColor background = SharedColors::appBackground(palette());
    lastPaintedTiles_ = 0;
    const int n = items_.rowCount();
    if (n == 0) {
        painter.fillRect(damaged, background);
        return;
    }
    const int p = pitch();
    const int top = damaged.top() + verticalOffset() - kTopMargin;
    const int bottom = damaged.bottom() + verticalOffset() - kTopMargin;
    const int firstLine = std::max(top / p, 0);
    const int lastLine = std::max(bottom / p, 0);
    const int cols = layout_.columnCount;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // The background is filled only where no tile's opaque content lies over it: between tiles,
    // around their frames and at their rounded corners.
    QRegion uncovered(damaged);
    const int firstRow = firstLine * cols;
    const int lastRow = std::min((lastLine + 1) * cols, n) - 1;
    for (int row = firstRow; row <= lastRow; ++row) {
        const QModelIndex index = items_.index(row);
        const QRect cell = visualRect(index);
        if (!cell.intersects(damaged)) continue;
        const auto radius = delegate_->opaqueFrameRadius(index, option.palette);
        // Without a radius the tile does not cover its frame, so the background under it stays to
        // be filled.
        if (!radius) continue;
        const int inset = static_cast<int>(MediaGridTileDelegate::framePadding);
        const int r = static_cast<int>(std::ceil(*radius));
        const QRect frame = cell.adjusted(inset, inset, -inset, -inset);
        // Two crossing rectangles leave out just the corner squares. For a frame of 100 by 100
        // with a radius of 8, one is 84 wide and the other 84 high, and the four 8 by 8 corners
        // get the background.
        uncovered -= QRegion(frame.adjusted(r, 0, -r, 0)).united(frame.adjusted(0, r, 0, -r));
    }
    // Filled before the tiles are drawn, so that it lies under their rounded corners.
    for (const QRect& r : uncovered) painter.fillRect(r, background);
    for (int row = firstRow; row <= lastRow; ++row) {
        const QModelIndex index = items_.index(row);
        option.rect = visualRect(index);
        if (!option.rect.intersects(damaged)) continue;
        // Set or cleared for each tile, because one option object serves them all.
        option.state.setFlag(QStyle::State_MouseOver, hovered_.isValid() && hovered_.row() == row);
        delegate_->paint(&painter, option, index);
        ++lastPaintedTiles_;
    }
    // The keyboard's way into the grid shows where the focus went (a click on a tile shows that
    // tile's selection instead).
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange))
        strokeInside(painter, QRectF(viewport()->rect()).adjusted(2, 2, -2, -2), 8, systemColors(palette()).accent, 2);
    if (traceStop_) {
        const ScreenPictures shown = screenPictures();
        trace("paint", QStringLiteral("pictures=%1 tiles=%2 painted=%3 us=%4 scaled=%5 cpu_us=%6")
                           .arg(shown.pictures)
                           .arg(shown.tiles)
                           .arg(lastPaintedTiles_)
                           .arg(paintClock.nsecsElapsed() / 1000)
                           .arg(tiles_.scaledPictures() - scaledBefore)
                           .arg((threadCpuNs() - cpuBefore) / 1000));
    }
    if (reportPictures_) {
        const ScreenPictures shown = screenPictures();
        // An empty screen does not count as complete.
        const bool all = shown.tiles > 0 && shown.pictures == shown.tiles;
        if (all && !reportedAllPictures_) {
            std::printf("vardel: grid shows every picture on screen (%d tiles)\n", shown.tiles);
            std::fflush(stdout);
        }
        // The line is printed when the screen becomes complete, not on each paint after. A missing
        // picture lowers the flag, so the next completion is reported again.
        reportedAllPictures_ = all;
    }
}

// Counts the media tiles touching the viewport and, among them, those with a picture to show;
// folders are left out. A tile without band data counts as one still lacking its picture.
MediaTileGrid::ScreenPictures MediaTileGrid::screenPictures() {
    ScreenPictures shown;
    const int n = items_.rowCount();
    if (n == 0 || layout_.columnCount <= 0) return shown;
    const QRect screen = viewport()->rect();
    const int p = pitch();
    const int firstLine = std::max((verticalOffset() - kTopMargin) / p, 0);
    const int lastLine = std::max((verticalOffset() + screen.height() - kTopMargin) / p, 0);
    const int lastRow = std::min((lastLine + 1) * layout_.columnCount, n) - 1;
    for (int row = firstLine * layout_.columnCount; row <= lastRow; ++row) {
        const QModelIndex index = items_.index(row);
        if (!visualRect(index).intersects(screen) || index.data(MediaGridItemModel::IsFolderRole).toBool()) continue;
        ++shown.tiles;
        const GridTileData* data = tileData(row);
        if (!data) continue;
        const ThumbnailTiles::Content content = tiles_.content(data->record, palette());
        if (content.kind == ThumbnailTiles::ContentKind::picture && content.picture && !content.picture->isNull())
            ++shown.pictures;
    }
    return shown;
}

// MARK: clicks

void MediaTileGrid::setHovered(const QModelIndex& index) {
    // Repaints the tile losing the hover and the one gaining it. The index is persistent, so it
    // follows its row or turns invalid when the rows change.
    if (QModelIndex(hovered_) == index) return;
    if (hovered_.isValid()) viewport()->update(visualRect(hovered_));
    hovered_ = QPersistentModelIndex(index);
    if (hovered_.isValid()) viewport()->update(visualRect(hovered_));
}

void MediaTileGrid::leaveEvent(QEvent* event) {
    setHovered({});
    QAbstractItemView::leaveEvent(event);
}

void MediaTileGrid::clickMedia(const QUuid& id, Qt::KeyboardModifiers modifiers, bool doubleClick) {
    MediaGridViewModel& model = items_.gridModel();
    // Ctrl before Shift, both before the click count.
    if (modifiers & Qt::ControlModifier) model.toggleSelection(id);
    else if (modifiers & Qt::ShiftModifier) model.extendSelection(id);
    else if (doubleClick) model.openMedia(model.media(id));
    else model.select(id);
    // The model may have named a tile to scroll to, which is acted on right away.
    consumeScrollTargets();
}

void MediaTileGrid::clickFolder(const std::string& path, bool doubleClick) {
    ProjectWindowState* window = items_.window();
    if (!window) return;
    // Opening clears the folder selection first, since the path belongs to the folder being left.
    if (doubleClick) {
        window->setSelectedFolderPath(std::nullopt);
        items_.gridModel().openFolder(path);
        return;
    }
    // Media and folder selection exclude each other here, so the media selection is emptied before
    // the folder is marked.
    if (items_.gridModel().isAttached()) window->selection().clearSelection();
    window->setSelectedFolderPath(path);
}

std::vector<MediaGridContextMenuCommand> MediaTileGrid::tileCommands(int row) const {
    // The row is checked because the caller may hold one from before a rebuild; such a row has no
    // commands.
    if (!commandsBuilder_ || row < 0 || row >= items_.rowCount()) return {};
    return commandsBuilder_(items_.index(row));
}

// Activates a tile without a mouse event: a folder opens as on a double click, while a media tile
// is clicked with the modifier keys held at that moment.
void MediaTileGrid::pressTile(int row) {
    if (row < 0 || row >= items_.rowCount()) return;
    if (items_.isFolder(row)) return clickFolder(items_.folder(row).path, true);
    clickMedia(items_.mediaID(row), QGuiApplication::keyboardModifiers(), false);
}

void MediaTileGrid::mousePressEvent(QMouseEvent* event) {
    // The base class is not called, so Qt's own press handling does not run beside the selection
    // and drag logic here.
    setFocus(Qt::MouseFocusReason);
    Q_EMIT clicked();
    const QModelIndex index = indexAt(event->position().toPoint());
    // Tile and position are kept for mouseMoveEvent(), which starts a drag from them.
    pressed_ = QPersistentModelIndex(index);
    pressPosition_ = event->position().toPoint();
    deferredSelect_.reset();
    // Other buttons stop here, so a right click leaves the selection as it is.
    if (event->button() != Qt::LeftButton || !index.isValid()) return;
    if (items_.isFolder(index.row())) {
        clickFolder(items_.folder(index.row()).path, false);
        return;
    }
    const QUuid id = items_.mediaID(index.row());
    ProjectWindowState* window = items_.window();
    // Ctrl and Shift change the selection at once; only a plain press can be deferred.
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier));
    if (plain && window && window->selection().selectedMediaIDs().size() > 1 &&
        window->selection().selectedMediaIDs().contains(id)) {
        // A press on a tile of a larger selection keeps the selection, so that a drag carries all
        // of it; a release without a drag selects the one tile.
        deferredSelect_ = id;
        return;
    }
    clickMedia(id, event->modifiers(), false);
}

void MediaTileGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // pressed_ is not set here, so moving the mouse after a double click starts no drag.
    if (event->button() != Qt::LeftButton || !index.isValid()) return;
    if (items_.isFolder(index.row())) clickFolder(items_.folder(index.row()).path, true);
    else clickMedia(items_.mediaID(index.row()), event->modifiers(), true);
}

void MediaTileGrid::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // Without the left button a move only updates the hover.
    if (!(event->buttons() & Qt::LeftButton)) {
        setHovered(indexAt(pos));
        return;
    }
    // Folders are not dragged. A pressed row that has since been removed leaves an invalid index
    // and starts nothing.
    if (pressed_.isValid() && !items_.isFolder(pressed_.row()) &&
        (pos - pressPosition_).manhattanLength() >= QApplication::startDragDistance()) {
        // Dropped before the drag, so that the release after it does not shrink the selection to
        // one tile.
        deferredSelect_.reset();
        startDrag(Qt::CopyAction | Qt::MoveAction);
    }
}

void MediaTileGrid::mouseReleaseEvent(QMouseEvent* event) {
    pressed_ = QPersistentModelIndex();
    // Taken on the release of any button, but acted on only for the left one. No modifiers are
    // passed, because only a plain press is deferred.
    if (const auto id = std::exchange(deferredSelect_, std::nullopt); id && event->button() == Qt::LeftButton)
        clickMedia(*id, Qt::NoModifier, false);
}

// MARK: keys

bool MediaTileGrid::handleKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    ProjectWindowState* window = items_.window();
    if (!window) return false;
    GridKeyState state;
    state.hasMediaSelection = !window->selection().selectedMediaIDs().isEmpty();
    state.hasFolderSelection = window->selectedFolderPath().has_value();
    state.columnCount = layout_.columnCount;
    const auto command = gridKeyCommand(key, modifiers, text, state);
    // False leaves the key to others: keyPressEvent() then ignores the event and it goes on to the
    // parent. True means the key was taken, though its work may still be waiting.
    if (!command) return false;
    using Kind = GridKeyCommand::Kind;
    if (command->kind == Kind::toggleQuickLook) {
        if (quickLook_) quickLook_();
        return true;
    }
    // The folder is read now, so Open goes to the one selected when the key was pressed, even if
    // the selection changes before the timer fires.
    const std::optional<std::string> folder = window->selectedFolderPath();
    QPointer<ProjectWindowState> w(window);
    QPointer<MediaTileGrid> self(this);
    const GridKeyCommand c = *command;
    // The work runs after the key event has returned, reading the state again.
    QTimer::singleShot(0, this, [self, w, c, folder] {
        if (!self || !w) return;
        MediaGridViewModel& model = self->items_.gridModel();
        switch (c.kind) {
        case Kind::openFolder:
            w->setSelectedFolderPath(std::nullopt);
            if (folder) model.openFolder(*folder);
            break;
        case Kind::openFirstSelected: model.openFirstSelected(); break;
        case Kind::move: model.move(c.step, c.extend); break;
        case Kind::setRating: w->setRating(static_cast<std::int16_t>(c.rating), self->undoStack_); break;
        case Kind::selectAll: model.selectAll(); break;
        case Kind::clearFolderSelection: w->setSelectedFolderPath(std::nullopt); break;
        case Kind::clearSelection: w->selection().clearSelection(); break;
        case Kind::moveToTrash: w->moveToTrash(); break;
        // Handled before the timer was set; listed to keep the switch complete.
        case Kind::toggleQuickLook: break;
        }
        self->consumeScrollTargets();
    });
    return true;
}

void MediaTileGrid::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        // The points stay empty because contextMenuEvent() works out the place itself for a
        // keyboard menu.
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        contextMenuEvent(&menuEvent);
        return;
    }
    if (handleKey(event->key(), event->modifiers(), event->text())) {
        event->accept();
        return;
    }
    // The base class is not asked, so its own keyboard navigation and search do not run.
    event->ignore();
}

void MediaTileGrid::focusInEvent(QFocusEvent* event) {
    QAbstractItemView::focusInEvent(event);
    // The focus ring runs along the edge of the whole viewport, so gaining or losing the focus
    // repaints all of it.
    viewport()->update();
}

void MediaTileGrid::focusOutEvent(QFocusEvent* event) {
    QAbstractItemView::focusOutEvent(event);
    viewport()->update();
}

void MediaTileGrid::consumeScrollTargets() {
    MediaGridViewModel& model = items_.gridModel();
    // Each target is taken out of the model as it is read, so it scrolls once. One that has no row
    // is dropped, not kept for a later result. With both set, the folder is scrolled to last.
    if (auto id = std::exchange(model.scrollTargetID, std::nullopt)) {
        if (auto r = items_.row(*id)) scrollTo(items_.index(*r), EnsureVisible);
    }
    if (auto path = std::exchange(model.scrollTargetFolderPath, std::nullopt)) {
        if (auto r = items_.folderRow(*path)) scrollTo(items_.index(*r), EnsureVisible);
    }
}

// MARK: menus

QModelIndex MediaTileGrid::keyboardMenuTarget() const {
    ProjectWindowState* window = items_.window();
    if (!window) return {};
    // Selected media come before a selected folder. With neither in the rows the index is invalid,
    // which gives the menu of the empty area.
    if (auto media = window->selection().firstSelectedMedia())
        if (auto r = items_.row(media->id())) return items_.index(*r);
    if (const auto& folder = window->selectedFolderPath())
        if (auto r = items_.folderRow(*folder)) return items_.index(*r);
    return {};
}

void MediaTileGrid::contextMenuEvent(QContextMenuEvent* event) {
    if (!menuBuilder_) return;
    QModelIndex index;
    QPoint global;
    if (event->reason() == QContextMenuEvent::Keyboard) {
        index = keyboardMenuTarget();
        // A keyboard menu opens at the middle of its tile, or a third of the way down the viewport
        // when there is none.
        const QRect r = index.isValid() ? visualRect(index) : viewport()->rect();
        global = viewport()->mapToGlobal(index.isValid() ? r.center() : QPoint(r.width() / 2, r.height() / 3));
    } else {
        index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
        global = event->globalPos();
    }
    QMenu* menu = menuBuilder_(index, this);
    if (!menu) return;
    // Left empty over the empty area. Otherwise its type has to match what the activeIdChanged
    // handler in the constructor tells apart.
    QVariant id;
    if (index.isValid()) {
        if (items_.isFolder(index.row())) id = QString::fromStdString(items_.folder(index.row()).path);
        else id = items_.mediaID(index.row());
    }
    menus_->open(menu, id, global);
    event->accept();
}

// MARK: drag and drop

std::optional<std::filesystem::path> MediaTileGrid::fileURL(const QUuid& id) const {
    // Nothing without a project folder or when the record is gone.
    if (!folder_) return std::nullopt;
    auto media = items_.gridModel().media(id);
    if (!media) return std::nullopt;
    // A stored path that leads out of the project folder gives no file.
    return containedURLForRelativePath(*folder_, media->relativePath());
}

std::unique_ptr<QMimeData> MediaTileGrid::dragMimeData(int row, std::vector<QUuid>* carried) const {
    if (items_.isFolder(row)) return nullptr;
    ProjectWindowState* window = items_.window();
    const QUuid id = items_.mediaID(row);
    if (id.isNull()) return nullptr;
    const QSet<QUuid> selected = window ? window->selection().selectedMediaIDs() : QSet<QUuid>();
    // The pressed tile and the selection together decide what is dragged. The file path given out
    // is that of the pressed tile alone; the ids stand for the whole set, copied into the function
    // that hands them over.
    const std::vector<QUuid> ids = draggedMediaIDs(id, selected);
    if (carried) *carried = ids;
    return MediaDragProvider::mimeData(fileURL(id), [ids] { return ids; });
}

void MediaTileGrid::startDrag(Qt::DropActions supportedActions) {
    if (!pressed_.isValid() || items_.isFolder(pressed_.row())) return;
    std::vector<QUuid> ids;
    auto data = dragMimeData(pressed_.row(), &ids);
    if (!data) return;

    // The drag image: the tile's picture, with the count of a larger selection.
    const int side = dragImageSide(tileSize_);
    const qreal dpr = devicePixelRatioF();
    // Sized in device pixels: a side of 64 at a ratio of 2 makes a pixmap of 128 by 128, which is
    // then painted in logical units.
    QPixmap image(QSize(side, side) * dpr);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        // The painter has its own scope so that it ends before the pixmap is handed to the drag.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(0, 0, side, side);
        p.setClipPath(roundedRectPath(r, 8));
        p.fillRect(r, SharedColors::subtleFill(palette()));
        if (const GridTileData* d = tileData(pressed_.row())) tiles_.paint(p, r, d->record, palette(), true, 8);
        p.setClipping(false);
        paintCountBadge(p, r, static_cast<int>(ids.size()));
    }
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data, hence the release.
    drag->setMimeData(data.release());
    drag->setPixmap(image);
    drag->setHotSpot(dragImageHotSpot());
    // Cleared before exec(), which runs its own event loop and may swallow the button's release; a
    // leftover index would let the next move start a second drag.
    pressed_ = QPersistentModelIndex();
    drag->exec(supportedActions, Qt::CopyAction);
}

std::optional<std::string> MediaTileGrid::folderAt(const QPoint& point) const {
    const QModelIndex index = indexAt(point);
    if (!index.isValid() || !items_.isFolder(index.row())) return std::nullopt;
    return items_.folder(index.row()).path;
}

bool MediaTileGrid::acceptsDrag(const QMimeData& data) const {
    return data.hasUrls() || data.hasFormat(MediaDragProvider::tokenMimeType);
}

void MediaTileGrid::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptsDrag(*event->mimeData())) {
        event->ignore();
        return;
    }
    // Accepted anywhere in the grid, although only folders take drops: Qt sends the moves that
    // find a folder only after the enter was accepted.
    event->acceptProposedAction();
}

void MediaTileGrid::dragMoveEvent(QDragMoveEvent* event) {
    const auto folder = folderAt(event->position().toPoint());
    // Set on each move, so the highlight follows the pointer and goes out between folders.
    items_.setDropTargetPath(folder);
    if (folder && acceptsDrag(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

void MediaTileGrid::dragLeaveEvent(QDragLeaveEvent* event) {
    items_.setDropTargetPath(std::nullopt);
    event->accept();
}

void MediaTileGrid::dropEvent(QDropEvent* event) {
    // Cleared first, so the highlight goes out even when the drop is refused.
    items_.setDropTargetPath(std::nullopt);
    if (dropOnto(*event->mimeData(), event->position().toPoint())) event->acceptProposedAction();
    else event->ignore();
}

bool MediaTileGrid::dropOnto(const QMimeData& data, const QPoint& point) {
    const auto folder = folderAt(point);
    ProjectWindowState* window = items_.window();
    // A drop beside a folder tile is refused here.
    if (!folder || !window) return false;
    const auto files = MediaDragProvider::readFileURLs(data);
    std::optional<std::vector<QUuid>> own;
    // When the drop is a drag of the application's own, its ids go into the plan along with the
    // files.
    if (auto drag = MediaDragProvider::takeActiveDrag(data, files)) own = drag->ids;
    const GridDropPlan plan = planGridDrop(!data.formats().isEmpty(), files, own, *folder, true);
    if (plan.kind == GridDropPlan::Kind::refuse) return false;
    // The files are placed after the drop has returned to the system.
    QPointer<ProjectWindowState> w(window);
    // The plan, project and undo stack are captured as they are now, and the window is tested
    // again in case it closed before the timer fires.
    QTimer::singleShot(0, this, [w, plan, project = project_, stack = undoStack_] {
        if (w) w->handleDroppedFiles(plan.mediaFiles, plan.movingIDs, plan.destination, project, plan.isFolderView,
                                     stack);
    });
    return true;
}

}  // namespace vardel

#include "moc_media_tile_grid.cpp"
