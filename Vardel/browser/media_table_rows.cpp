#include "Vardel/browser/media_table_rows.h"

#include <QHash>

#include <algorithm>

namespace vardel {

const std::string& LibraryRow::Key::path() const {
    static const std::string none;
    return isFolder() ? std::get<std::string>(value_) : none;
}

size_t qHash(const LibraryRow::Key& key, size_t seed) noexcept {
    if (key.isFolder()) return qHashMulti(seed, 0, QByteArrayView(key.path().data(), qsizetype(key.path().size())));
    return qHashMulti(seed, 1, key.mediaID());
}

LibraryRowKeys tableSelectionKeys(const QSet<QUuid>& mediaIDs, const std::optional<std::string>& folderPath) {
    LibraryRowKeys keys;
    keys.reserve(mediaIDs.size() + 1);
    for (const QUuid& id : mediaIDs) keys.insert(LibraryRow::Key::media(id));
    if (folderPath) keys.insert(LibraryRow::Key::folder(*folderPath));
    return keys;
}

TableSelection resolveTableSelection(const LibraryRowKeys& next, const LibraryRowKeys& previous) {
    std::vector<std::string> folders;
    std::vector<std::string> addedFolders;
    QSet<QUuid> media;
    bool mediaAdded = false;
    for (const auto& key : next) {
        const bool added = !previous.contains(key);
        if (key.isFolder()) {
            folders.push_back(key.path());
            if (added) addedFolders.push_back(key.path());
        } else {
            media.insert(key.mediaID());
            mediaAdded = mediaAdded || added;
        }
    }
    TableSelection result;
    if (folders.empty()) {
        result.mediaIDs = std::move(media);
        return result;
    }
    if (!media.isEmpty() && (addedFolders.empty() || mediaAdded)) {
        result.mediaIDs = std::move(media);
        return result;
    }
    const auto& pool = addedFolders.empty() ? folders : addedFolders;
    result.folderPath = *std::min_element(pool.begin(), pool.end());
    return result;
}

TableOpenTarget tableOpenTarget(const LibraryRowKeys& keys, const std::vector<QUuid>& displayOrder) {
    TableOpenTarget target;
    if (keys.size() == 1 && keys.begin()->isFolder()) {
        target.folderPath = keys.begin()->path();
        return target;
    }
    QSet<QUuid> media;
    for (const auto& key : keys)
        if (key.isMedia()) media.insert(key.mediaID());
    if (media.isEmpty()) return target;
    // The walk stops at the first selected id of the order, whether or not it still resolves.
    const auto first = std::find_if(displayOrder.begin(), displayOrder.end(),
                                    [&](const QUuid& id) { return media.contains(id); });
    if (first != displayOrder.end()) target.mediaID = *first;
    return target;
}

TableMenuTargets tableMenuTargets(const LibraryRowKeys& keys, const std::vector<QUuid>& displayOrder) {
    TableMenuTargets targets;
    QSet<QUuid> media;
    for (const auto& key : keys) {
        if (key.isMedia()) {
            media.insert(key.mediaID());
        } else if (!targets.folderPath || key.path() < *targets.folderPath) {
            targets.folderPath = key.path();
        }
    }
    if (media.isEmpty()) return targets;
    targets.mediaIDs.reserve(static_cast<std::size_t>(media.size()));
    QSet<QUuid> placed;
    for (const QUuid& id : displayOrder) {
        if (!media.contains(id)) continue;
        targets.mediaIDs.push_back(id);
        placed.insert(id);
        if (placed.size() == media.size()) break;
    }
    // Selected media that are not shown follow, in an order that does not depend on the set's.
    std::vector<QUuid> rest;
    for (const QUuid& id : media)
        if (!placed.contains(id)) rest.push_back(id);
    std::sort(rest.begin(), rest.end());
    targets.mediaIDs.insert(targets.mediaIDs.end(), rest.begin(), rest.end());
    return targets;
}

}  // namespace vardel
