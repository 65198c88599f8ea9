// Event-loop helpers shared by the indexing tests that wait on queued work.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace vardel::test {

// Runs the event loop until done() holds or the time is up; answers whether done() held.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline void pumpFor(int ms) { pumpUntil([] { return false; }, ms); }

}  // namespace vardel::test
