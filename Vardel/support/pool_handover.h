#pragma once

// QtConcurrent::run and QThreadPool::start with their hand-over marked for the thread sanitizer (see thread_handover.h).
//
// A pool's own lock orders every start before the tasks that run after it, inside libQt6Core where
// the sanitizer cannot see it: what the starting thread made for the task (its captures, what they
// point to) would read as racing with the task's reads. runHandedOver makes the task without
// recording it, releases under the pool and has the task take over from there first; in every other
// build it is QtConcurrent::run.

#include "Vardel/support/thread_handover.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>
#include <utility>

namespace vardel {

template <typename F>
auto runHandedOver(QThreadPool* pool, F&& f) {
    handOver(pool);
    return handingOver([&] { return QtConcurrent::run(pool, takingOver(pool, std::forward<F>(f))); });
}

template <typename F, std::enable_if_t<!std::is_convertible_v<F, QThreadPool*>, int> = 0>
auto runHandedOver(F&& f) {
    return runHandedOver(QThreadPool::globalInstance(), std::forward<F>(f));
}

// QThreadPool::start, marked the same way, for a task whose end nobody waits for.
template <typename F>
void startHandedOver(QThreadPool* pool, F&& f) {
    handOver(pool);
    handingOver([&] { pool->start(takingOver(pool, std::forward<F>(f))); });
}

}  // namespace vardel
