/*
 * Turns the menu values built from a window's inputs into Qt menus and keeps the two in step. A
 * refresh compares the order and nesting of the item ids with those last laid out: when they
 * differ the menu is filled anew, else its actions only take on the new values. A click carries
 * nothing but an id, which is looked up in freshly built values before anything is performed. Item
 * ids must be unique across the whole bar, because one map leads from id to action.
 */
#include "Vardel/shell/window_menu_bar.h"

#include "Vardel/components/symbol_icons.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace vardel {

namespace {

// Lists the ids in order with a sub-menu's children in parentheses: a, then s holding b, gives "a
// s ( b )". Moving b out of s changes this shape, while a new title or state does not.
void flatten(const std::vector<MenuItem>& items, std::vector<std::string>& out) {
    for (const MenuItem& m : items) {
        out.push_back(m.id);
        if (m.isSubmenu) {
            out.push_back("(");
            flatten(m.children, out);
            out.push_back(")");
        }
    }
}

// The item and whether every sub-menu on the way to it is enabled.
const MenuItem* findEnabledPath(const std::vector<MenuItem>& items, const std::string& id, bool& enabled) {
    for (const MenuItem& m : items) {
        if (m.id == id) {
            enabled = m.enabled;
            return &m;
        }
        if (!m.isSubmenu) continue;
        if (const MenuItem* found = findEnabledPath(m.children, id, enabled)) {
            // On the way back up each sub-menu adds its own state, so an enabled item in a
            // disabled sub-menu ends as false.
            enabled = enabled && m.enabled;
            return found;
        }
    }
    return nullptr;
}

void apply(QAction& action, const MenuItem& m) {
    action.setText(m.title);
    action.setEnabled(m.enabled);
    action.setCheckable(m.checkable);
    // setChecked emits toggled but not triggered, so following the value never performs the item.
    if (m.checkable) action.setChecked(m.checked);
    action.setShortcut(m.shortcut ? m.shortcut->sequence() : QKeySequence());
    action.setShortcutContext(Qt::WindowShortcut);
    action.setIcon(m.iconName.isEmpty()
                       ? QIcon()
                       : SymbolIcons::icon(m.iconName.toStdString(), QApplication::palette().color(QPalette::WindowText)));
    action.setIconVisibleInMenu(!m.iconName.isEmpty());
    const QString spoken = m.accessibleName.isEmpty() ? m.title : m.accessibleName;
    action.setToolTip(spoken);
    action.setObjectName(QString::fromStdString(m.id));
}

}  // namespace

WindowMenuBar::WindowMenuBar(QMainWindow& window, Inputs inputs, Perform perform)
    : QObject(&window), window_(&window), inputs_(std::move(inputs)), perform_(std::move(perform)) {
    bar_ = new QMenuBar(&window);
    bar_->setNativeMenuBar(false);
    window.setMenuBar(bar_);
    // Calls the inputs before the constructor returns, so they must be usable by then.
    refresh();
}

QAction* WindowMenuBar::action(const std::string& id) const {
    const auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second.data();
}

void WindowMenuBar::scheduleRefresh() {
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so that a request made during it gets a turn of its own.
        scheduled_ = false;
        refresh();
    });
}

void WindowMenuBar::fill(QMenu& menu, const std::vector<MenuItem>& items) {
    for (const MenuItem& m : items) {
        if (m.separator) {
            QAction* separator = menu.addSeparator();
            separator->setObjectName(QString::fromStdString(m.id));
            actions_[m.id] = separator;
            continue;
        }
        if (m.isSubmenu) {
            QMenu* sub = menu.addMenu(m.title);
            fill(*sub, m.children);
            QAction* a = sub->menuAction();
            apply(*a, m);
            a->setShortcut({});
            actions_[m.id] = a;
            continue;
        }
        auto* a = new QAction(&menu);
        apply(*a, m);
        // Copied, since the items belong to a list that is gone by the time of a click.
        const std::string id = m.id;
        connect(a, &QAction::triggered, this, [this, id] { activate(id); });
        menu.addAction(a);
        actions_[m.id] = a;
    }
}

void WindowMenuBar::update(const std::vector<MenuItem>& items) {
    for (const MenuItem& m : items) {
        if (m.separator) continue;
        if (QAction* a = action(m.id)) {
            apply(*a, m);
            if (m.isSubmenu) a->setShortcut({});
        }
        if (m.isSubmenu) update(m.children);
    }
}

void WindowMenuBar::refresh() {
    if (!window_) return;
    const std::vector<Menu> menus = buildMenus(inputs_());
    for (const Menu& menu : menus) {
        std::vector<std::string> shape;
        flatten(menu.items, shape);
        QPointer<QMenu>& qmenu = menus_[menu.id];
        if (!qmenu) {
            qmenu = bar_->addMenu(menu.title);
            qmenu->setObjectName(QString::fromStdString(menu.id));
            connect(qmenu, &QMenu::aboutToShow, this, &WindowMenuBar::refresh);
        }
        // A menu seen for the first time has an empty stored shape, so it is filled here unless it
        // has no items.
        if (layout_[menu.id] != shape) {
            // Another set of items: the menu is made again (its sub-menus go with it). The old
            // actions go at once, so that no stale action keeps a key. Refreshes never run inside
            // one of this menu's own triggers (those schedule theirs), so nothing is deleted under
            // its own signal.
            for (QAction* old : qmenu->actions()) {
                qmenu->removeAction(old);
                // Deleting a sub-menu deletes its menu action with it, so the action must not be
                // deleted a second time.
                if (QMenu* sub = old->menu()) delete sub;
                else if (old->parent() == qmenu) delete old;
            }
            fill(*qmenu, menu.items);
            layout_[menu.id] = std::move(shape);
        } else {
            update(menu.items);
        }
    }
}

bool WindowMenuBar::trigger(const std::string& id) {
    if (!window_) return false;
    const std::vector<Menu> menus = buildMenus(inputs_());
    for (const Menu& menu : menus) {
        bool enabled = false;
        // The first menu that holds the id settles the matter; later menus are not searched when
        // the item is refused.
        if (const MenuItem* m = findEnabledPath(menu.items, id, enabled)) {
            if (!enabled || m->separator || m->isSubmenu) return false;
            MenuItem chosen = *m;
            perform_(chosen);
            scheduleRefresh();
            return true;
        }
    }
    return false;
}

void WindowMenuBar::activate(const std::string& id) {
    QPointer<WindowMenuBar> self(this);
    trigger(id);
    // Asked for even when trigger refused, so that an outdated action is corrected. A click has
    // also flipped a checkable action's mark already, and the refresh sets it to the value again.
    if (self) scheduleRefresh();
}

}  // namespace vardel

#include "moc_window_menu_bar.cpp"
