/*
 * Builds the sidebar's widgets and keeps them in step with SidebarViewModel. What the user does
 * goes to the view model; its change signals start a zero-length timer, and refresh() then copies
 * the state back into the switch, the search field, the tree and the rename field. syncing_ is set
 * while code changes the tree's expansion or selection, so that the tree's signals are not
 * mistaken for the user's choices. A model reset restores expansion, selection and the rename
 * field in that order, because each step relies on the one before. The tree class itself deals
 * with drags, drops and the disclosure triangles.
 */
#include "Vardel/sidebar/views/sidebar_view.h"

#include "Vardel/components/appearance.h"
#include "Vardel/components/icon_segmented_switch.h"
#include "Vardel/components/symbol_icons.h"
#include "Vardel/sidebar/views/name_prompt_presenter.h"
#include "Vardel/sidebar/views/sidebar_row_delegate.h"
#include "Vardel/shell/message_box_dialogs.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/project_window_state.h"

#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QPointer>
#include <QPainter>
#include <QProxyStyle>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace vardel {

using Kind = SidebarItemModel::Kind;

namespace {

// The application's style, except that a selected row's branch area is not filled: the delegate
// draws the selection as a rounded row of its own.
class SidebarTreeStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == QStyle::SH_ItemView_ShowDecorationSelected) return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

}  // namespace

// The tree.

SidebarTreeView::SidebarTreeView(SidebarViewModel& sidebar, QWidget* parent) : QTreeView(parent), sidebar_(sidebar) {
    setHeaderHidden(true);
    // Headers and rows have different heights in the delegate; uniform heights would apply one
    // row's height to the whole tree.
    setUniformRowHeights(false);
    setRootIsDecorated(true);
    setIndentation(14);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Qt never starts an edit by itself: the name field is opened by SidebarView::syncEditor()
    // alone.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    // The drop target is shown by the delegate through a role, in place of Qt's indicator line.
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setAnimated(false);
    setAccessibleName(QStringLiteral("Sidebar"));
    // A negative delay turns off opening a collapsed row when a drag rests on it.
    setAutoExpandDelay(-1);
    // Scrolling to the current row would open its collapsed parents: the view scrolls itself.
    setAutoScroll(false);
    viewport()->setAcceptDrops(true);
    auto* style = new SidebarTreeStyle;
    // setStyle() does not take ownership, so the tree is made the parent and frees the style with
    // itself.
    style->setParent(this);
    setStyle(style);
}

// The checks run in this order so that canDropOn() is given a valid row and existing data. Both
// the move and the drop handlers ask here.
bool SidebarTreeView::accepts(const QModelIndex& index, const QMimeData* data) const {
    return index.isValid() && data && items()->canDropOn(index, *data);
}

// At most one of the two targets is set: the other is cleared first, and an invalid index or
// another kind of row clears both. An empty index is therefore the way to remove the highlight.
void SidebarTreeView::setDropTarget(const QModelIndex& index) {
    const Kind kind = SidebarItemModel::kindOf(index);
    if (index.isValid() && kind == Kind::collection) {
        sidebar_.setDropTargetPath(std::nullopt);
        sidebar_.setDropTargetCollection(index.data(SidebarItemModel::IdRole).toUuid());
    } else if (index.isValid() && (kind == Kind::project || kind == Kind::folder)) {
        sidebar_.setDropTargetCollection(std::nullopt);
        sidebar_.setDropTargetPath(items()->folderPath(index));
    } else {
        sidebar_.setDropTargetCollection(std::nullopt);
        sidebar_.setDropTargetPath(std::nullopt);
    }
    // The target does not alter the tree's rows, so the repaint is asked for here.
    viewport()->update();
}

void SidebarTreeView::dragEnterEvent(QDragEnterEvent* event) {
    // Every drag may go on: whether a row takes it is decided row by row.
    event->acceptProposedAction();
    // The row under the pointer is judged at once, so it lights up without waiting for the first
    // move.
    dragMoveEvent(event);
}

