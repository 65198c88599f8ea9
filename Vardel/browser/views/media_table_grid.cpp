/*
 * Keeps a table of folder and media rows in step with the window's state in both directions.
 * Window to table runs through syncFromWindow, which raises applyingWindow_ so that
 * selectionChanged does not send the same selection back. Table to window is put off by
 * zero-length timers, so the window is written after Qt has finished handling the click or key. A
 * sliding band of rows, held as bandFirst_, bandLast_ and the parallel bandIDs_, decides which
 * records are cached in the item model and which thumbnails are requested. Scrolling and resizing
 * move the band, a model rebuild empties and refills it, and changes to the window or the store
 * re-read it in place. Column changes take a similar path, with applyingLayout_ keeping a layout
 * set by code from being stored as the user's.
 */
#include "Vardel/browser/views/media_table_grid.h"

#include "Vardel/browser/media_grid_drops.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/media_table_delegate.h"
#include "Vardel/browser/views/media_table_item_model.h"
#include "Vardel/browser/views/media_table_view.h"
#include "Vardel/components/shared_colors.h"
#include "Vardel/thumbnails/views/thumbnail_tiles.h"
#include "Vardel/store/schema/media_change_feed.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/app/app_settings.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>

namespace vardel {

namespace {
// File URLs cover drags from other programs, and the token type covers drags that
// MediaDragProvider made. Anything else is refused on entering and again on each move.
bool acceptsDrag(const QMimeData& data) { return data.hasUrls() || data.hasFormat(MediaDragProvider::tokenMimeType); }
}  // namespace

// The items, tiles and owner are kept as references, so the first two must outlive the grid: its
// destructor still calls both.
MediaTableGrid::MediaTableGrid(MediaTableItemModel& items, ThumbnailTiles& tiles, MediaTableView& owner,
                               QWidget* parent)
    : QTableView(parent), items_(items), tiles_(tiles), owner_(owner) {
    delegate_ = new MediaTableDelegate(items_, tiles_, this);
    // A view does not take ownership of its delegate, so the delegate is given this grid as its
    // parent, which deletes it.
    setItemDelegate(delegate_);
    // Setting the model announces an empty selection, which is not the user's.
    applyingWindow_ = true;
    setModel(&items_);
    applyingWindow_ = false;
    setSelectionBehavior(SelectRows);
    setSelectionMode(ExtendedSelection);
    setEditTriggers(NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setAlternatingRowColors(true);
    setFrameShape(QFrame::NoFrame);
    // updateBand reads the scroll bar's value as pixels and divides it by the row height. Per-item
    // scrolling would make that value a row number and put the band in the wrong place.
    setVerticalScrollMode(ScrollPerPixel);
    setHorizontalScrollMode(ScrollPerPixel);
    setFocusPolicy(Qt::StrongFocus);
    setTabKeyNavigation(false);
    setAccessibleName(QStringLiteral("Media"));
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(DragDrop);
    setDropIndicatorShown(false);
    setCornerButtonEnabled(false);
    // The viewport's background is filled by paintEvent, only where no alternate row lies.
    viewport()->setAutoFillBackground(false);
    // Qt no longer erases the viewport before a paint, so paintEvent and the rows together have to
    // cover every damaged pixel. A gap would show stale content.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

    QHeaderView* rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(MediaTableDelegate::kRowHeight);
    // Every row has the same fixed height, which lets updateBand turn a scroll offset into a row
    // by division. Rows of varying height would break that arithmetic.
    rows->setDefaultSectionSize(MediaTableDelegate::kRowHeight);

    QHeaderView* header = horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setSortIndicatorShown(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setMinimumSectionSize(40);
    header->setStretchLastSection(true);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::sectionClicked, this, &MediaTableGrid::headerClicked);
    connect(header, &QHeaderView::sectionMoved, this, [this] { columnsChangedByUser(); });
    connect(header, &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
        // applyColumnLayout resizes sections itself, and those changes are neither corrected nor
        // stored here.
        if (applyingLayout_) return;
        const int minimum = columnInfo(static_cast<MediaTableColumn>(logical)).minimumWidth;
        // A size of 0 is what hiding a column reports, so it is let through. The last shown column
        // is exempt because the header stretches it to the space left, and forcing a minimum on it
        // would work against that.
        if (size > 0 && size < minimum && horizontalHeader()->visualIndex(logical) != lastShownVisual()) {
            // This resize emits sectionResized again, now with the minimum itself. That second
            // call passes the check and stores the layout, so this one can return.
            horizontalHeader()->resizeSection(logical, minimum);
            return;
        }
        columnsChangedByUser();
    });
    connect(header, &QHeaderView::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu* menu = makeColumnMenu(this);
        // The menu is shown with popup, which returns at once, so it has to delete itself when it
        // closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(horizontalHeader()->mapToGlobal(pos));
    });

