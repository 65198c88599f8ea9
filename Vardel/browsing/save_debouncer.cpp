#include "Vardel/browsing/save_debouncer.h"

namespace vardel {

SaveDebouncer::SaveDebouncer(std::shared_ptr<FeedClock> clock) : clock_(std::move(clock)) {}

// A save still pending when the owner goes away is kept, so that no edit is lost: the timer holds
// the action (and the state it clears) and runs it on time.
SaveDebouncer::~SaveDebouncer() = default;

void SaveDebouncer::schedule(std::function<void()> action) {
    cancel();
    std::shared_ptr<State> state = state_;
    state->timer = clock_->startTimer(delay, [state, action = std::move(action)] {
        state->timer = 0;
        action();
    });
}

bool SaveDebouncer::cancel() {
    if (state_->timer == 0) return false;
    clock_->cancelTimer(state_->timer);
    state_->timer = 0;
    return true;
}

}  // namespace vardel
