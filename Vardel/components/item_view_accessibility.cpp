#include "Vardel/components/item_view_accessibility.h"

#include "Vardel/components/view_leaf_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHeaderView>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeView>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace vardel {

namespace {

AccessibleItemActions* actionsOf(QAbstractItemView* view) { return dynamic_cast<AccessibleItemActions*>(view); }

// The rows the view shows, in view order (a tree's expanded rows included, hidden rows left out).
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

// How many columns a row of the view has: a tree shows them all, a list one.
int columnsOf(const QAbstractItemView* view) {
    if (!view->model() || !qobject_cast<const QTreeView*>(view)) return 1;
    return std::max(1, view->model()->columnCount(view->rootIndex()));
}

// A section of a tree's header. A tree view numbers its elements as a table does, the header's
// sections first (shown or not), then the cells row by row; the view's own focus and selection
// events name its cells by that number, so the elements keep it.
class HeaderSectionAccessible final : public ViewLeafAccessible<QTreeView> {
public:
    HeaderSectionAccessible(QTreeView* view, int section) : ViewLeafAccessible(view), section_(section) {}

    bool isValid() const override { return view_ && view_->model() && section_ < columnsOf(view_); }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        return view_->model()->headerData(section_, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    QRect rect() const override {
        if (!isValid() || hidden()) return {};
        const QHeaderView* header = view_->header();
        const QRect r(header->sectionViewportPosition(section_), 0, header->sectionSize(section_), header->height());
        return QRect(header->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) return s;
        s.invisible = hidden();
        s.offscreen = s.invisible;
        return s;
    }

private:
    bool hidden() const {
        return !view_->isVisible() || view_->isHeaderHidden() || view_->header()->isSectionHidden(section_);
    }
    int section_;
};

class ItemAccessible final : public ViewLeafAccessible<QAbstractItemView>, public QAccessibleActionInterface {
public:
    ItemAccessible(QAbstractItemView* view, const QModelIndex& index) : ViewLeafAccessible(view), index_(index) {}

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
        return qobject_cast<QTreeView*>(view_.data()) ? QAccessible::TreeItem : QAccessible::ListItem;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) return s;
        s.focusable = true;
        s.selectable = selects();
        s.selected = view_->selectionModel() && view_->selectionModel()->isSelected(index_);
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
            view_->selectionModel()->setCurrentIndex(index_, QItemSelectionModel::ClearAndSelect |
                                                                 QItemSelectionModel::Rows);
            return;
        }
        for (const auto& action : actions())
            if (action.name == name && action.run) return action.run();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool selects() const { return view_->selectionMode() != QAbstractItemView::NoSelection && view_->selectionModel(); }
    std::vector<AccessibleItemAction> actions() const {
        AccessibleItemActions* actions = actionsOf(view_);
        return actions && actions->accessibleItemActions ? actions->accessibleItemActions(index_)
                                                         : std::vector<AccessibleItemAction>{};
    }

    QPersistentModelIndex index_;
};

// After the view takes the keyboard focus (a Tab, a click, its window activated), tells assistive
// tools that the focus is on its current row, once the focus event of the view itself has gone out.
class FocusAnnouncer final : public QObject {
public:
    explicit FocusAnnouncer(QAbstractItemView* view) : QObject(view) {
        setObjectName(name());
        view->installEventFilter(this);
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
        if (event->type() == QEvent::FocusIn && watched == parent())
            QMetaObject::invokeMethod(
                this, [this] { announce(static_cast<QAbstractItemView*>(parent())); }, Qt::QueuedConnection);
        return false;
    }

private:
    static QString name() { return QStringLiteral("vardel-item-focus-announcer"); }
};

