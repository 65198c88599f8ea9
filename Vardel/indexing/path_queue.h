#pragma once

// A first-in-first-out queue of relative paths that holds each pending path once and hands paths
// out in batches, in amortised constant time per path.

#include <string>
#include <unordered_set>
#include <vector>

namespace vardel {

class PathQueue {
public:
    void append(const std::vector<std::string>& paths);
    // Up to count paths from the head (none for a count of 0 or less).
    std::vector<std::string> take(long count);
    bool isEmpty() const { return head_ == queued_.size(); }
    std::size_t pendingCount() const { return queued_.size() - head_; }
    // Stored elements, taken ones not yet dropped included.
    std::size_t storedCount() const { return queued_.size(); }
    std::size_t head() const { return head_; }

private:
    std::vector<std::string> queued_;
    std::size_t head_ = 0;
    std::unordered_set<std::string> members_;
};

}  // namespace vardel
