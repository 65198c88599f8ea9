// Figures of the tensor layer on this machine: the 4-bit product (float32, bfloat16 and integer) against
// fp32 and bf16 matmul, the clock and integer multiply peak of one core and of the products' team of
// threads, the integer products' activation pass, chunked attention time and peak memory, memory read
// bandwidth (STREAM-like, 1 to 8 threads), and the tokenizer. Built, never run by CI. Compare products
// in one run, in interleaved rounds: --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
//
//   lumagen_tensor_bench [--benchmark_filter=...]   (LUMAGEN_BENCH_THREADS, LUMAGEN_TEST_TOKENIZER_DIR)
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <immintrin.h>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/model-core/tensor/q4_integer_kernels.h"
#include "LocalWorker/model-core/tensor/quantized_matmul.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace {

using namespace lumagen;

struct Shape {
  int64_t k, n;
};
// The first three the benchmark's long-standing shapes; then Z-Image's feed-forward output and attention
// projections, the shapes of its 512 x 512 step (1088 rows).
const Shape shapes[] = {{3840, 10240}, {2560, 9728}, {4096, 36864}, {10240, 3840}, {3840, 3840}};
constexpr int shapeCount = static_cast<int>(std::size(shapes));

struct Packed {
  at::Tensor w, scales, biases;
};

Packed packed(const Shape& s) {
  Packed p;
  p.w = at::randint(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), {s.n, s.k / 8},
                    at::kInt);
  p.scales = (at::rand({s.n, s.k / 64}) * 0.01).to(at::kBFloat16);
  p.biases = (at::rand({s.n, s.k / 64}) * -0.05).to(at::kBFloat16);
  return p;
}

void setFlops(benchmark::State& state, int64_t m, const Shape& s) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * s.n * s.k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void Q4Matmul(benchmark::State& state) {
  c10::InferenceMode guard;
  const Shape s = shapes[state.range(1)];
  const int64_t m = state.range(0);
  const auto p = packed(s);
  const auto x = at::randn({m, s.k}).to(state.range(2) != 0 ? at::kBFloat16 : at::kFloat);
  for (auto _ : state) benchmark::DoNotOptimize(quantizedMatmul(x, p.w, p.scales, p.biases));
  setFlops(state, m, s);
  // Bytes of packed weights, scales and biases read per product.
  const double bytes = s.n * s.k / 2.0 + 2.0 * 2.0 * s.n * s.k / 64.0;
  state.counters["weight GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The integer products of the same shapes, float32 inputs: bytes 1 quantises each activation to one
// byte, as the linear layers multiply at the model's precision where the CPU has no native bfloat16
// products; bytes 2 to a byte and its remainder; bytes 3 to a 16-bit value.
void Q4MatmulInteger(benchmark::State& state) {
  c10::InferenceMode guard;
  const Shape s = shapes[state.range(1)];
  const int64_t m = state.range(0);
  const auto p = packed(s);
  const auto x = at::randn({m, s.k});
  const auto activations = state.range(2) == 1   ? IntegerActivations::oneByte
                           : state.range(2) == 2 ? IntegerActivations::twoBytes
                                                 : IntegerActivations::sixteenBits;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quantizedMatmulInteger(x, p.w, p.scales, p.biases, 64, 4, activations));
  }
  setFlops(state, m, s);
  state.SetLabel(integerProductKernel());
}

