#pragma once

// The keyboard order of a form: its tab stops chained in the order they stand on screen, row by
// row from the top and from the left within a row, so Tab and Shift+Tab go through every control
// as it is laid out whatever order the widgets were made in. Scroll areas that only frame the
// form's content are no stops of their own (the control that takes focus is scrolled into view):
// their content's stops are ordered as the content is laid out, scrolled or not, and go where the
// area stands, so that Tab reaches a field scrolled out of sight before what stands below it.

#include <vector>

class QWidget;

namespace vardel {

// The visible tab stops under root, in that order.
std::vector<QWidget*> visualTabStops(QWidget* root);
// Chains them (QWidget::setTabOrder) and returns them.
std::vector<QWidget*> chainTabStopsVisually(QWidget* root);

}  // namespace vardel
