#include "Vardel/components/item_view_accessibility.h"

#include "Vardel/components/view_leaf_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace vardel {

namespace {

AccessibleItemActions* actionsOf(QAbstractItemView* view) { return dynamic_cast<AccessibleItemActions*>(view); }

enum class Shape { list, tree, table };

Shape shapeOf(const QAbstractItemView* view) {
    if (qobject_cast<const QTreeView*>(view)) return Shape::tree;
    if (qobject_cast<const QTableView*>(view)) return Shape::table;
    return Shape::list;
}

// The rows a list or a tree shows, in view order (a tree's expanded rows included, hidden rows
// left out).
QModelIndexList shownRows(const QAbstractItemView* view) {
    QModelIndexList rows;
    const QAbstractItemModel* model = view->model();
    if (!model) return rows;
    const QModelIndex root = view->rootIndex();
    if (auto* tree = qobject_cast<const QTreeView*>(view)) {
        for (QModelIndex i = model->index(0, 0, root); i.isValid(); i = tree->indexBelow(i)) rows.push_back(i);
        return rows;
    }
    auto* list = qobject_cast<const QListView*>(view);
    for (int r = 0; r < model->rowCount(root); ++r)
        if (!list || !list->isRowHidden(r)) rows.push_back(model->index(r, 0, root));
    return rows;
}

// How many columns a row of the view has: a tree or a table shows them all, a list one.
int columnsOf(const QAbstractItemView* view) {
    if (!view->model()) return 0;
    if (shapeOf(view) == Shape::list) return 1;
    return view->model()->columnCount(view->rootIndex());
}

// A table numbers its elements as its own focus and selection events name them: the corner, the
// column header's sections, then row by row the row header's section and the row's cells, both
// headers taking their places whether shown or not. Row and column -1 are the header row and
// the header column.
int tableNumber(const QAbstractItemView* view, int row, int column) {
    return (row + 1) * (columnsOf(view) + 1) + column + 1;
}

// The header of that orientation: a tree's (across its columns) or either of a table's.
QHeaderView* headerOf(const QAbstractItemView* view, Qt::Orientation orientation) {
    if (auto* tree = qobject_cast<const QTreeView*>(view))
        return orientation == Qt::Horizontal ? tree->header() : nullptr;
    if (auto* table = qobject_cast<const QTableView*>(view))
        return orientation == Qt::Horizontal ? table->horizontalHeader() : table->verticalHeader();
    return nullptr;
}

bool headerShown(const QAbstractItemView* view, Qt::Orientation orientation) {
    const QHeaderView* header = headerOf(view, orientation);
    return header && view->isVisible() && !header->isHidden();
}

// A header's section or corner: invisible (and so off the screen) while its header is not shown.
QAccessible::State hiddenState(bool hidden) {
    QAccessible::State s;
    s.invisible = hidden;
    s.offscreen = hidden;
    return s;
}

// A section of a tree's or a table's header: a column's title, or a table's row number.
class HeaderSectionAccessible final : public ViewLeafAccessible<QAbstractItemView> {
public:
    HeaderSectionAccessible(QAbstractItemView* view, Qt::Orientation orientation, int section)
        : ViewLeafAccessible(view), orientation_(orientation), section_(section) {}

    const QAbstractItemView* view() const { return view_.data(); }
    Qt::Orientation orientation() const { return orientation_; }
    int section() const { return section_; }

