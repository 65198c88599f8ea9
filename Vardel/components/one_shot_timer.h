#pragma once

// A one-shot timer behind an interface, so that controls with a timed reset can be driven by
// hand in tests.

#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace vardel {

class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Replaces any pending run: action runs once after interval unless stop() comes first.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> action) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class QtOneShotTimer final : public OneShotTimer {
public:
    QtOneShotTimer();
    void start(std::chrono::milliseconds interval, std::function<void()> action) override;
    void stop() override;
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> action_;
};

}  // namespace vardel
