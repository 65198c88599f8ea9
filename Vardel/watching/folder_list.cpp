/*
 * A folder is known by its position in entries_, and index_ leads from a hash of its parent and
 * name to that position. Paths are taken apart one component at a time, each lookup starting from
 * the folder the last one gave, and put together again by climbing the parents up to top. Entries
 * are only appended, so a folder's number stays good; whatever changes an entry's parent or name
 * must change index_ with it.
 */
#include "Vardel/watching/folder_list.h"

#include <algorithm>
#include <functional>

namespace vardel {

FolderList FolderList::fromPaths(const std::vector<std::string>& paths) {
    FolderList list;
    for (const auto& path : paths) list.addPath(path);
    return list;
}

std::size_t FolderList::keyOf(int parent, std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return h ^ (std::hash<int>{}(parent) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

int FolderList::find(int parent, std::string_view name) const {
    const auto [first, last] = index_.equal_range(keyOf(parent, name));
    for (auto it = first; it != last; ++it) {
        const auto& entry = entries_[static_cast<std::size_t>(it->second)];
        if (entry.parent == parent && entry.name == name) return it->second;
    }
    return -1;
}

int FolderList::find(std::string_view path) const {
    if (path.empty() || path.front() == '/' || path.back() == '/') return -1;
    int folder = top;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty()) return -1;
        folder = find(folder, part);
        if (folder < 0 || slash == std::string_view::npos) return folder;
        start = slash + 1;
    }
}

int FolderList::add(int parent, std::string name) {
    if (const int known = find(parent, name); known >= 0) return known;
    const int folder = static_cast<int>(entries_.size());
    // The key is taken while name still holds its text, as the next line moves it away.
    index_.emplace(keyOf(parent, name), folder);
    entries_.push_back({parent, std::move(name)});
    return folder;
}

int FolderList::addPath(std::string_view path) {
    // Malformed paths are refused before the first add, so "a//b" does not leave "a" behind in the
    // list.
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos)
        return -1;
    int folder = top;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        folder = add(folder, std::string(part));
        if (slash == std::string_view::npos) return folder;
        start = slash + 1;
    }
}

void FolderList::reattach(int folder, int parent, std::string name) {
    auto& entry = entries_[static_cast<std::size_t>(folder)];
    // The index entry is looked up under the old parent and name, so this comes before they
    // change. Folders below keep this folder's number as their parent and need no update. The new
    // parent must not be the folder itself or lie below it, or climbing would never reach top.
    const auto [first, last] = index_.equal_range(keyOf(entry.parent, entry.name));
    for (auto it = first; it != last; ++it) {
        if (it->second == folder) {
            index_.erase(it);
            break;
        }
    }
    entry.parent = parent;
    entry.name = std::move(name);
    index_.emplace(keyOf(entry.parent, entry.name), folder);
}

std::string FolderList::path(int folder) const {
    std::size_t length = 0;
    for (int f = folder; f != top; f = parent(f)) length += name(f).size() + 1;
    // Filled from the end: for "a/bc" the lengths with one slash each make 5, so out starts as
    // four slashes; "bc" goes to 2, "a" to 0, and the slash at 1 is left standing.
    std::string out(length == 0 ? 0 : length - 1, '/');
    std::size_t end = out.size();
    for (int f = folder; f != top; f = parent(f)) {
        const auto& part = name(f);
        end -= part.size();
        std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(end));
        if (end > 0) --end;
    }
    return out;
}

int FolderList::depth(int folder) const {
    int d = -1;
    for (int f = folder; f != top; f = parent(f)) ++d;
    return d;
}

std::vector<std::string> FolderList::paths() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) out.push_back(path(static_cast<int>(i)));
    return out;
}

}  // namespace vardel
