/*
 * Both loops run Qt's event queue in slices of about 20 ms; only the wait on a condition scales
 * its limit.
 */
#include "Vardel/support/testing/event_pump.h"

#include "Vardel/support/testing/sanitizer_build.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace vardel::test {

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const qint64 limit = scaledWait(timeoutMs);
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // done() is asked before the clock, so work finished in the last slice still counts.
        if (timer.elapsed() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void pumpFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() <= ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace vardel::test
