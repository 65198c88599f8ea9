#pragma once

// The one process-wide gate for CPU-heavy media work (metadata reads, thumbnails, hashing): a
// counting semaphore with three waiting queues by priority, hand-off of a released permit straight
// to the next waiter, promotion of a waiting request to visible, cancellation of waiters, and a scan
// bracket during which deferred work waits even when permits are free. Callers block in acquire()
// on their own thread; every state change happens under one mutex.

#include "Vardel/scanning/cancellation_token.h"

#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace vardel {

// Permits from the number of physical cores this process may run on (clamped to 2...8), else half of
// its logical processors: a process given four processors of a larger machine counts those four.
int defaultMediaWorkPermits();
// The rule itself, for given figures.
int mediaWorkPermits(std::optional<int> physicalCores, int activeProcessors);
// Distinct (package, core) pairs of the processors in this process's affinity (all online ones when
// it cannot be read); none when the topology is unreadable.
std::optional<int> physicalCoreCount();

class MediaWorkLimiter {
public:
    enum class Priority { visible, background, deferred };

    explicit MediaWorkLimiter(int permits);
    static MediaWorkLimiter& shared();

    int permits() const { return permits_; }
    int inUse() const;
    int peakInUse() const;
    int activeScans() const;
    // Waiters in the queue of a priority.
    std::size_t waiting(Priority priority) const;
    // Tickets promoted before they asked, kept until their request comes.
    std::size_t earlyPromotions() const;
    // Whether a request of this priority or a higher one waits for a permit. Lock-free, for a
    // holder of a permit that does many small pieces of work in a row: it gives the permit back
    // between two pieces only when someone waits for it.
    bool hasWaiters(Priority atLeast) const;

    // Blocks until a permit is granted (true) or the token is cancelled while waiting (false). An
    // already cancelled token gives false at once.
    bool acquire(Priority priority, const QUuid& ticket, const std::shared_ptr<CancellationToken>& cancellation = {});
    // Gives back the permit of a ticket that acquire() answered with true.
    void release(const QUuid& ticket);
    // Raises a waiting or future request of the ticket to visible.
    void promote(const QUuid& ticket);
    // Resumes the ticket's waiter with false, if it is waiting.
    void cancelWaiting(const QUuid& ticket);

    void scanStarted();
    void scanFinished();
    // Runs operation inside the scan bracket.
    template <typename F>
    auto withScan(F&& operation) {
        scanStarted();
        struct End {
            MediaWorkLimiter* limiter;
            ~End() { limiter->scanFinished(); }
        } end{this};
        return operation();
    }

private:
    struct Wait {
        bool done = false;
        bool granted = false;
        std::condition_variable cv;
    };
    struct Waiter {
        QUuid ticket;
        std::shared_ptr<Wait> wait;
    };

    void grantLocked(const QUuid& ticket);
    // Keeps the lock-free waiter counts in step with the queues.
    void countWaitersLocked();
    void resumeLocked(Waiter waiter, bool granted);
    std::deque<Waiter>& queue(Priority priority);
    static bool takeFrom(std::deque<Waiter>& queue, const QUuid& ticket, Waiter& out);

    const int permits_;
    mutable std::mutex mutex_;
    int inUse_ = 0;
    int peakInUse_ = 0;
    std::deque<Waiter> visibleQueue_;
    std::set<QUuid> runningTickets_;
    std::set<QUuid> earlyPromotions_;
    std::deque<Waiter> backgroundQueue_;
    int activeScans_ = 0;
    std::deque<Waiter> deferredQueue_;
    std::atomic<std::size_t> visibleWaiting_{0};
    std::atomic<std::size_t> backgroundWaiting_{0};
    std::atomic<std::size_t> deferredWaiting_{0};
};

// Runs operation under a permit of priority (directly when priority is absent); absent without
// running it when the permit was refused because the token was cancelled.
template <typename F>
auto withMediaPermit(std::optional<MediaWorkLimiter::Priority> priority, MediaWorkLimiter& limiter,
                     const std::shared_ptr<CancellationToken>& cancellation, F&& operation)
    -> decltype(operation()) {
    if (!priority) return operation();
    const QUuid ticket = QUuid::createUuid();
    if (!limiter.acquire(*priority, ticket, cancellation)) return {};
    struct Release {
        MediaWorkLimiter& limiter;
        const QUuid& ticket;
        ~Release() { limiter.release(ticket); }
    } release{limiter, ticket};
    return operation();
}

}  // namespace vardel
