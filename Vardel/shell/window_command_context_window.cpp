// The window side of WindowCommandContext: attaching a context to its window, and finding the
// context of a widget's window or of the active window.
#include "Vardel/app/window_command_context.h"

#include <QApplication>
#include <QWidget>

namespace vardel {

WindowCommandContext::WindowCommandContext(QWidget* window) : QObject(window) {
    if (auto* old = of(window); old && old != this) old->deleteLater();
    window->setProperty(contextProperty, QVariant::fromValue<QObject*>(this));
}

WindowCommandContext* WindowCommandContext::of(const QWidget* widget) {
    if (!widget) return nullptr;
    const QWidget* top = widget->window();
    return qobject_cast<WindowCommandContext*>(top->property(contextProperty).value<QObject*>());
}

WindowCommandContext* WindowCommandContext::active() { return of(QApplication::activeWindow()); }

QWidget* WindowCommandContext::window() const { return qobject_cast<QWidget*>(parent()); }

}  // namespace vardel
