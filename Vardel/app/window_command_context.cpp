/*
 * Holds the values a window publishes for its menus and announces each store. Every setter
 * replaces its value before emitting changed(), so a slot that reads the context sees the new
 * state. The signal is sent even when the new value equals the old one.
 */
#include "Vardel/app/window_command_context.h"

#include <QUndoStack>
#include <QVariant>

namespace vardel {

// The window is the parent: the context is always made as the child of its window.
WindowCommandContext::~WindowCommandContext() {
    // The property is cleared only while it still names this context, so a context that has been
    // replaced does not wipe out its successor's entry.
    if (QObject* w = parent(); w && w->property(contextProperty).value<QObject*>() == this)
        w->setProperty(contextProperty, QVariant());
}

QUndoStack* WindowCommandContext::projectUndoStack() const {
    // The cast holds because the setter accepts nothing but a QUndoStack. The result is null once
    // the stack has been destroyed.
    return static_cast<QUndoStack*>(projectUndoStack_.data());
}

void WindowCommandContext::setProjectUndoStack(QUndoStack* stack) {
    // Kept as a QPointer, so the context does not own the stack; the stack's destruction empties
    // the pointer without emitting changed().
    projectUndoStack_ = stack;
    Q_EMIT changed();
}

void WindowCommandContext::setProjectWindowState(QObject* state) {
    projectWindowState_ = state;
    Q_EMIT changed();
}

void WindowCommandContext::setProjectID(const std::optional<QUuid>& id) {
    projectID_ = id;
    Q_EMIT changed();
}

void WindowCommandContext::setFindProjects(std::function<void()> action) {
    findProjects_ = std::move(action);
    Q_EMIT changed();
}

void WindowCommandContext::setOpenFolder(std::function<void()> action) {
    openFolder_ = std::move(action);
    Q_EMIT changed();
}

void WindowCommandContext::setPickerProjectActions(std::optional<PickerProjectActions> actions) {
    pickerProjectActions_ = std::move(actions);
    Q_EMIT changed();
}

void WindowCommandContext::setProjectMenu(std::optional<ProjectMenu> menu) {
    projectMenu_ = std::move(menu);
    Q_EMIT changed();
}

}  // namespace vardel

#include "moc_window_command_context.cpp"
