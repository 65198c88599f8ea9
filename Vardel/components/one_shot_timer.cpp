#include "Vardel/components/one_shot_timer.h"

namespace vardel {

QtOneShotTimer::QtOneShotTimer() {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        auto action = std::move(action_);
        action_ = nullptr;
        if (action) action();
    });
}

void QtOneShotTimer::start(std::chrono::milliseconds interval, std::function<void()> action) {
    action_ = std::move(action);
    timer_.start(interval);
}

void QtOneShotTimer::stop() {
    timer_.stop();
    action_ = nullptr;
}

}  // namespace vardel
