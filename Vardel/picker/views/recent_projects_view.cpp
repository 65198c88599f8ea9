/*
 * Shows the recent projects in a single list view that becomes a grid or rows by swapping its
 * delegate, with a second page for a search without matches. Model signals that can change content
 * or layout are gathered into one refresh per event loop pass, while those that change just the
 * look repaint the viewport. Menus, painted buttons and accessibility actions carry a project id
 * and look the project up again when they run. The alerts and the rename sheet follow the model's
 * state: refresh opens what the model asks for, and the answers go back to the model.
 */
#include "Vardel/picker/views/recent_projects_view.h"

#include "Vardel/components/symbol_icons.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/picker/picker_layout.h"
#include "Vardel/picker/picker_texts.h"
#include "Vardel/picker/views/project_item_delegates.h"
#include "Vardel/picker/project_search.h"
#include "Vardel/picker/recent_projects_view_model.h"
#include "Vardel/picker/views/rename_project_sheet.h"
#include "Vardel/app/app_state.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace vardel {

void ProjectListView::keyPressEvent(QKeyEvent* event) {
    // The base class is not called for either outcome, so the list's own arrow key handling and
    // type-to-search do not run. The handler's result decides whether the key travels on to the
    // parent.
    if (keyHandler && keyHandler(event)) {
        event->accept();
        return;
    }
    // Keys the projects do not use go on to the window.
    event->ignore();
}

