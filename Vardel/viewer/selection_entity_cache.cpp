#include "Vardel/viewer/selection_entity_cache.h"

#include "Vardel/store/schema/media_entity.h"
#include "Vardel/window/selection_model.h"

#include <QHash>

#include <algorithm>

namespace vardel {

std::vector<std::shared_ptr<MediaEntity>> SelectionEntityCache::entities(const QSet<QUuid>& ids,
                                                                         const std::vector<QUuid>& order,
                                                                         const Fetch& fetch) {
    const bool allLive = std::all_of(entities_.begin(), entities_.end(), [](const auto& m) { return isLive(m.get()); });
    if (key_ && allLive && key_->ids == ids && key_->order == order) return entities_;

    std::vector<std::shared_ptr<MediaEntity>> base;
    const bool subset = key_ && allLive && std::all_of(ids.begin(), ids.end(), [&](const QUuid& id) {
                            return key_->ids.contains(id);
                        });
    if (subset) {
        for (const auto& m : entities_)
            if (ids.contains(m->id())) base.push_back(m);
    } else {
        base = fetch ? fetch(std::vector<QUuid>(ids.begin(), ids.end())) : decltype(base){};
    }

    QHash<QUuid, std::shared_ptr<MediaEntity>> byID;
    for (const auto& m : base)
        if (!byID.contains(m->id())) byID.insert(m->id(), m);
    std::vector<std::shared_ptr<MediaEntity>> result;
    QSet<QUuid> placed;
    for (const QUuid& id : order) {
        const auto it = byID.constFind(id);
        if (it == byID.constEnd() || placed.contains(id)) continue;
        result.push_back(*it);
        placed.insert(id);
    }
    for (const auto& m : base)
        if (!placed.contains(m->id())) {
            result.push_back(m);
            placed.insert(m->id());
        }
    entities_ = result;
    key_ = Key{ids, order};
    return result;
}

}  // namespace vardel
