// A clock that only moves when a test moves it, so the service's schedules (reconnect pauses,
// retrieval retries, the periodic check, the wait for the event stream) run without real waits.
#pragma once

#include "Vardel/comfyui/comfyui_clock.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <vector>

namespace vardel::test {

class ManualComfyUIClock : public ComfyUIClock {
public:
    class Pause : public ComfyUIPause, public std::enable_shared_from_this<Pause> {
    public:
        Pause(TimePoint due, std::uint64_t order, std::function<void()> action)
            : due(due), order(order), action(std::move(action)) {}
        void cutShort() override {
            if (!action) return;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [weak = weak_from_this()] {
                    if (auto self = weak.lock()) self->fire();
                },
                Qt::QueuedConnection);
        }
        void cancel() override { action = nullptr; }
        void fire() {
            auto run = std::move(action);
            action = nullptr;
            if (run) run();
        }
        TimePoint due;
        std::uint64_t order;
        std::function<void()> action;
    };

    TimePoint now() const override { return now_; }

    std::shared_ptr<ComfyUIPause> pause(std::chrono::milliseconds delay, std::function<void()> action) override {
        auto pause = std::make_shared<Pause>(now_ + delay, order_++, std::move(action));
        pauses_.push_back(pause);
        return pause;
    }

    // Moves the time on by `step`, running on the way every pause that falls due, in time order
    // (pauses made by those actions included).
    void advance(std::chrono::milliseconds step) {
        const TimePoint target = now_ + step;
        while (auto next = nextDue(target)) {
            now_ = std::max(now_, next->due);
            next->fire();
        }
        now_ = target;
    }

    // The delays from now of the pauses still waiting, soonest first.
    std::vector<std::chrono::milliseconds> waiting() {
        std::vector<std::chrono::milliseconds> delays;
        prune();
        for (const auto& weak : pauses_)
            if (auto p = weak.lock(); p && p->action)
                delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p->due - now_));
        std::sort(delays.begin(), delays.end());
        return delays;
    }

private:
    std::shared_ptr<Pause> nextDue(TimePoint target) {
        prune();
        std::shared_ptr<Pause> best;
        for (const auto& weak : pauses_) {
            auto p = weak.lock();
            if (!p || !p->action || p->due > target) continue;
            if (!best || p->due < best->due || (p->due == best->due && p->order < best->order)) best = p;
        }
        return best;
    }
    void prune() {
        std::erase_if(pauses_, [](const std::weak_ptr<Pause>& w) {
            auto p = w.lock();
            return !p || !p->action;
        });
    }

    TimePoint now_ = std::chrono::steady_clock::now();
    std::uint64_t order_ = 0;
    std::vector<std::weak_ptr<Pause>> pauses_;
};

}  // namespace vardel::test
