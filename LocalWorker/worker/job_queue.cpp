/*
 * Passes items between threads in first-in, first-out order. push() wakes waiting threads, next()
 * takes one item or gives up at its deadline, and drain() empties the queue at once; a single
 * mutex guards them all.
 */
#include "LocalWorker/worker/job_queue.h"

#include <chrono>
#include <cmath>

namespace lumagen {

void JobQueue::push(Item item) {
    {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
    }
    condition_.notify_all();
}

std::optional<JobQueue::Item> JobQueue::next(double timeoutSeconds) {
    std::unique_lock guard(mutex_);
    auto ready = [this] { return !items_.empty(); };
    // A year stands in for "no limit"; it keeps the deadline arithmetic finite.
    constexpr double noLimit = 365.0 * 24 * 3600;
    // NaN would fail every comparison, so it is mapped to the long wait, as infinity is by fmin.
    double seconds = std::isnan(timeoutSeconds) ? noLimit : std::fmin(timeoutSeconds, noLimit);
    // A zero or negative timeout skips the wait and only polls.
    if (seconds > 0) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        condition_.wait_until(guard, deadline, ready);
    }
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::vector<JobQueue::Item> JobQueue::drain() {
    std::lock_guard guard(mutex_);
    std::vector<Item> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
}

}  // namespace lumagen
