#pragma once

#include "Vardel/store/engine/predicate.h"

#include <optional>
#include <string>
#include <vector>

namespace vardel {

struct SortDescriptor {
    std::string key;
    bool ascending = true;
    // Compare with the file-manager order (case-insensitive, numeric) instead of plain order.
    bool localizedStandard = false;
    friend bool operator==(const SortDescriptor&, const SortDescriptor&) = default;
};

struct FetchRequest {
    std::string entityName;
    std::optional<Predicate> predicate;
    std::vector<SortDescriptor> sortDescriptors;
    std::int64_t fetchLimit = 0;  // 0 = no limit
    std::int64_t fetchOffset = 0;
};

}  // namespace vardel
