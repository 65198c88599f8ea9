/*
 * Shares a fixed number of permits among threads. A request takes a free permit at once or sleeps
 * on a Wait of its own, until release, promote, scanFinished or cancelWaiting settles it through
 * resumeLocked. Visible and background requests wait only while all permits are taken, so acquire
 * can grant without looking at the queues; deferred ones also wait while a scan is active. Methods
 * ending in Locked expect mutex_ to be held. Each acquire that returned true needs one release
 * with the same ticket, and each scanStarted one scanFinished.
 */
#include "Vardel/scanning/media_work_limiter.h"

#include "Vardel/support/usable_processors.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace vardel {

std::optional<int> physicalCoreCount() {
    std::set<std::pair<std::string, std::string>> cores;
    for (const int cpu : usableProcessors()) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream core(base + "core_id"), package(base + "physical_package_id");
        // A processor whose topology files cannot be opened is left out, and the others still
        // count.
        if (!core || !package) continue;
        std::string c, p;
        core >> c;
        package >> p;
        // Hardware threads of one core give the same pair and collapse in the set. The package
        // belongs to the key because core ids can repeat between packages: 2 packages with cores 0
        // to 3 give 8 entries, not 4.
        cores.emplace(p, c);
    }
    if (cores.empty()) return std::nullopt;
    return static_cast<int>(cores.size());
}

int mediaWorkPermits(std::optional<int> physicalCores, int activeProcessors) {
    // 16 cores give 8 permits and 1 core gives 2. Without a core count, 6 logical processors give
    // 6 / 2 = 3.
    if (physicalCores && *physicalCores > 0) return std::clamp(*physicalCores, 2, 8);
    return std::clamp(activeProcessors / 2, 2, 8);
}

int defaultMediaWorkPermits() {
    return mediaWorkPermits(physicalCoreCount(), usableProcessorCount());
}

// At least one permit, since with none every request would wait for a release that cannot come.
MediaWorkLimiter::MediaWorkLimiter(int permits) : permits_(std::max(permits, 1)) {}

MediaWorkLimiter& MediaWorkLimiter::shared() {
    static MediaWorkLimiter limiter(defaultMediaWorkPermits());
    return limiter;
}

int MediaWorkLimiter::inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

int MediaWorkLimiter::peakInUse() const {
    std::lock_guard lock(mutex_);
    return peakInUse_;
}

int MediaWorkLimiter::activeScans() const {
    std::lock_guard lock(mutex_);
    return activeScans_;
}

std::size_t MediaWorkLimiter::waiting(Priority priority) const {
    std::lock_guard lock(mutex_);
    // queue() is not const because it returns a reference that can be changed; only the size is
    // read here.
    return const_cast<MediaWorkLimiter*>(this)->queue(priority).size();
}

std::size_t MediaWorkLimiter::earlyPromotions() const {
    std::lock_guard lock(mutex_);
    return earlyPromotions_.size();
}

bool MediaWorkLimiter::hasWaiters(Priority atLeast) const {
    // The counts are loaded one after another without the mutex, so the sum is a hint that may be
    // out of date by the time it is used.
    std::size_t n = visibleWaiting_.load(std::memory_order_acquire);
    if (atLeast != Priority::visible) n += backgroundWaiting_.load(std::memory_order_acquire);
    if (atLeast == Priority::deferred) n += deferredWaiting_.load(std::memory_order_acquire);
    return n > 0;
}

void MediaWorkLimiter::countWaitersLocked() {
    visibleWaiting_.store(visibleQueue_.size(), std::memory_order_release);
    backgroundWaiting_.store(backgroundQueue_.size(), std::memory_order_release);
    deferredWaiting_.store(deferredQueue_.size(), std::memory_order_release);
}

std::deque<MediaWorkLimiter::Waiter>& MediaWorkLimiter::queue(Priority priority) {
    switch (priority) {
    case Priority::visible: return visibleQueue_;
    case Priority::background: return backgroundQueue_;
    case Priority::deferred: return deferredQueue_;
    }
    return backgroundQueue_;
}

void MediaWorkLimiter::grantLocked(const QUuid& ticket) {
    ++inUse_;
    peakInUse_ = std::max(peakInUse_, inUse_);
    runningTickets_.insert(ticket);
}

void MediaWorkLimiter::resumeLocked(Waiter waiter, bool granted) {
    // The permit is counted before the waiter wakes, so no other request can take it in between.
    if (granted) grantLocked(waiter.ticket);
    waiter.wait->done = true;
    waiter.wait->granted = granted;
    waiter.wait->cv.notify_all();
}

