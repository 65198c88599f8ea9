#pragma once

// The arithmetic of a selection over the order in which a browser shows its items: ranges,
// toggles, pruning to what is shown, a representative id and what to open after removal. An order
// may hold an id twice (its first position counts) and the selection may hold ids outside it.
// Every function is linear in the order and the selection.

#include <QSet>
#include <QUuid>

#include <optional>
#include <vector>

namespace vardel::selection_rules {

using IdSet = QSet<QUuid>;
using Order = std::vector<QUuid>;

// The first id of the order that is in the set.
std::optional<QUuid> firstInOrder(const Order& order, const IdSet& ids);

struct Toggle {
    IdSet ids;
    std::optional<QUuid> anchor;
    friend bool operator==(const Toggle&, const Toggle&) = default;
};

// A command-click on id: a selected id leaves (the anchor stays unless it was that id, then it
// moves to the first remaining id of the order, else none); an unselected id joins and anchors.
Toggle toggled(const IdSet& selected, const std::optional<QUuid>& anchor, const QUuid& id, const Order& order);

// The ids of the order from the first position of from through the first position of target (in
// either direction, both included); none without from or when either is not in the order.
std::optional<IdSet> range(const std::optional<QUuid>& from, const QUuid& target, const Order& order);

struct Prune {
    IdSet kept;                   // the selected ids that are visible
    bool anchorMoves = false;     // the anchor is no longer visible
    std::optional<QUuid> anchor;  // where it moves then: the first kept id of the order, or none
};

// The selection kept when only visible (else the order's ids) are shown.
Prune pruned(const IdSet& selected, const std::optional<QUuid>& anchor, const Order& order,
             const std::optional<IdSet>& visible);

// The only id of a one-id set; else the anchor when the set holds it; else the first id of the
// order in the set; else none.
std::optional<QUuid> primaryID(const IdSet& ids, const std::optional<QUuid>& anchor, const Order& order);

// After removing ids: the first id after the first removed position that is not removed, else the
// id just before that position, else none (also when no id of the order is removed).
std::optional<QUuid> nearestRemainingID(const IdSet& removing, const Order& order);

}  // namespace vardel::selection_rules
