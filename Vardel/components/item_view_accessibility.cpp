#include "Vardel/components/item_view_accessibility.h"

#include "Vardel/components/view_leaf_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeView>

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

// The view: its children are its shown rows, then its own child widgets (scroll bars and such are
// left out, as the stock item views do).
class ItemViewAccessible final : public QAccessibleWidget {
public:
    explicit ItemViewAccessible(QAbstractItemView* view)
        : QAccessibleWidget(view, qobject_cast<QTreeView*>(view) ? QAccessible::Tree : QAccessible::List) {}
    ~ItemViewAccessible() override { forget(); }
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }

    int childCount() const override { return static_cast<int>(rows().size()); }
    QAccessibleInterface* child(int index) const override {
        const QModelIndexList shown = rows();
        if (index < 0 || index >= shown.size()) return nullptr;
        for (const auto& [row, id] : children_)
            if (row == shown[index]) return QAccessible::accessibleInterface(id);
        auto* item = new ItemAccessible(view(), shown[index]);
        children_.emplace_back(QPersistentModelIndex(shown[index]), QAccessible::registerAccessibleInterface(item));
        return item;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (const auto& [row, id] : children_)
            if (QAccessible::accessibleInterface(id) == child)
                return row.isValid() ? static_cast<int>(shownRows(view()).indexOf(QModelIndex(row))) : -1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        if (!index.isValid()) return nullptr;
        const int at = static_cast<int>(rows().indexOf(index.siblingAtColumn(0)));
        return at < 0 ? nullptr : child(at);
    }
    QAccessibleInterface* focusChild() const override {
        if (!view()->hasFocus()) return nullptr;
        const int at = static_cast<int>(rows().indexOf(view()->currentIndex().siblingAtColumn(0)));
        return at < 0 ? nullptr : child(at);
    }

private:
    QModelIndexList rows() const {
        // Rows that went away leave their elements invalid; those are dropped here.
        std::erase_if(children_, [](const auto& child) {
            if (child.first.isValid()) return false;
            QAccessible::deleteAccessibleInterface(child.second);
            return true;
        });
        return shownRows(view());
    }
    void forget() {
        for (const auto& child : children_) QAccessible::deleteAccessibleInterface(child.second);
        children_.clear();
    }
    mutable std::vector<std::pair<QPersistentModelIndex, QAccessible::Id>> children_;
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