void SidebarTreeView::dragMoveEvent(QDragMoveEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (accepts(index, event->mimeData())) {
        setDropTarget(index);
        // A drag that began in this tree is a move; one from elsewhere keeps the action its source
        // proposed.
        event->setDropAction(event->source() == this ? Qt::MoveAction : event->proposedAction());
        // The rectangle tells Qt that the answer holds for the whole row, so it need not ask again
        // until the pointer leaves it.
        event->accept(visualRect(index));
    } else {
        setDropTarget({});
        event->ignore(index.isValid() ? visualRect(index) : QRect());
    }
}

void SidebarTreeView::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTarget({});
    event->accept();
}

void SidebarTreeView::dropEvent(QDropEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // Cleared before the drop is judged, so a refused drop leaves no highlight behind.
    setDropTarget({});
    // The row is tested afresh at the drop position, and dropOn() can still refuse after accepts()
    // agreed.
    if (!accepts(index, event->mimeData()) || !items()->dropOn(index, *event->mimeData())) {
        event->ignore();
        return;
    }
    // The drop is handled here; nothing is removed from the source by Qt.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void SidebarTreeView::mousePressEvent(QMouseEvent* event) {
    // The base class goes first, so the click has selected its row before the focus is handed on.
    QTreeView::mousePressEvent(event);
    // A click leaves the keyboard with the media browser.
    sidebar_.window().requestBrowserFocus(event);
}

void SidebarTreeView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The delegate draws the selection as a rounded row of its own; the style would fill the
    // branch area as well.
    QStyleOptionViewItem plain = option;
    plain.state &= ~QStyle::State_Selected;
    QTreeView::drawRow(painter, plain, index);
}

void SidebarTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const {
    // "Library" cannot be collapsed: no triangle.
    if (SidebarItemModel::kindOf(index) == Kind::libraryHeader || !model()->hasChildren(index)) return;
    // The disclosure triangle is drawn here, in the secondary label colour, pointing right when
    // collapsed and down when expanded: the style's branch indicator is not drawn on every
    // platform (under X11 the Fusion arrow stays blank), and it would also fill the branch area
    // of the selected row.
    const int indent = indentation();
    // rect spans the indentation of all levels, and the triangle belongs in the last one. With an
    // indentation of 14 and rect.right() at 41 the box covers 28 to 42, centred on 35.
    const QRectF box(rect.right() + 1 - indent, rect.top(), indent, rect.height());
    const QPointF c = box.center();
    // With 3.5 the expanded triangle is 7 px wide and reaches from 1.75 px above the centre to
    // about 2.6 px below; the collapsed one is the same shape turned on its side.
    const qreal half = 3.5;
    QPolygonF triangle;
    if (isExpanded(index))
        triangle << QPointF(c.x() - half, c.y() - half / 2) << QPointF(c.x() + half, c.y() - half / 2)
                 << QPointF(c.x(), c.y() + half * 0.75);
    else
        triangle << QPointF(c.x() - half / 2, c.y() - half) << QPointF(c.x() - half / 2, c.y() + half)
                 << QPointF(c.x() + half * 0.75, c.y());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(systemColors(palette()).secondaryLabel);
    painter->drawPolygon(triangle);
    painter->restore();
}

void SidebarTreeView::startDrag(Qt::DropActions) {
    const QModelIndex index = currentIndex();
    QMimeData* data = items()->mimeData({index});
    // No data means there is nothing to drag for this row, so no drag object is made.
    if (!data) return;
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data here, and Qt deletes the drag itself once it is over.
    drag->setMimeData(data);
    drag->setPixmap(SymbolIcons::pixmap("folder", 24, palette().color(QPalette::Highlight), devicePixelRatioF()));
    drag->exec(Qt::MoveAction);
}

// The view.

SidebarView::SidebarView(ProjectWindowState& window, ServiceContainer& container, QWidget* parent)
    : QWidget(parent), sidebar_(std::make_unique<SidebarViewModel>(window, container)) {
    construct();
}

