#pragma once

// Folders below one folder as a tree of names: each folder is kept as its parent and its own name,
// never by its whole path, so what a listing keeps grows with the number of folders however deep
// they lie (a chain of 4,000 folders costs 4,000 names, not 4,000 paths of up to 4,000 names each).
// A parent always comes before its children. Relative paths are made on demand: components
// joined with "/", no leading or trailing "/".

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vardel {

class FolderList {
public:
    // The parent of a folder directly below the listed folder.
    static constexpr int top = -1;

    FolderList() = default;
    // The folders of the given relative paths and every folder above them, in that order.
    static FolderList fromPaths(const std::vector<std::string>& paths);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    int parent(int folder) const { return entries_[static_cast<std::size_t>(folder)].parent; }
    const std::string& name(int folder) const { return entries_[static_cast<std::size_t>(folder)].name; }

    // The folder called name directly in parent (top for the listed folder itself), or -1.
    int find(int parent, std::string_view name) const;
    // The folder at a relative path, or -1 (also for an empty or malformed path).
    int find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path) >= 0; }

    // Adds the folder called name in parent, or finds it: its index. name is a single component.
    int add(int parent, std::string name);
    // Adds the folder at a relative path with every folder above it: its index, or -1 for an empty
    // or malformed path ("/a", "a/", "a//b").
    int addPath(std::string_view path);

    // Gives a folder, with everything below it, a new parent and name. Afterwards the list's order
    // no longer tells that a parent comes first.
    void reattach(int folder, int parent, std::string name);

    // The relative path of a folder (made now: as long as the folder lies deep).
    std::string path(int folder) const;
    // How many folders lie above it: 0 for a folder directly in the listed folder.
    int depth(int folder) const;
    // Every folder's relative path, in listing order. For short lists (tests, messages): the paths of
    // a deep chain together are as long as the square of its depth.
    std::vector<std::string> paths() const;

private:
    struct Entry {
        int parent = top;
        std::string name;
    };
    static std::size_t keyOf(int parent, std::string_view name);

    std::vector<Entry> entries_;
    // Hash of (parent, name) to the folders that have it; the names are compared on a hit.
    std::unordered_multimap<std::size_t, int> index_;
};

}  // namespace vardel
