#pragma once

// What a window offers to its own menu bar and shortcuts: each top-level window carries one
// context, and the menus built for that window act through it. A project window publishes its
// undo stack and window state; the picker publishes its folder opening, its project search and
// the actions on the project it offers. A value that is absent makes the menu fall back (Open
// Folder… runs the application's own folder choice) or disable the item.
//
// What needs the window itself (making a context for a window, finding the context of a widget's
// window or of the active window) is the shell's (shell/window_command_context_window.cpp); the
// published values and their change signal are widget-free, for the window models that publish.

#include "Vardel/app/app_menus.h"
#include "Vardel/app/project_card_action.h"

#include <QObject>
#include <QPointer>
#include <QUuid>

#include <functional>
#include <optional>

class QUndoStack;
class QWidget;

namespace vardel {

class WindowCommandContext : public QObject {
    Q_OBJECT
public:
    // Attaches a new context to the window (as its child); the window's existing one is replaced.
    explicit WindowCommandContext(QWidget* window);
    ~WindowCommandContext() override;

    // The context of the window that holds widget, or null.
    static WindowCommandContext* of(const QWidget* widget);
    // The context of the application's active window, or null when no window is active.
    static WindowCommandContext* active();

    QWidget* window() const;

    QUndoStack* projectUndoStack() const;
    void setProjectUndoStack(QUndoStack* stack);

    // The project window's state object (the project window publishes it); null elsewhere.
    QObject* projectWindowState() const { return projectWindowState_; }
    void setProjectWindowState(QObject* state);
    const std::optional<QUuid>& projectID() const { return projectID_; }
    void setProjectID(const std::optional<QUuid>& id);

    const std::function<void()>& findProjects() const { return findProjects_; }
    void setFindProjects(std::function<void()> action);
    const std::function<void()>& openFolder() const { return openFolder_; }
    void setOpenFolder(std::function<void()> action);
    const std::optional<PickerProjectActions>& pickerProjectActions() const { return pickerProjectActions_; }
    void setPickerProjectActions(std::optional<PickerProjectActions> actions);

    // What a project window offers its menus: its state as the menus read it, and the commands
    // that act on it. Unset, every item that needs a project window is disabled.
    struct ProjectMenu {
        std::function<ProjectMenuState()> state;
        std::function<void(const MenuItem& item)> perform;
    };
    const std::optional<ProjectMenu>& projectMenu() const { return projectMenu_; }
    void setProjectMenu(std::optional<ProjectMenu> menu);

Q_SIGNALS:
    // Any published value changed: menus recompute their enabled states.
    void changed();

private:
    // The window's property that holds its context.
    static constexpr auto contextProperty = "vardelCommandContext";

    QPointer<QObject> projectUndoStack_;
    QPointer<QObject> projectWindowState_;
    std::optional<QUuid> projectID_;
    std::function<void()> findProjects_;
    std::function<void()> openFolder_;
    std::optional<PickerProjectActions> pickerProjectActions_;
    std::optional<ProjectMenu> projectMenu_;
};

}  // namespace vardel
