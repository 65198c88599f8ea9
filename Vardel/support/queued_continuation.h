#pragma once

// Continuations of futures that always arrive through the receiver's event loop.
//
// `future.then(receiver, f)` has two faults for an object on the GUI thread. It calls f at once,
// inside then(), when the future has already finished: a caller that goes on after attaching the
// continuation (or checks what the user did meanwhile) finds the answer applied before it has
// returned. And the pool thread that finishes the future posts to the receiver after checking that
// it is still there: a receiver deleted between the check and the post leaves an event for a freed
// object in the queue, and the application crashes when it is delivered (windows closed while a
// folder check or a file operation was under way).
//
// thenQueued posts f to the receiver's thread in every case, through the application object when
// the receiver lives on the application's thread (it outlives every receiver), and checks there,
// on the receiver's own thread, that the receiver is still alive. The future it returns carries f's
// result (a future returned by f can be unwrapped as with then()); it is cancelled when the receiver
// went, the future was cancelled or ended with an exception (which it carries on) and f takes the
// value, or f threw. An f that takes the future itself is called for cancelled and failed ones too.

#include <QCoreApplication>
#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include "Vardel/support/thread_handover.h"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace vardel {

namespace detail {

// A continuation takes the future itself (and then sees cancellations and exceptions) or its value.
template <typename T, typename F>
constexpr bool takesFuture = std::is_invocable_v<F, QFuture<T>>;

template <typename T, typename F, bool = takesFuture<T, F>>
struct QueuedResult {
    using type = std::invoke_result_t<F, QFuture<T>>;
};
template <typename T, typename F>
struct QueuedResult<T, F, false> {
    using type = std::invoke_result_t<F, T>;
};
template <typename F>
struct QueuedResult<void, F, false> {
    using type = std::invoke_result_t<F>;
};

template <typename T, typename F>
decltype(auto) invokeQueued(F& f, QFuture<T>& done) {
    if constexpr (takesFuture<T, F>)
        return f(done);
    else if constexpr (std::is_void_v<T>)
        return f();
    else
        return f(done.result());
}

}  // namespace detail

// The token under which a future's result or exception is handed over (thread_handover.h): the lock
// that Qt keeps in the state every copy of the future shares, under which it hands both over inside
// libQt6Core. A task hands over under it once it has set what it made; whoever reads that from
// another thread takes over under it first.
template <typename T>
const void* futureToken([[maybe_unused]] const QFuture<T>& future) {
#if defined(__SANITIZE_THREAD__)
    return &QFutureInterfaceBase::get(future).mutex();
#else
    return nullptr;
#endif
}

template <typename T, typename F>
auto thenQueued(QFuture<T> future, QObject* receiver, F&& f) {
    using R = typename detail::QueuedResult<T, std::decay_t<F>>::type;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> result = promise->future();
    promise->start();

    QCoreApplication* app = QCoreApplication::instance();
    QObject* postTo = app && receiver->thread() == app->thread() ? static_cast<QObject*>(app) : receiver;
    // The continuation runs on the thread that finishes the future, after Qt's own lock inside the
    // future: what this thread made before (the promise, f's captures) is handed over with it. A
    // future that has finished already runs it here, at once: what the finishing thread made (the
    // result, the exception) is then taken over from that thread's hand-over under the future.
    handOver(promise.get());
    handingOver([&] {
        future.then([postTo = QPointer<QObject>(postTo), guard = QPointer<QObject>(receiver), promise,
                     f = std::forward<F>(f)](QFuture<T> done) mutable {
            takeOver(promise.get());
            takeOver(futureToken(done));
            auto deliver = [guard, done, promise, f = std::move(f)]() mutable {
                if (!guard || (done.isCanceled() && !detail::takesFuture<T, std::decay_t<F>>)) {
                    try {
                        done.waitForFinished();  // rethrows what the future ended with
                    } catch (...) {
                        promise->setException(std::current_exception());
                    }
                    promise->future().cancel();
                    promise->finish();
                    return;
                }
                try {
                    if constexpr (std::is_void_v<R>)
                        detail::invokeQueued<T>(f, done);
                    else
                        promise->addResult(detail::invokeQueued<T>(f, done));
                } catch (...) {
                    promise->setException(std::current_exception());
                }
                promise->finish();
            };
            if (!postTo) {
                promise->future().cancel();
                promise->finish();
                return;
            }
            postQueued(postTo.data(), std::move(deliver));
        });
    });
    return result;
}

}  // namespace vardel
