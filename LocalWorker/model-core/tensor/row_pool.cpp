#include "LocalWorker/model-core/tensor/row_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMAGEN_PAUSE() _mm_pause()
#else
#define LUMAGEN_PAUSE() std::this_thread::yield()
#endif

namespace lumagen {

namespace {

// How long an idle helper keeps polling for the next call before it sleeps: calls of a model's layers
// come back to back, and a wake-up through the kernel costs tens of microseconds per thread.
constexpr auto helperSpin = std::chrono::microseconds(50);

thread_local bool insidePool = false;

struct Pool {
  // One call at a time; a second caller runs its work inline.
  std::mutex callMutex;

  // Helpers sleep on this until generation changes.
  std::mutex sleepMutex;
  std::condition_variable wake;
  std::atomic<uint64_t> generation{0};
  int sleepers = 0;
  bool stopping = false;
  std::vector<std::thread> helpers;
  int threads = 0;

  // The current call. The fields are written before state is published and are read only after a
  // chunk has been claimed from state, which cannot happen once the call has returned.
  RowPool::Body body = nullptr;
  void* context = nullptr;
  int64_t count = 0;
  int64_t chunk = 1;
  // Chunks of the call in the upper 32 bits, the next unclaimed chunk in the lower 32.
  std::atomic<uint64_t> state{0};
  std::atomic<int64_t> done{0};

  // Claims and runs chunks until none is left.
  void work() {
    for (;;) {
      const uint64_t s = state.fetch_add(1, std::memory_order_acq_rel);
      const uint64_t total = s >> 32;
      const uint64_t index = s & 0xFFFFFFFFu;
      if (index >= total) return;
      const int64_t begin = static_cast<int64_t>(index) * chunk;
      body(context, begin, std::min(count, begin + chunk));
      done.fetch_add(1, std::memory_order_release);
    }
  }

  void helperLoop() {
    insidePool = true;
    uint64_t seen = generation.load(std::memory_order_acquire);
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + helperSpin;
      bool changed = false;
      while (!changed) {
        for (int i = 0; i < 64 && !changed; ++i) {
          LUMAGEN_PAUSE();
          changed = generation.load(std::memory_order_acquire) != seen;
        }
        if (std::chrono::steady_clock::now() > until) break;
      }
      if (!changed) {
        std::unique_lock lock(sleepMutex);
        ++sleepers;
        wake.wait(lock, [&] { return stopping || generation.load(std::memory_order_acquire) != seen; });
        --sleepers;
        if (stopping) return;
      }
      seen = generation.load(std::memory_order_acquire);
      work();
    }
  }

  void start(int n) {
    threads = std::max(1, n);
    stopping = false;
    for (int i = 1; i < threads; ++i) helpers.emplace_back([this] { helperLoop(); });
  }

  void stop() {
    {
      std::lock_guard lock(sleepMutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& t : helpers) t.join();
    helpers.clear();
  }

  ~Pool() { stop(); }
};

int onlineProcessors() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

Pool& pool() {
  static Pool p;
  static std::once_flag started;
  std::call_once(started, [] { p.start(onlineProcessors()); });
  return p;
}

}  // namespace

void RowPool::setThreads(int threads) {
  Pool& p = pool();
  const int wanted = threads > 0 ? threads : onlineProcessors();
  std::lock_guard call(p.callMutex);
  if (wanted == p.threads) return;
  p.stop();
  p.start(wanted);
}

int RowPool::threads() { return pool().threads; }

void RowPool::run(int64_t count, int64_t grain, Body body, void* context) {
  if (count <= 0) return;
  grain = std::max<int64_t>(1, grain);
  Pool& p = pool();
  if (count <= grain || insidePool || p.threads <= 1) {
    body(context, 0, count);
    return;
  }
  std::unique_lock call(p.callMutex, std::try_to_lock);
  if (!call.owns_lock()) {
    body(context, 0, count);
    return;
  }
  // About eight chunks per thread: a thread that is preempted holds up only its current chunk, and a
  // claim is one atomic add. Never below grain.
  const int64_t chunk = std::max(grain, (count + 8 * p.threads - 1) / (8 * p.threads));
  const int64_t total = (count + chunk - 1) / chunk;
  p.body = body;
  p.context = context;
  p.count = count;
  p.chunk = chunk;
  p.done.store(0, std::memory_order_relaxed);
  p.state.store(static_cast<uint64_t>(total) << 32, std::memory_order_release);
  p.generation.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(p.sleepMutex);
    if (p.sleepers > 0) p.wake.notify_all();
  }
  insidePool = true;
  p.work();
  insidePool = false;
  for (int spins = 0; p.done.load(std::memory_order_acquire) < total; ++spins) {
    if (spins < 4096) {
      LUMAGEN_PAUSE();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace lumagen
