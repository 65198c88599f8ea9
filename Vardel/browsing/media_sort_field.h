#pragma once

#include "Vardel/store/engine/fetch_request.h"

#include <optional>
#include <string_view>
#include <vector>

namespace vardel {

enum class MediaSortField { dateModified, dateAdded, name, size, dimensions, rating, colorLabel, model, platform };

const std::vector<MediaSortField>& allMediaSortFields();
std::string_view rawValue(MediaSortField field);
std::optional<MediaSortField> mediaSortFieldFromRaw(std::string_view raw);
// The field's own key in the given direction, then the fixed tie-breakers.
std::vector<SortDescriptor> sortDescriptors(MediaSortField field, bool ascending);

}  // namespace vardel
