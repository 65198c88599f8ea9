#pragma once

// Which folders of the sidebar's tree are collapsed: the memory the tree view is synced from.
// Until the user first expands or collapses something, every folder with children counts as
// collapsed (collapsed() is none); a folder that gains children later starts collapsed, a folder
// seen before keeps its state. The empty path stands for the project's own row. Pure value.

#include <optional>
#include <string>
#include <unordered_set>

namespace vardel {

class FolderExpansion {
public:
    using Paths = std::unordered_set<std::string>;

    const std::optional<Paths>& collapsed() const { return collapsed_; }
    const Paths& knownParents() const { return knownParents_; }

    // The collapsed set in force: nothing while searching, else the remembered set, else every
    // folder with children.
    Paths effectiveCollapsed(const Paths& parentIDs, bool searching) const;
    bool isExpanded(const std::string& path, const Paths& parentIDs, bool searching) const;

    // After a new tree: folders that newly have children start collapsed.
    void reconcile(const Paths& parentIDs);
    // Opens exactly the path to a nested selected folder (once, on the first tree).
    void applyInitial(const Paths& parentIDs, const std::optional<std::string>& selected);
    void materialize(const Paths& parentIDs);
    // The user expands or collapses a row. Returns the folder the window should show instead when
    // the shown folder lies inside the collapsed one: "" for the project itself.
    std::optional<std::string> setExpanded(bool expanded, const std::string& path, const Paths& parentIDs,
                                           const std::optional<std::string>& shownFolder);
    // Opens the project row and every ancestor of the path.
    void reveal(const std::optional<std::string>& path, const Paths& parentIDs);
    // Opens one folder (a drop's destination, a new folder's parent).
    void expand(const std::string& path, const Paths& parentIDs);
    // Carries the memory of a moved folder and everything below it over to its new path.
    void applyMove(const std::string& from, const std::string& to);

    static std::string remapped(const std::string& path, const std::string& from, const std::string& to);

private:
    std::optional<Paths> collapsed_;
    Paths knownParents_;
};

}  // namespace vardel
