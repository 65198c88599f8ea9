#include "Vardel/browser/media_grid_groups.h"

#include <algorithm>
#include <unordered_map>

namespace vardel {

std::string gridBasePath(const BrowsingQuery& query) {
    if (query.scope) {
        if (query.scope->isCollection())
            return "library:collection:" + query.scope->collectionID.toString(QUuid::WithoutBraces).toUpper().toStdString();
        return "library:all";
    }
    if (!query.searchText.empty()) return "search:";
    return query.subfolder.value_or(std::string());
}

bool isFlatQuery(const BrowsingQuery& query) { return query.scope.has_value() || !query.searchText.empty(); }

namespace {

std::string parentOf(const std::string& relativePath) {
    const auto slash = relativePath.rfind('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

std::string firstComponent(const std::string& path) { return path.substr(0, path.find('/')); }

// The key for a parent folder (the path without its last component).
std::string keyForFolder(const std::string& dir, const std::string& basePath) {
    if (!basePath.empty()) {
        if (dir == basePath) return basePath;
        if (dir.size() > basePath.size() && dir.compare(0, basePath.size(), basePath) == 0 &&
            dir[basePath.size()] == '/')
            return basePath + "/" + firstComponent(dir.substr(basePath.size() + 1));
    }
    if (dir.empty()) return {};
    return firstComponent(dir);
}

}  // namespace

std::string gridGroupKey(const std::string& relativePath, const std::string& basePath) {
    return keyForFolder(parentOf(relativePath), basePath);
}

std::string gridGroupName(const std::string& key) {
    const auto slash = key.rfind('/');
    const std::string last = slash == std::string::npos ? key : key.substr(slash + 1);
    return last.empty() ? std::string("Root") : last;
}

std::vector<MediaGroup> groupGridRows(const std::vector<BrowsingQueries::MediaRow>& rows, const std::string& basePath,
                                      bool flat) {
    std::vector<MediaGroup> groups;
    std::unordered_map<std::string, std::size_t> groupOfKey;
    std::unordered_map<std::string, std::string> keyOfDir;  // one key computation per distinct folder
    for (const auto& row : rows) {
        std::string key;
        if (flat) {
            key = basePath;
        } else {
            std::string dir = parentOf(row.relativePath);
            auto known = keyOfDir.find(dir);
            if (known == keyOfDir.end()) known = keyOfDir.emplace(dir, keyForFolder(dir, basePath)).first;
            key = known->second;
        }
        auto found = groupOfKey.find(key);
        if (found == groupOfKey.end()) {
            found = groupOfKey.emplace(key, groups.size()).first;
            groups.push_back(MediaGroup{key, gridGroupName(key), key, {}});
        }
        groups[found->second].mediaIDs.push_back(row.id);
    }
    // Subfolder groups first, in first-appearance order; the base folder's own group last.
    std::stable_partition(groups.begin(), groups.end(), [&](const MediaGroup& g) { return g.path != basePath; });
    return groups;
}

MediaGridResult MediaGridResult::make(std::vector<BrowsingQueries::MediaRow> rows, const BrowsingQuery& query) {
    MediaGridResult r;
    r.basePath = gridBasePath(query);
    r.query = query;
    r.groups = groupGridRows(rows, r.basePath, isFlatQuery(query));
    r.shownIDs.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows) r.shownIDs.insert(row.id);
    for (const auto& g : r.groups) {
        if (g.path != r.basePath) continue;
        r.order = g.mediaIDs;
        break;
    }
    r.orderSet.reserve(static_cast<qsizetype>(r.order.size()));
    for (int i = 0; i < static_cast<int>(r.order.size()); ++i) {
        r.orderSet.insert(r.order[static_cast<std::size_t>(i)]);
        if (!r.indexByID.contains(r.order[static_cast<std::size_t>(i)])) r.indexByID.insert(r.order[static_cast<std::size_t>(i)], i);
    }
    r.rows = std::move(rows);
    return r;
}

}  // namespace vardel
