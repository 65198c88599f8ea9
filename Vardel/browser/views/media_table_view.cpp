/*
 * Binds the window's browser state to a table and turns the table's actions back into window and
 * model commands. State flows one way: refresh() picks the page, pulls the selection into the
 * table, then settles scrolling and focus, comparing stored "seen" values so that each change acts
 * once. User actions go out through the window or the model, and the table follows by being synced
 * again. Rows are addressed by key and looked up when needed, since row numbers change with each
 * result. The window is tested before use, as the view can outlast it.
 */
#include "Vardel/browser/views/media_table_view.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/media_grid_view_model.h"
#include "Vardel/browser/views/browser_sources.h"
#include "Vardel/browser/views/media_menus.h"
#include "Vardel/browser/views/media_table_grid.h"
#include "Vardel/browser/views/media_table_item_model.h"
#include "Vardel/components/context_menus.h"
#include "Vardel/components/item_view_accessibility.h"
#include "Vardel/components/quick_look.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

namespace vardel {

namespace {

// A first look at the formats alone; dropInto() makes the real decision when the data is dropped.
bool acceptsDrag(const QMimeData& data) { return data.hasUrls() || data.hasFormat(MediaDragProvider::tokenMimeType); }

}  // namespace

// refresh() casts the page number straight to Content, so the two enums must keep the same order.
// A value added to one of them has to be added at the same place in the other.
static_assert(static_cast<int>(MediaTableView::Content::table) == static_cast<int>(MediaBrowserView::Page::content) &&
              static_cast<int>(MediaTableView::Content::emptyFolder) ==
                  static_cast<int>(MediaBrowserView::Page::emptyFolder));

MediaTableView::MediaTableView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent,
                               MediaGridViewModel* model)
    : MediaTableView(window, serviceTileSource(container), parent, model) {}

MediaTableView::MediaTableView(ProjectWindowState& window, std::shared_ptr<ThumbnailTileSource> thumbnails,
                               QWidget* parent, MediaGridViewModel* model, ThumbnailImageCache* imageCache)
    : MediaBrowserView(window, std::move(thumbnails), parent) {
    // The order matters: beginConstruction() comes before the item model because *model_ is used
    // there, and the table needs both the items and the tiles.
    setAcceptDrops(true);
    menus_ = new ContextMenuArea(nullptr, {});
    menus_->setParent(this);
    beginConstruction(model, imageCache);
    items_ = new MediaTableItemModel(*model_, window, this);
    installItemViewAccessibility();
    table_ = new MediaTableGrid(*items_, *tiles_, *this, this);
    // Requests made before this view existed count as seen, so only a later one moves the focus in
    // refresh().
    seenFocusRequest_ = window.browserFocusRequest();
    finishConstruction(table_);
}

MediaTableView::~MediaTableView() {
    // The table lets go of its band before the tiles go.
    delete table_;
    table_ = nullptr;
    // The table holds a reference to the items, so they go after it. Left to the parent's child
    // cleanup, both would outlive the members of the base class.
    delete items_;
    items_ = nullptr;
}

void MediaTableView::refresh() {
    if (!window_) return;
    ProjectWindowState& window = *window_;
    const MediaGridViewModel& m = *model_;

    // The test answers whether the selected folder still has a row. Before the first result there
    // are no rows to judge by, so it answers yes and the selection stays.
    dropStaleFolderSelection([&](const std::string& path) {
        return !m.hasShownResult() || items_->rowOf(LibraryRow::Key::folder(path)).has_value();
    });
    content_ = static_cast<Content>(showPageForState(items_->rowCount() > 0));

    // The selection is synced before any scrolling below, which may bring a selected row into
    // view.
    table_->syncFromWindow();
    // refresh() also runs for changes that bring no new result; the version check keeps those from
    // moving the scroll position. Before a first result the version is not marked as seen.
    if (m.shownVersion() != seenShownVersion_ && m.hasShownResult()) {
        seenShownVersion_ = m.shownVersion();
        // Another folder starts at its top and takes the keyboard, unless text is being typed.
        if (!seenBasePath_ || *seenBasePath_ != m.basePath()) {
            seenBasePath_ = m.basePath();
            table_->scrollToTop();
            if (isVisible() && content_ == Content::table) focusTableUnlessEditingText();
        }
        // Comes after the jump to the top, and scrolls later still, so a last browsed item wins
        // over the top of a new folder.
        scrollToLastBrowsed();
    }
    // The selection under another result (a search cleared, a filter, a sort) comes into view.
    if (auto id = std::exchange(model_->scrollTargetID, std::nullopt))
        if (auto r = items_->rowOf(LibraryRow::Key::media(*id)))
            table_->scrollTo(items_->index(*r, 0), QAbstractItemView::EnsureVisible);
    // The request is marked as seen even when another page is showing, so it does not take the
    // focus later when the table appears.
    if (window.browserFocusRequest() != seenFocusRequest_) {
        seenFocusRequest_ = window.browserFocusRequest();
        if (content_ == Content::table) table_->setFocus(Qt::OtherFocusReason);
    }
}