    bool isValid() const override {
        if (!view_ || !view_->model() || !headerOf(view_, orientation_)) return false;
        const int sections =
            orientation_ == Qt::Horizontal ? columnsOf(view_) : view_->model()->rowCount(view_->rootIndex());
        return section_ < sections;
    }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        return view_->model()->headerData(section_, orientation_, Qt::DisplayRole).toString();
    }
    QRect rect() const override {
        if (!isValid() || hidden()) return {};
        const QHeaderView* header = headerOf(view_, orientation_);
        const int position = header->sectionViewportPosition(section_);
        const QRect r = orientation_ == Qt::Horizontal
                            ? QRect(position, 0, header->sectionSize(section_), header->height())
                            : QRect(0, position, header->width(), header->sectionSize(section_));
        return QRect(header->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override {
        return orientation_ == Qt::Horizontal ? QAccessible::ColumnHeader : QAccessible::RowHeader;
    }
    QAccessible::State state() const override { return isValid() ? hiddenState(hidden()) : QAccessible::State(); }

private:
    bool hidden() const {
        return !headerShown(view_, orientation_) || headerOf(view_, orientation_)->isSectionHidden(section_);
    }
    Qt::Orientation orientation_;
    int section_;
};

// The corner of a table where its two headers meet.
class TableCornerAccessible final : public ViewLeafAccessible<QTableView> {
public:
    using ViewLeafAccessible::ViewLeafAccessible;
    const QAbstractItemView* view() const { return view_.data(); }

    bool isValid() const override { return view_; }
    QString text(QAccessible::Text) const override { return {}; }
    QRect rect() const override {
        if (!isValid() || hidden()) return {};
        const QHeaderView* columns = view_->horizontalHeader();
        const QHeaderView* rows = view_->verticalHeader();
        return QRect(view_->mapToGlobal(QPoint(rows->x(), columns->y())), QSize(rows->width(), columns->height()));
    }
    QAccessible::Role role() const override { return QAccessible::Pane; }
    QAccessible::State state() const override { return isValid() ? hiddenState(hidden()) : QAccessible::State(); }

private:
    bool hidden() const { return !headerShown(view_, Qt::Horizontal) || !headerShown(view_, Qt::Vertical); }
};

class ItemAccessible final : public ViewLeafAccessible<QAbstractItemView>,
                             public QAccessibleActionInterface,
                             public QAccessibleTableCellInterface {
public:
    ItemAccessible(QAbstractItemView* view, const QModelIndex& index) : ViewLeafAccessible(view), index_(index) {}

    const QAbstractItemView* view() const { return view_.data(); }
    QModelIndex index() const { return index_; }

    bool isValid() const override { return view_ && index_.isValid(); }
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        switch (t) {
        case QAccessible::Name: {
            const QString text = index_.data(Qt::AccessibleTextRole).toString();
            return text.isEmpty() ? index_.data(Qt::DisplayRole).toString() : text;
        }
        case QAccessible::Description: {
            AccessibleItemActions* actions = actionsOf(view_);
            return actions && actions->accessibleItemHint ? actions->accessibleItemHint(index_) : QString();
        }
        default: return {};
        }
    }
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = view_->visualRect(index_);
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override {
        switch (shapeOf(view_)) {
        case Shape::tree: return QAccessible::TreeItem;
        case Shape::table: return QAccessible::Cell;
        case Shape::list: break;
        }
        return QAccessible::ListItem;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) return s;
        s.focusable = true;
        s.selectable = selects();
        s.selected = isSelected();
        s.focused = view_->hasFocus() && view_->currentIndex() == QModelIndex(index_);
        s.invisible = !view_->isVisible();
        s.offscreen = s.invisible || !view_->viewport()->rect().intersects(view_->visualRect(index_));
        if (auto* tree = qobject_cast<QTreeView*>(view_.data()); tree && view_->model()->hasChildren(index_)) {
            s.expandable = true;
            s.expanded = tree->isExpanded(index_);
            s.collapsed = !s.expanded;
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        if (type == QAccessible::TableCellInterface && view_ && shapeOf(view_) == Shape::table)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (!isValid()) return names;
        if (selects()) names.push_back(toggleAction());
        for (const auto& action : actions()) names.push_back(action.name);
        return names;
    }
    void doAction(const QString& name) override {
        if (!isValid()) return;
        if (name == toggleAction() && selects()) {
            view_->selectionModel()->setCurrentIndex(index_, QItemSelectionModel::ClearAndSelect | extent());
            return;
        }
        for (const auto& action : actions())
            if (action.name == name && action.run) return action.run();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // A table's cell.
    bool isSelected() const override {
        return isValid() && view_->selectionModel() && view_->selectionModel()->isSelected(index_);
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override { return headerCell(Qt::Horizontal); }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return headerCell(Qt::Vertical); }
    int columnIndex() const override { return isValid() ? index_.column() : -1; }
    int rowIndex() const override { return isValid() ? index_.row() : -1; }
    int columnExtent() const override {
        auto* grid = qobject_cast<QTableView*>(view_.data());
        return grid && isValid() ? std::max(1, grid->columnSpan(index_.row(), index_.column())) : 1;
    }
    int rowExtent() const override {
        auto* grid = qobject_cast<QTableView*>(view_.data());
        return grid && isValid() ? std::max(1, grid->rowSpan(index_.row(), index_.column())) : 1;
    }
    QAccessibleInterface* table() const override { return parent(); }

private:
    bool selects() const { return view_->selectionMode() != QAbstractItemView::NoSelection && view_->selectionModel(); }
    // What a toggle selects along with the cell: its row, unless a table selects cells or columns.
    QItemSelectionModel::SelectionFlags extent() const {
        if (shapeOf(view_) != Shape::table) return QItemSelectionModel::Rows;
        switch (view_->selectionBehavior()) {
        case QAbstractItemView::SelectRows: return QItemSelectionModel::Rows;
        case QAbstractItemView::SelectColumns: return QItemSelectionModel::Columns;
        case QAbstractItemView::SelectItems: break;
        }
        return QItemSelectionModel::NoUpdate;
    }
    QList<QAccessibleInterface*> headerCell(Qt::Orientation orientation) const {
        if (!isValid() || shapeOf(view_) != Shape::table || !headerShown(view_, orientation)) return {};
        QAccessibleInterface* grid = parent();
        QAccessibleInterface* header =
            grid ? grid->child(orientation == Qt::Horizontal ? tableNumber(view_, -1, index_.column())
                                                             : tableNumber(view_, index_.row(), -1))
                 : nullptr;
        return header ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
    }
    std::vector<AccessibleItemAction> actions() const {
        AccessibleItemActions* actions = actionsOf(view_);
        return actions && actions->accessibleItemActions ? actions->accessibleItemActions(index_)
                                                         : std::vector<AccessibleItemAction>{};
    }

    QPersistentModelIndex index_;
};

// After the view takes the keyboard focus (a Tab, a click, its window activated), tells assistive
// tools that the focus is on its current row, once the focus event of the view itself has gone out.
// While the view has the focus it tells it again after the current row changes or the model is
// reset or laid out anew: the view's own event for an arrow may name an element that a rebuild of
// the rows (a sidebar that remakes its rows on a choice) has deleted before the tool reads it.
class FocusAnnouncer final : public QObject {
public:
    explicit FocusAnnouncer(QAbstractItemView* view) : QObject(view), view_(view) {
        setObjectName(name());
        view->installEventFilter(this);
        follow();
    }
    // One a view, found by its name (the class has no meta-object of its own to find it by).
    static void attach(QAbstractItemView* view) {
        if (!view->findChild<QObject*>(name(), Qt::FindDirectChildrenOnly)) new FocusAnnouncer(view);
    }
    // Reports the current row as focused, if the view still has the focus and has one.
    static void announce(QAbstractItemView* view) {
        if (!view->hasFocus()) return;
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(view);
        QAccessibleInterface* current = element ? element->focusChild() : nullptr;
        if (!current) return;
        QAccessibleEvent event(current, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn && watched == parent()) {
            follow();
            schedule();
        }
        return false;
    }

private:
    static QString name() { return QStringLiteral("vardel-item-focus-announcer"); }

    // Once per turn of the event loop, after what is queued now (the view's own events, a rebuild).
    void schedule() {
        if (scheduled_ || !view_ || !view_->hasFocus()) return;
        scheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                scheduled_ = false;
                if (!view_) return;
                follow();
                announce(view_);
            },
            Qt::QueuedConnection);
    }

