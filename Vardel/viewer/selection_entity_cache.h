#pragma once

// The compare mosaic's records of the selected ids in display order (those outside the order
// last). It answers again without fetching while the ids and the order stay the same and every
// record is live, and serves a shrunk selection from what it holds; otherwise it fetches.

#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardel {

class MediaEntity;

class SelectionEntityCache {
public:
    using Fetch = std::function<std::vector<std::shared_ptr<MediaEntity>>(const std::vector<QUuid>&)>;

    std::vector<std::shared_ptr<MediaEntity>> entities(const QSet<QUuid>& ids, const std::vector<QUuid>& order,
                                                       const Fetch& fetch);

private:
    struct Key {
        QSet<QUuid> ids;
        std::vector<QUuid> order;
    };
    std::optional<Key> key_;
    std::vector<std::shared_ptr<MediaEntity>> entities_;
};

}  // namespace vardel
