#include "Vardel/indexing/path_queue.h"

#include <algorithm>

namespace vardel {

void PathQueue::append(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (members_.insert(p).second) queued_.push_back(p);
}

std::vector<std::string> PathQueue::take(long count) {
    const std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
    const std::size_t end = std::min(queued_.size(), head_ + n);
    std::vector<std::string> out(queued_.begin() + static_cast<std::ptrdiff_t>(head_),
                                 queued_.begin() + static_cast<std::ptrdiff_t>(end));
    head_ = end;
    for (const auto& p : out) members_.erase(p);
    if (2 * head_ >= queued_.size()) {
        if (head_ > 0) queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return out;
}

}  // namespace vardel