    // Watches the view's model and selection model now (a view may be given others later).
    void follow() {
        if (!view_) return;
        if (view_->model() != model_) {
            if (model_) disconnect(model_, nullptr, this, nullptr);
            model_ = view_->model();
            if (model_) {
                connect(model_, &QAbstractItemModel::modelReset, this, &FocusAnnouncer::schedule);
                connect(model_, &QAbstractItemModel::layoutChanged, this, &FocusAnnouncer::schedule);
            }
        }
        if (view_->selectionModel() != selection_) {
            if (selection_) disconnect(selection_, nullptr, this, nullptr);
            selection_ = view_->selectionModel();
            if (selection_) connect(selection_, &QItemSelectionModel::currentChanged, this, &FocusAnnouncer::schedule);
        }
    }

    QPointer<QAbstractItemView> view_;
    QPointer<QAbstractItemModel> model_;
    QPointer<QItemSelectionModel> selection_;
    bool scheduled_ = false;
};

// The elements made for a view's cells and header sections, kept until the view's element goes.
// A cell's element is found by its cell and follows it when rows come, go or move; once the
// model's rows or columns change (or the view shows another model), the elements of cells that
// went away and of sections past the end are dropped and the rest found again by their cells'
// new places.
class ElementCache final : public QObject {
public:
    ~ElementCache() override { clear(); }