    connect(&items_, &MediaTableItemModel::rebuilt, this, &MediaTableGrid::rebuilt);
    connect(&tiles_, &ThumbnailTiles::tileChanged, this, [this](const QUuid& id) {
        // The tile announces only an id, so its row is found by position: bandIDs_[i] belongs to
        // row bandFirst_ + i. Only the Name cell shows the thumbnail, so only that cell is
        // repainted. An id outside the band matches nothing.
        for (int i = 0; i < static_cast<int>(bandIDs_.size()); ++i)
            if (bandIDs_[static_cast<std::size_t>(i)] == id) {
                const int row = bandFirst_ + i;
                viewport()->update(visualRect(items_.index(row, static_cast<int>(MediaTableColumn::name))));
            }
    });
    if (ProjectWindowState* window = items_.window()) {
        connect(window, &ProjectWindowState::changed, this, &MediaTableGrid::scheduleBandRefresh);
        if (window->services().store)
            connect(&MediaChangeFeed::of(*window->services().store), &MediaChangeFeed::summaryPublished, this,
                    &MediaTableGrid::scheduleBandRefresh);
        // This comes after setModel because the header has no sections to move, hide or size until
        // the model supplies its columns.
        applyColumnLayout(storedColumnLayout(window->services().defaults));
    }
}

// Leaving the band gives up the thumbnail requests and the cached rows this grid put into the
// shared tiles and item model, which live on after it.
MediaTableGrid::~MediaTableGrid() {
    *alive_ = false;
    clearBand();
}

// MARK: rows and band

void MediaTableGrid::rebuilt() {
    // The rows have already been renumbered, but clearBand works from the stored ids, so it still
    // releases the right records. It must run before updateBand, which would otherwise take old
    // row numbers for new ones and carry ids over to the wrong rows.
    clearBand();
    // The model reset has dropped the table's selection while the window's is unchanged. Without
    // force, the comparison with syncedIDs_ would return early and leave the table with nothing
    // selected.
    syncFromWindow(true);
    updateBand();
}

std::optional<std::pair<int, int>> MediaTableGrid::band() const {
    // An empty band is stored as 0 to -1, so loops from bandFirst_ to bandLast_ run zero times
    // without a separate check.
    if (bandLast_ < bandFirst_) return std::nullopt;
    return std::make_pair(bandFirst_, bandLast_);
}

void MediaTableGrid::clearBand() {
    for (const QUuid& id : bandIDs_) {
        // A null id marks a folder row or a record that could not be shown. Neither was cached or
        // requested, so there is nothing to release.
        if (id.isNull()) continue;
        tiles_.disappear(id);
        items_.setCachedData(id, std::nullopt);
    }
    bandIDs_.clear();
    bandFirst_ = 0;
    bandLast_ = -1;
}

