/*
 * Gives assistive tools an element tree for the full-size view and for a mosaic whose tiles are
 * painted and have no widgets. Qt asks the installed factory for an interface by class name; the
 * mosaic's interface then creates tile interfaces on demand and keeps their ids. A tile knows only
 * its view and its index, and reads text, place, state and commands from the view at the time of
 * the call.
 */
#include "Vardel/viewer/views/viewer_accessibility.h"

#include "Vardel/browser/media_context_menu.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/viewer/views/compare_mosaic_view.h"
#include "Vardel/viewer/views/full_size_media_view.h"
#include "Vardel/components/view_leaf_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

#include <mutex>

namespace vardel {

namespace {

// The full-size view: its own element, with the open record's menu commands after the widget's
// own actions.
class FullSizeMediaAccessible final : public QAccessibleWidget {
public:
    explicit FullSizeMediaAccessible(FullSizeMediaView* view) : QAccessibleWidget(view, QAccessible::Graphic) {}
    FullSizeMediaView* view() const { return static_cast<FullSizeMediaView*>(widget()); }
    // The command list is fetched anew here and in doAction(), so a name is matched against the
    // commands that exist when it is run.
    QStringList actionNames() const override { return QAccessibleWidget::actionNames() + commandTitles(view()->menuCommands()); }
    void doAction(const QString& name) override {
        // The widget's own actions win if a menu command has the same title.
        if (QAccessibleWidget::actionNames().contains(name)) return QAccessibleWidget::doAction(name);
        runCommand(view()->menuCommands(), name);
    }
};

// One tile of the mosaic, drawn by the mosaic: no object of its own.
class CompareTileAccessible final : public ViewLeafAccessible<CompareMosaicView>, public QAccessibleActionInterface {
public:
    // The index is the tile's whole identity. When the mosaic shows other records, the same
    // interface speaks for whichever record now stands at that index.
    CompareTileAccessible(CompareMosaicView* view, int index) : ViewLeafAccessible(view), index_(index) {}

    // Tiles outlive a shrinking selection: going from 4 records to 2 leaves the interfaces for 2
    // and 3 registered but invalid. The other methods check this before they index the records.
    bool isValid() const override {
        return view_ && index_ < static_cast<int>(view_->shownRecords().size());
    }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        return view_->tileAccessibleText(index_);
    }
    // The rectangles are a separate list from the records, so the index is checked against both.
    // The result is in screen coordinates, rounded outwards to whole points.
    QRect rect() const override {
        if (!isValid() || index_ >= static_cast<int>(view_->tileRects().size())) return {};
        const QRect r = view_->tileRects()[static_cast<std::size_t>(index_)].toAlignedRect();
        return QRect(view_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.focusable = true;
        s.selectable = true;
        // A tile of a mosaic out of sight (the single-item viewer shows) is not on the screen.
        if (!view_ || !view_->isVisible()) s.invisible = true;
        // Must come before id(), which indexes the records unchecked.
        if (!isValid()) return s;
        const bool focused = view_->focusedTile() == id();
        // Selected marks the mosaic's current tile even while the keyboard is elsewhere; focused
        // also needs the mosaic itself to hold the focus.
        s.selected = focused;
        s.focused = focused && view_->hasFocus();
        return s;
    }
    // Qt finds the actions only through this cast. The static_cast matters because the action
    // interface is a second base at its own address, which a plain this in a void pointer would
    // miss.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        if (!isValid()) return {};
        return QStringList{pressAction()} + commandTitles(view_->tileCommands(index_));
    }
    void doAction(const QString& name) override {
        if (!isValid()) return;
        if (name == pressAction()) return view_->focusTile(id());
        runCommand(view_->tileCommands(index_), name);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    // Call only on a valid tile.
    QUuid id() const { return view_->shownRecords()[static_cast<std::size_t>(index_)]->id(); }

    int index_;
};

// The mosaic: its tiles, then its child widgets (the focused tile's player).
class CompareMosaicAccessible final : public QAccessibleWidget {
public:
    explicit CompareMosaicAccessible(CompareMosaicView* view) : QAccessibleWidget(view, QAccessible::List) {}
    // Qt's accessibility cache owns the registered tiles, so they are deleted through it by id.
    ~CompareMosaicAccessible() override {
        for (auto id : tiles_) QAccessible::deleteAccessibleInterface(id);
    }
    CompareMosaicView* view() const { return static_cast<CompareMosaicView*>(widget()); }
    int tileCount() const { return static_cast<int>(view()->shownRecords().size()); }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // Hidden behind the single-item viewer while fewer than two items are selected.
        if (!view()->isVisible()) s.invisible = true;
        return s;
    }
    int childCount() const override { return tileCount() + QAccessibleWidget::childCount(); }
    // Tiles come first, then the child widgets: with 3 tiles, indexes 0 to 2 are tiles and index 3
    // is widget child 0. indexOfChild() applies the same offset in reverse.
    QAccessibleInterface* child(int index) const override {
        if (index < 0) return nullptr;
        if (index >= tileCount()) return QAccessibleWidget::child(index - tileCount());
        // Returning the registered interface keeps a tile the same object across calls, which
        // indexOfChild() relies on when comparing pointers.
        if (auto it = tiles_.constFind(index); it != tiles_.cend()) return QAccessible::accessibleInterface(it.value());
        auto* tile = new CompareTileAccessible(view(), index);
        tiles_.insert(index, QAccessible::registerAccessibleInterface(tile));
        return tile;
    }
    // A tile left over from a larger selection gives -1, although it is still registered.
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = tiles_.cbegin(); it != tiles_.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child) return it.key() < tileCount() ? it.key() : -1;
        const int widgetIndex = QAccessibleWidget::indexOfChild(child);
        return widgetIndex < 0 ? -1 : tileCount() + widgetIndex;
    }
    // Tiles are tested before child widgets, so a point inside a tile gives the tile even where a
    // widget lies over it.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPointF point = view()->mapFromGlobal(QPoint(x, y));
        const auto& rects = view()->tileRects();
        for (std::size_t i = 0; i < rects.size() && static_cast<int>(i) < tileCount(); ++i)
            if (rects[i].contains(point)) return child(static_cast<int>(i));
        return QAccessibleWidget::childAt(x, y);
    }
    // While the mosaic itself has the keyboard focus, the current tile stands for it. Without a
    // current tile, or with the focus elsewhere, the widget's own answer is used.
    QAccessibleInterface* focusChild() const override {
        const auto focused = view()->focusedTile();
        if (!focused || !view()->hasFocus()) return QAccessibleWidget::focusChild();
        const auto& shown = view()->shownRecords();
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i]->id() == *focused) return child(static_cast<int>(i));
        return nullptr;
    }

private:
    mutable QHash<int, QAccessible::Id> tiles_;
};

// Null tells Qt that this factory does not serve the class, leaving it to look further.
QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String("vardel::FullSizeMediaView"))
        if (auto* view = qobject_cast<FullSizeMediaView*>(object)) return new FullSizeMediaAccessible(view);
    if (className == QLatin1String("vardel::CompareMosaicView"))
        if (auto* view = qobject_cast<CompareMosaicView*>(object)) return new CompareMosaicAccessible(view);
    return nullptr;
}

}  // namespace

// Repeated or concurrent calls install the factory once.
void installViewerAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}

}  // namespace vardel
