#pragma once

// Runs items through a work function, at most the limiter's permit count at a time, each under a
// permit of the media work limiter. Results are handed to accept on the calling thread in the order
// the children finish; after accept once answers false no child is added, and the children still
// running are waited for.

#include "Vardel/scanning/media_work_limiter.h"
#include "Vardel/support/thread_handover.h"

#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vardel {

template <typename Item, typename Result>
void runBoundedPool(std::optional<MediaWorkLimiter::Priority> priority, MediaWorkLimiter& limiter,
                    const std::function<std::optional<Item>()>& next,
                    const std::function<std::optional<Result>(const Item&)>& work,
                    const std::function<bool(std::optional<Result>&&)>& accept,
                    const std::function<void()>& afterEach, const std::shared_ptr<CancellationToken>& cancellation) {
    const int n = limiter.permits();
    QThreadPool pool;
    pool.setMaxThreadCount(n);
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::optional<Result>> finished;
    int inFlight = 0;

    auto start = [&](Item item) {
        ++inFlight;
        handOver(&pool);
        handingOver([&] {
            pool.start(takingOver(&pool, [&, item = std::move(item)] {
                std::optional<Result> r = withMediaPermit(priority, limiter, cancellation,
                                                          [&]() -> std::optional<Result> { return work(item); });
                std::lock_guard lock(mutex);
                finished.push_back(std::move(r));
                cv.notify_one();
            }));
        });
    };
    for (int i = 0; i < n; ++i) {
        auto item = next();
        if (!item) break;
        start(std::move(*item));
    }
    while (inFlight > 0) {
        std::optional<Result> r;
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return !finished.empty(); });
            r = std::move(finished.front());
            finished.pop_front();
        }
        --inFlight;
        if (accept(std::move(r))) {
            if (auto item = next()) start(std::move(*item));
        }
        afterEach();
    }
    pool.waitForDone();
}

}  // namespace vardel