// The view: a list's children are its shown rows; a tree's are its header's sections, then the
// cells of its shown rows, row by row (a row of one column is one element). Scroll bars and such
// are left out, as the stock item views do. While the view has the keyboard focus, its current
// row is the one element reported focused; the view itself only when it has no current row.
class ItemViewAccessible final : public QAccessibleWidget {
public:
    explicit ItemViewAccessible(QAbstractItemView* view)
        : QAccessibleWidget(view, qobject_cast<QTreeView*>(view) ? QAccessible::Tree : QAccessible::List) {
        FocusAnnouncer::attach(view);
    }
    ~ItemViewAccessible() override { forget(); }
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }
    QTreeView* tree() const { return qobject_cast<QTreeView*>(view()); }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (s.focused && focusChild()) s.focused = false;
        return s;
    }
    int childCount() const override {
        const int shown = static_cast<int>(rows().size());
        return tree() ? (shown + 1) * columnsOf(view()) : shown;
    }
    QAccessibleInterface* child(int index) const override {
        const QModelIndexList shown = rows();
        if (index < 0) return nullptr;
        if (!tree()) return index < shown.size() ? item(shown[index]) : nullptr;
        const int columns = columnsOf(view());
        if (index < columns) return header(index);
        const int row = index / columns - 1;
        if (row >= shown.size()) return nullptr;
        // A row under a parent of fewer columns has no cell there.
        const QModelIndex cell = shown[row].siblingAtColumn(index % columns);
        return cell.isValid() ? item(cell) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        for (std::size_t section = 0; section < headers_.size(); ++section)
            if (QAccessible::accessibleInterface(headers_[section]) == child) return static_cast<int>(section);
        for (const auto& [cell, id] : children_)
            if (QAccessible::accessibleInterface(id) == child) return cell.isValid() ? indexOf(QModelIndex(cell)) : -1;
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

private:
    // The number of a shown row's cell (a list's rows have one), -1 for one not shown.
    int indexOf(const QModelIndex& index) const {
        if (!index.isValid()) return -1;
        const int row = static_cast<int>(rows().indexOf(index.siblingAtColumn(0)));
        if (row < 0) return -1;
        if (!tree()) return row;
        const int columns = columnsOf(view());
        return index.column() < columns ? (row + 1) * columns + index.column() : -1;
    }
    QAccessibleInterface* item(const QModelIndex& index) const {
        for (const auto& [cell, id] : children_)
            if (cell == index) return QAccessible::accessibleInterface(id);
        auto* element = new ItemAccessible(view(), index);
        children_.emplace_back(QPersistentModelIndex(index), QAccessible::registerAccessibleInterface(element));
        return element;
    }
    QAccessibleInterface* header(int section) const {
        if (headers_.size() <= static_cast<std::size_t>(section)) headers_.resize(section + 1, 0);
        QAccessible::Id& id = headers_[section];
        if (!id) id = QAccessible::registerAccessibleInterface(new HeaderSectionAccessible(tree(), section));
        return QAccessible::accessibleInterface(id);
    }
    QModelIndexList rows() const {
        // Rows that went away leave their elements invalid; those are dropped here, as are the
        // sections of columns the model no longer has.
        std::erase_if(children_, [](const auto& child) {
            if (child.first.isValid()) return false;
            QAccessible::deleteAccessibleInterface(child.second);
            return true;
        });
        const std::size_t columns = tree() ? static_cast<std::size_t>(columnsOf(view())) : 0;
        while (headers_.size() > columns) {
            if (headers_.back()) QAccessible::deleteAccessibleInterface(headers_.back());
            headers_.pop_back();
        }
        return shownRows(view());
    }
    void forget() {
        for (const auto& child : children_) QAccessible::deleteAccessibleInterface(child.second);
        children_.clear();
        for (QAccessible::Id id : headers_)
            if (id) QAccessible::deleteAccessibleInterface(id);
        headers_.clear();
    }
    mutable std::vector<std::pair<QPersistentModelIndex, QAccessible::Id>> children_;
    mutable std::vector<QAccessible::Id> headers_;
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
