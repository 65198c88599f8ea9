#pragma once

// A window's own menu bar, built from the menu values of that window. Before a menu shows, and
// whenever the window's context or a setting changes (coalesced on the next turn of the event
// loop), the values are asked for again: titles, shortcuts, enabled and checked states follow,
// so a disabled item's shortcut never fires. An item that is triggered asks again and acts only
// when it (and the sub-menu it sits in) is still there and enabled.

#include "Vardel/app/app_menus.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;

namespace vardel {

class WindowMenuBar : public QObject {
    Q_OBJECT
public:
    using Inputs = std::function<MenuInputs()>;
    using Perform = std::function<void(const MenuItem& item)>;

    // Puts a new menu bar into the window; the object is the window's child.
    WindowMenuBar(QMainWindow& window, Inputs inputs, Perform perform);

    QMenuBar* menuBar() const { return bar_; }
    // Recomputes every menu now.
    void refresh();
    // Recomputes on the next turn of the event loop (changes in a burst count once).
    void scheduleRefresh();
    // The action of an item id, or null.
    QAction* action(const std::string& id) const;
    // Acts as a click on the item would (tests and the keyboard go the same way).
    bool trigger(const std::string& id);

private:
    void fill(QMenu& menu, const std::vector<MenuItem>& items);
    void update(const std::vector<MenuItem>& items);
    void activate(const std::string& id);

    QPointer<QMainWindow> window_;
    QMenuBar* bar_ = nullptr;
    Inputs inputs_;
    Perform perform_;
    std::map<std::string, QPointer<QMenu>> menus_;
    std::map<std::string, std::vector<std::string>> layout_;
    std::map<std::string, QPointer<QAction>> actions_;
    bool scheduled_ = false;
};

}  // namespace vardel
