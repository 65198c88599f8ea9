#pragma once
// The loops of the 4-bit kernels over weight rows, on the OpenMP threads that ATen and oneDNN run on,
// so that the process has one pool of worker threads. Work is handed out in chunks from one shared
// counter and the calling thread works too: a thread that the operating system has not scheduled yet
// finds the chunks taken when it arrives. No libtorch here.

#include <cstdint>

namespace lumagen {

class RowPool {
public:
  using Body = void (*)(void* context, int64_t begin, int64_t end);

  // Threads taking part in a call, the caller included (threads <= 0: defaultThreads()).
  static void setThreads(int threads);
  static int threads();
  // The threads a process uses when it is not told: OMP_NUM_THREADS when that is a positive count
  // (as every OpenMP runtime honours it), else the online processors.
  static int defaultThreads();

  // Calls body(context, begin, end) over [0, count) in chunks of about grain items, on the pool's
  // threads and the calling thread. Runs inline on the calling thread when count is at most grain,
  // the pool has one thread, or the call is made inside a parallel region. An exception from body
  // reaches the caller once every thread has left its chunk; chunks not yet begun then are not run.
  static void run(int64_t count, int64_t grain, Body body, void* context);

  template <class F>
  static void forRows(int64_t count, int64_t grain, const F& f) {
    run(count, grain, [](void* c, int64_t b, int64_t e) { (*static_cast<const F*>(c))(b, e); },
        const_cast<F*>(&f));
  }
};

}  // namespace lumagen
