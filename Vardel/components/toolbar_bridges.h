#pragma once

// Two helpers that adjust what a window's toolkit parts do by themselves.
//
// ToolbarItemVisibility hides and shows the items of a window's toolbars by their identifier (the
// action's object name, a ToolbarItemID raw value such as "share") and keeps them so when
// something shows them again. Ten items are managed; the others of the application are never
// touched, and neither are the toolbar's own items (separators, Qt's internal ones). Items with a
// name of nobody's are hidden with hidesAnonymous.
//
// TitleDragPriority finds the window's title area (the widget named kTitleContainerName outside the
// central widget) and switches off the press delay that a kinetic scroller puts on its left mouse
// button, so a press on the title is delivered at once; it checks again whenever the window lays
// itself out, so a scroller made anew is adjusted again.

#include "Vardel/support/toolbar_item_id.h"

#include <QObject>
#include <QPointer>

#include <set>

class QAction;
class QWidget;

namespace vardel {

class ToolbarItemVisibility : public QObject {
    Q_OBJECT
public:
    explicit ToolbarItemVisibility(QWidget* window);

    // The ten items whose visibility is managed.
    static const std::set<ToolbarItemID>& managedItems();

    // Stores the state and applies it in the next turn of the event loop.
    void update(std::set<ToolbarItemID> hiddenIDs, bool hidesAnonymous);
    // Applies the stored state now.
    void apply();
    // Toolbars being watched (a window without a toolbar gets none).
    int watchedToolbars() const { return static_cast<int>(toolbars_.size()); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void watchToolbars();

    QPointer<QWidget> window_;
    std::set<ToolbarItemID> hidden_;
    bool hidesAnonymous_ = false;
    bool applying_ = false;
    bool scheduled_ = false;
    std::set<QObject*> toolbars_;
    std::set<QAction*> watchedActions_;
};

inline constexpr char kTitleContainerName[] = "titleContainer";

class TitleDragPriority : public QObject {
    Q_OBJECT
public:
    explicit TitleDragPriority(QWidget* window);

    // The title area last adjusted; null when none was found.
    QWidget* configured() const { return configured_; }
    // Looks for the title area unless the one adjusted before is still adjusted.
    void check();
    // Whether a widget's press delay is off (it has a scroller that does not delay presses).
    static bool isAdjusted(QWidget* titleArea);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    QPointer<QWidget> configured_;
};

}  // namespace vardel
