#include "LocalWorker/model-core/tensor/row_pool.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace lumagen {

namespace {

// libgomp is not built with the thread sanitizer: the ordering its fork and join give a team is
// invisible to it. The team's start and end are marked here, so that what the caller made before
// the loop and reads after it is ordered with the team's work, while the members' chunks (the body,
// which is checked) are still checked against each other. The region's own frame is left
// unrecorded: the compiler hands the shared variables to the team in a block it writes on the
// caller's stack after the start is marked, which would read as a race in every region.
#if defined(__SANITIZE_THREAD__)
#define LUMAGEN_TEAM_FRAME_UNRECORDED __attribute__((no_sanitize_thread))
#else
#define LUMAGEN_TEAM_FRAME_UNRECORDED
#endif

inline void releaseTo([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(token);
#endif
}

inline void acquireFrom([[maybe_unused]] void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(token);
#endif
}

std::atomic<int>& configuredThreads() {
  static std::atomic<int> threads{RowPool::defaultThreads()};
  return threads;
}

}  // namespace

int RowPool::defaultThreads() {
  if (const char* told = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long count = std::strtol(told, &end, 10);
    if (end != told && *end == '\0' && count > 0 && count <= 4096) return static_cast<int>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

void RowPool::setThreads(int threads) { configuredThreads() = threads > 0 ? threads : defaultThreads(); }

int RowPool::threads() { return configuredThreads(); }

namespace {

// The loop as an OpenMP team of team threads, the caller included. An exception may not leave a
// parallel region (the runtime would terminate the process), so the first one a chunk throws is kept,
// the chunks not yet claimed are left, and it is thrown again on the calling thread once the team has
// joined: an allocation that fails inside a kernel ends the call, not the process.
LUMAGEN_TEAM_FRAME_UNRECORDED void runAsTeam(int team, int64_t count, int64_t chunk, int64_t total,
                                             RowPool::Body body, void* context) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> thrown{false};
  std::exception_ptr first;
  char started = 0;
  char finished = 0;
  releaseTo(&started);
#pragma omp parallel num_threads(team)
  {
    acquireFrom(&started);
    for (int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < total;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      const int64_t begin = c * chunk;
      try {
        body(context, begin, std::min(count, begin + chunk));
      } catch (...) {
        // Only the first thread to get here writes first; the join orders it before the rethrow.
        if (!thrown.exchange(true)) first = std::current_exception();
        next.store(total, std::memory_order_relaxed);
      }
    }
    releaseTo(&finished);
  }
  acquireFrom(&finished);
  if (first) std::rethrow_exception(first);
}

}  // namespace

void RowPool::run(int64_t count, int64_t grain, Body body, void* context) {
  if (count <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int threads = RowPool::threads();
  // Inside a parallel region (ATen's, or a nested call) the work stays on the calling thread.
  if (count <= grain || threads <= 1 || omp_in_parallel()) {
    body(context, 0, count);
    return;
  }
  // About eight chunks per thread: a thread that is preempted holds up only its current chunk, and a
  // claim is one atomic add. Never below grain.
  const int64_t chunk = std::max(grain, (count + 8 * threads - 1) / (8 * threads));
  const int64_t total = (count + chunk - 1) / chunk;
  const int team = static_cast<int>(std::min<int64_t>(threads, total));
  runAsTeam(team, count, chunk, total, body, context);
}

}  // namespace lumagen
