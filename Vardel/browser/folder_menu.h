#pragma once

// The folder menu that the grid's folder tiles, the grid's background, the sidebar and the table
// share: the rows follow from what the caller can do with one folder. Rows are numbered from 0 in
// order; a busy folder (a file operation runs on it, an ancestor or a descendant) keeps its
// destructive rows, disabled.

#include <QString>

#include <functional>
#include <vector>

namespace vardel {

struct FolderMenuActions {
    using Action = std::function<void()>;
    bool isBusy = false;
    Action onNewFolder;  // optional
    Action onAddImages;
    Action onGenerate;   // optional
    Action onRename;     // optional
    Action onShowInFinder;
    Action onTrash;      // optional
};

struct FolderMenuEntry {
    enum class Kind { item, separator };
    int id = 0;
    Kind kind = Kind::item;
    QString title;
    bool isEnabled = false;
    std::function<void()> run;
};

namespace FolderMenuItems {
// Every row, separators included.
std::vector<FolderMenuEntry> entries(const FolderMenuActions& actions);
// The enabled items, in order, keeping their ids: the folder's accessibility actions.
std::vector<FolderMenuEntry> enabledEntries(const FolderMenuActions& actions);
}  // namespace FolderMenuItems

}  // namespace vardel