SidebarView::SidebarView(ProjectWindowState& window, FolderListingCache& listings, FolderOperationTracker& operations,
                         AppSettings& defaults, QWidget* parent)
    : QWidget(parent), sidebar_(std::make_unique<SidebarViewModel>(window, listings, operations, defaults)) {
    construct();
}

SidebarView::~SidebarView() {
    // The application-wide filter is installed during a rename; it comes off before the members it
    // reads are destroyed.
    if (monitoring_) qApp->removeEventFilter(this);
}

// Shared by both constructors, which differ in how they make the view model. That object must
// exist first, since the tree, the item model and the connections all refer to it.
void SidebarView::construct() {
    chooseFiles_ = [](QWidget* parent, const std::filesystem::path& startIn,
                      std::function<void(std::vector<std::filesystem::path>)> done) {
        chooseFiles(parent->window(), QStringLiteral("Add Images"), startIn, std::move(done));
    };
    setObjectName(QStringLiteral("sidebar"));
    setMinimumWidth(220);
    setMaximumWidth(400);
    resize(240, height());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 4);
    layout->setSpacing(6);

    sectionSwitch_ = new IconSegmentedSwitch(
        QStringLiteral("Section"),
        {SwitchOption{QStringLiteral("Library"), "photo.on.rectangle.angled", int(AppSection::library)},
         SwitchOption{QStringLiteral("Generate"), "sparkles", int(AppSection::generate)}},
        int(AppSection::library), false, this);
    sectionSwitch_->setToolTip(QStringLiteral("Switch between Library and Generate"));
    connect(sectionSwitch_, &IconSegmentedSwitch::selected, this,
            [this](const QVariant& value) { sidebar_->showSection(AppSection(value.toInt())); });
    auto* switchRow = new QHBoxLayout;
    switchRow->addWidget(sectionSwitch_);
    switchRow->addStretch(1);
    layout->addLayout(switchRow);

    searchField_ = new QLineEdit(this);
    searchField_->setObjectName(QStringLiteral("sidebarSearch"));
    searchField_->setClearButtonEnabled(true);
    searchField_->addAction(SymbolIcons::icon("magnifyingglass", palette().color(QPalette::PlaceholderText)),
                            QLineEdit::LeadingPosition);
    // textEdited fires for typing but not for setText(), so refresh() can write into the field
    // without the text coming back here. The section on show decides whether the text filters the
    // history or the library.
    connect(searchField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (sidebar_->isGenerateShown()) {
            historySearchText_ = text;
            Q_EMIT historySearchTextChanged(text);
        } else {
            search_.setSearchText(text);
        }
    });
    // The clear button emits textChanged only.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty() || searchField_->isModified()) return;
        if (sidebar_->isGenerateShown()) {
            historySearchText_.clear();
            Q_EMIT historySearchTextChanged(text);
        } else {
            search_.setSearchText(text);
        }
    });
    // Down or Return goes on to the results, as in a file manager (see eventFilter).
    searchField_->installEventFilter(this);
    layout->addWidget(searchField_);

    layers_ = new QStackedWidget(this);
    installItemViewAccessibility();
    tree_ = new SidebarTreeView(*sidebar_, layers_);
    items_ = new SidebarItemModel(*sidebar_, tree_);
    tree_->setModel(items_);
    delegate_ = new SidebarRowDelegate(tree_);
    tree_->setItemDelegate(delegate_);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QWidget::customContextMenuRequested, this, &SidebarView::contextMenuRequested);
    // A collection row's "Rename" does what its menu's "Rename…" does.
    tree_->accessibleItemActions = [this](const QModelIndex& index) {
        std::vector<AccessibleItemAction> actions;
        if (SidebarItemModel::kindOf(index) == Kind::collection) {
            const QUuid id = index.data(SidebarItemModel::IdRole).toUuid();
            // The action may be run after the view is gone; the guarded pointer then turns it into
            // a no-op.
            QPointer<SidebarView> self(this);
            actions.push_back({QStringLiteral("Rename"), [self, id] {
                                   if (self) self->sidebar_->renameCollection(id);
                               }});
        }
        return actions;
    };
    // setModel() gives the tree a new selection model, so this connection has to come after it.
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &SidebarView::userSelectionChanged);
    connect(tree_, &QTreeView::expanded, this, [this](const QModelIndex& index) { userExpanded(index, true); });
    connect(tree_, &QTreeView::collapsed, this, [this](const QModelIndex& index) { userExpanded(index, false); });
    // A new tree (a search, a filter, new counts) keeps where the user had scrolled the list.
    connect(items_, &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { scrollBeforeReset_ = tree_->verticalScrollBar()->value(); });
    connect(items_, &QAbstractItemModel::modelReset, this, [this] {
        editing_.reset();  // a reset takes the rows' editors with it
        // Expansion comes before selection, because syncSelection() scrolls to a row only if its
        // parents are open; the rename field is last, as it may open parents itself.
        syncExpansion();
        const bool revealed = syncSelection();
        syncEditor();
        // A row the window highlights anew was brought into view instead.
        if (scrollBeforeReset_ && !revealed) {
            // setValue() clamps to the scroll bar's range, so the new rows must be laid out before
            // the old position is put back.
            tree_->layOutNow();
            tree_->verticalScrollBar()->setValue(*scrollBeforeReset_);
        }
        scrollBeforeReset_.reset();
    });
    connect(delegate_, &QAbstractItemDelegate::closeEditor, this,
            [this](QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
                // Escape keeps the name; Return or focus leaving the field commits what was typed.
                const auto& path = sidebar_->renamingPath();
                // Without a rename under way there is no name to commit, for instance when it
                // ended before the field closed.
                if (!path) return;
                // The delegate sends this hint for Escape. The typed text is replaced by the last
                // part of the path, so "a/b" commits "b", the name the folder already has.
                if (hint == QAbstractItemDelegate::RevertModelCache)
                    sidebar_->setEditingName(QString::fromStdString(lastPathComponent(*path)));
                else if (auto* line = qobject_cast<QLineEdit*>(editor))
                    sidebar_->setEditingName(line->text());
                sidebar_->commitRename();
            });
    layers_->addWidget(tree_);
    historyLayer_ = new QWidget(layers_);
    historyLayer_->setAccessibleName(QStringLiteral("History"));
    layers_->addWidget(historyLayer_);
    layout->addWidget(layers_, 1);

    // Restarting a running single-shot timer keeps it single, so many changes within one turn lead
    // to one refresh, run outside the calls that caused it.
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(0);
    connect(&refreshTimer_, &QTimer::timeout, this, &SidebarView::refresh);
    connect(sidebar_.get(), &SidebarViewModel::changed, this, &SidebarView::scheduleRefresh);
    connect(sidebar_.get(), &SidebarViewModel::renamingChanged, this, &SidebarView::scheduleRefresh);
    connect(sidebar_.get(), &SidebarViewModel::searchFocusRequested, this, [this] {
        searchField_->setFocus(Qt::ShortcutFocusReason);
        searchField_->selectAll();
    });
    connect(&search_, &SearchBarViewModel::searchTextChanged, this, &SidebarView::scheduleRefresh);
    // At 80 ms a step and 30 degrees a step in the delegate, the spinner turns once in 960 ms.
    spinner_.setInterval(80);
    connect(&spinner_, &QTimer::timeout, this, [this] {
        delegate_->setSpinnerPhase(++spinnerPhase_);
        tree_->viewport()->update();
    });
    prompts_ = new NamePromptPresenter(sidebar_->window(), this);
    refresh();
}