// The id is cleared in the window only once its row is found. If the item is not in the current
// result, the id stays and the next result or show event tries again.
void MediaTableView::scrollToLastBrowsed() {
    if (!window_) return;
    const auto id = window_->lastBrowsedMediaID();
    if (!id) return;
    const auto row = items_->rowOf(LibraryRow::Key::media(*id));
    if (!row) return;
    window_->setLastBrowsedMediaID(std::nullopt);
    QPointer<MediaTableGrid> table(table_);
    const QUuid wanted = *id;
    // The row is looked up again when the timer fires, because a new result may have moved or
    // removed it in between.
    QTimer::singleShot(0, this, [this, table, wanted] {
        if (!table) return;
        if (auto r = items_->rowOf(LibraryRow::Key::media(wanted)))
            table->scrollTo(items_->index(*r, 0), QAbstractItemView::EnsureVisible);
    });
}

// With no focus widget the casts give null, so the table takes the focus.
void MediaTableView::focusTableUnlessEditingText() {
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
        return;
    table_->setFocus(Qt::OtherFocusReason);
}

void MediaTableView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scrollToLastBrowsed();
    if (content_ == Content::table) focusTableUnlessEditingText();
}

// MARK: drops

void MediaTableView::dragEnterEvent(QDragEnterEvent* event) {
    if (acceptsDrag(*event->mimeData())) event->acceptProposedAction();
    else event->ignore();
}

void MediaTableView::dropEvent(QDropEvent* event) {
    // No folder is named here, which means the shown folder.
    if (dropInto(*event->mimeData(), std::nullopt)) event->acceptProposedAction();
    else event->ignore();
}

// MARK: selection and commands

void MediaTableView::applySelection(const TableSelection& selection) {
    if (!window_) return;
    // The path is written only when it differs, to spare the window a needless change. The window
    // is tested again after this call out to it.
    if (selection.folderPath != window_->selectedFolderPath()) window_->setSelectedFolderPath(selection.folderPath);
    if (!window_) return;
    SelectionModel& model = window_->selection();
    // With the same media set there is nothing to write and so no change to wait for; the table is
    // brought in line directly.
    if (selection.mediaIDs == model.selectedMediaIDs()) {
        table_->syncFromWindow(true);
        return;
    }
    // The anchor is worked out from the new set in display order and written in one batch with it,
    // so that observers do not see a new anchor beside the old selection.
    const auto anchor = model.primaryID(selection.mediaIDs, items_->displayOrder());
    model.performBatch([&] {
        model.setSelectionAnchorID(anchor);
        model.setSelectedMediaIDs(selection.mediaIDs);
    });
}

void MediaTableView::openRows(const LibraryRowKeys& keys) {
    if (!window_) return;
    const TableOpenTarget target = tableOpenTarget(keys, items_->displayOrder());
    if (target.folderPath) {
        // The selected path belongs to the folder being left, so it is cleared before the other
        // one opens.
        window_->setSelectedFolderPath(std::nullopt);
        model_->openFolder(*target.folderPath);
        return;
    }
    if (!target.mediaID) return;
    if (auto record = model_->media(*target.mediaID)) model_->openMedia(record);
}

void MediaTableView::openSelection() {
    if (!window_) return;
    openRows(tableSelectionKeys(window_->selection().selectedMediaIDs(), window_->selectedFolderPath()));
}

void MediaTableView::clearSelection() {
    if (!window_) return;
    window_->setSelectedFolderPath(std::nullopt);
    if (window_ && model_->isAttached()) window_->selection().clearSelection();
}

