#pragma once

// Runs the latest scheduled save action once input has paused for 300 ms. Confined to the GUI
// thread; owners flush with cancel() and run their save at once when it reports a pending one.

#include "Vardel/store/schema/media_change_feed_clock.h"

#include <functional>
#include <memory>

namespace vardel {

class SaveDebouncer {
public:
    static constexpr FeedClock::Duration delay{300};

    explicit SaveDebouncer(std::shared_ptr<FeedClock> clock = FeedClock::system());
    ~SaveDebouncer();
    SaveDebouncer(const SaveDebouncer&) = delete;
    SaveDebouncer& operator=(const SaveDebouncer&) = delete;

    // Drops the pending action, if any, and runs this one after the delay.
    void schedule(std::function<void()> action);
    // Drops the pending action; true when one was pending.
    bool cancel();
    bool isPending() const { return state_->timer != 0; }

private:
    struct State {
        FeedClock::TimerId timer = 0;
    };
    std::shared_ptr<FeedClock> clock_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vardel