void MediaTableGrid::paintEvent(QPaintEvent* event) {
    // The base colour under the rows, as the viewport's own background would lay it, but not
    // under the alternate rows, whose opaque colour the table paints over every pixel of them:
    // a screen of rows is then filled once, not once and a half.
    QRegion base = event->region();
    // The group is chosen as the table chooses it for its rows, so the brush tested below is the
    // one the alternate rows are filled with.
    const QPalette::ColorGroup group = isEnabled() ? (isActiveWindow() ? QPalette::Active : QPalette::Inactive)
                                                   : QPalette::Disabled;
    const QBrush& alternate = palette().brush(group, QPalette::AlternateBase);
    QHeaderView* rows = verticalHeader();
    // A patterned or translucent alternate colour lets the base show through. In that case nothing
    // is cut out and the whole region is filled.
    if (alternatingRowColors() && alternate.style() == Qt::SolidPattern && alternate.isOpaque() &&
        model() != nullptr && model()->rowCount() > 0) {
        const QRect damaged = base.boundingRect();
        const int firstVisual = std::max(rows->visualIndexAt(damaged.top()), 0);
        int lastVisual = rows->visualIndexAt(damaged.bottom());
        // The damage reaches below the last row, where no section is found, so the walk ends at
        // the last row.
        if (lastVisual < 0) lastVisual = rows->count() - 1;
        // The cut-out covers just the columns' width, shifted by the horizontal scroll. Space to
        // the right of the last column stays in the region and gets the base colour.
        const int left = -horizontalOffset();
        const int width = horizontalHeader()->length();
        // Alternate rows are those with an odd visual index. Setting the lowest bit starts at the
        // first odd one: 4 becomes 5, and 5 stays 5.
        for (int v = firstVisual | 1; v <= lastVisual; v += 2) {
            const int logical = rows->logicalIndex(v);
            if (logical < 0 || rows->isSectionHidden(logical)) continue;
            base -= QRect(left, rows->sectionViewportPosition(logical), width, rows->sectionSize(logical));
        }
    }
    {
        // This painter has to be gone before the base class opens its own on the same viewport,
        // since a device takes one painter at a time. The enclosing block ends it.
        QPainter painter(viewport());
        const QBrush brush = viewport()->palette().brush(viewport()->backgroundRole());
        for (const QRect& r : base) painter.fillRect(r, brush);
    }
    QTableView::paintEvent(event);
}

void MediaTableGrid::updateBand() {
    const int n = items_.rowCount();
    // With no rows, n - 1 would be -1 and the clamps below would have an upper bound under their
    // lower one. A viewport without height shows nothing, so its band is released too.
    if (n == 0 || viewport()->height() <= 0) {
        clearBand();
        return;
    }
    const int h = viewport()->height();
    const int pitch = MediaTableDelegate::kRowHeight;
    const int top = verticalScrollBar()->value();
    const int extra = (h / pitch + 2) / 2;  // half a screen of rows on either side
    // With a viewport 360 high and rows of 36, extra is (10 + 2) / 2 = 6. Scrolled to 720, the
    // first row is 20 - 6 = 14 and the last is 1080 / 36 + 6 = 36.
    const int first = std::clamp(top / pitch - extra, 0, n - 1);
    const int last = std::clamp((top + h) / pitch + extra, 0, n - 1);
    // Most small scrolls end here. In the example above, moving from 720 to 750 still gives 14 and
    // 36, so no record is read.
    if (first == bandFirst_ && last == bandLast_) return;

    // The slots start as null ids and keep that value for rows that turn out to have no record,
    // such as folders.
    std::vector<QUuid> next(static_cast<std::size_t>(last - first + 1));
    for (int row = bandFirst_; row <= bandLast_; ++row) {
        const QUuid& id = bandIDs_[static_cast<std::size_t>(row - bandFirst_)];
        // Rows in both the old and the new band keep their id, cached data and thumbnail request.
        // The others are released before anything new is requested.
        if (row >= first && row <= last) {
            next[static_cast<std::size_t>(row - first)] = id;
        } else if (!id.isNull()) {
            tiles_.disappear(id);
            items_.setCachedData(id, std::nullopt);
        }
    }
    // The records entering the band are read in one fetch.
    std::vector<QUuid> entering;
    for (int row = first; row <= last; ++row)
        if ((row < bandFirst_ || row > bandLast_) && !items_.isFolder(row)) entering.push_back(items_.mediaID(row));
    QHash<QUuid, std::shared_ptr<MediaEntity>> fetched;
    // A single entering row, as in a slow scroll, skips the batch and is looked up through the
    // item model below.
    if (ProjectWindowState* window = items_.window(); window && entering.size() > 1)
        for (auto& m : window->services().mediaService.fetchMedia(entering))
            if (m && isLive(m.get())) fetched.insert(m->id(), std::move(m));
    // The time zone is looked up once for the whole batch and passed to each row's date text.
    const QTimeZone zone = QTimeZone::systemTimeZone();
    for (int row = first; row <= last; ++row) {
        if (row >= bandFirst_ && row <= bandLast_) continue;
        if (items_.isFolder(row)) continue;
        const QUuid id = items_.mediaID(row);
        std::shared_ptr<MediaEntity> media;
        if (auto it = fetched.constFind(id); it != fetched.cend()) media = it.value();
        else if (entering.size() <= 1) media = items_.media(row);
        // A record may have been deleted or left the shown order since the rows were taken. Its
        // slot stays null, so clearBand and refreshBandData pass over it.
        if (!media || !items_.gridModel().shownOrderSet().contains(id)) continue;
        MediaTableRowData data = MediaTableRowData::from(*media, zone);
        if (data.record.live) tiles_.appear(data.record);
        items_.setCachedData(id, std::move(data));
        next[static_cast<std::size_t>(row - first)] = id;
    }
    // The old bounds are needed by all the loops above to tell kept rows from entering ones, so
    // they are replaced last, together with the ids.
    bandFirst_ = first;
    bandLast_ = last;
    bandIDs_ = std::move(next);
}

