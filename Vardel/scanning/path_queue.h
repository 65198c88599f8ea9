#pragma once

// A first-in-first-out queue of relative paths that holds each pending path once and hands paths
// out in batches, in amortised constant time per path.

#include <string>
#include <unordered_set>
#include <vector>

namespace vardel {

class PathQueue {
public:
    PathQueue() = default;
    // A copy holds the pending paths, in order (taken ones are not copied).
    PathQueue(const PathQueue& other);
    PathQueue& operator=(const PathQueue& other);
    PathQueue(PathQueue&&) noexcept = default;
    PathQueue& operator=(PathQueue&&) noexcept = default;

    void append(const std::vector<std::string>& paths);
    // Up to count paths from the head (none for a count of 0 or less).
    std::vector<std::string> take(long count);
    bool isEmpty() const { return head_ == queued_.size(); }
    std::size_t pendingCount() const { return queued_.size() - head_; }
    // Stored elements, taken ones not yet dropped included.
    std::size_t storedCount() const { return queued_.size(); }
    std::size_t head() const { return head_; }

private:
    // Each queued path is stored once, in members_ (whose elements never move); queued_ keeps
    // their order.
    std::vector<const std::string*> queued_;
    std::size_t head_ = 0;
    std::unordered_set<std::string> members_;
};

}  // namespace vardel
