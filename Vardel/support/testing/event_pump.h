// Event-loop helpers shared by the indexing tests that wait on queued work.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include "Vardel/support/tests/sanitizer_build.h"

#include <functional>

namespace vardel::test {

// Runs the event loop until done() holds or the time is up (scaled for this build); answers whether
// done() held.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    const qint64 limit = scaledWait(timeoutMs);
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs the event loop for ms milliseconds, in every build: a test that lets time pass to see that
// nothing happens does not need to wait longer under a sanitizer.
inline void pumpFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() <= ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace vardel::test
