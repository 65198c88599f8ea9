// Event-loop helpers of the tests that wait on queued work.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include "Vardel/support/testing/sanitizer_build.h"

#include <functional>

namespace vardel::test {

// Runs the event loop until done() holds or the time is up (scaled for this build); answers whether
// done() held.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// Runs the event loop for ms milliseconds, in every build: a test that lets time pass to see that
// nothing happens does not need to wait longer under a sanitizer.
void pumpFor(int ms);

}  // namespace vardel::test