    // Called before every look-up, with the view's model and its header sections now.
    void follow(QAbstractItemModel* model, int columns, int rows) {
        if (model != model_) {
            if (model_) disconnect(model_, nullptr, this, nullptr);
            clear();
            model_ = model;
            if (model) {
                const auto changed = [this] { stale_ = true; };
                connect(model, &QAbstractItemModel::rowsInserted, this, changed);
                connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
                connect(model, &QAbstractItemModel::rowsMoved, this, changed);
                connect(model, &QAbstractItemModel::columnsInserted, this, changed);
                connect(model, &QAbstractItemModel::columnsRemoved, this, changed);
                connect(model, &QAbstractItemModel::columnsMoved, this, changed);
                connect(model, &QAbstractItemModel::layoutChanged, this, changed);
                connect(model, &QAbstractItemModel::modelReset, this, changed);
            }
        }
        if (stale_) refresh(columns, rows);
    }

    QAccessibleInterface* cell(const QModelIndex& index) const {
        const auto found = cells_.constFind(index);
        return found == cells_.cend() ? nullptr : QAccessible::accessibleInterface(found.value());
    }
    void addCell(const QModelIndex& index, QAccessibleInterface* element) {
        const QAccessible::Id id = QAccessible::registerAccessibleInterface(element);
        made_.emplace_back(QPersistentModelIndex(index), id);
        cells_.insert(index, id);
    }
    QAccessibleInterface* section(Qt::Orientation orientation, int section) const {
        const auto& sections = sectionsOf(orientation);
        const auto found = sections.constFind(section);
        return found == sections.cend() ? nullptr : QAccessible::accessibleInterface(found.value());
    }
    void addSection(Qt::Orientation orientation, int section, QAccessibleInterface* element) {
        sectionsOf(orientation).insert(section, QAccessible::registerAccessibleInterface(element));
    }
    QAccessibleInterface* corner() const { return corner_ ? QAccessible::accessibleInterface(corner_) : nullptr; }
    void setCorner(QAccessibleInterface* element) { corner_ = QAccessible::registerAccessibleInterface(element); }

private:
    QHash<int, QAccessible::Id>& sectionsOf(Qt::Orientation orientation) {
        return orientation == Qt::Horizontal ? columnSections_ : rowSections_;
    }
    const QHash<int, QAccessible::Id>& sectionsOf(Qt::Orientation orientation) const {
        return orientation == Qt::Horizontal ? columnSections_ : rowSections_;
    }
    void refresh(int columns, int rows) {
        stale_ = false;
        cells_.clear();
        std::erase_if(made_, [this](const auto& entry) {
            if (!entry.first.isValid()) {
                QAccessible::deleteAccessibleInterface(entry.second);
                return true;
            }
            cells_.insert(QModelIndex(entry.first), entry.second);
            return false;
        });
        for (auto [sections, count] : {std::pair{&columnSections_, columns}, std::pair{&rowSections_, rows}})
            for (auto i = sections->begin(); i != sections->end();) {
                if (i.key() < count) {
                    ++i;
                    continue;
                }
                QAccessible::deleteAccessibleInterface(i.value());
                i = sections->erase(i);
            }
    }
    void clear() {
        for (const auto& entry : made_) QAccessible::deleteAccessibleInterface(entry.second);
        made_.clear();
        cells_.clear();
        for (auto* sections : {&columnSections_, &rowSections_}) {
            for (QAccessible::Id id : std::as_const(*sections)) QAccessible::deleteAccessibleInterface(id);
            sections->clear();
        }
        if (corner_) QAccessible::deleteAccessibleInterface(corner_);
        corner_ = 0;
        stale_ = false;
    }

    QPointer<QAbstractItemModel> model_;
    bool stale_ = false;
    std::vector<std::pair<QPersistentModelIndex, QAccessible::Id>> made_;
    QHash<QModelIndex, QAccessible::Id> cells_;  // by the cells' places as of the last refresh
    QHash<int, QAccessible::Id> columnSections_;
    QHash<int, QAccessible::Id> rowSections_;
    QAccessible::Id corner_ = 0;
};

