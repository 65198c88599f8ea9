#pragma once
// Timing of a transformer's denoising steps in the pipelines' benchmarks: the first step (which brings
// every weight in) apart, then the median and the fastest of the timed ones, printed with the achieved
// rate against the bfloat16 reference of the same run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lumagen::bench {

struct StepTimes {
  double first = 0;
  double median = 0;
  double fastest = 0;
  int timed = 0;
};

// Times step(0) on its own as the first step, then step(1) … step(timedSteps), each alone; with no timed
// step the first one stands for them.
template <typename Step>
StepTimes timeSteps(Step&& step, int timedSteps) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  StepTimes t;
  auto start = Clock::now();
  step(0);
  t.first = seconds(start);
  std::vector<double> times;
  for (int i = 1; i <= timedSteps; ++i) {
    start = Clock::now();
    step(i);
    times.push_back(seconds(start));
  }
  if (times.empty()) times.push_back(t.first);
  std::sort(times.begin(), times.end());
  t.median = times[times.size() / 2];
  t.fastest = times.front();
  t.timed = static_cast<int>(times.size());
  return t;
}

// One line: the step's size, tokens and products, its times, and its rate as a share of the reference.
// On a shared machine the fastest step shows what the code can do, the median what it did.
inline void printStep(int64_t side, int64_t imageTokens, int64_t textTokens, const std::string& products,
                      const StepTimes& t, double flops, double referenceGflops) {
  const double rate = flops / t.median * 1e-9;
  std::printf("transformer step %lldx%lld (%lld + %lld tokens), %s products: first %.2f s, median of %d %.2f s, "
              "%.1f GFLOP/s = %.0f %% of bf16 matmul; fastest %.2f s = %.0f %%\n",
              static_cast<long long>(side), static_cast<long long>(side), static_cast<long long>(imageTokens),
              static_cast<long long>(textTokens), products.c_str(), t.first, t.timed, t.median, rate,
              100.0 * rate / referenceGflops, t.fastest, 100.0 * flops / t.fastest * 1e-9 / referenceGflops);
}

}  // namespace lumagen::bench