// The activation pass of the integer products on one thread: Z-Image's feed-forward output input at
// 512 x 512 (1088 rows of 10240) quantised to one byte per value, by the plain form (kernel 0) or the
// AVX2 one (kernel 1).
void QuantizeActivations(benchmark::State& state) {
  c10::InferenceMode guard;
  const int64_t rows = 1088, columns = 10240;
  const auto kernel = state.range(0) == 0 ? q4::IntegerKernel::scalar : q4::IntegerKernel::avx2;
  if (!q4::supported(kernel)) {
    state.SkipWithError("this CPU has no AVX2");
    return;
  }
  const auto x = at::randn({rows, columns}) * at::exp(at::randn({columns}) * 0.7);
  std::vector<int8_t> q(static_cast<size_t>(rows * columns));
  std::vector<float> d(static_cast<size_t>(rows * columns / 32)), sums(d.size());
  for (auto _ : state) {
    q4::quantizeActivations(x.data_ptr<float>(), 0, rows, columns, q.data(), d.data(), sums.data(), nullptr, kernel);
    benchmark::DoNotOptimize(q.data());
  }
  state.counters["per value"] = benchmark::Counter(static_cast<double>(rows * columns),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.SetLabel(q4::integerKernelName(kernel));
}

void DenseMatmul(benchmark::State& state, at::ScalarType type) {
  c10::InferenceMode guard;
  const Shape s = shapes[state.range(1)];
  const int64_t m = state.range(0);
  const auto x = at::randn({m, s.k}).to(type);
  const auto w = (at::randn({s.n, s.k}) * 0.02).to(type);
  for (auto _ : state) benchmark::DoNotOptimize(at::matmul(x, w.t()));
  setFlops(state, m, s);
}
void Fp32Matmul(benchmark::State& state) { DenseMatmul(state, at::kFloat); }
void Bf16Matmul(benchmark::State& state) { DenseMatmul(state, at::kBFloat16); }

void matmulArgs(benchmark::internal::Benchmark* b) {
  for (int64_t m : {1, 256, 512, 4096}) {
    for (int shape = 0; shape < shapeCount; ++shape) b->Args({m, shape});
  }
  b->ArgNames({"M", "shape"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void integerArgs(benchmark::internal::Benchmark* b) {
  for (int64_t m : {256, 512, 1088, 4096}) {
    for (int shape = 0; shape < shapeCount; ++shape) {
      for (int bytes = 1; bytes <= 3; ++bytes) b->Args({m, shape, bytes});
    }
  }
  b->ArgNames({"M", "shape", "bytes"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void q4Args(benchmark::internal::Benchmark* b) {
  for (int64_t m : {1, 512, 1088, 4096}) {
    for (int shape = 0; shape < shapeCount; ++shape) {
      for (int bf16 = 0; bf16 < 2; ++bf16) b->Args({m, shape, bf16});
    }
  }
  b->ArgNames({"M", "shape", "bf16"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Every product runs once before timing starts: the first call of a shape builds oneDNN primitives.
BENCHMARK(Q4Matmul)->Apply(q4Args)->MinTime(2.0)->MinWarmUpTime(0.5);
BENCHMARK(Q4MatmulInteger)->Apply(integerArgs)->MinTime(2.0)->MinWarmUpTime(0.5);
BENCHMARK(QuantizeActivations)->Arg(0)->Arg(1)->ArgName("kernel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Fp32Matmul)->Apply(matmulArgs)->MinTime(2.0)->MinWarmUpTime(0.5);
BENCHMARK(Bf16Matmul)->Apply(matmulArgs)->MinTime(2.0)->MinWarmUpTime(0.5);

// This core's clock and integer multiply peak, on one thread, timed in its own CPU time (so that time
// the operating system gives other processes is not counted): a chain of dependent integer adds of a
// register (one a cycle) gives the clock without a PMU, checked by a chain of dependent multiplies
// (three cycles each). The adds take their operand from a register: cores that fold an added constant
// at rename (Golden Cove and later) run a chain of `add $1` several a cycle. Independent chains of
// vpdpbusd (kind 0: fourteen on ymm, AVX-VNNI; 1: twenty on zmm, AVX512-VNNI) or ten of vpmaddubsw
// beside vpmaddwd (2: AVX2, the counted vpmaddubsw) give the instructions a cycle. There must be more
// chains than pipes times latency: a vpdpbusd on zmm takes six cycles on Sapphire Rapids, where ten
// chains held it to 10 / 6 a cycle of its two. "peak GOP/s" counts two operations per byte product
// (as the products' GFLOP/s counters do); the integer products' fraction of peak is theirs over the
// team's peak at as many threads (below), which can be less than this times the threads.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

__attribute__((noinline)) double dependentAddsPerSecond(int64_t n) {
  int64_t x = 0, one = 1;
  const double start = threadSeconds();
  for (int64_t i = 0; i < n; i += 8) {
    __asm__ volatile(
        "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\t"
        "add %1, %0\n\tadd %1, %0\n\tadd %1, %0\n\tadd %1, %0"
        : "+r"(x)
        : "r"(one));
  }
  return static_cast<double>(n) / (threadSeconds() - start);
}

// The clock again from a chain of dependent 64-bit multiplies, three cycles each on every x86-64 core
// of the last decade.
__attribute__((noinline)) double dependentMultiplyCyclesPerSecond(int64_t n) {
  int64_t x = 3;
  const double start = threadSeconds();
  for (int64_t i = 0; i < n; i += 8) {
    __asm__ volatile(
        "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\t"
        "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0"
        : "+r"(x));
  }
  return 3.0 * static_cast<double>(n) / (threadSeconds() - start);
}

#define LUMAGEN_TEN(OP) OP("0") OP("1") OP("2") OP("3") OP("4") OP("5") OP("6") OP("7") OP("8") OP("9")
#define LUMAGEN_TEN_CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9"
#define LUMAGEN_FOURTEEN(OP) LUMAGEN_TEN(OP) OP("10") OP("11") OP("12") OP("13")
#define LUMAGEN_TWENTY(OP) LUMAGEN_FOURTEEN(OP) OP("14") OP("15") OP("16") OP("17") OP("18") OP("19")
#define LUMAGEN_FOURTEEN_CLOBBERS LUMAGEN_TEN_CLOBBERS, "xmm10", "xmm11", "xmm12", "xmm13"
#define LUMAGEN_TWENTY_CLOBBERS LUMAGEN_FOURTEEN_CLOBBERS, "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19"
__attribute__((target("avx2,avxvnni"), noinline)) double vnniYmmPerSecond(int64_t n) {
  const double start = threadSeconds();
  for (int64_t i = 0; i < n; i += 14) {
#define LUMAGEN_OP(R) "%{vex%} vpdpbusd %%ymm14, %%ymm15, %%ymm" R "\n\t"
    __asm__ volatile(LUMAGEN_FOURTEEN(LUMAGEN_OP)::: LUMAGEN_FOURTEEN_CLOBBERS);
#undef LUMAGEN_OP
  }
  return static_cast<double>((n + 13) / 14 * 14) / (threadSeconds() - start);
}
__attribute__((target("avx512f,avx512vnni"), noinline)) double vnniZmmPerSecond(int64_t n) {
  const double start = threadSeconds();
  for (int64_t i = 0; i < n; i += 20) {
#define LUMAGEN_OP(R) "vpdpbusd %%zmm30, %%zmm31, %%zmm" R "\n\t"
    __asm__ volatile(LUMAGEN_TWENTY(LUMAGEN_OP)::: LUMAGEN_TWENTY_CLOBBERS, "xmm30", "xmm31");
#undef LUMAGEN_OP
  }
  return static_cast<double>(n) / (threadSeconds() - start);
}
#undef LUMAGEN_TWENTY_CLOBBERS
#undef LUMAGEN_FOURTEEN_CLOBBERS
#undef LUMAGEN_TWENTY
#undef LUMAGEN_FOURTEEN
// Five vpmaddubsw and five vpmaddwd per round; the rate returned is vpmaddubsw's.
__attribute__((target("avx2"), noinline)) double maddubsPerSecond(int64_t n) {
  const double start = threadSeconds();
  for (int64_t i = 0; i < n; i += 5) {
#define LUMAGEN_OP(R, W) "vpmaddubsw %%ymm14, %%ymm15, %%ymm" R "\n\tvpmaddwd %%ymm13, %%ymm" W ", %%ymm" W "\n\t"
    __asm__ volatile(LUMAGEN_OP("0", "5") LUMAGEN_OP("1", "6") LUMAGEN_OP("2", "7") LUMAGEN_OP("3", "8")
                         LUMAGEN_OP("4", "9")::
                             : LUMAGEN_TEN_CLOBBERS);
#undef LUMAGEN_OP
  }
  return static_cast<double>(n) / (threadSeconds() - start);
}
#undef LUMAGEN_TEN
#undef LUMAGEN_TEN_CLOBBERS

double multipliesPerSecond(int kind, int64_t n) {
  return kind == 0 ? vnniYmmPerSecond(n) : kind == 1 ? vnniZmmPerSecond(n) : maddubsPerSecond(n);
}

// With threads > 1 the same rounds run on that many threads at once, as the products' team runs: a
// core's clock with every core of the team busy can be lower than one busy core's, and cores that
// share a physical core (or its pipes, under a hypervisor) each issue less. The other counters are
// then the medians over the threads, "slowest per cycle" the least one thread issued, and "team peak
// GOP/s" counts the multiplies the whole team issues in a fixed time with every thread busy: the
// figure a product on that many threads is held to.
void MultiplyPeak(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int threads = std::max(1, static_cast<int>(state.range(1)));
  const bool runs = kind == 0   ? q4::supported(q4::IntegerKernel::avxvnni)
                    : kind == 1 ? q4::supported(q4::IntegerKernel::avx512vnni)
                                : q4::supported(q4::IntegerKernel::avx2);
  if (!runs) {
    state.SkipWithError("this CPU lacks the instructions");
    return;
  }
  constexpr int64_t n = 200'000'000;
  std::vector<double> clocks, rates, multiplyClocks, teamRates;
  for (auto _ : state) {
    struct Round {
      double clock = 0, rate = 0, multiplyClock = 0;
      int64_t teamMultiplies = 0;
    };
    std::vector<Round> rounds(static_cast<size_t>(threads));
    std::barrier ready(threads);
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point teamBegin, teamEnd;
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
      team.emplace_back([&, t] {
        Round& r = rounds[static_cast<size_t>(t)];
        const double before = dependentAddsPerSecond(n);
        r.rate = multipliesPerSecond(kind, n);
        r.clock = 0.5 * (before + dependentAddsPerSecond(n));
        r.multiplyClock = dependentMultiplyCyclesPerSecond(n / 4);
        if (threads == 1) return;
        // Then the team together, for a fixed time: every thread issues multiplies in short runs
        // until the first thread's time is up, so that each core's share counts while all are busy.
        ready.arrive_and_wait();
        if (t == 0) teamBegin = std::chrono::steady_clock::now();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // Runs of a million (a few hundred microseconds): the two processor-time reads of each
        // cost well under one percent of it, and a run begun before the time is up and counted
        // whole adds as little.
        constexpr int64_t run = 1'000'000;
        while (!stop.load(std::memory_order_relaxed)) {
          (void)multipliesPerSecond(kind, run);
          r.teamMultiplies += run;
          if (t == 0 && std::chrono::steady_clock::now() >= until) {
            teamEnd = std::chrono::steady_clock::now();
            stop.store(true, std::memory_order_relaxed);
          }
        }
      });
    for (auto& thread : team) thread.join();
    if (threads > 1) {
      int64_t multiplies = 0;
      for (const auto& r : rounds) multiplies += r.teamMultiplies;
      teamRates.push_back(static_cast<double>(multiplies) / std::chrono::duration<double>(teamEnd - teamBegin).count());
    }
    for (const auto& r : rounds) {
      clocks.push_back(r.clock);
      rates.push_back(r.rate);
      multiplyClocks.push_back(r.multiplyClock);
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double clock = median(clocks), rate = median(rates);
  const double bytesPerInstruction = kind == 1 ? 64.0 : 32.0;
  state.counters["GHz"] = clock * 1e-9;
  state.counters["GHz by imul"] = median(multiplyClocks) * 1e-9;
  state.counters["per cycle"] = rate / clock;
  state.counters["peak GOP/s"] = rate * bytesPerInstruction * 2.0 * 1e-9;
  if (threads > 1) {
    state.counters["slowest per cycle"] = *std::min_element(rates.begin(), rates.end()) / clock;
    state.counters["team peak GOP/s"] = median(teamRates) * bytesPerInstruction * 2.0 * 1e-9;
  }
  state.SetLabel(kind == 0 ? "vpdpbusd ymm" : kind == 1 ? "vpdpbusd zmm" : "vpmaddubsw + vpmaddwd");
}
// On one thread, and on a team as large as the products' (LUMAGEN_BENCH_THREADS, else the
// runtime's), registered once that is known.
void registerMultiplyPeak(int teamThreads) {
  auto* b = benchmark::RegisterBenchmark("MultiplyPeak", MultiplyPeak);
  for (int kind = 0; kind < 3; ++kind) {
    b->Args({kind, 1});
    if (teamThreads > 1) b->Args({kind, teamThreads});
  }
  b->ArgNames({"kind", "threads"})->Iterations(5)->Unit(benchmark::kMillisecond);
}

// The runtime's resident figures (VmRSS, and VmHWM since its last reset) in MiB.
double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

void Attention(benchmark::State& state) {
  c10::InferenceMode guard;
  const int64_t tokens = state.range(0);
  const int64_t heads = state.range(1);
  const int64_t dim = state.range(2);
  const int64_t chunk = state.range(3);
  const auto q = at::randn({1, heads, tokens, dim}).to(at::kBFloat16);
  const auto k = at::randn({1, heads, tokens, dim}).to(at::kBFloat16);
  const auto v = at::randn({1, heads, tokens, dim}).to(at::kBFloat16);
  double peak = 0.0;
  for (auto _ : state) {
    const double before = mebibytes(TensorRuntime::memory().activeBytes);
    TensorRuntime::resetPeakMemory();
    auto out = scaledDotProductAttention(q, k, v, 1.0 / std::sqrt(static_cast<double>(dim)), std::nullopt, chunk);
    benchmark::DoNotOptimize(out);
    peak = std::max(peak, mebibytes(TensorRuntime::memory().peakBytes) - before);
  }
  state.counters["peak extra MiB"] = peak;
  state.counters["full scores MiB"] = static_cast<double>(heads) * tokens * tokens * 4 / (1 << 20);
  state.counters["q,k,v,out f32 MiB"] = 4.0 * heads * tokens * dim * 4 / (1 << 20);
}
BENCHMARK(Attention)
    ->Args({4224, 30, 128, 1024})
    ->Args({16384, 1, 512, 1024})
    ->Args({16384, 1, 512, 128})
    ->ArgNames({"tokens", "heads", "dim", "chunk"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Sum of 64-bit words over [begin, end): four independent vector accumulators so the loads, not the
// additions, set the pace.
__attribute__((target("avx2"))) uint64_t readWordsAvx2(const uint64_t* begin, const uint64_t* end) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  const uint64_t* p = begin;
  for (; p + 16 <= end; p += 16) {
    a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
    a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 4)));
    a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 8)));
    a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 12)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; p < end; ++p) sum += *p;
  return sum;
}

uint64_t readWords(const uint64_t* begin, const uint64_t* end) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return readWordsAvx2(begin, end);
  uint64_t s0 = 0, s1 = 0;
  const uint64_t* p = begin;
  for (; p + 2 <= end; p += 2) {
    s0 += p[0];
    s1 += p[1];
  }
  return s0 + s1 + (p < end ? *p : 0);
}

// STREAM-like read bandwidth: 2 GiB (well beyond the last-level cache), each of the given number of
// threads reading its own contiguous slice, threads started once and released per pass.
void MemoryBandwidth(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const size_t words = size_t{1} << 28;  // 2 GiB of uint64_t
  auto* data = static_cast<uint64_t*>(std::aligned_alloc(4096, words * sizeof(uint64_t)));
  if (data == nullptr) {
    state.SkipWithError("cannot allocate 2 GiB");
    return;
  }
  std::vector<uint64_t> sums(static_cast<size_t>(threads));
  const size_t slice = words / static_cast<size_t>(threads);
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  int64_t pass = 0;
  int pending = threads;  // each thread counts itself off once its slice is written
  bool stop = false;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const uint64_t* begin = data + slice * t;
      const uint64_t* end = t + 1 == threads ? data + words : begin + slice;
      // First touch by the reading thread.
      for (uint64_t* p = const_cast<uint64_t*>(begin); p < end; ++p) *p = static_cast<uint64_t>(p - data);
      int64_t seen = 0;
      for (;;) {
        {
          std::unique_lock lock(mutex);
          if (--pending == 0) finished.notify_all();
          wake.wait(lock, [&] { return stop || pass != seen; });
          if (stop) return;
          seen = pass;
        }
        sums[static_cast<size_t>(t)] += readWords(begin, end);
      }
    });
  }
  auto runPass = [&] {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return pending == 0; });
    pending = threads;
    ++pass;
    wake.notify_all();
    finished.wait(lock, [&] { return pending == 0; });
  };
  runPass();  // warm: pages are resident and every thread has read its slice once
  for (auto _ : state) runPass();
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return pending == 0; });
    stop = true;
    wake.notify_all();
  }
  for (auto& t : pool) t.join();
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  benchmark::DoNotOptimize(total);
  std::free(data);
  state.counters["GB/s"] =
      benchmark::Counter(static_cast<double>(words * sizeof(uint64_t)) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(MemoryBandwidth)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2.0);