RecentProjectsView::RecentProjectsView(RecentProjectsViewModel& model, AppState& state, PickerDialogs& dialogs,
                                       std::shared_ptr<ThumbnailTileSource> thumbnails, bool showImagePreviews,
                                       QWidget* parent)
    : QWidget(parent), model_(model), state_(state), dialogs_(dialogs) {
    setObjectName("recentProjectsView");
    // Both delegates hold a reference to this painter, so it is made first and they share its
    // thumbnail tiles.
    painter_ = new ProjectItemPainter(model, state, std::move(thumbnails), this);
    painter_->showsCovers = showImagePreviews;
    items_ = new ProjectItemModel(model, &state, this);
    cards_ = new ProjectCardDelegate(*painter_, this);
    rows_ = new ProjectRowDelegate(*painter_, this);

    stack_ = new QStackedLayout(this);
    installItemViewAccessibility();
    list_ = new ProjectListView(this);
    list_->setObjectName("projectList");
    list_->setAccessibleName(QStringLiteral("Recent projects"));
    list_->setModel(items_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    // Qt keeps no selection of its own here. The selected project is the view model's id, set by
    // the mouse signals below and moved by handleKey.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    // The list may measure one item and use its size for the rest, so a delegate has to give the
    // same size for all items.
    list_->setUniformItemSizes(true);
    list_->setFocusPolicy(Qt::StrongFocus);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Viewport and list both leave their background unpainted, so the colour of the window behind
    // shows through.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->keyHandler = [this](QKeyEvent* e) { return handleKey(e); };
    // Keyboard focus sits on the list, not on this view, so the painter asks the list each time.
    painter_->hasFocus = [this] { return list_->hasFocus(); };
    stack_->addWidget(list_);

    noMatches_ = new QWidget(this);
    auto* column = new QVBoxLayout(noMatches_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);
    auto* icon = new QLabel(noMatches_);
    icon->setPixmap(SymbolIcons::icon("magnifyingglass", palette().color(QPalette::PlaceholderText)).pixmap(36, 36));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    noMatchTitle_ = new QLabel(noMatches_);
    noMatchTitle_->setObjectName("noMatchTitle");
    noMatchTitle_->setAlignment(Qt::AlignCenter);
    noMatchTitle_->setWordWrap(true);
    QFont bold = noMatchTitle_->font();
    bold.setBold(true);
    noMatchTitle_->setFont(bold);
    column->addWidget(noMatchTitle_);
    clearSearch_ = new QPushButton(QStringLiteral("Clear Search"), noMatches_);
    clearSearch_->setObjectName("clearSearchButton");
    // The button disappears with its page once projects show again, so focus is handed on if the
    // owner has set the hook.
    connect(clearSearch_, &QPushButton::clicked, this, [this] {
        model_.setSearchText(QString());
        model_.applySearch(QString());
        if (focusSearch) focusSearch();
    });
    column->addWidget(clearSearch_, 0, Qt::AlignHCenter);
    column->addStretch(2);
    stack_->addWidget(noMatches_);

    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        model_.setSelectedProjectID(index.data(ProjectItemModel::idRole).toUuid());
    });
    // A press comes before the click and for any mouse button, so a right press selects the
    // project before its menu opens.
    connect(list_, &QListView::pressed, this, [this](const QModelIndex& index) {
        model_.setSelectedProjectID(index.data(ProjectItemModel::idRole).toUuid());
    });
    connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        if (auto p = items_->project(index)) model_.perform(ProjectCardAction::open, p);
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // For a scroll area the position is in viewport coordinates, which indexAt expects, and
        // the viewport therefore also maps it to the screen.
        const QModelIndex index = list_->indexAt(pos);
        if (!index.isValid()) return;
        const QUuid id = index.data(ProjectItemModel::idRole).toUuid();
        // popup returns at once and the menu deletes itself when it closes. An id without a
        // project or without actions gives no menu.
        if (QMenu* menu = makeActionsMenu(id, this)) menu->popup(list_->viewport()->mapToGlobal(pos));
    });
    const auto popupActions = [this](const QUuid& id, const QPoint& global) {
        if (QMenu* menu = makeActionsMenu(id, this)) menu->popup(global);
    };
    const auto performAction = [this](const QUuid& id, ProjectCardAction action) {
        model_.perform(action, model_.project(id));
    };
    connect(cards_, &ProjectCardDelegate::actionsRequested, this, popupActions);
    connect(rows_, &ProjectRowDelegate::actionsRequested, this, popupActions);
    connect(cards_, &ProjectCardDelegate::actionRequested, this, performAction);
    connect(rows_, &ProjectRowDelegate::actionRequested, this, performAction);
    // The items are painted on the viewport; updating the list widget itself would not repaint
    // them.
    connect(painter_, &ProjectItemPainter::repaintNeeded, list_->viewport(), qOverload<>(&QWidget::update));

    // These can change the rows, the layout, the page or a dialog, so they take the full refresh.
    for (auto signal : {&RecentProjectsViewModel::projectsChanged, &RecentProjectsViewModel::viewModeChanged,
                        &RecentProjectsViewModel::alertsChanged, &RecentProjectsViewModel::renameTargetChanged,
                        &RecentProjectsViewModel::scrollTargetChanged, &RecentProjectsViewModel::queryChanged,
                        &RecentProjectsViewModel::selectionChanged})
        connect(&model_, signal, this, &RecentProjectsView::scheduleRefresh);
    // The opening project changes how items look but not their size, so a repaint is enough.
    connect(&state_, &AppState::openingProjectIDChanged, list_->viewport(), qOverload<>(&QWidget::update));
    // An item is one element: its press opens the project, its further actions are the menu's
    // other commands; its label says "Opening …" while the project opens.
    list_->accessibleItemHint = [](const QModelIndex&) { return QStringLiteral("Opens the project"); };
    list_->accessibleItemActions = [this](const QModelIndex& index) {
        std::vector<AccessibleItemAction> actions;
        const auto project = items_->project(index);
        if (!project) return actions;
        const QUuid id = project->id();
        const auto perform = [this, id](ProjectCardAction action) {
            // Assistive technology may run an action long after it was listed, so the closure
            // keeps the id and a guarded pointer, not the project or a bare this.
            return [self = QPointer<RecentProjectsView>(this), id, action] {
                if (self) self->model_.perform(action, self->model_.project(id));
            };
        };
        // Opening is the standard press action, so the loop below leaves it out; otherwise it
        // would be offered twice.
        actions.push_back({QAccessibleActionInterface::pressAction(), perform(ProjectCardAction::open)});
        for (const auto& group : sections(model_.menuState(*project)))
            for (ProjectCardAction action : group)
                if (action != ProjectCardAction::open) actions.push_back({menuTitle(action), perform(action)});
        return actions;
    };
    connect(&state_, &AppState::openingProjectIDChanged, this, [this] {
        // The project that starts or stops opening is named anew.
        const auto opening = state_.openingProjectID();
        // Covers the project that was opening and the one that is now. When A gives way to B both
        // names change; at the first opening the old id is empty and is skipped.
        for (const auto& id : {openingAnnounced_, opening}) {
            if (!id) continue;
            const QModelIndex index = items_->indexOf(*id);
            if (!index.isValid() || !QAccessible::isActive()) continue;
            QAccessibleEvent event(list_, QAccessible::NameChanged);
            // The accessible child number is the row in the item model.
            event.setChild(index.row());
            QAccessible::updateAccessibility(&event);
        }
        // Stored after the loop, which still needs the previous id.
        openingAnnounced_ = opening;
    });
    for (auto signal : {&RecentProjectsViewModel::cardStatusChanged, &RecentProjectsViewModel::coversChanged,
                        &RecentProjectsViewModel::selectionChanged})
        connect(&model_, signal, list_->viewport(), qOverload<>(&QWidget::update));
    // Sets the first delegate, layout and page, so everything refresh touches has to exist by now.
    refresh();
}

RecentProjectsView::~RecentProjectsView() {
    // The sheet is made with the window and not with this view, so it would stay open after the
    // view goes. The pointer is empty if the sheet has already been deleted.
    if (sheet_) sheet_->deleteLater();
}

