/*
 * Implements a pause as a single-shot Qt timer whose stored action doubles as its state: an empty
 * action means that the pause has fired or was cancelled.
 */
#include "Vardel/comfyui/comfyui_clock.h"

#include <QCoreApplication>
#include <QTimer>

namespace vardel {

namespace {

class TimerPause : public ComfyUIPause, public std::enable_shared_from_this<TimerPause> {
public:
    explicit TimerPause(std::function<void()> action) : action_(std::move(action)) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
    }
    void start(std::chrono::milliseconds delay) { timer_.start(delay); }
    void cutShort() override {
        if (!action_) return;
        timer_.stop();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->fire();
            },
            Qt::QueuedConnection);
    }
    void cancel() override {
        timer_.stop();
        action_ = nullptr;
    }

private:
    void fire() {
        // Moved out before the call, so that a second queued fire() finds nothing to run. The
        // action may also drop the pause that held it, since nothing of the pause is used
        // afterwards.
        auto action = std::move(action_);
        action_ = nullptr;
        if (action) action();
    }

    QTimer timer_;
    std::function<void()> action_;
};

}  // namespace

std::shared_ptr<ComfyUIPause> SteadyComfyUIClock::pause(std::chrono::milliseconds delay, std::function<void()> action) {
    auto pause = std::make_shared<TimerPause>(std::move(action));
    pause->start(delay);
    return pause;
}

}  // namespace vardel
