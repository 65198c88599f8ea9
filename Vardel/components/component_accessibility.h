#pragma once

// Accessibility of the composite controls: a stepper or a segmented row is one element with a
// label, a value, a hint and increase/decrease actions, however many widgets draw it. One element
// reports the keyboard focus, the one the user is on: a stepper field's text field, not the field
// too; a text editor, not its viewport too. The factory is installed once, before the first window
// shows.

namespace vardel {

// A widget with this dynamic property (a text) reports it as its accessible value.
inline constexpr char kAccessibleValueProperty[] = "vardelAccessibleValue";

void installComponentAccessibility();

}  // namespace vardel