void SidebarView::setPresentsNamePrompts(bool presents) {
    // The pointer doubles as the switch's state, so asking for the state already in force does
    // nothing.
    if (presents == (prompts_ != nullptr)) return;
    if (presents) {
        prompts_ = new NamePromptPresenter(sidebar_->window(), this);
    } else {
        // The presenter's destructor closes a sheet that is still open. Deleting at once also ends
        // its connections to the models.
        delete prompts_;
        prompts_ = nullptr;
    }
}

// Swaps the page shown for the generate section. A null layer is ignored. The old page is
// destroyed later from the event loop, and refresh() chooses the current page again because the
// removed one may have been it.
void SidebarView::setHistoryLayer(QWidget* layer) {
    if (!layer) return;
    layers_->removeWidget(historyLayer_);
    historyLayer_->deleteLater();
    historyLayer_ = layer;
    layers_->addWidget(layer);
    refresh();
}

// Returns null when no row is being edited, and also when the edited folder has no row in the
// present tree, so callers must check.
QLineEdit* SidebarView::renameEditor() const {
    if (!editing_) return nullptr;
    return qobject_cast<QLineEdit*>(tree_->indexWidget(items_->folderIndex(*editing_)));
}

void SidebarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs on every show, not just the first, so attach() and appear() are called again each time
    // the sidebar reappears.
    search_.attach(&sidebar_->window());
    sidebar_->appear();
}