void MediaTableView::moveSelectionToTrash() {
    if (window_) window_->moveToTrash();
}

void MediaTableView::setRating(int rating) {
    // Clamped before narrowing: 7 becomes 5 and -1 becomes 0.
    if (window_) window_->setRating(static_cast<std::int16_t>(std::clamp(rating, 0, 5)), undoStack_);
}

void MediaTableView::runKeyCommand(const TableKeyCommand& command) {
    using Kind = TableKeyCommand::Kind;
    // Quick Look toggles at once; the other commands wait for the event loop.
    if (command.kind == Kind::toggleQuickLook) {
        QuickLookCoordinator::toggle();
        return;
    }
    QPointer<MediaTableView> self(this);
    // The work runs after the key event has returned, on the state of that moment.
    QTimer::singleShot(0, this, [self, command] {
        if (!self) return;
        switch (command.kind) {
        case Kind::openSelection: self->openSelection(); break;
        case Kind::setRating: self->setRating(command.rating); break;
        case Kind::clearSelection: self->clearSelection(); break;
        case Kind::moveToTrash: self->moveSelectionToTrash(); break;
        case Kind::toggleQuickLook: break;
        }
    });
}

// MARK: menus and folder commands

std::vector<std::shared_ptr<MediaEntity>> MediaTableView::menuRecords(const LibraryRowKeys& keys) const {
    // Keys whose record is gone or no longer live are left out, so the result can be shorter than
    // the keys, or empty.
    std::vector<std::shared_ptr<MediaEntity>> records;
    if (!window_) return records;
    const TableMenuTargets targets = tableMenuTargets(keys, items_->displayOrder());
    if (targets.mediaIDs.empty()) return records;
    // The store returns the records in an order of its own: they are put back in display order.
    QHash<QUuid, std::shared_ptr<MediaEntity>> fetched;
    for (auto& m : window_->services().mediaService.fetchMedia(targets.mediaIDs))
        if (m && isLive(m.get())) fetched.insert(m->id(), std::move(m));
    for (const QUuid& id : targets.mediaIDs)
        if (auto it = fetched.constFind(id); it != fetched.cend()) records.push_back(it.value());
    return records;
}

// Three cases: media records give the media menu, a folder row gives its folder menu with Open on
// top, and everything else gives the menu of the shown folder. Media keys whose records have all
// gone fall through to the last two. Returns null once the window is gone.
QMenu* MediaTableView::rowMenu(const LibraryRowKeys& keys, QWidget* parent) {
    if (!window_) return nullptr;
    ContextMenuArea& area = *menus_;
    const TableMenuTargets targets = tableMenuTargets(keys, items_->displayOrder());
    const std::vector<std::shared_ptr<MediaEntity>> records = menuRecords(keys);
    if (!records.empty()) {
        const auto& first = records.front();
        MediaMenuHooks hooks = mediaFileHooks(*window_, first, project_, this);
        hooks.toggleQuickLook = [] { QuickLookCoordinator::toggle(); };
        const auto content = MediaGridContextMenuContent::make(first, fileURL(first->id()), MediaMenuSurface::table,
                                                               *window_, hooks, records);
        return makeMediaMenu(content, area, parent);
    }
    QMenu* menu = nullptr;
    if (targets.folderPath) {
        menu = makeFolderMenu(folderActions(*targets.folderPath, true), area, parent);
        QAction* open = new QAction(QStringLiteral("Open"), menu);
        const std::string path = *targets.folderPath;
        QPointer<MediaTableView> self(this);
        connect(open, &QAction::triggered, menu, [self, path] {
            if (self) self->openRows({LibraryRow::Key::folder(path)});
        });
        // Open and a separator go above the first folder action. On an empty menu the null
        // position makes Qt append them instead.
        QAction* before = menu->actions().isEmpty() ? nullptr : menu->actions().front();
        menu->insertAction(before, open);
        menu->insertSeparator(before);
    } else {
        // When no subfolder is shown the path is empty and the second argument is false, unlike
        // for a folder row.
        const std::string shown = window_->effectiveSubfolder().value_or(std::string());
        menu = makeFolderMenu(folderActions(shown, !shown.empty()), area, parent);
    }
    return menu;
}

}  // namespace vardel

#include "moc_media_table_view.cpp"