// Several changes in one turn of the event loop lead to one refresh. The flag is cleared before
// the refresh runs, so a change arriving during it schedules another.
void MediaTableGrid::scheduleBandRefresh() {
    if (bandRefreshPending_) return;
    bandRefreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        bandRefreshPending_ = false;
        refreshBandData();
    });
}

void MediaTableGrid::refreshBandData() {
    for (int i = 0; i < static_cast<int>(bandIDs_.size()); ++i) {
        const QUuid id = bandIDs_[static_cast<std::size_t>(i)];
        if (id.isNull()) continue;
        const int row = bandFirst_ + i;
        // The pointer leads into the model's cache and holds only until the cache is next written.
        // It is last read in the comparison below, before setCachedData.
        const MediaTableRowData* old = items_.cachedData(row);
        if (!old) continue;
        std::shared_ptr<MediaEntity> media = items_.media(row);
        // When the record is gone, the old data is kept but marked as not live. The item model
        // then returns empty texts for the row until a rebuild removes it.
        MediaTableRowData now = media ? MediaTableRowData::from(*media) : *old;
        if (!media) now.record.live = false;
        // Rows whose data is the same are neither sent to the tiles nor repainted, so an unrelated
        // change of the window costs only the reads.
        if (now == *old) continue;
        tiles_.update(now.record);
        items_.setCachedData(id, std::move(now));
        viewport()->update(QRect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row)));
    }
}

void MediaTableGrid::scrollContentsBy(int dx, int dy) {
    QTableView::scrollContentsBy(dx, dy);
    // The band depends on the vertical position alone, so a sideways scroll leaves it as it is.
    if (dy != 0) updateBand();
}

void MediaTableGrid::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    updateBand();
}

// MARK: selection

LibraryRowKeys MediaTableGrid::selectedKeys() const {
    LibraryRowKeys keys;
    if (!selectionModel()) return keys;
    // Whole rows are selected, so the ranges' top and bottom suffice and columns are ignored. The
    // result is a set, so a row met twice counts once.
    for (const QItemSelectionRange& range : selectionModel()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row) keys.insert(items_.row(row).id);
    return keys;
}

