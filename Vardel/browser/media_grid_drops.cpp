#include "Vardel/browser/media_grid_drops.h"

#include "Vardel/support/media_kind.h"

namespace vardel {

GridDropPlan planGridDrop(bool hasItems, const std::vector<std::filesystem::path>& files,
                          const std::optional<std::vector<QUuid>>& ownDragIDs,
                          const std::optional<std::string>& destination, bool isFolderView) {
    GridDropPlan plan;
    plan.destination = destination;
    plan.isFolderView = isFolderView;
    if (!hasItems) return plan;
    for (const auto& file : files) {
        std::string extension = file.extension().string();
        if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
        if (mediaKindForPathExtension(extension)) plan.mediaFiles.push_back(file);
    }
    if (!ownDragIDs && plan.mediaFiles.empty()) return plan;
    plan.kind = GridDropPlan::Kind::media;
    if (ownDragIDs) plan.movingIDs = *ownDragIDs;
    return plan;
}

std::vector<QUuid> draggedMediaIDs(const QUuid& id, const QSet<QUuid>& selected) {
    if (selected.size() > 1 && selected.contains(id)) return {selected.begin(), selected.end()};
    return {id};
}

}  // namespace vardel
