#include "Vardel/sidebar/subfolder_tree.h"

#include "Vardel/store/text_folding.h"

#include <algorithm>

namespace vardel {

std::string parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastPathComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> ancestorPaths(const std::string& path) {
    std::vector<std::string> result;
    for (std::size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
        result.push_back(path.substr(0, pos));
    return result;
}

bool SubfolderTree::siblingLess(const std::string& left, const std::string& right,
                                const std::optional<std::string>& pinnedPath) {
    if (pinnedPath) {
        if (left == *pinnedPath) return right != *pinnedPath;
        if (right == *pinnedPath) return false;
    }
    const int order = localizedStandardCompare(left, right);
    if (order != 0) return order < 0;
    return left < right;
}

namespace {

// The sibling order of siblingLess for two children of one parent, from their names: the parent's
// path they share orders nothing.
bool childLess(const SubfolderNode& left, const SubfolderNode& right, const std::optional<std::string>& pinnedPath) {
    if (pinnedPath) {
        if (left.id == *pinnedPath) return right.id != *pinnedPath;
        if (right.id == *pinnedPath) return false;
    }
    const int order = localizedStandardCompare(left.name, right.name);
    if (order != 0) return order < 0;
    return left.name < right.name;
}

}  // namespace

SubfolderTree SubfolderTree::build(const std::map<std::string, std::int64_t>& directCounts,
                                   const std::vector<std::string>& diskFolders,
                                   const std::optional<std::string>& pinnedPath) {
    SubfolderTree tree;
    auto& nodes = tree.nodes_;
    auto& index = tree.index_;
    const auto find = [&](std::string_view path) {
        const auto it = index.find(path);
        return it == index.end() ? -1 : it->second;
    };
    // Adds a path with the ancestors it implies. Ancestors are made before their descendants, so
    // every node's index is above its parent's; the walk up stops at the first known ancestor, so
    // a path listed after its parent costs one look-up, however deep it lies.
    std::vector<std::size_t> missing;  // lengths of the path's unknown ancestors, nearest first
    const auto add = [&](const std::string& path, const std::int64_t* count) {
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
            return;
        if (const int known = find(path); known >= 0) {
            if (count) nodes[static_cast<std::size_t>(known)].imageCount = *count;
            return;
        }
        missing.assign(1, path.size());
        int parent = -1;
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
            if ((parent = find(std::string_view(path).substr(0, slash))) >= 0) break;
            missing.push_back(slash);
        }
        for (auto length = missing.rbegin(); length != missing.rend(); ++length) {
            const int i = static_cast<int>(nodes.size());
            SubfolderNode node;
            node.id = path.substr(0, *length);
            const auto slash = node.id.rfind('/');
            node.name = slash == std::string::npos ? node.id : node.id.substr(slash + 1);
            node.parent = parent;
            if (parent >= 0) {
                auto& p = nodes[static_cast<std::size_t>(parent)];
                node.depth = p.depth + 1;
                p.children.push_back(i);
            } else {
                tree.roots_.push_back(i);
            }
            index.emplace(node.id, i);
            nodes.push_back(std::move(node));
            parent = i;
        }
        if (count) nodes.back().imageCount = *count;
    };
    index.reserve(directCounts.size() + diskFolders.size());
    nodes.reserve(directCounts.size() + diskFolders.size());
    for (const auto& [path, count] : directCounts) add(path, &count);
    for (const auto& path : diskFolders) add(path, nullptr);

    const auto sortGroup = [&](std::vector<int>& group) {
        std::sort(group.begin(), group.end(), [&](int a, int b) {
            return childLess(nodes[static_cast<std::size_t>(a)], nodes[static_cast<std::size_t>(b)], pinnedPath);
        });
        for (std::size_t r = 0; r < group.size(); ++r) nodes[static_cast<std::size_t>(group[r])].row = int(r);
    };
    sortGroup(tree.roots_);
    for (auto& node : nodes) sortGroup(node.children);
    // Counts are summed bottom-up: a node's index is above its parent's.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (it->parent >= 0) nodes[static_cast<std::size_t>(it->parent)].imageCount += it->imageCount;
    return tree;
}

int SubfolderTree::indexOf(const std::string& path) const {
    const auto found = index_.find(path);
    return found == index_.end() ? -1 : found->second;
}

std::unordered_set<std::string> SubfolderTree::parentIDs() const {
    std::unordered_set<std::string> ids;
    for (const auto& node : nodes_)
        if (!node.children.empty()) ids.insert(node.id);
    return ids;
}

}  // namespace vardel
