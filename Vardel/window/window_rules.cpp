#include "Vardel/window/window_rules.h"

#include <algorithm>
#include <cmath>

namespace vardel::window_rules {

double snappedTileSize(double value) {
    if (!std::isfinite(value)) return fallbackTileSize;
    const double steps = std::round((value - minimumTileSize) / tileSizeStep);
    return std::clamp(steps * tileSizeStep + minimumTileSize, minimumTileSize, maximumTileSize);
}

double zoomedIn(double zoom) { return std::min(std::max(zoom * zoomStepFactor, minimumZoom), maximumZoom); }

double zoomedOut(double zoom) { return std::min(std::max(zoom / zoomStepFactor, minimumZoom), maximumZoom); }

bool defaultSortAscending(MediaSortField field) {
    switch (field) {
    case MediaSortField::dateModified:
    case MediaSortField::dateAdded:
    case MediaSortField::size:
    case MediaSortField::rating: return false;
    case MediaSortField::name:
    case MediaSortField::dimensions:
    case MediaSortField::colorLabel:
    case MediaSortField::model:
    case MediaSortField::platform: return true;
    }
    return false;
}

QSet<QUuid> actionTargetIDs(const std::optional<QUuid>& focusedCompareTileID, bool hasOpenMedia,
                            const QSet<QUuid>& selectedIDs) {
    if (focusedCompareTileID && hasOpenMedia && selectedIDs.size() >= 2 && selectedIDs.contains(*focusedCompareTileID))
        return {*focusedCompareTileID};
    return selectedIDs;
}

Gates gates(const GateInputs& in) {
    Gates g;
    if (!in.librarySectionActive) return g;
    const bool hasSelection = in.hasOpenMedia || in.selectedCount > 0;
    g.hasSingleSelection = in.hasOpenMedia && in.selectedCount < 2;
    g.hasSingleImageSelection = g.hasSingleSelection && in.openMediaIsImage;
    const bool grid = !in.hasOpenMedia && in.layout == BrowsingLayout::grid;
    g.canIncreaseTileSize = grid && in.gridTileSize < maximumTileSize;
    g.canDecreaseTileSize = grid && in.gridTileSize > minimumTileSize;
    g.hasMultipleSelection = !in.hasOpenMedia && in.selectedCount >= 2;
    g.hasBulkSelection = !in.hasOpenMedia && in.selectedCount >= 1;
    g.hasSelectionOrFolder = hasSelection || in.hasSelectedFolderPath;
    return g;
}

std::set<ToolbarItemID> unavailableToolbarItems(const ToolbarInputs& in) {
    using T = ToolbarItemID;
    std::set<T> items;
    if (!in.generationVisible) items.insert(T::section);
    if (in.generationVisible && in.section == AppSection::generate) {
        items.insert({T::back, T::layout, T::rating, T::colorLabel, T::collections, T::share, T::exportItem, T::more});
        return items;
    }
    if (!in.hasSelection) items.insert({T::share, T::exportItem, T::rating, T::colorLabel, T::collections});
    if (in.hasOpenMedia) items.insert(T::layout);
    return items;
}

bool isGenerationProgressAvailable(bool hasWork, bool generationVisible, AppSection section) {
    return hasWork && generationVisible && section == AppSection::library;
}

}  // namespace vardel::window_rules
