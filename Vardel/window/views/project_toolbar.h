#pragma once

// The project window's toolbar: its items in the user's arrangement, each an action named by its
// item id (so the window's item visibility can hide it), with the looks, tooltips and enabling of
// the toolbar model; the sort, rating, colour-label, collections and More menus are built each
// time they open. The scan indicator sits after the items as an item without a name. Thin: every
// action goes to the window's state.

#include "Vardel/support/toolbar_item_id.h"

#include <QToolBar>

#include <functional>
#include <map>
#include <vector>

class QMenu;
class QUndoStack;

namespace vardel {

class AppSettings;
class IconSegmentedSwitch;
class ProjectViewModel;
class ProjectWindowState;
class ScanToolbarIndicator;
class ToolbarItemVisibility;

class ProjectToolbar : public QToolBar {
    Q_OBJECT
public:
    ProjectToolbar(ProjectWindowState& state, ProjectViewModel& model, AppSettings& defaults, QUndoStack* undoStack,
                   QWidget* parent = nullptr);

    // Looks again at the window's state.
    void refresh();
    // Builds the items again from the stored arrangement.
    void rebuild();

    QAction* action(ToolbarItemID id) const;
    // Places the window's task item (the pill of its running tasks) at the end of the toolbar,
    // named "generationProgress"; it shows while the window has task work in the library section.
    void setTaskItem(QWidget* item);
    QAction* taskItemAction() const { return taskAction_; }
    ScanToolbarIndicator* scanIndicator() const { return indicator_; }
    const std::vector<ToolbarItemID>& arrangement() const { return arrangement_; }

    // The menus as they are built when opened (tests read them without opening them).
    void fillSortMenu(QMenu& menu);
    void fillRatingMenu(QMenu& menu);
    void fillLabelMenu(QMenu& menu);
    void fillCollectionsMenu(QMenu& menu);
    void fillMoreMenu(QMenu& menu);

    // Opens the customisation dialog over the window (not modal).
    void customize();

    // Moves the focus on from the toolbar in the window's order (Tab, or Shift+Tab when next is
    // false); answers whether it did. Unset: the toolbar's own order.
    std::function<bool(bool next)> focusStep;

Q_SIGNALS:
    void arrangementChanged();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QAction* makeItem(ToolbarItemID id);
    QAction* menuItem(ToolbarItemID id, void (ProjectToolbar::*fill)(QMenu&));

    ProjectWindowState& state_;
    ProjectViewModel& model_;
    AppSettings& defaults_;
    QUndoStack* undoStack_;
    std::vector<ToolbarItemID> arrangement_;
    std::map<ToolbarItemID, QAction*> actions_;
    IconSegmentedSwitch* layoutSwitch_ = nullptr;
    ScanToolbarIndicator* indicator_ = nullptr;
    QAction* indicatorAction_ = nullptr;
    QAction* separator_ = nullptr;
    QAction* taskAction_ = nullptr;
    ToolbarItemVisibility* visibility_ = nullptr;
};

}  // namespace vardel
