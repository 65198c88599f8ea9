#include "Vardel/sidebar/folder_expansion.h"

#include "Vardel/sidebar/subfolder_tree.h"

namespace vardel {

bool FolderExpansion::isExpanded(const std::string& path, bool hasChildren, bool searching) const {
    if (searching) return true;
    if (path.empty()) return !projectCollapsed_;
    if (!hasChildren) return true;
    const int folder = folders_.find(path);
    return folder >= 0 && expanded_[static_cast<std::size_t>(folder)];
}

int FolderExpansion::folderOf(const std::string& path) {
    const int folder = folders_.addPath(path);
    if (folder >= 0 && expanded_.size() < folders_.size()) expanded_.resize(folders_.size(), false);
    return folder;
}

void FolderExpansion::setFolder(int folder, bool expanded) {
    if (folder >= 0) expanded_[static_cast<std::size_t>(folder)] = expanded;
}

void FolderExpansion::openUpFrom(int folder) {
    for (int f = folder; f >= 0; f = folders_.parent(f)) setFolder(f, true);
}

void FolderExpansion::applyInitial(const std::optional<std::string>& selected) {
    if (!selected || selected->find('/') == std::string::npos) return;
    openUpFrom(folderOf(parentPath(*selected)));
}

std::optional<std::string> FolderExpansion::setExpanded(bool expanded, const std::string& path,
                                                        const std::optional<std::string>& shownFolder) {
    if (path.empty())
        projectCollapsed_ = !expanded;
    else
        setFolder(expanded ? folderOf(path) : folders_.find(path), expanded);
    if (expanded || !shownFolder) return std::nullopt;
    if (path.empty() && !shownFolder->empty()) return std::string();
    if (!path.empty() && shownFolder->starts_with(path + "/")) return path;
    return std::nullopt;
}

void FolderExpansion::reveal(const std::optional<std::string>& path) {
    if (!path || path->empty()) return;
    projectCollapsed_ = false;
    if (path->find('/') == std::string::npos) return;
    openUpFrom(folderOf(parentPath(*path)));
}

void FolderExpansion::expand(const std::string& path) {
    if (path.empty())
        projectCollapsed_ = false;
    else
        setFolder(folderOf(path), true);
}

std::string FolderExpansion::remapped(const std::string& path, const std::string& from, const std::string& to) {
    if (path == from) return to;
    if (path.starts_with(from + "/")) return to + path.substr(from.size());
    return path;
}

void FolderExpansion::applyMove(const std::string& from, const std::string& to) {
    const int moved = folders_.find(from);
    if (moved < 0 || from.empty() || to.empty() || from == to || to.starts_with(from + "/")) return;
    // A memory of the new path from before (a folder that was there once) gives way to the moved one.
    if (const int replaced = folders_.find(to); replaced >= 0) {
        if (forgotten_ < 0) {
            forgotten_ = folders_.add(FolderList::top, std::string());
            expanded_.resize(folders_.size(), false);
        }
        folders_.reattach(replaced, forgotten_, std::string());
    }
    const std::string parent = parentPath(to);
    folders_.reattach(moved, parent.empty() ? FolderList::top : folderOf(parent), lastPathComponent(to));
}

}  // namespace vardel
