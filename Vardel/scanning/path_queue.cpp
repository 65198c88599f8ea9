/*
 * Appending filters repeats through members_ and queues pointers to its strings; taking advances
 * head_ and forgets the paths handed out, so they can be appended again.
 */
#include "Vardel/scanning/path_queue.h"

#include <algorithm>

namespace vardel {

PathQueue::PathQueue(const PathQueue& other) {
    queued_.reserve(other.pendingCount());
    for (std::size_t i = other.head_; i < other.queued_.size(); ++i) {
        // The pointers must refer to this queue's own strings; copied ones would dangle once other
        // is destroyed.
        auto [it, inserted] = members_.insert(*other.queued_[i]);
        if (inserted) queued_.push_back(&*it);
    }
}

PathQueue& PathQueue::operator=(const PathQueue& other) {
    if (this != &other) *this = PathQueue(other);
    return *this;
}

void PathQueue::append(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        auto [it, inserted] = members_.insert(p);
        if (inserted) queued_.push_back(&*it);
    }
}

std::vector<std::string> PathQueue::take(long count) {
    const std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
    const std::size_t end = std::min(queued_.size(), head_ + n);
    std::vector<std::string> out;
    out.reserve(end - head_);
    for (std::size_t i = head_; i < end; ++i) {
        out.push_back(*queued_[i]);
        members_.erase(*queued_[i]);
        queued_[i] = nullptr;
    }
    head_ = end;
    // With 10 stored, taking 4 only moves head_; a fifth makes 2 * 5 >= 10, so the front is erased
    // and the remaining 5 shift down.
    if (2 * head_ >= queued_.size()) {
        if (head_ > 0) queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return out;
}

}  // namespace vardel
