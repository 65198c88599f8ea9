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
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <thread>
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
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

// Runs make, a call that gives Qt an object to run on another thread (a queued call's slot object and
// the event that carries it, a future's continuation, a pool task), with this thread's own reads and
// writes unrecorded while it runs. Qt makes such an object here and hands it over under its own locks:
// the other thread's first reads of it, inside Qt's code before any takeOver could run there, and its
// deletion there would read as races with the writes that made it. What this thread did before the
// call is still checked, and is handed over with handOver/takeOver. make should do no more than hand
// the object over: a continuation attached to a future that has already finished runs inside it.
template <typename F>
decltype(auto) handingOver(F&& make) {
#if defined(__SANITIZE_THREAD__)
    struct Unrecorded {
        Unrecorded() { __tsan_ignore_thread_begin(); }
        ~Unrecorded() { __tsan_ignore_thread_end(); }
        Unrecorded(const Unrecorded&) = delete;
        Unrecorded& operator=(const Unrecorded&) = delete;
    } unrecorded;
#endif
    return std::forward<F>(make)();
}

#if defined(__SANITIZE_THREAD__)
namespace detail {
// A pool task that takes over first thing on any thread other than the one that made it: in its
// call, and in its copies and moves too. QtConcurrent moves the stored task into the call on the
// pool thread before the call runs, and a lambda's capture of a const object (a copy of a const
// reference, such as a const shared_ptr&) is copied then, not moved: its reference count, or what
// a copied container points to, was written on the starting thread.
template <typename F>
class TakingOver {
public:
    TakingOver(const void* token, F f) : token_(token), madeOn_(std::this_thread::get_id()), f_(std::move(f)) {}
    TakingOver(TakingOver&& other) : token_(other.token_), madeOn_(other.madeOn_), f_((arrive(), std::move(other.f_))) {}
    TakingOver(const TakingOver& other) : token_(other.token_), madeOn_(other.madeOn_), f_((arrive(), other.f_)) {}
    TakingOver& operator=(const TakingOver&) = delete;
    TakingOver& operator=(TakingOver&&) = delete;
    ~TakingOver() = default;

    decltype(auto) operator()() {
        takeOver(token_);
        return f_();
    }

private:
    void arrive() const {
        if (std::this_thread::get_id() != madeOn_) takeOver(token_);
    }

    const void* token_;
    std::thread::id madeOn_;
    F f_;
};
}  // namespace detail
#endif

// f as a task for a thread pool that first takes over from what was handed over under token. With
// handOver(token) before every start on one pool (token: the pool), it is the order that the pool's
// own lock gives each start and the tasks that run after it.
template <typename F>
auto takingOver([[maybe_unused]] const void* token, F f) {
#if defined(__SANITIZE_THREAD__)
    return detail::TakingOver<F>(token, std::move(f));
#else
    return f;
#endif
}

#if defined(__SANITIZE_THREAD__)
namespace detail {
// A queued call that marks its hand-overs: from the sending thread to the call, and from the call to
// whichever thread lets go of it last (Qt drops its references to a queued call inside libQt6Core,
// on the receiving thread or on the sending one after the call has run) before f's captures go.
template <typename F>
struct MarkedCall {
    std::shared_ptr<char> token;
    F f;
    MarkedCall(std::shared_ptr<char> t, F&& fn) : token(std::move(t)), f(std::move(fn)) {}
    MarkedCall(MarkedCall&&) = default;
    MarkedCall(const MarkedCall&) = delete;
    MarkedCall& operator=(const MarkedCall&) = delete;
    MarkedCall& operator=(MarkedCall&&) = delete;
    ~MarkedCall() {
        if (token) takeOver(token.get());
    }
    void operator()() {
        takeOver(token.get());
        f();
        handOver(token.get());
    }
};
}  // namespace detail
#endif

// Calls f on receiver's thread through its event loop (Qt::QueuedConnection), after everything this
// thread did before the call. False when Qt refused the call (no receiver).
template <typename F>
bool postQueued(QObject* receiver, F&& f) {
#if defined(__SANITIZE_THREAD__)
    auto token = std::make_shared<char>(0);
    handOver(token.get());
    return handingOver([&] {
        return QMetaObject::invokeMethod(
            receiver, detail::MarkedCall<std::decay_t<F>>(token, std::decay_t<F>(std::forward<F>(f))),
            Qt::QueuedConnection);
    });
#else
    return QMetaObject::invokeMethod(receiver, std::forward<F>(f), Qt::QueuedConnection);
#endif
}

}  // namespace vardel