// The view: a list's children are its shown rows; a tree's are its header's sections, then the
// cells of its shown rows, row by row (a row of one column is one element); a table's are its
// corner, its column header's sections, then row by row its row header's section and its cells
// (see tableNumber), and it offers the table interface. Scroll bars and such are left out, as the
// stock item views do. While the view has the keyboard focus, its current row (a table's current
// cell) is the one element reported focused; the view itself only when it has no current one.
class ItemViewAccessible final : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit ItemViewAccessible(QAbstractItemView* view)
        : QAccessibleWidget(view, roleOf(shapeOf(view))), shape_(shapeOf(view)) {
        FocusAnnouncer::attach(view);
    }
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (s.focused && focusChild()) s.focused = false;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableInterface && shape_ == Shape::table)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    int childCount() const override {
        switch (shape_) {
        case Shape::list: return static_cast<int>(shownRows(view()).size());
        case Shape::tree: return (static_cast<int>(shownRows(view()).size()) + 1) * columnsOf(view());
        case Shape::table: return (modelRows() + 1) * (columnsOf(view()) + 1);
        }
        return 0;
    }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || !view()->model()) return nullptr;
        const int columns = columnsOf(view());
        if (shape_ == Shape::table) {
            const int row = index / (columns + 1) - 1;
            const int column = index % (columns + 1) - 1;
            if (row >= modelRows()) return nullptr;
            if (row < 0 && column < 0) return corner();
            if (row < 0) return header(Qt::Horizontal, column);
            if (column < 0) return header(Qt::Vertical, row);
            return item(view()->model()->index(row, column, view()->rootIndex()));
        }
        const QModelIndexList shown = shownRows(view());
        if (shape_ == Shape::list) return index < shown.size() ? item(shown[index]) : nullptr;
        if (columns == 0) return nullptr;
        if (index < columns) return header(Qt::Horizontal, index);
        const int row = index / columns - 1;
        if (row >= shown.size()) return nullptr;
        // A row under a parent of fewer columns has no cell there.
        const QModelIndex cell = shown[row].siblingAtColumn(index % columns);
        return cell.isValid() ? item(cell) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child || !child->isValid()) return -1;
        if (auto* item = dynamic_cast<const ItemAccessible*>(child); item && item->view() == view())
            return indexOf(item->index());
        if (auto* header = dynamic_cast<const HeaderSectionAccessible*>(child); header && header->view() == view()) {
            if (shape_ == Shape::tree) return header->section();
            return header->orientation() == Qt::Horizontal ? tableNumber(view(), -1, header->section())
                                                           : tableNumber(view(), header->section(), -1);
        }
        if (auto* corner = dynamic_cast<const TableCornerAccessible*>(child); corner && corner->view() == view())
            return 0;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(indexOf(index)) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        if (!view()->hasFocus()) return nullptr;
        return child(indexOf(view()->currentIndex()));
    }

    // A table's.
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
        return child(tableNumber(view(), row, column));
    }
    int selectedCellCount() const override { return static_cast<int>(selectedIndexes().size()); }
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> cells;
        for (const QModelIndex& index : selectedIndexes())
            if (QAccessibleInterface* cell = child(indexOf(index))) cells.push_back(cell);
        return cells;
    }
    QString columnDescription(int column) const override {
        return view()->model() ? view()->model()->headerData(column, Qt::Horizontal).toString() : QString();
    }
    QString rowDescription(int row) const override {
        return view()->model() ? view()->model()->headerData(row, Qt::Vertical).toString() : QString();
    }
    int selectedColumnCount() const override { return static_cast<int>(selectedColumns().size()); }
    int selectedRowCount() const override { return static_cast<int>(selectedRows().size()); }
    int columnCount() const override { return columnsOf(view()); }
    int rowCount() const override { return modelRows(); }
    QList<int> selectedColumns() const override {
        QList<int> columns;
        if (QItemSelectionModel* selection = view()->selectionModel())
            for (const QModelIndex& index : selection->selectedColumns(0)) columns.push_back(index.column());
        std::sort(columns.begin(), columns.end());
        return columns;
    }
    QList<int> selectedRows() const override {
        QList<int> rows;
        if (QItemSelectionModel* selection = view()->selectionModel())
            for (const QModelIndex& index : selection->selectedRows(0))
                if (index.parent() == view()->rootIndex()) rows.push_back(index.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    bool isColumnSelected(int column) const override {
        return view()->selectionModel() && view()->selectionModel()->isColumnSelected(column, view()->rootIndex());
    }
    bool isRowSelected(int row) const override {
        return view()->selectionModel() && view()->selectionModel()->isRowSelected(row, view()->rootIndex());
    }
    bool selectRow(int row) override { return select(row, Qt::Horizontal, true); }
    bool selectColumn(int column) override { return select(column, Qt::Vertical, true); }
    bool unselectRow(int row) override { return select(row, Qt::Horizontal, false); }
    bool unselectColumn(int column) override { return select(column, Qt::Vertical, false); }
    // The elements follow the model's own signals (see ElementCache).
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

private:
    static QAccessible::Role roleOf(Shape shape) {
        switch (shape) {
        case Shape::tree: return QAccessible::Tree;
        case Shape::table: return QAccessible::Table;
        case Shape::list: break;
        }
        return QAccessible::List;
    }
    int modelRows() const { return view()->model() ? view()->model()->rowCount(view()->rootIndex()) : 0; }
    // The number of a shown row's cell (a list's rows have one), -1 for one not shown.
    int indexOf(const QModelIndex& index) const {
        if (!index.isValid() || index.model() != view()->model()) return -1;
        const int columns = columnsOf(view());
        if (index.column() >= columns) return -1;
        if (shape_ == Shape::table)
            return index.parent() == view()->rootIndex() ? tableNumber(view(), index.row(), index.column()) : -1;
        const int row = static_cast<int>(shownRows(view()).indexOf(index.siblingAtColumn(0)));
        if (row < 0) return -1;
        return shape_ == Shape::tree ? (row + 1) * columns + index.column() : row;
    }
    ElementCache& elements() const {
        cache_.follow(view()->model(), columnsOf(view()), shape_ == Shape::table ? modelRows() : 0);
        return cache_;
    }
    QAccessibleInterface* item(const QModelIndex& index) const {
        ElementCache& cache = elements();
        if (QAccessibleInterface* element = cache.cell(index)) return element;
        auto* element = new ItemAccessible(view(), index);
        cache.addCell(index, element);
        return element;
    }
    QAccessibleInterface* header(Qt::Orientation orientation, int section) const {
        ElementCache& cache = elements();
        if (QAccessibleInterface* element = cache.section(orientation, section)) return element;
        auto* element = new HeaderSectionAccessible(view(), orientation, section);
        cache.addSection(orientation, section, element);
        return element;
    }
    QAccessibleInterface* corner() const {
        ElementCache& cache = elements();
        if (!cache.corner()) cache.setCorner(new TableCornerAccessible(static_cast<QTableView*>(view())));
        return cache.corner();
    }
    QModelIndexList selectedIndexes() const {
        QModelIndexList indexes;
        if (QItemSelectionModel* selection = view()->selectionModel())
            for (const QModelIndex& index : selection->selectedIndexes())
                if (index.parent() == view()->rootIndex()) indexes.push_back(index);
        return indexes;
    }
    // Selects or unselects a whole row (across) or column (down), as far as the view's selection
    // allows: a view that selects rows selects no column, and one that selects columns no row; a
    // view of single or contiguous selection lets the new line replace what was selected.
    bool select(int line, Qt::Orientation across, bool on) {
        QItemSelectionModel* selection = view()->selectionModel();
        QAbstractItemModel* model = view()->model();
        if (!selection || !model || view()->selectionMode() == QAbstractItemView::NoSelection) return false;
        const auto forbidden =
            across == Qt::Horizontal ? QAbstractItemView::SelectColumns : QAbstractItemView::SelectRows;
        if (view()->selectionBehavior() == forbidden) return false;
        const QModelIndex index = across == Qt::Horizontal ? model->index(line, 0, view()->rootIndex())
                                                           : model->index(0, line, view()->rootIndex());
        if (!index.isValid()) return false;
        QItemSelectionModel::SelectionFlags flags =
            across == Qt::Horizontal ? QItemSelectionModel::Rows : QItemSelectionModel::Columns;
        const QAbstractItemView::SelectionMode mode = view()->selectionMode();
        if (!on) flags |= QItemSelectionModel::Deselect;
        else if (mode == QAbstractItemView::SingleSelection || mode == QAbstractItemView::ContiguousSelection)
            flags |= QItemSelectionModel::ClearAndSelect;
        else flags |= QItemSelectionModel::Select;
        selection->select(index, flags);
        return true;
    }

    Shape shape_;
    mutable ElementCache cache_;
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* view = qobject_cast<QAbstractItemView*>(object);
    if (!view || !actionsOf(view)) return nullptr;
    return new ItemViewAccessible(view);
}

}  // namespace

void installItemViewAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}

}  // namespace vardel
