#pragma once

// Helpers of the widget tests that read a window as assistive tools do: an element as role:name,
// and every element of a window whose state says it has the keyboard focus (a screen reader hears
// each of them; one is right).

#include <QAccessible>
#include <QAccessibleInterface>
#include <QStringList>
#include <QWidget>

namespace vardel::test {

// The element as "role:name", the role as its number.
inline QString describeElement(QAccessibleInterface* element) {
    return QString::number(element->role()) + QLatin1Char(':') + element->text(QAccessible::Name);
}

// Every element under this one (depth first, itself included) whose state says focused.
inline void collectFocused(QAccessibleInterface* element, QStringList& found, int depth = 0) {
    if (!element || depth > 24) return;
    if (element->state().focused) found << describeElement(element);
    for (int i = 0; i < element->childCount(); ++i) collectFocused(element->child(i), found, depth + 1);
}

inline QStringList focusedElements(QWidget& window) {
    QStringList found;
    collectFocused(QAccessible::queryAccessibleInterface(&window), found);
    return found;
}

}  // namespace vardel::test
