#include "Vardel/viewer/prefetch_plan.h"

#include <algorithm>

namespace vardel {

std::vector<QUuid> PrefetchPlanner::neighbourIDs(const std::vector<QUuid>& order, std::size_t i) {
    const std::size_t n = order.size();
    if (i >= n) return {};
    if (lastPosition_ && n >= 3) {
        const std::size_t last = *lastPosition_;
        if ((last + 1) % n == i) steppingForward_ = true;
        if ((last + n - 1) % n == i) steppingForward_ = false;
    }
    lastPosition_ = i;
    const int offsets[2] = {steppingForward_ ? 1 : -1, steppingForward_ ? -1 : 1};
    std::vector<QUuid> ids;
    for (const int d : offsets) {
        const std::size_t j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i + n) + d) % n;
        const QUuid& id = order[j];
        if (id == order[i] || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(id);
    }
    return ids;
}

bool exceedsCacheEntryLimit(std::int64_t width, std::int64_t height, int bucket) {
    const std::int64_t m = std::max(width, height);
    if (m <= 0) return false;
    // A picture is never decoded larger than it is stored, so the factor stops at 1.
    const double f = std::min(1.0, static_cast<double>(bucket) / static_cast<double>(m));
    const auto bytes = static_cast<std::int64_t>(static_cast<double>(width) * f * static_cast<double>(height) * f * 4.0);
    return bytes > 134217728;
}

}  // namespace vardel