void SidebarView::scheduleRefresh() { refreshTimer_.start(); }

// Reads the whole state anew instead of tracking what changed, so it can be called at any time and
// as often as needed; the steps below skip work where the widget already matches.
void SidebarView::refresh() {
    const bool generate = sidebar_->isGenerateShown();
    layers_->setCurrentWidget(generate ? historyLayer_ : static_cast<QWidget*>(tree_));
    // The tree takes no keyboard or mouse input while the history covers it.
    tree_->setEnabled(!generate);
    // Leaving the generate section clears the history's filter; the library's text stays.
    if (wasGenerateShown_ && !generate && !historySearchText_.isEmpty()) {
        historySearchText_.clear();
        Q_EMIT historySearchTextChanged(historySearchText_);
    }
    wasGenerateShown_ = generate;
    searchField_->setPlaceholderText(sidebar_->searchPrompt());
    // Named as it prompts, also once text hides the prompt.
    searchField_->setAccessibleName(sidebar_->searchPrompt());
    const QString shown = generate ? historySearchText_ : search_.searchText();
    // Writing equal text would still move the cursor to the end and drop the undo steps, so the
    // field is written only when it differs.
    if (searchField_->text() != shown) searchField_->setText(shown);
    sectionSwitch_->setVisible(sidebar_->isGenerationOn());
    sectionSwitch_->setSelection(int(sidebar_->shownSection()));
    // Operations of other projects do not turn the spinner; one in the active project is enough.
    const bool busy = std::any_of(sidebar_->operations().operations().begin(), sidebar_->operations().operations().end(),
                                  [this](const auto& o) { return o.projectID == sidebar_->window().activeProjectID(); });
    // Starting an active timer would push its next tick back, and frequent refreshes could then
    // stall the spinner.
    if (busy && !spinner_.isActive()) spinner_.start();
    if (!busy) spinner_.stop();
    // Walking the expanded rows costs with their number: only after the memory changed.
    if (syncedExpansion_ != sidebar_->expansionRevision() || syncedLocation_ != sidebar_->isLocationExpanded())
        syncExpansion();
    syncSelection();
    syncEditor();
    tree_->viewport()->update();
}

