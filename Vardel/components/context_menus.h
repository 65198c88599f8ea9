#pragma once

// The context menus of items in views (project cards, folder tiles, media tiles and rows, the
// viewer, compare tiles). A view hands its context-menu events to a ContextMenuArea, which asks
// the view for the menu of the event, opens it, and records which item's menu is open so the view
// can mark that item while the menu shows. Every other event (clicks, drags, double clicks,
// scrolling) reaches the view untouched. The menu opens from the desktop's context-menu gesture
// (right click, the Menu key, Shift+F10); Ctrl+click selects, as elsewhere on Linux.

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <optional>

class QAction;
class QContextMenuEvent;
class QMenu;
class QWidget;

namespace vardel {

class ContextMenuArea : public QObject {
    Q_OBJECT
public:
    // menuFor: the menu of an event (built with makeMenu) and the id of its item; no menu for none.
    struct Request {
        QMenu* menu = nullptr;
        QVariant itemId;
    };
    using MenuFor = std::function<Request(const QContextMenuEvent&)>;

    ContextMenuArea(QWidget* view, MenuFor menuFor);

    // A new menu holding the items in order; separators are added unchanged. triggered() reports
    // the chosen item of every menu made here. The menu deletes itself once it has closed.
    QMenu* makeMenu(const QList<QAction*>& items, QWidget* parent = nullptr);

    // Opens a menu for an item at a global position, without waiting for it.
    void open(QMenu* menu, const QVariant& itemId, const QPoint& globalPosition);

    // The item whose menu is open.
    const std::optional<QVariant>& activeId() const { return activeId_; }
    QMenu* openMenu() const;

Q_SIGNALS:
    void activeIdChanged(const std::optional<QVariant>& id);
    void triggered(QAction* action);
    void menuShown();
    void menuDismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setActive(std::optional<QVariant> id);

    QPointer<QWidget> view_;
    MenuFor menuFor_;
    std::optional<QVariant> activeId_;
    QPointer<QMenu> menu_;
};

}  // namespace vardel