void MediaTableGrid::syncFromWindow(bool force) {
    ProjectWindowState* window = items_.window();
    if (!window || !selectionModel()) return;
    QHeaderView* header = horizontalHeader();
    // The sort can be by a field that no column shows. The indicator is then hidden rather than
    // left on a column that does not sort.
    if (const auto column = columnForSortField(window->sortField())) {
        header->setSortIndicatorShown(true);
        header->setSortIndicator(static_cast<int>(*column),
                                 window->sortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
    } else {
        header->setSortIndicatorShown(false);
    }

    // The window's selection as last shown: unchanged, nothing is compared row by row.
    const QSet<QUuid>& ids = window->selection().selectedMediaIDs();
    if (!force && ids == syncedIDs_ && window->selectedFolderPath() == syncedFolder_) return;
    syncedIDs_ = ids;
    syncedFolder_ = window->selectedFolderPath();
    const LibraryRowKeys wanted = tableSelectionKeys(ids, window->selectedFolderPath());
    if (wanted == selectedKeys()) return;
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(wanted.size()));
    // Selected media that are not among the shown rows have no row number and are left out. The
    // window's own selection is not changed by that.
    for (const auto& key : wanted)
        if (auto r = items_.rowOf(key)) rows.push_back(*r);
    std::sort(rows.begin(), rows.end());
    QItemSelection selection;
    const int lastColumn = items_.columnCount() - 1;
    // Neighbouring rows are joined into one range, which keeps the selection small. Rows 3, 4, 5
    // and 9 give two ranges, 3 to 5 and 9 alone.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        selection.select(items_.index(rows[i], 0), items_.index(rows[j], lastColumn));
        i = j + 1;
    }
    applyingWindow_ = true;
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // The keyboard's place follows the anchor (or the folder row) without changing the selection.
    std::optional<int> current;
    if (const auto& anchor = window->selection().selectionAnchorID())
        current = items_.rowOf(LibraryRow::Key::media(*anchor));
    if (!current && window->selectedFolderPath())
        current = items_.rowOf(LibraryRow::Key::folder(*window->selectedFolderPath()));
    if (!current && !rows.empty()) current = rows.front();
    // The current column is kept, so moving through the rows with the keyboard stays in the same
    // column. NoUpdate is needed because setting the current index could otherwise alter the
    // selection just made.
    if (current) selectionModel()->setCurrentIndex(items_.index(*current, currentIndex().isValid() ? currentIndex().column() : 0),
                                                   QItemSelectionModel::NoUpdate);
    applyingWindow_ = false;
}

void MediaTableGrid::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QTableView::selectionChanged(selected, deselected);
    // This also runs for selections made by syncFromWindow and by setModel. Passing those on would
    // write the window's own selection back to it.
    if (applyingWindow_) return;
    ProjectWindowState* window = items_.window();
    if (!window) return;
    const LibraryRowKeys previous =
        tableSelectionKeys(window->selection().selectedMediaIDs(), window->selectedFolderPath());
    // The table allows folder and media rows to be selected in any mix. The resolver gets the
    // window's selection as the earlier state, so it can tell what the user just added.
    const TableSelection resolved = resolveTableSelection(selectedKeys(), previous);
    if (resolved.folderPath == window->selectedFolderPath() && resolved.mediaIDs == window->selection().selectedMediaIDs()) {
        // Nothing changes for the window (say a folder row selected along with the same media):
        // the table shows the window's selection again.
        QPointer<MediaTableGrid> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) self->syncFromWindow(true);
        });
        return;
    }
    QPointer<MediaTableView> owner(&owner_);
    // The resolved selection is copied into the timer's function, so later changes in the table do
    // not affect it. The owner may be gone by then and is checked first.
    QTimer::singleShot(0, this, [owner, resolved] {
        if (owner) owner->applySelection(resolved);
    });
}

// MARK: sorting and columns

void MediaTableGrid::headerClicked(int section) {
    ProjectWindowState* window = items_.window();
    if (!window || section < 0 || section >= items_.columnCount()) return;
    const TableSortChoice choice =
        headerClickSort(static_cast<MediaTableColumn>(section), window->sortField(), window->sortAscending());
    QPointer<ProjectWindowState> w(window);
    QPointer<MediaTableGrid> self(this);
    // The header has flipped its own indicator; the window's sort decides what it shows.
    QTimer::singleShot(0, this, [w, self, choice] {
        if (!w) return;
        w->setSortField(choice.field);
        // The window is checked again because setting the field notifies others, and one of them
        // may have destroyed it.
        if (w) w->setSortAscending(choice.ascending);
        if (self) self->syncFromWindow();
    });
}

// Looks from the right for the first column that is not hidden. The answer is a visual position,
// not a logical column, and -1 if every column is hidden.
int MediaTableGrid::lastShownVisual() const {
    const QHeaderView* header = horizontalHeader();
    for (int visual = header->count() - 1; visual >= 0; --visual)
        if (!header->isSectionHidden(header->logicalIndex(visual))) return visual;
    return -1;
}

