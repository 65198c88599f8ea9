#pragma once

// The clock of the ComfyUI service's schedules (the reconnect pauses, the retrieval retries, the
// periodic check of live jobs and the wait for the event stream). The service only ever asks it
// for the time and for pauses, so tests step a clock of their own instead of waiting.

#include <chrono>
#include <functional>
#include <memory>

namespace vardel {

// One running pause. Its action runs at most once, on the GUI thread.
class ComfyUIPause {
public:
    virtual ~ComfyUIPause() = default;
    // Ends the pause now, as if its time had passed: the action runs from the event loop.
    virtual void cutShort() = 0;
    // Ends the pause without running the action.
    virtual void cancel() = 0;
};

class ComfyUIClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ComfyUIClock() = default;
    virtual TimePoint now() const = 0;
    // Runs the action on the GUI thread once the delay has passed. Called on the GUI thread.
    virtual std::shared_ptr<ComfyUIPause> pause(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// The steady clock, with pauses as precise timers of the GUI thread's event loop.
class SteadyComfyUIClock : public ComfyUIClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::shared_ptr<ComfyUIPause> pause(std::chrono::milliseconds delay, std::function<void()> action) override;
};

}  // namespace vardel
