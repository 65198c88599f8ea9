#include "Vardel/browser/views/tile_view_accessibility.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/browser/views/media_filmstrip_view.h"
#include "Vardel/browser/views/media_tile_grid.h"
#include "Vardel/components/view_leaf_accessible.h"

#include "Vardel/window/project_window_state.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>

#include <mutex>

namespace vardel {

namespace {

class TileAccessible final : public ViewLeafAccessible<QAbstractItemView>, public QAccessibleActionInterface {
public:
    TileAccessible(QAbstractItemView* view, int row) : ViewLeafAccessible(view), row_(row) {}
    bool isValid() const override { return view_ && view_->model() && row_ < view_->model()->rowCount(); }
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const QModelIndex index = view_->model()->index(row_, 0);
        switch (t) {
        case QAccessible::Name: return index.data(Qt::AccessibleTextRole).toString();
        case QAccessible::Value: return index.data(Qt::AccessibleDescriptionRole).toString();
        default: return {};
        }
    }
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = view_->visualRect(view_->model()->index(row_, 0));
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        if (!isValid()) return s;
        const int role = view_->property(kTileSelectedRoleProperty).toInt();
        s.selected = role != 0 && view_->model()->index(row_, 0).data(role).toBool();
        const QRect r = view_->visualRect(view_->model()->index(row_, 0));
        // A hidden view (the grid behind the viewer, the strip while nothing is open) shows no tile.
        s.invisible = !view_->isVisible();
        s.offscreen = s.invisible || !view_->viewport()->rect().intersects(r);
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    // The click (or a folder's Open) first, then the tile's menu commands.
    QStringList actionNames() const override {
        if (!isValid()) return {};
        return QStringList{pressAction()} + commandTitles(commands());
    }
    void doAction(const QString& name) override {
        if (!isValid()) return;
        if (name == pressAction()) {
            if (auto* grid = qobject_cast<MediaTileGrid*>(view_.data())) grid->pressTile(row_);
            else if (auto* strip = qobject_cast<MediaFilmstripView*>(view_.data())) strip->pressTile(row_);
            return;
        }
        runCommand(commands(), name);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    std::vector<MediaGridContextMenuCommand> commands() const {
        if (auto* grid = qobject_cast<MediaTileGrid*>(view_.data())) return grid->tileCommands(row_);
        if (auto* strip = qobject_cast<MediaFilmstripView*>(view_.data())) return strip->tileCommands(row_);
        return {};
    }

    int row_;
};

// A filmstrip's placeholder of an upscale that waits or runs: one element, "Upscaling <name>".
class PlaceholderAccessible final : public ViewLeafAccessible<MediaFilmstripView> {
public:
    PlaceholderAccessible(MediaFilmstripView* view, int index) : ViewLeafAccessible(view), index_(index) {}
    bool isValid() const override { return placeholder().has_value(); }
    QString text(QAccessible::Text t) const override {
        const auto p = placeholder();
        if (!p || (t != QAccessible::Name && t != QAccessible::Help)) return {};
        return p->label();
    }
    QRect rect() const override {
        const auto at = position();
        if (!at) return {};
        const QRect r = view_->placeholderRect(at->first, at->second);
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ProgressBar; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!view_) return s;
        s.invisible = !view_->isVisible();
        if (const auto at = position())
            s.offscreen = s.invisible ||
                          !view_->viewport()->rect().intersects(view_->placeholderRect(at->first, at->second));
        return s;
    }

private:
    // The row and the place after it of the index-th placeholder of the strip.
    std::optional<std::pair<int, int>> position() const {
        if (!view_) return std::nullopt;
        int i = index_;
        for (const auto& p : view_->placeholders()) {
            if (i < static_cast<int>(p.tiles.size())) return std::pair(p.row, i);
            i -= static_cast<int>(p.tiles.size());
        }
        return std::nullopt;
    }
    std::optional<UpscalePlaceholder> placeholder() const {
        const auto at = position();
        if (!at) return std::nullopt;
        for (const auto& p : view_->placeholders())
            if (p.row == at->first) return p.tiles[static_cast<std::size_t>(at->second)];
        return std::nullopt;
    }

    int index_;
};

// The view: its children are its rows, made when asked for and kept until the rows change; a
// filmstrip's placeholders follow its rows.
class TileViewAccessible final : public QAccessibleWidget {
public:
    explicit TileViewAccessible(QAbstractItemView* view) : QAccessibleWidget(view, QAccessible::List) {
        QObject::connect(view->model(), &QAbstractItemModel::modelReset, view, [this] { forget(); });
    }
    ~TileViewAccessible() override { forget(); }
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }
    int rowCount() const { return view()->model() ? view()->model()->rowCount() : 0; }
    int placeholderCount() const {
        int n = 0;
        if (auto* strip = qobject_cast<MediaFilmstripView*>(view()))
            for (const auto& p : strip->placeholders()) n += static_cast<int>(p.tiles.size());
        return n;
    }
    int childCount() const override { return rowCount() + placeholderCount(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        const int rows = rowCount();
        if (auto it = children_.constFind(index); it != children_.cend()) {
            // A place that held a placeholder may hold a row now that the strip changed, and so on.
            QAccessibleInterface* known = QAccessible::accessibleInterface(it.value());
            if ((index < rows) == (dynamic_cast<TileAccessible*>(known) != nullptr)) return known;
            QAccessible::deleteAccessibleInterface(it.value());
            children_.remove(index);
        }
        QAccessibleInterface* child = nullptr;
        if (index < rows) child = new TileAccessible(view(), index);
        else child = new PlaceholderAccessible(qobject_cast<MediaFilmstripView*>(view()), index - rows);
        children_.insert(index, QAccessible::registerAccessibleInterface(child));
        return child;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = children_.cbegin(); it != children_.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child) return it.key();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint point = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(point);
        if (index.isValid()) return child(index.row());
        if (auto* strip = qobject_cast<MediaFilmstripView*>(view())) {
            int i = rowCount();
            for (const auto& p : strip->placeholders())
                for (std::size_t k = 0; k < p.tiles.size(); ++k, ++i)
                    if (strip->placeholderRect(p.row, static_cast<int>(k)).contains(point)) return child(i);
        }
        return nullptr;
    }

private:
    void forget() {
        for (auto id : children_) QAccessible::deleteAccessibleInterface(id);
        children_.clear();
    }
    mutable QHash<int, QAccessible::Id> children_;
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("vardel::MediaTileGrid") || className == QLatin1String("vardel::MediaFilmstripView"))
        if (auto* view = qobject_cast<QAbstractItemView*>(object); view && view->model())
            return new TileViewAccessible(view);
    return nullptr;
}

}  // namespace

void installTileViewAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}

}  // namespace vardel