// Brings the tree's open rows in line with the view model. The two headers are the top-level rows
// 0 and 1; the project and its folders are walked with a list of pending rows instead of
// recursion.
void SidebarView::syncExpansion() {
    // Without this flag, userExpanded() would write each of these changes back as if the user had
    // made it.
    syncing_ = true;
    // Recorded so that refresh() can tell whether the walk is needed again.
    syncedExpansion_ = sidebar_->expansionRevision();
    syncedLocation_ = sidebar_->isLocationExpanded();
    const QModelIndex library = items_->index(0, 0);
    const QModelIndex location = items_->index(1, 0);
    tree_->setExpanded(library, true);
    tree_->setExpanded(location, sidebar_->isLocationExpanded());
    // Only the rows that show are visited: children of collapsed folders are never asked for.
    std::vector<QModelIndex> pending;
    const QModelIndex project = items_->projectIndex();
    if (project.isValid()) pending.push_back(project);
    while (!pending.empty()) {
        const QModelIndex index = pending.back();
        pending.pop_back();
        const std::string path = items_->folderPath(index).value_or(std::string());
        // A remembered folder that no longer has subfolders stays closed, since there is nothing
        // to open.
        const bool expanded = items_->hasChildren(index) && sidebar_->isExpanded(path);
        if (tree_->isExpanded(index) != expanded) tree_->setExpanded(index, expanded);
        // If folder "a" is open and its neighbour "b" is closed, the children of "a" join the list
        // and the walk stops at "b".
        if (!expanded) continue;
        const int n = items_->rowCount(index);
        for (int row = 0; row < n; ++row) {
            const QModelIndex child = items_->index(row, 0, index);
            if (items_->hasChildren(child)) pending.push_back(child);
        }
    }
    syncing_ = false;
}

// Highlights the window's current selection and returns true if the list was scrolled to show it,
// which tells the reset handler not to restore the old position. A selection counts as new when it
// differs from the one handled last time, even if that had no row then.
bool SidebarView::syncSelection() {
    syncing_ = true;
    bool revealed = false;
    const SidebarSelection selection = sidebar_->currentSelection();
    const bool newRow = revealed_ != selection;
    revealed_ = selection;
    const QModelIndex wanted = items_->indexOf(selection);
    if (wanted.isValid()) {
        // Current row and selected row are separate in Qt, and clearSelection() below leaves the
        // current one in place, so both must match before the work can be skipped.
        if (tree_->currentIndex() != wanted || !tree_->selectionModel()->isSelected(wanted)) {
            // Making a row current scrolls to it: the same row highlighted again (its tree was
            // rebuilt) leaves the list where it was.
            QScrollBar* bar = tree_->verticalScrollBar();
            const int scrolled = bar->value();
            tree_->selectionModel()->setCurrentIndex(wanted, QItemSelectionModel::ClearAndSelect);
            bool shown = true;
            // scrollTo() opens collapsed parents, so a row counts as shown only if each of its
            // ancestors is expanded. A hidden row is selected without being scrolled to.
            for (QModelIndex p = wanted.parent(); p.isValid() && shown; p = p.parent()) shown = tree_->isExpanded(p);
            if (newRow && shown) {
                tree_->scrollTo(wanted);
                revealed = true;
            } else if (!newRow) {
                bar->setValue(scrolled);
            }
        }
    } else {
        // The selection has no row in this tree, so nothing stays highlighted.
        tree_->selectionModel()->clearSelection();
    }
    syncing_ = false;
    return revealed;
}

