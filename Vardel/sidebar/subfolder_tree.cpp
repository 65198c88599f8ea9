#include "Vardel/sidebar/subfolder_tree.h"

#include "Vardel/library/text_folding.h"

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

SubfolderTree SubfolderTree::build(const std::map<std::string, std::int64_t>& directCounts,
                                   const std::vector<std::string>& diskFolders,
                                   const std::optional<std::string>& pinnedPath) {
    SubfolderTree tree;
    auto& nodes = tree.nodes_;
    auto& index = tree.index_;
    // Every path that gets a node, with the ancestors they imply; a node's parent exists before it
    // is linked, since ancestors are added first.
    auto add = [&](const std::string& path) {
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
            return;
        if (index.count(path)) return;
        // The missing ancestors, nearest first: the walk stops at the first one known, so a path
        // listed after its parent costs one look-up, however deep it lies.
        std::vector<std::string> missing{path};
        for (std::string parent = parentPath(path); !parent.empty() && !index.count(parent); parent = parentPath(parent))
            missing.push_back(parent);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            index.emplace(*it, static_cast<int>(nodes.size()));
            nodes.push_back(SubfolderNode{*it, lastPathComponent(*it), 0, 0, -1, 0, {}});
        }
    };
    index.reserve(directCounts.size() + diskFolders.size());
    nodes.reserve(directCounts.size() + diskFolders.size());
    for (const auto& [path, count] : directCounts) add(path);
    for (const auto& path : diskFolders) add(path);

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto& node = nodes[i];
        if (const auto found = directCounts.find(node.id); found != directCounts.end()) node.imageCount = found->second;
        const std::string parent = parentPath(node.id);
        if (parent.empty()) {
            tree.roots_.push_back(static_cast<int>(i));
        } else {
            node.parent = index.at(parent);
            nodes[static_cast<std::size_t>(node.parent)].children.push_back(static_cast<int>(i));
        }
    }
    auto sortGroup = [&](std::vector<int>& group) {
        std::sort(group.begin(), group.end(), [&](int a, int b) {
            return siblingLess(nodes[static_cast<std::size_t>(a)].id, nodes[static_cast<std::size_t>(b)].id,
                               pinnedPath);
        });
        for (std::size_t r = 0; r < group.size(); ++r) nodes[static_cast<std::size_t>(group[r])].row = int(r);
    };
    sortGroup(tree.roots_);
    // Depths and the order of a walk from the top, without recursion; counts are then summed
    // bottom-up along that order reversed.
    std::vector<int> order;
    order.reserve(nodes.size());
    for (int r : tree.roots_) order.push_back(r);
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto& node = nodes[static_cast<std::size_t>(order[i])];
        sortGroup(node.children);
        for (int child : node.children) {
            nodes[static_cast<std::size_t>(child)].depth = node.depth + 1;
            order.push_back(child);
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const auto& node = nodes[static_cast<std::size_t>(*it)];
        if (node.parent >= 0) nodes[static_cast<std::size_t>(node.parent)].imageCount += node.imageCount;
    }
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
