#include "Vardel/sidebar/folder_expansion.h"

#include "Vardel/sidebar/subfolder_tree.h"

namespace vardel {

FolderExpansion::Paths FolderExpansion::effectiveCollapsed(const Paths& parentIDs, bool searching) const {
    if (searching) return {};
    return collapsed_ ? *collapsed_ : parentIDs;
}

bool FolderExpansion::isExpanded(const std::string& path, const Paths& parentIDs, bool searching) const {
    if (searching) return true;
    if (collapsed_) return collapsed_->count(path) == 0;
    return parentIDs.count(path) == 0;
}

void FolderExpansion::reconcile(const Paths& parentIDs) {
    if (collapsed_)
        for (const auto& id : parentIDs)
            if (!knownParents_.count(id)) collapsed_->insert(id);
    knownParents_.insert(parentIDs.begin(), parentIDs.end());
}

void FolderExpansion::applyInitial(const Paths& parentIDs, const std::optional<std::string>& selected) {
    if (!selected || selected->find('/') == std::string::npos) return;
    Paths collapsed = parentIDs;
    for (const auto& ancestor : ancestorPaths(*selected)) collapsed.erase(ancestor);
    collapsed_ = std::move(collapsed);
}

void FolderExpansion::materialize(const Paths& parentIDs) {
    if (collapsed_) return;
    Paths collapsed = parentIDs;
    collapsed.insert(knownParents_.begin(), knownParents_.end());
    collapsed.erase(std::string());
    collapsed_ = std::move(collapsed);
}

std::optional<std::string> FolderExpansion::setExpanded(bool expanded, const std::string& path,
                                                        const Paths& parentIDs,
                                                        const std::optional<std::string>& shownFolder) {
    materialize(parentIDs);
    if (expanded) {
        collapsed_->erase(path);
        return std::nullopt;
    }
    collapsed_->insert(path);
    if (!shownFolder) return std::nullopt;
    if (path.empty() && !shownFolder->empty()) return std::string();
    if (!path.empty() && shownFolder->starts_with(path + "/")) return path;
    return std::nullopt;
}

void FolderExpansion::reveal(const std::optional<std::string>& path, const Paths& parentIDs) {
    if (!path || path->empty()) return;
    if (collapsed_) collapsed_->erase(std::string());
    const auto ancestors = ancestorPaths(*path);
    if (ancestors.empty()) return;
    materialize(parentIDs);
    for (const auto& ancestor : ancestors) {
        collapsed_->erase(ancestor);
        knownParents_.insert(ancestor);
    }
}

void FolderExpansion::expand(const std::string& path, const Paths& parentIDs) {
    materialize(parentIDs);
    collapsed_->erase(path);
    knownParents_.insert(path);
}

std::string FolderExpansion::remapped(const std::string& path, const std::string& from, const std::string& to) {
    if (path == from) return to;
    if (path.starts_with(from + "/")) return to + path.substr(from.size());
    return path;
}

void FolderExpansion::applyMove(const std::string& from, const std::string& to) {
    if (collapsed_) {
        Paths moved;
        for (const auto& p : *collapsed_) moved.insert(remapped(p, from, to));
        collapsed_ = std::move(moved);
    }
    Paths known;
    for (const auto& p : knownParents_) known.insert(remapped(p, from, to));
    knownParents_ = std::move(known);
}

}  // namespace vardel
