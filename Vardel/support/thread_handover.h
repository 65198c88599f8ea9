#pragma once

// Hand-overs between threads that the thread sanitizer cannot see for itself.
//
// Qt hands a queued call from one thread to another under its own locks, inside libQt6Core, which is
// not built with the sanitizer: what the sending thread wrote before the call and the receiving thread
// reads in it then reads as a race. handOver(token) just before the hand-over and takeOver(token) first
// thing on the other side tell the sanitizer of the ordering that Qt's queue gives; in every other
// build they are nothing. postQueued is a queued call made that way.

#include <QMetaObject>
#include <QObject>

#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vardel {

inline void handOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

// Calls f on receiver's thread through its event loop (Qt::QueuedConnection), after everything this
// thread did before the call. False when Qt refused the call (no receiver).
template <typename F>
bool postQueued(QObject* receiver, F&& f) {
#if defined(__SANITIZE_THREAD__)
    auto token = std::make_shared<char>(0);
    handOver(token.get());
    return QMetaObject::invokeMethod(
        receiver,
        [token, f = std::forward<F>(f)]() mutable {
            takeOver(token.get());
            f();
        },
        Qt::QueuedConnection);
#else
    return QMetaObject::invokeMethod(receiver, std::forward<F>(f), Qt::QueuedConnection);
#endif
}

}  // namespace vardel