// Matches the inline name field to the rename the view model asks for. editing_ is the path whose
// field is open and renaming the path wanted: a difference closes the old field, a wanted path
// without a field opens one, and equal paths leave it alone. Going from "a" to "b" closes and
// opens in the same call.
void SidebarView::syncEditor() {
    const auto& renaming = sidebar_->renamingPath();
    if (editing_ && editing_ != renaming) {
        // The field was open on another row, or the rename ended.
        const QModelIndex old = items_->folderIndex(*editing_);
        // The old row was looked up first, since the path is lost here. Clearing it before closing
        // means that renameEditor() no longer offers the field while it goes away.
        editing_.reset();
        if (old.isValid() && tree_->isPersistentEditorOpen(old)) tree_->closePersistentEditor(old);
        tree_->viewport()->update();
    }
    if (!renaming) {
        // The application-wide filter sees every event, so it is kept just for the length of a
        // rename.
        if (monitoring_) {
            qApp->removeEventFilter(this);
            monitoring_ = false;
        }
        return;
    }
    if (editing_ == renaming) return;
    const QModelIndex index = items_->folderIndex(*renaming);
    if (!index.isValid()) return;  // the row arrives with the next tree
    // Set before the field opens, because renameEditor() finds it through this path.
    editing_ = renaming;
    // Parents opened by scrollTo() emit expanded; the flag keeps that from being stored as the
    // user's choice.
    syncing_ = true;
    tree_->scrollTo(index);  // opens its collapsed parents
    syncing_ = false;
    // A persistent field: the window's highlighted row may move meanwhile without closing it.
    tree_->openPersistentEditor(index);
    if (auto* editor = renameEditor()) {
        // What is typed survives a new tree, which makes the field anew.
        connect(editor, &QLineEdit::textEdited, sidebar_.get(), &SidebarViewModel::setEditingName);
        // The field takes the keyboard on the next turn, once it is laid out.
        QTimer::singleShot(0, editor, [editor] { editor->setFocus(Qt::OtherFocusReason); });
    }
    if (!monitoring_) {
        qApp->installEventFilter(this);
        monitoring_ = true;
    }
}

// Does two jobs: it handles keys in the search field at all times, and mouse presses anywhere in
// the application while a rename is open.
bool SidebarView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == searchField_ && event->type() == QEvent::KeyPress && !sidebar_->isGenerateShown()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter carries the keypad modifier, which must not count as a held key.
        // Shift, Ctrl and the like leave the key to the field.
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && (key->key() == Qt::Key_Down || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            search_.settleNow();
            sidebar_->window().focusResults();
            // Returning true stops the key, so the search field does not act on it as well.
            return true;
        }
    }
    // A click anywhere but into the name field commits the rename after the click was handled.
    if (monitoring_ && event->type() == QEvent::MouseButtonPress) {
        auto* editor = renameEditor();
        auto* widget = qobject_cast<QWidget*>(watched);
        // Presses on the field or on one of its children belong to the editing and commit nothing.
        if (widget && editor && (widget == editor || editor->isAncestorOf(widget))) return false;
        if (widget && widget->isWindow()) return false;  // the same press, seen first by the window
        QTimer::singleShot(0, this, [this] {
            // By this turn the rename may have ended, for example because the field lost focus and
            // committed, or because another press queued the same call.
            if (!sidebar_->renamingPath()) return;
            // The field's text is taken at the last moment; if the field is gone, the name stored
            // while typing is used.
            if (auto* e = renameEditor()) sidebar_->setEditingName(e->text());
            sidebar_->commitRename();
        });
    }
    // The press is watched, not consumed: it still reaches the widget that was clicked.
    return false;
}

void SidebarView::userSelectionChanged() {
    // Changes made by syncSelection() end here; passing them on would choose what the window
    // already shows.
    if (syncing_) return;
    const auto selection = items_->selectionOf(tree_->currentIndex());
    if (!selection) {
        // Headers are not choosable: the window's row stays highlighted.
        scheduleRefresh();
        return;
    }
    sidebar_->choose(*selection);
}

void SidebarView::userExpanded(const QModelIndex& index, bool expanded) {
    if (syncing_) return;
    const Kind kind = SidebarItemModel::kindOf(index);
    if (kind == Kind::libraryHeader) {
        if (!expanded) scheduleRefresh();
        return;
    }
    if (kind == Kind::locationHeader) {
        sidebar_->setLocationExpanded(expanded);
        return;
    }
    // Rows without a folder path have no expansion to remember and are passed over.
    if (const auto path = items_->folderPath(index)) sidebar_->setExpanded(expanded, *path);
}

