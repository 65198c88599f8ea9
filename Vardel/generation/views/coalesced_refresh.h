#pragma once

// The refresh of a view, asked for by every change signal it follows and run once, on the next
// pass of the event loop, however many changes came in between.

#include <QObject>
#include <QTimer>

#include <functional>

namespace vardel {

class CoalescedRefresh {
public:
    CoalescedRefresh(QObject* owner, std::function<void()> refresh) : owner_(owner), refresh_(std::move(refresh)) {}

    void schedule() {
        if (queued_) return;
        queued_ = true;
        QTimer::singleShot(0, owner_, [this] {
            queued_ = false;
            refresh_();
        });
    }

private:
    QObject* owner_;
    std::function<void()> refresh_;
    bool queued_ = false;
};

}  // namespace vardel
