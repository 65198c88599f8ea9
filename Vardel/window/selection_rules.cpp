#include "Vardel/window/selection_rules.h"

#include <QHash>

#include <algorithm>

namespace vardel::selection_rules {

std::optional<QUuid> firstInOrder(const Order& order, const IdSet& ids) {
    if (ids.isEmpty()) return std::nullopt;
    for (const QUuid& id : order)
        if (ids.contains(id)) return id;
    return std::nullopt;
}

Toggle toggled(const IdSet& selected, const std::optional<QUuid>& anchor, const QUuid& id, const Order& order) {
    Toggle result{selected, anchor};
    if (selected.contains(id)) {
        result.ids.remove(id);
        if (anchor == id) result.anchor = firstInOrder(order, result.ids);
        return result;
    }
    result.ids.insert(id);
    result.anchor = id;
    return result;
}

std::optional<IdSet> range(const std::optional<QUuid>& from, const QUuid& target, const Order& order) {
    if (!from) return std::nullopt;
    std::optional<std::size_t> i, j;
    for (std::size_t k = 0; k < order.size() && (!i || !j); ++k) {
        if (!i && order[k] == *from) i = k;
        if (!j && order[k] == target) j = k;
    }
    if (!i || !j) return std::nullopt;
    IdSet ids;
    const auto [low, high] = std::minmax(*i, *j);
    ids.reserve(static_cast<qsizetype>(high - low + 1));
    for (std::size_t k = low; k <= high; ++k) ids.insert(order[k]);
    return ids;
}

Prune pruned(const IdSet& selected, const std::optional<QUuid>& anchor, const Order& order,
             const std::optional<IdSet>& visible) {
    IdSet orderIDs;
    if (!visible) orderIDs = IdSet(order.begin(), order.end());
    const IdSet& shown = visible ? *visible : orderIDs;
    Prune result;
    for (const QUuid& id : selected)
        if (shown.contains(id)) result.kept.insert(id);
    if (anchor && !shown.contains(*anchor)) {
        result.anchorMoves = true;
        result.anchor = firstInOrder(order, result.kept);
    }
    return result;
}

std::optional<QUuid> primaryID(const IdSet& ids, const std::optional<QUuid>& anchor, const Order& order) {
    if (ids.size() == 1) return *ids.begin();
    if (anchor && ids.contains(*anchor)) return anchor;
    return firstInOrder(order, ids);
}

std::optional<QUuid> nearestRemainingID(const IdSet& removing, const Order& order) {
    std::optional<std::size_t> first;
    for (std::size_t k = 0; k < order.size(); ++k)
        if (removing.contains(order[k])) {
            first = k;
            break;
        }
    if (!first) return std::nullopt;
    for (std::size_t k = *first + 1; k < order.size(); ++k)
        if (!removing.contains(order[k])) return order[k];
    if (*first > 0) return order[*first - 1];
    return std::nullopt;
}

}  // namespace vardel::selection_rules
