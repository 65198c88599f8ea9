#pragma once

// Which neighbours of the open record the viewer decodes ahead: the record one step in the
// direction the user is stepping first, then the one behind, wrapping at both ends of the order;
// the direction follows consecutive positions (in orders of three or more). And which neighbours
// are too large for the cache to keep at the bucket size.

#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vardel {

class PrefetchPlanner {
public:
    // At most two ids of order around position (never the open id itself, none twice); updates
    // the stepping direction and the remembered position.
    std::vector<QUuid> neighbourIDs(const std::vector<QUuid>& order, std::size_t position);

    std::optional<std::size_t> lastPosition() const { return lastPosition_; }
    bool isSteppingForward() const { return steppingForward_; }

private:
    std::optional<std::size_t> lastPosition_;
    bool steppingForward_ = true;
};

// The decoded size of a stored width × height at the bucket (never enlarged), over the cache's
// per-entry limit of 128 MiB. Records without stored dimensions are not checked.
bool exceedsCacheEntryLimit(std::int64_t width, std::int64_t height, int bucket);

}  // namespace vardel
