#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace vardel {

enum class ToolbarItemID {
    back, originalSize, quickLook, rating, colorLabel, collections, trash, layout, sort, share, exportItem, more,
    inspector, section, generationProgress,
};

// How the full-size viewer scales an image.
enum class MediaScalingMode { fit, originalSize };

const std::vector<ToolbarItemID>& allToolbarItemIDs();
// The raw values equal the case names ("export" for exportItem).
std::string_view rawValue(ToolbarItemID item);
std::optional<ToolbarItemID> toolbarItemIDFromRaw(std::string_view raw);

}  // namespace vardel