bool MediaWorkLimiter::takeFrom(std::deque<Waiter>& queue, const QUuid& ticket, Waiter& out) {
    const auto it = std::find_if(queue.begin(), queue.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == queue.end()) return false;
    out = std::move(*it);
    queue.erase(it);
    return true;
}

bool MediaWorkLimiter::acquire(Priority priority, const QUuid& ticket,
                               const std::shared_ptr<CancellationToken>& cancellation) {
    std::shared_ptr<Wait> wait;
    {
        std::lock_guard lock(mutex_);
        // The early promotion is used up even if the request is then refused as cancelled.
        if (earlyPromotions_.erase(ticket)) priority = Priority::visible;
        if (isCancelled(cancellation)) return false;
        // A deferred request is refused a free permit while a scan is active: with 4 permits, 1 in
        // use and 1 scan it queues, where a background request would be granted.
        if (inUse_ < permits_ && !(priority == Priority::deferred && activeScans_ != 0)) {
            grantLocked(ticket);
            return true;
        }
        wait = std::make_shared<Wait>();
        queue(priority).push_back({ticket, wait});
        countWaitersLocked();
    }
    // Registered after queueing, so a cancellation that comes at once still finds the waiter.
    CancellationCallback onCancel(cancellation, [this, ticket] { cancelWaiting(ticket); });
    // Declared after onCancel, so the mutex is unlocked before the callback object is destroyed;
    // the callback itself takes this mutex.
    std::unique_lock lock(mutex_);
    wait->cv.wait(lock, [&] { return wait->done; });
    return wait->granted;
}

void MediaWorkLimiter::release(const QUuid& ticket) {
    std::lock_guard lock(mutex_);
    // With a waiter to serve, the count drops and rises again under one lock, for example 4, 3, 4,
    // so the permit never appears free to others.
    --inUse_;
    runningTickets_.erase(ticket);
    std::deque<Waiter>* from = nullptr;
    if (!visibleQueue_.empty()) from = &visibleQueue_;
    else if (!backgroundQueue_.empty()) from = &backgroundQueue_;
    else if (!deferredQueue_.empty() && activeScans_ <= 0) from = &deferredQueue_;
    if (!from) return;
    Waiter next = std::move(from->front());
    from->pop_front();
    countWaitersLocked();
    resumeLocked(std::move(next), true);
}

void MediaWorkLimiter::promote(const QUuid& ticket) {
    std::lock_guard lock(mutex_);
    Waiter w;
    // The waiter joins the end of the visible queue, behind the visible requests already there.
    if (takeFrom(backgroundQueue_, ticket, w) || takeFrom(deferredQueue_, ticket, w)) {
        visibleQueue_.push_back(std::move(w));
        // Only a deferred waiter held back by a scan can wait while permits are free: a promoted
        // one is served at once instead of at the next release.
        while (inUse_ < permits_ && !visibleQueue_.empty()) {
            Waiter next = std::move(visibleQueue_.front());
            visibleQueue_.pop_front();
            resumeLocked(std::move(next), true);
        }
        countWaitersLocked();
        return;
    }
    // A ticket that already runs or waits as visible has nothing to gain; any other is remembered
    // for its acquire.
    if (runningTickets_.count(ticket)) return;
    for (const auto& v : visibleQueue_)
        if (v.ticket == ticket) return;
    earlyPromotions_.insert(ticket);
}

void MediaWorkLimiter::cancelWaiting(const QUuid& ticket) {
    std::lock_guard lock(mutex_);
    Waiter w;
    // A ticket in no queue was already granted or settled, and nothing changes, so a late
    // cancellation does not take back a permit.
    if (takeFrom(visibleQueue_, ticket, w) || takeFrom(backgroundQueue_, ticket, w) ||
        takeFrom(deferredQueue_, ticket, w)) {
        countWaitersLocked();
        resumeLocked(std::move(w), false);
    }
}

void MediaWorkLimiter::scanStarted() {
    std::lock_guard lock(mutex_);
    ++activeScans_;
}

void MediaWorkLimiter::scanFinished() {
    std::lock_guard lock(mutex_);
    activeScans_ = std::max(activeScans_ - 1, 0);
    // Scans may overlap, and only the end of the last one lets deferred waiters go. Several
    // permits may be free by then, hence the loop: with 4 permits, 1 in use and 5 deferred
    // waiters, 3 are resumed and 2 stay queued for later releases.
    while (inUse_ < permits_ && activeScans_ == 0 && !deferredQueue_.empty() && visibleQueue_.empty() &&
           backgroundQueue_.empty()) {
        Waiter next = std::move(deferredQueue_.front());
        deferredQueue_.pop_front();
        resumeLocked(std::move(next), true);
    }
    countWaitersLocked();
}

}  // namespace vardel
