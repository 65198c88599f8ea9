/*
 * Ties a command context to a window through a dynamic property on that window, so that code
 * holding any widget inside it can reach the context. The setters store what the window offers to
 * commands and then emit changed(), so listeners read the new value.
 */
#include "Vardel/shell/window_command_context.h"

#include <QApplication>
#include <QUndoStack>
#include <QWidget>

namespace vardel {

namespace {
constexpr auto contextProperty = "vardelCommandContext";
}

WindowCommandContext::WindowCommandContext(QWidget* window) : QObject(window) {
    // The old context must be looked up before the property is overwritten below. It is deleted
    // later, from the event loop, so for a while both exist.
    if (auto* old = of(window); old && old != this) old->deleteLater();
    window->setProperty(contextProperty, QVariant::fromValue<QObject*>(this));
}

WindowCommandContext::~WindowCommandContext() {
    // A replaced context dies after its successor has registered; without this comparison it would
    // erase the successor's entry.
    if (auto* w = window(); w && w->property(contextProperty).value<QObject*>() == this)
        w->setProperty(contextProperty, QVariant());
}

WindowCommandContext* WindowCommandContext::of(const QWidget* widget) {
    if (!widget) return nullptr;
    const QWidget* top = widget->window();
    // A window without the property yields null here, so callers must check.
    return qobject_cast<WindowCommandContext*>(top->property(contextProperty).value<QObject*>());
}

WindowCommandContext* WindowCommandContext::active() { return of(QApplication::activeWindow()); }

QWidget* WindowCommandContext::window() const { return qobject_cast<QWidget*>(parent()); }

QUndoStack* WindowCommandContext::projectUndoStack() const {
    // The cast holds because the setter accepts nothing but a QUndoStack.
    return static_cast<QUndoStack*>(projectUndoStack_.data());
}

void WindowCommandContext::setProjectUndoStack(QUndoStack* stack) {
    projectUndoStack_ = stack;
    // Emitted even when the same stack is set again.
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

// Passing nullopt withdraws the actions, and that is announced too.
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
