/*
 * Supplies two clocks with single-shot timers: SystemFeedClock on std::chrono::steady_clock and
 * QTimer, and ManualFeedClock, whose time moves only inside advance(). Both drop a timer from
 * their table before its callback runs, so a callback may start or cancel timers itself.
 */
#include "Vardel/store/schema/media_change_feed_clock.h"

#include <QObject>
#include <QTimer>

#include <unordered_map>

namespace vardel {

FeedClock::~FeedClock() = default;

namespace {

class SystemFeedClock : public FeedClock {
public:
    Duration now() const override {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
    }

    TimerId startTimer(Duration delay, std::function<void()> fire) override {
        const TimerId id = next_++;
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        // The timer owns this closure, so deleteLater() is needed in place of delete: it lets
        // fire() finish before the closure goes.
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fire = std::move(fire)] {
            timers_.erase(id);
            timer->deleteLater();
            fire();
        });
        timers_[id] = timer;
        timer->start(delay);
        return id;
    }

    void cancelTimer(TimerId id) override {
        const auto it = timers_.find(id);
        if (it == timers_.end()) return;
        it->second->stop();
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    TimerId next_ = 1;
    std::unordered_map<TimerId, QTimer*> timers_;
};

}  // namespace

std::shared_ptr<FeedClock> FeedClock::system() {
    static const std::shared_ptr<FeedClock> clock = std::make_shared<SystemFeedClock>();
    return clock;
}

FeedClock::TimerId ManualFeedClock::startTimer(Duration delay, std::function<void()> fire) {
    const TimerId id = next_++;
    // The id breaks ties, so timers due together fire in the order they were started.
    timers_.emplace(std::make_pair(now_ + delay, id), std::move(fire));
    return id;
}

void ManualFeedClock::cancelTimer(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
}

// now_ is set to each due time before the callback, so timers started there count from it: a 200
// ms timer that starts another one fires at 200 and 400 within advance(500) from 0.
void ManualFeedClock::advance(Duration by) {
    const Duration end = now_ + by;
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
        auto node = timers_.extract(timers_.begin());
        now_ = node.key().first;
        node.mapped()();
    }
    now_ = end;
}

}  // namespace vardel
