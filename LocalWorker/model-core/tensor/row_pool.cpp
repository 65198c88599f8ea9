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

// The next chunk of [0, count) for a member of a team of team threads, or false when none is left:
// at most chunk items, and in the last quarter of the loop fewer, half of an even share of what is
// left, but never below grain. The members then finish within about a grain of each other, where
// chunks of one size kept the team waiting for the last ones about half a chunk (with eight chunks a
// thread, a sixteenth of the loop). A chunk's size follows from where it begins alone.
bool claim(std::atomic<int64_t>& next, int64_t count, int64_t chunk, int64_t grain, int team, int64_t& begin,
           int64_t& end) {
  int64_t at = next.load(std::memory_order_relaxed);
  for (;;) {
    if (at >= count) return false;
    const int64_t share = (count - at + 2 * team - 1) / (2 * team);
    end = std::min(count, at + std::max(grain, std::min(chunk, share)));
    if (next.compare_exchange_weak(at, end, std::memory_order_relaxed)) {
      begin = at;
      return true;
    }
  }
}

// The loop as an OpenMP team of team threads, the caller included. An exception may not leave a
// parallel region (the runtime would terminate the process), so the first one a chunk throws is kept,
// the chunks not yet claimed are left, and it is thrown again on the calling thread once the team has
// joined: an allocation that fails inside a kernel ends the call, not the process.
LUMAGEN_TEAM_FRAME_UNRECORDED void runAsTeam(int team, int64_t count, int64_t chunk, int64_t grain, RowPool::Body body,
                                             void* context) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> thrown{false};
  std::exception_ptr first;
  char started = 0;
  char finished = 0;
  releaseTo(&started);
#pragma omp parallel num_threads(team)
  {
    acquireFrom(&started);
    int64_t begin = 0;
    int64_t end = 0;
    while (claim(next, count, chunk, grain, team, begin, end)) {
      try {
        body(context, begin, end);
      } catch (...) {
        // Only the first thread to get here writes first; the join orders it before the rethrow.
        if (!thrown.exchange(true)) first = std::current_exception();
        next.store(count, std::memory_order_relaxed);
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
  // Chunks of about an eighth of a thread's share: a thread that is preempted holds up only its
  // current chunk, and a claim is one compare-and-swap. Never below grain.
  const int64_t chunk = std::max(grain, (count + 8 * threads - 1) / (8 * threads));
  const int team = static_cast<int>(std::min<int64_t>(threads, (count + grain - 1) / grain));
  runAsTeam(team, count, chunk, grain, body, context);
}

}  // namespace lumagen