MediaTableColumnLayout MediaTableGrid::columnLayout() const {
    const QHeaderView* header = horizontalHeader();
    MediaTableColumnLayout layout;
    for (int visual = 0; visual < header->count(); ++visual)
        layout.order.push_back(static_cast<MediaTableColumn>(header->logicalIndex(visual)));
    for (const auto& info : mediaTableColumns()) {
        const int logical = static_cast<int>(info.column);
        if (header->isSectionHidden(logical)) {
            layout.setHidden(info.column, true);
            continue;
        }
        // The last shown column fills the rest of the width: its width is the window's, not the user's.
        if (header->visualIndex(logical) == lastShownVisual()) continue;
        const int width = header->sectionSize(logical);
        // Only widths that differ from the ideal are recorded, so an untouched column follows the
        // ideal width if that changes.
        if (width != info.idealWidth) layout.widths[info.column] = width;
    }
    return layout;
}

void MediaTableGrid::applyColumnLayout(const MediaTableColumnLayout& layout) {
    applyingLayout_ = true;
    QHeaderView* header = horizontalHeader();
    // Positions are filled from the left, so those before target are already final and each move
    // shifts only later ones. To get 2, 0, 1 from 0, 1, 2, column 2 moves to position 0 and the
    // other two then already match.
    for (int target = 0; target < static_cast<int>(layout.order.size()) && target < header->count(); ++target) {
        const int logical = static_cast<int>(layout.order[static_cast<std::size_t>(target)]);
        const int from = header->visualIndex(logical);
        if (from != target) header->moveSection(from, target);
    }
    for (const auto& info : mediaTableColumns()) {
        const int logical = static_cast<int>(info.column);
        header->setSectionHidden(logical, layout.isHidden(info.column));
        // Hidden columns are given their width as well. The header remembers it and uses it when
        // the column is shown again.
        header->resizeSection(logical, layout.width(info.column));
    }
    applyingLayout_ = false;
}

void MediaTableGrid::setColumnHidden(MediaTableColumn column, bool hidden) {
    if (column == MediaTableColumn::name) return;
    horizontalHeader()->setSectionHidden(static_cast<int>(column), hidden);
    // A column that comes back without a remembered width would be shown but 0 wide, so it gets
    // its ideal width.
    if (!hidden && horizontalHeader()->sectionSize(static_cast<int>(column)) == 0)
        horizontalHeader()->resizeSection(static_cast<int>(column), columnInfo(column).idealWidth);
    columnsChangedByUser();
}

QMenu* MediaTableGrid::makeColumnMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    for (const auto& info : mediaTableColumns()) {
        QAction* action = menu->addAction(info.title);
        action->setCheckable(true);
        action->setChecked(!horizontalHeader()->isSectionHidden(static_cast<int>(info.column)));
        action->setEnabled(info.column != MediaTableColumn::name);
        action->setData(info.identifier);
        const MediaTableColumn column = info.column;
        // Connected after setChecked, so giving the item its first state does not count as a
        // toggle and stores nothing.
        connect(action, &QAction::toggled, this, [this, column](bool on) { setColumnHidden(column, !on); });
    }
    return menu;
}

void MediaTableGrid::columnsChangedByUser() {
    if (applyingLayout_ || storePending_) return;
    storePending_ = true;
    // A drag of a column's edge stores once per turn of the event loop.
    QTimer::singleShot(0, this, [this] {
        storePending_ = false;
        // The layout is read when the timer fires, not when the change was reported, so the last
        // state of a drag is the one stored.
        if (ProjectWindowState* window = items_.window()) storeColumnLayout(window->services().defaults, columnLayout());
    });
}

// MARK: keys, menus, double clicks

