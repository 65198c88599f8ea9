#pragma once

// Item views whose rows carry actions of their own (a row's menu commands, a default press):
// a list or tree view that also derives from AccessibleItemActions reaches accessibility as a list
// (or tree) whose children are its shown rows in view order (a tree's after its header's sections,
// numbered as the view's own focus and selection events number them), each one element named by
// its row's accessible text (else its display text), described by the view's hint, and offering the
// actions the view gives for it. A view that selects rows offers "Toggle" (select the row) first.
// While the view has the keyboard focus its current row is the one element reported focused (and
// announced so when the view takes the focus); while it does not, no row is. The children follow
// the rows the view shows now; they are made when asked for and dropped when the rows change.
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
