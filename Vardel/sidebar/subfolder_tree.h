#pragma once

// The sidebar's folder tree as one flat, immutable value: every folder below the project folder
// that exists on disk or holds media, with the media of its whole subtree counted. Built off the
// GUI thread (iteratively, so depth costs no stack) and handed to the item model whole.
//
// Paths are relative to the project folder: components joined with "/", no leading or trailing
// "/"; the project folder itself is never a node. A node keeps its own name and its parent, never
// its whole path, so the tree grows with the number of folders however deep they lie; a node's
// path is made when asked for.

#include "Vardel/watching/folder_list.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

struct SubfolderNode {
    std::string name;  // the folder's own name: the last component of its path
    int depth = 0;     // 0 for a folder directly in the project folder
    std::int64_t imageCount = 0;  // media of this folder and every folder below it
    int parent = -1;              // index of the parent node; -1 at the top
    int row = 0;                  // index among its siblings
    std::vector<int> children;    // indexes, in sibling order
};

class SubfolderTree {
public:
    // Direct counts (folder to its own media), the folders on disk and the folder sorted first
    // among its siblings (the one being named).
    static SubfolderTree build(const std::map<std::string, std::int64_t>& directCounts,
                               const FolderList& diskFolders,
                               const std::optional<std::string>& pinnedPath = std::nullopt);

    const std::vector<SubfolderNode>& nodes() const { return nodes_; }
    const std::vector<int>& roots() const { return roots_; }
    const SubfolderNode& node(int index) const { return nodes_[static_cast<std::size_t>(index)]; }
    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    // The node of a path, or -1.
    int indexOf(std::string_view path) const { return folders_.find(path); }
    // The relative path of a node.
    std::string path(int index) const { return folders_.path(index); }
    // Whether the folder at path is in the tree with at least one folder below it.
    bool hasChildren(std::string_view path) const;

    // The sibling order: the pinned path first, then file-manager order (case-insensitive, digit
    // runs by value), then plain byte order so that names the first order ties ("a" and "A") keep
    // one order. True when left comes before right.
    static bool siblingLess(const std::string& left, const std::string& right,
                            const std::optional<std::string>& pinnedPath);

private:
    std::vector<SubfolderNode> nodes_;
    std::vector<int> roots_;
    // The same folders by parent and name, for finding a path: node i is folder i.
    FolderList folders_;
};

// The parent of a relative path ("" for a top-level one), and the proper ancestors of a path,
// nearest to the top first.
std::string parentPath(const std::string& path);
std::vector<std::string> ancestorPaths(const std::string& path);
std::string lastPathComponent(const std::string& path);

}  // namespace vardel
