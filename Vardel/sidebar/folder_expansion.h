#pragma once

// Which folders of the sidebar's tree are expanded: the memory the tree view is synced from. Every
// folder with children starts collapsed, and so does a folder that gains children later; a folder
// the user expanded stays expanded (also while it has no children for a time) until collapsed. The
// empty path stands for the project's own row, which starts expanded. The expanded folders are kept
// by parent and name, so the folders above a deep one cost a name each. Pure value.

#include "Vardel/watching/folder_list.h"

#include <optional>
#include <string>
#include <vector>

namespace vardel {

class FolderExpansion {
public:
    // Whether a row shows its children: every row while searching, a folder without children, the
    // project's row unless collapsed, a folder with children once expanded.
    bool isExpanded(const std::string& path, bool hasChildren, bool searching) const;

    // Opens exactly the path to a nested selected folder (once, on the first tree).
    void applyInitial(const std::optional<std::string>& selected);
    // The user expands or collapses a row. Returns the folder the window should show instead when
    // the shown folder lies inside the collapsed one: "" for the project itself.
    std::optional<std::string> setExpanded(bool expanded, const std::string& path,
                                           const std::optional<std::string>& shownFolder);
    // Opens the project row and every ancestor of the path.
    void reveal(const std::optional<std::string>& path);
    // Opens one folder (a drop's destination, a new folder's parent).
    void expand(const std::string& path);
    // Carries the memory of a moved folder and everything below it over to its new path.
    void applyMove(const std::string& from, const std::string& to);

    static std::string remapped(const std::string& path, const std::string& from, const std::string& to);

private:
    // The folder at a relative path in folders_, made with the folders above it.
    int folderOf(const std::string& path);
    void setFolder(int folder, bool expanded);
    // Opens the folder and every folder above it.
    void openUpFrom(int folder);

    bool projectCollapsed_ = false;
    // Every folder expanded at some time, with the folders above it; expanded_[i] tells folder i's state.
    FolderList folders_;
    std::vector<bool> expanded_;
    // Where the memory of a folder goes that a move replaced: no path leads there.
    int forgotten_ = -1;
};

}  // namespace vardel
