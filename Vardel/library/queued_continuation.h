#pragma once

// Continuations of futures that always arrive through the receiver's event loop.
//
// `future.then(receiver, f)` calls f at once, inside then(), when the future has already finished
// and the receiver lives on the calling thread: a caller that goes on after attaching the
// continuation (or checks what the user did meanwhile) then finds the answer applied before it has
// returned. thenQueued posts f to the receiver's thread in every case and drops it when the
// receiver is gone by then, or when the future was cancelled or ended with an exception.

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <type_traits>
#include <utility>

namespace vardel {

template <typename T, typename F>
void thenQueued(QFuture<T> future, QObject* receiver, F&& f) {
    // A receiver on the application's thread is reached through the application object, which
    // outlives it, so that the pool thread never posts to an object the GUI thread may be deleting.
    QCoreApplication* app = QCoreApplication::instance();
    QObject* postTo = app && receiver->thread() == app->thread() ? static_cast<QObject*>(app) : receiver;
    future.then([postTo = QPointer<QObject>(postTo), guard = QPointer<QObject>(receiver),
                 f = std::forward<F>(f)](QFuture<T> done) mutable {
        if (!postTo) return;
        QMetaObject::invokeMethod(
            postTo.data(),
            [guard, done, f = std::move(f)]() mutable {
                if (!guard || done.isCanceled()) return;
                if constexpr (std::is_void_v<T>)
                    f();
                else
                    f(done.result());
            },
            Qt::QueuedConnection);
    });
}

}  // namespace vardel