int listOpenedColumnWidth(const RecentProjectsViewModel& model) {
    // The rows' labels and the header are both in the caption size.
    QFont caption = QApplication::font();
    // 85 percent of the application's size: 10 points become 8.5. The column is measured in this
    // font, so it has to match the one the rows are painted in.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    return openedColumnWidth(model.openedColumnLabels(), caption, caption);
}

RenameProjectSheet* RecentProjectsView::renameSheet() const { return sheet_.data(); }

void RecentProjectsView::scheduleRefresh() {
    // Several signals from one model change lead to a single refresh: projects, selection and
    // scroll target changing together queue one timer.
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before refresh runs, so a signal sent during the refresh queues another pass and
        // is not lost.
        refreshQueued_ = false;
        refresh();
    });
}

// Gives null when the project is gone or has no actions, so callers check before showing it. The
// menu is deleted when it closes; a caller must not keep the pointer.
QMenu* RecentProjectsView::makeActionsMenu(const QUuid& id, QWidget* parent) {
    auto project = model_.project(id);
    if (!project) return nullptr;
    const ProjectCardSections groups = sections(model_.menuState(*project));
    if (groups.empty()) return nullptr;
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName("projectActionsMenu");
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Separators go between groups, not around them: three groups get two.
        if (g > 0) menu->addSeparator();
        for (ProjectCardAction action : groups[g]) {
            QAction* item = menu->addAction(menuTitle(action));
            item->setData(rawValue(action));
            // The project is looked up by id when the command is chosen, since the list may have
            // changed while the menu was open.
            connect(item, &QAction::triggered, this, [this, id, raw = rawValue(action)] {
                // The action travels as its raw value; an unknown one does nothing.
                if (auto a = projectCardActionFromRawValue(raw)) model_.perform(*a, model_.project(id));
            });
        }
    }
    return menu;
}

bool RecentProjectsView::handleKey(QKeyEvent* event) {
    // An arrow key counts as handled even if the selection cannot move, so it does not reach the
    // window. columnCount_ comes from the last layoutColumns.
    switch (event->key()) {
    case Qt::Key_Left: model_.moveSelection(SelectionMove::left, columnCount_); return true;
    case Qt::Key_Right: model_.moveSelection(SelectionMove::right, columnCount_); return true;
    case Qt::Key_Up: model_.moveSelection(SelectionMove::up, columnCount_); return true;
    case Qt::Key_Down: model_.moveSelection(SelectionMove::down, columnCount_); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: model_.openSelection(); return true;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        // Without Ctrl the key is not taken and goes on to the window, so a plain Delete removes
        // nothing.
        if (!(event->modifiers() & Qt::ControlModifier)) return false;
        // A held key is still consumed, but its repeats do not ask for further removals.
        if (!event->isAutoRepeat()) model_.removeSelection();
        return true;
    default: return false;
    }
}

void RecentProjectsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutColumns();
}

void RecentProjectsView::layoutColumns() {
    const int available = width();
    const int column = pickerContentWidth(available);
    // Half of what the window has beyond the maximum content width, which centres the column; zero
    // in a narrower window.
    const int lead = std::max(0, (available - pickerMaximumContentWidth) / 2);
    // 24 on each side of the column, as the header and footer have.
    const int inner = column - 48;
    const bool grid = model_.viewMode() == ProjectPickerViewMode::grid;
    const int columns = gridColumnCount(inner);
    if (columns != columnCount_) columnCount_ = columns;
    // Cards sit 8 inside their cells, rows at the cell's edge: both line up with the header's padding.
    list_->setLeadingMargin(grid ? lead + 24 - projectGridSpacing / 2 : lead + 24);
    if (grid) {
        // One spacing is added because the outer halves of the first and last cell lie outside the
        // column. With spacing 16, inner 1000 and 4 columns a cell is 254 and its card 238: four
        // cards and three gaps make 1000. Rounding down keeps the cells from overflowing the line.
        // columns has to be at least 1.
        const int cell = std::min(projectCardMaximumWidth + projectGridSpacing, (inner + projectGridSpacing) / columns);
        cards_->setCardWidth(cell);
        // The height depends on the card width, so setCardWidth has to come first.
        list_->setGridSize(QSize(cell, cards_->cardHeight()));
    } else {
        rows_->setRowWidth(inner);
        rows_->setOpenedWidth(listOpenedColumnWidth(model_));
        // An empty size turns the fixed grid off, and rows take their size from the delegate
        // again.
        list_->setGridSize(QSize());
    }
    // The list does not notice new widths inside the delegates, so the layout is asked for by
    // hand.
    list_->doItemsLayout();
}