// Builds a new menu for a row, or returns null for an invalid index and for kinds without a menu.
// The actions capture ids and paths, never the index, because a model reset while the menu is open
// would make the index invalid.
QMenu* SidebarView::menuFor(const QModelIndex& index) {
    if (!index.isValid()) return nullptr;
    auto* menu = new QMenu(this);
    // The menu deletes itself when it closes, so the caller shows it and keeps no pointer.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [menu](const QString& title, bool enabled, std::function<void()> action) {
        QAction* a = menu->addAction(title);
        a->setEnabled(enabled);
        QObject::connect(a, &QAction::triggered, menu, std::move(action));
        return a;
    };
    auto& s = *sidebar_;
    switch (SidebarItemModel::kindOf(index)) {
        case Kind::project:
        case Kind::folder: {
            const std::string path = *items_->folderPath(index);
            // The project's own row has an empty path, which becomes nullopt and stands for the
            // project folder. So "a/b" gets Rename and Move to Trash, while the project row gets
            // neither.
            const auto folder = path.empty() ? std::nullopt : std::optional<std::string>(path);
            // The project row never counts as busy here, so its entries stay enabled while a
            // subfolder is being worked on.
            const bool busy = folder && s.isBusy(path);
            add(QStringLiteral("New Folder"), !busy, [&s, folder] { s.createFolder(folder); });
            add(QStringLiteral("Add Images…"), !busy, [this, folder] {
                // The chooser answers through a callback that can arrive after the sidebar is
                // gone, hence the guarded pointer.
                QPointer<SidebarView> self(this);
                const auto project = sidebar_->project();
                chooseFiles_(this, addFilesStartFolder(project ? project->folderPath() : std::nullopt, folder),
                             [self, folder](std::vector<std::filesystem::path> files) {
                    if (self) self->sidebar_->addImages(files, folder);
                });
            });
            if (s.window().isGenerationVisible())
                add(QStringLiteral("Generate in Folder"), true, [&s, folder] { s.generateInFolder(folder); });
            if (folder) add(QStringLiteral("Rename"), !busy, [&s, path] { s.beginRename(path); });
            menu->addSeparator();
            add(QStringLiteral("Show in File Manager"), true, [&s, folder] { s.revealFolder(folder); });
            if (folder) add(QStringLiteral("Move to Trash"), !busy, [&s, path] { s.trashFolder(path); });
            // Relinking concerns the project folder as a whole, so it appears on the project row
            // alone, and only while that folder is broken.
            if (!folder && s.isFolderBroken()) {
                menu->addSeparator();
                add(QStringLiteral("Relink Folder…"), true, [&s] { s.window().setRelinkRequested(true); });
            }
            break;
        }
        case Kind::collection: {
            const QUuid id = index.data(SidebarItemModel::IdRole).toUuid();
            add(QStringLiteral("Rename…"), true, [&s, id] { s.renameCollection(id); });
            menu->addSeparator();
            add(QStringLiteral("Delete Collection"), true, [&s, id] { s.deleteCollection(id); });
            break;
        }
        case Kind::savedView: {
            const QUuid id = index.data(SidebarItemModel::IdRole).toUuid();
            add(QStringLiteral("Rename…"), true, [&s, id] { s.renameSavedView(id); });
            // The entry is always listed but greyed out when the view model says there is nothing
            // to update for this view.
            add(QStringLiteral("Update to Current Filters"), s.canUpdateSavedView(id), [&s, id] { s.updateSavedView(id); });
            menu->addSeparator();
            add(QStringLiteral("Delete"), true, [&s, id] { s.deleteSavedView(id); });
            break;
        }
        default:
            // The menu was made before the kind was known, so it is freed here; deleting it
            // directly is fine, as it was never shown.
            delete menu;
            return nullptr;
    }
    return menu;
}

void SidebarView::contextMenuRequested(const QPoint& position) {
    // For a scroll area this position is in viewport coordinates, so the same viewport must do the
    // mapping to the screen.
    if (auto* menu = menuFor(tree_->indexAt(position))) menu->popup(tree_->viewport()->mapToGlobal(position));
}

}  // namespace vardel

#include "moc_sidebar_view.cpp"