void MediaTableGrid::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) || event->key() == Qt::Key_Menu) {
        // The points are left empty because contextMenuEvent works out the place of a keyboard
        // menu from the current cell.
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        contextMenuEvent(&menuEvent);
        return;
    }
    if (ProjectWindowState* window = items_.window()) {
        // The window's commands are tried before the view's own keys. A key that gives no command
        // falls through to the table's usual navigation.
        const auto command = tableKeyCommand(event->key(), event->modifiers(), event->text(),
                                             !window->selection().selectedMediaIDs().isEmpty(),
                                             window->selectedFolderPath().has_value());
        if (command) {
            owner_.runKeyCommand(*command);
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

void MediaTableGrid::contextMenuEvent(QContextMenuEvent* event) {
    LibraryRowKeys keys;
    QPoint global;
    if (event->reason() == QContextMenuEvent::Keyboard) {
        keys = selectedKeys();
        const QModelIndex current = currentIndex();
        global = viewport()->mapToGlobal(current.isValid() ? visualRect(current).center()
                                                           : QPoint(viewport()->width() / 2, viewport()->height() / 3));
    } else {
        // A click below the rows finds no index and leaves keys empty. The owner is still asked
        // for a menu, and may return none.
        const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
        // The whole selection when the clicked row is part of it, else the clicked row alone.
        if (index.isValid()) {
            const LibraryRowKeys selected = selectedKeys();
            const LibraryRow::Key key = items_.row(index.row()).id;
            keys = selected.contains(key) ? selected : LibraryRowKeys{key};
        }
        global = event->globalPos();
    }
    QMenu* menu = owner_.rowMenu(keys, this);
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
    event->accept();
}

void MediaTableGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        QTableView::mouseDoubleClickEvent(event);
        return;
    }
    const LibraryRowKeys selected = selectedKeys();
    const LibraryRow::Key key = items_.row(index.row()).id;
    // Double-clicking a selected row opens the whole selection, and any other row opens alone, the
    // same rule as for the context menu.
    owner_.openRows(selected.contains(key) ? selected : LibraryRowKeys{key});
    event->accept();
}

// MARK: drag and drop

std::unique_ptr<QMimeData> MediaTableGrid::dragMimeData(int row, std::vector<QUuid>* carried) const {
    if (items_.isFolder(row)) return nullptr;
    const QUuid id = items_.mediaID(row);
    if (id.isNull() || !items_.media(row)) return nullptr;  // a record that is gone is not dragged
    ProjectWindowState* window = items_.window();
    const QSet<QUuid> selected = window ? window->selection().selectedMediaIDs() : QSet<QUuid>();
    const std::vector<QUuid> ids = draggedMediaIDs(id, selected);
    if (carried) *carried = ids;
    // The file URL is that of the row where the drag began, while the function supplies the ids of
    // all the media carried. It holds its own copy of them, so a later change of selection does
    // not alter the drag.
    return MediaDragProvider::mimeData(owner_.fileURL(id), [ids] { return ids; });
}

void MediaTableGrid::startDrag(Qt::DropActions supportedActions) {
    const QModelIndex current = currentIndex();
    if (!current.isValid()) return;
    auto data = dragMimeData(current.row());
    // Folder rows and vanished records give no data, and then no drag is started.
    if (!data) return;
    auto* drag = new QDrag(this);
    // QDrag takes ownership of the data, hence the release.
    drag->setMimeData(data.release());
    drag->exec(supportedActions, Qt::CopyAction);
}

std::optional<std::string> MediaTableGrid::folderAt(const QPoint& point) const {
    const QModelIndex index = indexAt(point);
    if (!index.isValid() || !items_.isFolder(index.row())) return std::nullopt;
    return items_.folder(index.row()).path;
}

void MediaTableGrid::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptsDrag(*event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void MediaTableGrid::dragMoveEvent(QDragMoveEvent* event) {
    if (!acceptsDrag(*event->mimeData())) {
        // The highlight is cleared here too, so a folder row does not stay marked when the drag is
        // refused.
        items_.setDropTargetPath(std::nullopt);
        event->ignore();
        return;
    }
    items_.setDropTargetPath(folderAt(event->position().toPoint()));
    event->acceptProposedAction();
}

void MediaTableGrid::dragLeaveEvent(QDragLeaveEvent* event) {
    items_.setDropTargetPath(std::nullopt);
    event->accept();
}

void MediaTableGrid::dropEvent(QDropEvent* event) {
    // No leave event follows a drop, so the highlight has to be removed here, whether or not the
    // drop is taken.
    items_.setDropTargetPath(std::nullopt);
    if (dropAt(*event->mimeData(), event->position().toPoint())) event->acceptProposedAction();
    else event->ignore();
}

bool MediaTableGrid::dropAt(const QMimeData& data, const QPoint& point) {
    return owner_.dropInto(data, folderAt(point));
}

}  // namespace vardel

#include "moc_media_table_grid.cpp"
