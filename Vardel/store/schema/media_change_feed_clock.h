#pragma once

// The monotonic clock and single-shot timers that the change feed's coalescing and the save
// debouncer run on. The system clock uses the steady clock and Qt timers of the GUI thread; the
// manual clock moves only when told to and fires its timers in due order, for exact timing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vardel {

class FeedClock {
public:
    using Duration = std::chrono::milliseconds;
    using TimerId = std::uint64_t;

    virtual ~FeedClock();
    // Time since an arbitrary fixed start; never goes back.
    virtual Duration now() const = 0;
    // Calls fire once after the delay on the thread the clock is used on; 0 is never returned.
    virtual TimerId startTimer(Duration delay, std::function<void()> fire) = 0;
    // Stops a timer that has not fired; unknown or fired ids are ignored.
    virtual void cancelTimer(TimerId id) = 0;

    // The process's clock over the steady clock and Qt timers (GUI thread).
    static std::shared_ptr<FeedClock> system();
};

class ManualFeedClock : public FeedClock {
public:
    Duration now() const override { return now_; }
    TimerId startTimer(Duration delay, std::function<void()> fire) override;
    void cancelTimer(TimerId id) override;
    // Moves time forward, firing every timer that falls due on the way at its own time, in order.
    void advance(Duration by);
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    Duration now_{0};
    TimerId next_ = 1;
    // (due time, id) -> callback
    std::map<std::pair<Duration, TimerId>, std::function<void()>> timers_;
};

}  // namespace vardel