void RecentProjectsView::refresh() {
    const bool grid = model_.viewMode() == ProjectPickerViewMode::grid;
    // The installed delegate records the current mode, so the list is set up again just when the
    // mode changes. At the first call it is Qt's default delegate, and one of the branches runs.
    if (grid && list_->itemDelegate() != cards_) {
        list_->setItemDelegate(cards_);
        list_->setViewMode(QListView::IconMode);
        // Icon mode would otherwise let the user drag cards around.
        list_->setMovement(QListView::Static);
        list_->setWrapping(true);
        list_->setFlow(QListView::LeftToRight);
        list_->setSpacing(0);
    } else if (!grid && list_->itemDelegate() != rows_) {
        list_->setItemDelegate(rows_);
        list_->setViewMode(QListView::ListMode);
        // setViewMode leaves alone what was once set explicitly, so each branch states wrapping,
        // flow and spacing itself; the rows would otherwise keep the grid's wrapping.
        list_->setWrapping(false);
        list_->setFlow(QListView::TopToBottom);
        list_->setSpacing(0);
    }
    layoutColumns();
    const bool noMatch = model_.contentState() == RecentProjectsContentState::noMatches;
    noMatchTitle_->setText(vardel::noMatchTitle(model_.query()));
    stack_->setCurrentWidget(noMatch ? noMatches_ : static_cast<QWidget*>(list_));
    // Done after layoutColumns, so the scroll uses the new item positions. The target is cleared
    // even if its project is not in the list, so a later refresh does not jump to it.
    if (const auto target = model_.scrollTargetID()) {
        const QModelIndex index = items_->indexOf(*target);
        if (index.isValid()) list_->scrollTo(index);
        model_.clearScrollTarget();
    }
    list_->viewport()->update();
    showAlerts();
}

// The blocks do not return early, so one pass can ask for several dialogs. Each flag lasts from
// the request to the answer and keeps repeated refreshes from opening the same alert again.
void RecentProjectsView::showAlerts() {
    QPointer<RecentProjectsView> self(this);
    if (model_.removeConfirmationProjectID() && !removeAlertShown_) {
        removeAlertShown_ = true;
        PickerAlert alert{QStringLiteral("Remove Project"), model_.removeConfirmationMessage(),
                          {{QStringLiteral("Remove"), PickerAlertButton::Role::destructive},
                           {QStringLiteral("Cancel"), PickerAlertButton::Role::cancel}}};
        dialogs_.showAlert(window(), alert, [self](int button) {
            if (!self) return;
            // Reset before the model is told, so a new confirmation can be shown as soon as the
            // model asks for one.
            self->removeAlertShown_ = false;
            if (button == 0) self->model_.confirmRemove();
            else self->model_.cancelRemove();
        });
    }
    if (model_.relinkFailedAlert() && !relinkAlertShown_) {
        relinkAlertShown_ = true;
        PickerAlert alert{QStringLiteral("Relink Failed"), relinkFailureMessage(model_.relinkFailedAlert()),
                          {{QStringLiteral("OK"), PickerAlertButton::Role::cancel}}};
        dialogs_.showAlert(window(), alert, [self](int) {
            if (!self) return;
            self->relinkAlertShown_ = false;
            self->model_.clearRelinkFailedAlert();
        });
    }
    if (model_.folderFailureAlert() && !folderAlertShown_) {
        folderAlertShown_ = true;
        PickerAlert alert{scanFailureTitle(model_.folderFailureAlert()), scanFailureMessage(model_.folderFailureAlert()),
                          {{QStringLiteral("OK"), PickerAlertButton::Role::cancel}}};
        dialogs_.showAlert(window(), alert, [self](int) {
            if (!self) return;
            self->folderAlertShown_ = false;
            self->model_.clearFolderFailureAlert();
        });
    }
    const auto& target = model_.renameTarget();
    // The sheet follows the rename target: a target without a sheet opens one, and a sheet without
    // a target is closed. With both present, the open sheet stays as it is.
    if (target && !sheet_) {
        // commitRename's result goes back to the sheet; it is false when this view no longer
        // exists.
        sheet_ = new RenameProjectSheet(
            target->currentName, [self](const QString& name) { return self && self->model_.commitRename(name); },
            [self] {
                if (self) self->model_.cancelRename();
            },
            window());
        // Closing deletes the sheet, which also empties sheet_ and so allows the next one.
        sheet_->setAttribute(Qt::WA_DeleteOnClose);
        sheet_->setWindowModality(Qt::WindowModal);
        sheet_->open();
    } else if (!target && sheet_) {
        sheet_->hide();
        sheet_->deleteLater();
        // deleteLater acts later, so the pointer is emptied now. A rename that starts in between
        // would otherwise find the old sheet and open none.
        sheet_ = nullptr;
    }
}

}  // namespace vardel

#include "moc_recent_projects_view.cpp"
