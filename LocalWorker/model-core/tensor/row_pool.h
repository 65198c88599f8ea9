#pragma once
// A small pool of threads for the 4-bit kernels' loops over weight rows. Work is handed out in chunks
// from one shared counter and the caller works too, so a call ends as soon as every chunk is done:
// it never waits for a thread that the operating system has not scheduled yet (OpenMP's fork and
// join barrier does, which on a busy machine costs more than the whole product). No libtorch here.

#include <cstdint>

namespace lumagen {

class RowPool {
public:
  using Body = void (*)(void* context, int64_t begin, int64_t end);

  // Threads taking part in a call, the caller included (threads <= 0: the online processors). Stops
  // and restarts the helper threads; must not be called while a run is in progress.
  static void setThreads(int threads);
  static int threads();

  // Calls body(context, begin, end) over [0, count) in chunks of about grain items, on the pool's
  // threads and the calling thread. Runs inline on the calling thread when count is at most grain,
  // the pool has one thread, or the pool is already busy (a nested or concurrent call).
  static void run(int64_t count, int64_t grain, Body body, void* context);

  template <class F>
  static void forRows(int64_t count, int64_t grain, const F& f) {
    run(count, grain, [](void* c, int64_t b, int64_t e) { (*static_cast<const F*>(c))(b, e); },
        const_cast<F*>(&f));
  }
};

}  // namespace lumagen
