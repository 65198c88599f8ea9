#pragma once
// Timing of a transformer's denoising steps in the pipelines' benchmarks: the first step (which brings
// every weight in) apart, then the median and the fastest of the timed ones, printed with the achieved
// rate against the reference of the same run (product_reference.h). Several kinds of products are
// timed in interleaved rounds, so that a change in the machine's load falls on all of them alike.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "LocalWorker/model-core/tensor/bench/product_reference.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen::bench {

struct StepTimes {
  double first = 0;
  double median = 0;
  double fastest = 0;
  double slowest = 0;
  int timed = 0;
  std::vector<double> rounds;  // the timed steps in the order they ran, one per round
  uint64_t peakBytes = 0;      // the highest resident set during one of its steps
  uint64_t peakAnonBytes = 0;  // the highest anonymous resident memory (heap, tensors) during one of them
};

// Samples the process's anonymous resident memory (resident less file-backed pages, /proc/self/statm)
// every 5 ms while it lives: the memory a step allocates, apart from the mapped weights, whose resident
// share moves with the machine's other processes.
class AnonymousPeak {
public:
  AnonymousPeak() : thread_([this] {
    while (!stop_.load()) {
      peak_.store(std::max(peak_.load(), now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~AnonymousPeak() { stopped(); }
  // Stops sampling and returns the peak.
  uint64_t stopped() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      peak_.store(std::max(peak_.load(), now()));
    }
    return peak_.load();
  }
  static uint64_t now() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0, shared = 0;
    const int read = std::fscanf(f, "%llu %llu %llu", &size, &resident, &shared);
    std::fclose(f);
    if (read != 3 || resident < shared) return 0;
    return (resident - shared) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

// step(p, i) for each of count kinds of products p: step 0 of each first, on its own, then rounds
// 1 … timedSteps, each round timing one step of every kind in turn. The resident set's peak is
// restarted before each step.
template <typename Step>
std::vector<StepTimes> timeStepsInterleaved(size_t count, Step&& step, int timedSteps) {
  using Clock = std::chrono::steady_clock;
  std::vector<StepTimes> out(count);
  std::vector<std::vector<double>> times(count);
  const auto timed = [&](size_t p, int i) {
    TensorRuntime::resetPeakMemory();
    AnonymousPeak anonymous;
    const auto start = Clock::now();
    step(p, i);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out[p].peakAnonBytes = std::max(out[p].peakAnonBytes, anonymous.stopped());
    out[p].peakBytes = std::max(out[p].peakBytes, TensorRuntime::memory().peakBytes);
    return seconds;
  };
  for (size_t p = 0; p < count; ++p) out[p].first = timed(p, 0);
  for (int i = 1; i <= timedSteps; ++i) {
    for (size_t p = 0; p < count; ++p) times[p].push_back(timed(p, i));
  }
  for (size_t p = 0; p < count; ++p) {
    if (times[p].empty()) times[p].push_back(out[p].first);
    out[p].rounds = times[p];
    std::sort(times[p].begin(), times[p].end());
    const size_t n = times[p].size();
    out[p].median = n % 2 == 1 ? times[p][n / 2] : 0.5 * (times[p][n / 2 - 1] + times[p][n / 2]);
    out[p].fastest = times[p].front();
    out[p].slowest = times[p].back();
    out[p].timed = static_cast<int>(times[p].size());
  }
  return out;
}

// One line: the step's size, tokens and products, its times, its rate as a share of the reference
// (and of the integer product's peak, where the 4-bit layers use it) and its peak resident memory.
// On a shared machine the fastest step shows what the code can do, the median what it did.
inline void printStep(int64_t side, int64_t imageTokens, int64_t textTokens, const std::string& products,
                      const StepTimes& t, double flops, const ReferenceRate& reference) {
  const double rate = flops / t.median * 1e-9;
  std::printf("transformer step %lldx%lld (%lld + %lld tokens), %s products: first %.2f s, median of %d %.2f s, "
              "%.1f GFLOP/s = %.0f %% of %s",
              static_cast<long long>(side), static_cast<long long>(side), static_cast<long long>(imageTokens),
              static_cast<long long>(textTokens), products.c_str(), t.first, t.timed, t.median, rate,
              100.0 * rate / reference.gflops, reference.name.c_str());
  if (reference.integerGflops > 0) {
    std::printf(" (%.0f %% of the integer product's)", 100.0 * rate / reference.integerGflops);
  }
  std::printf("; fastest %.2f s, slowest %.2f s; peak during a step: resident %.2f GiB, anonymous %.0f MiB\n",
              t.fastest, t.slowest, static_cast<double>(t.peakBytes) / double(1 << 30),
              static_cast<double>(t.peakAnonBytes) / double(1 << 20));
}

// For each kind of products but float32: the same-run ratio of the float32 steps' median to its own,
// and the agreement of its first step's output with float32's (every kind starts from the same
// latents). names, isFloat32, times and firstOutputs hold one entry per kind.
inline void printAgainstFloat32(int64_t side, const std::vector<std::string>& names,
                                const std::vector<bool>& isFloat32, const std::vector<StepTimes>& times,
                                const std::vector<at::Tensor>& firstOutputs) {
  for (size_t p = 0; p < names.size(); ++p) {
    if (!isFloat32[p]) continue;
    for (size_t q = 0; q < names.size(); ++q) {
      if (isFloat32[q]) continue;
      // The ratio within each round, whose two steps ran back to back under the same load.
      double least = 0, most = 0;
      for (size_t i = 0; i < std::min(times[p].rounds.size(), times[q].rounds.size()); ++i) {
        const double ratio = times[p].rounds[i] / times[q].rounds[i];
        least = i == 0 ? ratio : std::min(least, ratio);
        most = i == 0 ? ratio : std::max(most, ratio);
      }
      std::printf("step %lldx%lld: float32 products take %.2fx the time of %s products (median of %d interleaved "
                  "rounds; fastest steps %.2fx; within a round %.2fx to %.2fx)\n",
                  static_cast<long long>(side), static_cast<long long>(side), times[p].median / times[q].median,
                  names[q].c_str(), std::min(times[p].timed, times[q].timed), times[p].fastest / times[q].fastest,
                  least, most);
      const auto a = agreement(firstOutputs[q], firstOutputs[p]);
      std::printf("one forward %lldx%lld, %s products against float32: relative L2 %.2e, cosine %.7f\n",
                  static_cast<long long>(side), static_cast<long long>(side), names[q].c_str(), a.relativeL2,
                  a.cosine);
    }
  }
}

}  // namespace lumagen::bench
