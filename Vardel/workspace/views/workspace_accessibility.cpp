/*
 * Tags widgets with a dynamic property and has Qt's accessibility layer report the tagged ones as
 * groupings, through a factory installed once per process.
 */
#include "Vardel/workspace/views/workspace_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include <mutex>

namespace vardel {

namespace {

constexpr char kGroupProperty[] = "vardelAccessibleGroup";

QAccessibleInterface* groupFactory(const QString&, QObject* object) {
    // Returning null leaves an untagged object to the other factories, so plain widgets keep their
    // usual interface.
    if (!object || !object->isWidgetType() || !object->property(kGroupProperty).toBool()) return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Grouping);
}

}  // namespace

void installWorkspaceAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(groupFactory); });
}

void markAccessibleGroup(QWidget& widget) {
    installWorkspaceAccessibility();
    widget.setProperty(kGroupProperty, true);
}

}  // namespace vardel
