#include "Vardel/sidebar/subfolder_tree.h"

#include "Vardel/support/text_folding.h"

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
bool childLess(int left, int right, const std::vector<SubfolderNode>& nodes, int pinned) {
    if (pinned >= 0) {
        if (left == pinned) return right != pinned;
        if (right == pinned) return false;
    }
    const auto& leftName = nodes[static_cast<std::size_t>(left)].name;
    const auto& rightName = nodes[static_cast<std::size_t>(right)].name;
    const int order = localizedStandardCompare(leftName, rightName);
    if (order != 0) return order < 0;
    return leftName < rightName;
}

}  // namespace

SubfolderTree SubfolderTree::build(const std::map<std::string, std::int64_t>& directCounts,
                                   const FolderList& diskFolders,
                                   const std::optional<std::string>& pinnedPath) {
    SubfolderTree tree;
    auto& nodes = tree.nodes_;
    auto& folders = tree.folders_;
    // Adds a folder below parent (-1 at the top), or finds it. Parents are made before their
    // children, so every node's index is above its parent's.
    const auto add = [&](int parent, std::string_view name) {
        if (const int known = folders.find(parent, name); known >= 0) return known;
        const int i = folders.add(parent, std::string(name));
        SubfolderNode node;
        node.name = std::string(name);
        node.parent = parent;
        if (parent >= 0) {
            auto& p = nodes[static_cast<std::size_t>(parent)];
            node.depth = p.depth + 1;
            p.children.push_back(i);
        } else {
            tree.roots_.push_back(i);
        }
        nodes.push_back(std::move(node));
        return i;
    };
    nodes.reserve(directCounts.size() + diskFolders.size());
    for (const auto& [path, count] : directCounts) {
        if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos)
            continue;
        int folder = -1;
        for (std::size_t start = 0;;) {
            const std::size_t slash = path.find('/', start);
            folder = add(folder, std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                 : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        nodes[static_cast<std::size_t>(folder)].imageCount = count;
    }
    // The disk's folders come parents first: each one's parent is already a node.
    std::vector<int> nodeOf(diskFolders.size(), -1);
    for (std::size_t i = 0; i < diskFolders.size(); ++i) {
        const int listed = diskFolders.parent(static_cast<int>(i));
        const int parent = listed == FolderList::top ? -1 : nodeOf[static_cast<std::size_t>(listed)];
        if (listed != FolderList::top && parent < 0) continue;
        nodeOf[i] = add(parent, diskFolders.name(static_cast<int>(i)));
    }

    const int pinned = pinnedPath ? tree.indexOf(*pinnedPath) : -1;
    const auto sortGroup = [&](std::vector<int>& group) {
        std::sort(group.begin(), group.end(), [&](int a, int b) { return childLess(a, b, nodes, pinned); });
        for (std::size_t r = 0; r < group.size(); ++r) nodes[static_cast<std::size_t>(group[r])].row = int(r);
    };
    sortGroup(tree.roots_);
    for (auto& node : nodes) sortGroup(node.children);
    // Counts are summed bottom-up: a node's index is above its parent's.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (it->parent >= 0) nodes[static_cast<std::size_t>(it->parent)].imageCount += it->imageCount;
    return tree;
}

bool SubfolderTree::hasChildren(std::string_view path) const {
    const int index = indexOf(path);
    return index >= 0 && !nodes_[static_cast<std::size_t>(index)].children.empty();
}

}  // namespace vardel
