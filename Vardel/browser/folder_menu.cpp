#include "Vardel/browser/folder_menu.h"

namespace vardel::FolderMenuItems {

std::vector<FolderMenuEntry> entries(const FolderMenuActions& actions) {
    std::vector<FolderMenuEntry> rows;
    const auto item = [&rows](QString title, bool enabled, const std::function<void()>& run) {
        rows.push_back({static_cast<int>(rows.size()), FolderMenuEntry::Kind::item, std::move(title), enabled, run});
    };
    if (actions.onNewFolder) item(QStringLiteral("New Folder"), true, actions.onNewFolder);
    item(QStringLiteral("Add Images\u2026"), true, actions.onAddImages);
    if (actions.onGenerate) item(QStringLiteral("Generate in Folder"), true, actions.onGenerate);
    if (actions.onRename) item(QStringLiteral("Rename"), !actions.isBusy, actions.onRename);
    rows.push_back({static_cast<int>(rows.size()), FolderMenuEntry::Kind::separator, QString(), false, {}});
    item(QStringLiteral("Show in File Manager"), true, actions.onShowInFinder);
    if (actions.onTrash) item(QStringLiteral("Move to Trash"), !actions.isBusy, actions.onTrash);
    return rows;
}

std::vector<FolderMenuEntry> enabledEntries(const FolderMenuActions& actions) {
    std::vector<FolderMenuEntry> out;
    for (auto& row : entries(actions))
        if (row.kind == FolderMenuEntry::Kind::item && row.isEnabled) out.push_back(std::move(row));
    return out;
}

}  // namespace vardel::FolderMenuItems
