#pragma once

// Item views whose rows carry actions of their own (a row's menu commands, a default press):
// a list, tree or table view that also derives from AccessibleItemActions reaches accessibility as
// a list, tree or table whose children are its shown rows' cells in view order (a tree's after
// its header's sections; a table's after its corner and column header's sections, each row led
// by its row header's section; numbered as the view's own focus and selection events number
// them), each one element named by its cell's accessible text (else its display text), described
// by the view's hint, and offering the actions the view gives for it; a table also gives its
// cells by row and column, its headers and its selection through the table interface. A view that
// selects rows offers "Toggle" (select the row) first. While the view has the keyboard focus its
// current row (a table's current cell) is the one element reported focused (and announced so
// when the view takes the focus); while it does not, no row is. The children follow the rows the
// view shows now; they are made when asked for and dropped when their rows go.
// Installed with the other component factories, and by such a view's owner before the view is made.

#include <QString>

#include <functional>
#include <vector>

class QModelIndex;

namespace vardel {

struct AccessibleItemAction {
    QString name;
    std::function<void()> run;
};

// Mixed into an item view: the owner sets what its rows offer.
class AccessibleItemActions {
public:
    virtual ~AccessibleItemActions() = default;
    std::function<std::vector<AccessibleItemAction>(const QModelIndex& index)> accessibleItemActions;
    std::function<QString(const QModelIndex& index)> accessibleItemHint;
};

void installItemViewAccessibility();

}  // namespace vardel