std::optional<std::filesystem::path> tokenizerDir() {
  const char* dir = std::getenv("LUMAGEN_TEST_TOKENIZER_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

void TokenizerLoad(benchmark::State& state) {
  const auto dir = tokenizerDir();
  if (!dir) {
    state.SkipWithError("set LUMAGEN_TEST_TOKENIZER_DIR (scripts/fetch-test-tokenizer.sh)");
    return;
  }
  for (auto _ : state) {
    QwenTokenizer tokenizer(*dir, QwenTokenizer::Pins{{"tokenizer.json", QwenTokenizer::builtInPins().at("tokenizer.json")}},
                            "Qwen3");
    benchmark::DoNotOptimize(tokenizer);
  }
}
BENCHMARK(TokenizerLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void TokenizerPrompts(benchmark::State& state) {
  const auto dir = tokenizerDir();
  if (!dir) {
    state.SkipWithError("set LUMAGEN_TEST_TOKENIZER_DIR (scripts/fetch-test-tokenizer.sh)");
    return;
  }
  QwenTokenizer tokenizer(*dir, QwenTokenizer::Pins{}, "Qwen3");
  const bool cold = state.range(0) != 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Distinct words each time when cold, so the word cache does not help.
    const std::string salt = cold ? std::to_string(n) + "x" + std::to_string(n * 7919) : "";
    const std::string prompt = "A portrait of an old fisherman " + salt +
                               ", weathered face, dramatic rim lighting, 85mm, shallow depth of field, "
                               "kodak portra 400, 一位老渔夫的肖像, highly detailed skin texture";
    benchmark::DoNotOptimize(tokenizer.encode(prompt, QwenTokenizer::chatPrompt));
    ++n;
  }
  state.counters["prompts/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(TokenizerPrompts)->Arg(0)->Arg(1)->ArgName("cold");

}  // namespace

int main(int argc, char** argv) {
  const char* threadsText = std::getenv("LUMAGEN_BENCH_THREADS");
  const auto info = TensorRuntime::configure(threadsText != nullptr ? std::atoi(threadsText) : 0);
  std::printf("%s\n", info.describe().c_str());
  // As the engines do: a product's large result reuses freed heap pages rather than a fresh mapping
  // whose page faults, with results over glibc's 32 MiB mapping threshold, cost as much as the product.
  TensorRuntime::keepLargeAllocations();
  registerMultiplyPeak(info.threads);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
