// The SeedVR2 3B upscaler at full size on random weights in the released layout: a 512 x 512 image to
// 2048 x 2048, with the time of each stage, the peak resident memory, and the transformer's FLOP time
// at the tensor layer's bfloat16 matrix rate measured in the same run. Built, never run by CI.
//
//   lumagen_seedvr2_bench [--benchmark_filter=...]
//     LUMAGEN_BENCH_THREADS   threads (default: all)
//     LUMAGEN_BENCH_CACHE     folder for the random model (default: $XDG_CACHE_HOME or ~/.cache, then
//                             lumagen-bench/seedvr2-3b-random); about 7 GB, written once
//     LUMAGEN_BENCH_SIDE      input side (default 512); the output is 4 times as large
#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "LocalWorker/SeedVR2/seedvr2_color_correction.h"
#include "LocalWorker/SeedVR2/seedvr2_kernels.h"
#include "LocalWorker/SeedVR2/seedvr2_rotary.h"
#include "LocalWorker/SeedVR2/seedvr2_run.h"
#include "LocalWorker/SeedVR2/seedvr2_transformer.h"
#include "LocalWorker/SeedVR2/seedvr2_vae.h"
#include "LocalWorker/SeedVR2/seedvr2_weights.h"
#include "LocalWorker/SeedVR2/seedvr2_windows.h"
#include "LocalWorker/SeedVR2/testing/seedvr2_test_weights.h"
#include "LocalWorker/model-core/tensor/bench/bfloat16_rate.h"
#include "LocalWorker/model-core/tensor/scaled_dot_product_attention.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace {

using namespace lumagen;
namespace fs = std::filesystem;

fs::path cacheFolder() {
  if (const char* folder = std::getenv("LUMAGEN_BENCH_CACHE")) return folder;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) base = xdg;
  else base = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".cache";
  return base / "lumagen-bench" / "seedvr2-3b-random";
}

// The input side (LUMAGEN_BENCH_SIDE), and the side of the output's token grid: four times as many
// pixels a side, 16 pixels a token.
int64_t inputSide() { return std::getenv("LUMAGEN_BENCH_SIDE") ? std::atoll(std::getenv("LUMAGEN_BENCH_SIDE")) : 512; }
int64_t outputTokenSide() { return (inputSide() * 4 + 15) / 16; }

// The random model, written once; a marker file says the folder is complete.
fs::path model() {
  const fs::path folder = cacheFolder();
  if (!fs::exists(folder / "complete")) {
    std::fprintf(stderr, "writing the random SeedVR2 3B model to %s\n", folder.c_str());
    SeedVR2TestWeights::writeModel(folder, SeedVR2Architecture::seedVR2_3B(), 2024);
    std::ofstream(folder / "complete") << "random weights in the SeedVR2 3B layout\n";
  }
  return folder;
}

fs::path bundle() {
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / ".." / "worker" / SeedVR2Upscaler::bundleName;
  return beside.lexically_normal();
}

// Multiply-adds of the transformer's matrix products and attention for a token grid, times two.
double transformerFlops(const SeedVR2Architecture& a, int64_t rows, int64_t columns) {
  const double d = static_cast<double>(a.width), hidden = static_cast<double>(a.hidden);
  const double tokens = static_cast<double>(rows * columns);
  const double text = SeedVR2Architecture::textLength;
  const double perToken = d * 3 * d + d * d + 3 * d * hidden;  // qkv, out, gated feed-forward
  double flops = 0;
  for (int64_t b = 0; b < a.blocks; ++b) {
    const bool last = b == a.blocks - 1;
    flops += 2 * perToken * tokens + 2 * (last ? d * 3 * d : perToken) * text;
    const SeedVR2Windows windows(1, rows, columns, b % 2 == 1);
    for (const auto& w : windows.windows) {
      const double n = static_cast<double>(w.tokenCount()) + text;
      flops += 2 * 2 * n * n * d;  // scores and weighted values
    }
  }
  flops += 2 * tokens * (132 * d + d * 64) + 2 * text * SeedVR2Architecture::textWidth * d;
  return flops;
}

void Upscale(benchmark::State& state) {
  c10::InferenceMode guard;
  const int64_t side = inputSide();
  const auto folder = model();
  SeedVR2Options options;
  options.resourceBundle = bundle();
  const auto loadStart = std::chrono::steady_clock::now();
  TensorRuntime::resetPeakMemory();
  const SeedVR2Upscaler::Model upscaler(folder, options);
  const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  const double loadPeak = static_cast<double>(TensorRuntime::memory().peakBytes);
  // The better of the tensor layer's bfloat16 GEMMs at a feed-forward shape, measured before and
  // again after the run: on a shared machine the rate of one moment can be half the machine's, and
  // the faster of the two keeps the ratio from looking better than it is.
  auto reference = bench::measureBFloat16Rate(4096, 2560, 6912);

  SeedVR2Request request;
  std::vector<uint8_t> bytes(static_cast<size_t>(side * side * 3));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  request.image = ImageOutput::RGBImage(side, side, std::move(bytes));
  request.resolution = SeedVR2Resolution::scale(4.0);
  request.seed = 1;
  SeedVR2Timings timings;
  double total = 0;
  for (auto _ : state) {
    TensorRuntime::resetPeakMemory();
    const auto start = std::chrono::steady_clock::now();
    const auto out = upscaler.upscale(request, {}, &timings);
    total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(total);
    benchmark::DoNotOptimize(out.pixels.data_ptr());
  }
  const int64_t tokenSide = outputTokenSide();
  const double flops = transformerFlops(options.architecture, tokenSide, tokenSide);
  const auto after = bench::measureBFloat16Rate(4096, 2560, 6912);
  state.counters["bf16 GFLOP/s before"] = reference.best();
  state.counters["bf16 GFLOP/s after"] = after.best();
  if (after.best() > reference.best()) reference = after;
  const double rate = reference.best() * 1e9;
  const double flopTime = flops / rate;
  state.counters["load s"] = loadSeconds;
  state.counters["load peak GiB"] = loadPeak / (1 << 30);
  state.counters["prepare s"] = timings.preparation;
  state.counters["VAE encode s"] = timings.encode;
  state.counters["transformer s"] = timings.transformer;
  state.counters["VAE decode s"] = timings.decode;
  state.counters["colour s"] = timings.colorCorrection;
  state.counters["peak GiB"] = static_cast<double>(TensorRuntime::memory().peakBytes) / (1 << 30);
  state.counters["transformer TFLOP"] = flops * 1e-12;
  state.counters["bf16 GFLOP/s"] = rate * 1e-9;
  state.counters["bf16 ATen GFLOP/s"] = reference.atenGflops;
  state.counters["bf16 oneDNN GFLOP/s"] = reference.oneDnnGflops;
  state.counters["FLOP time s"] = flopTime;
  state.counters["run / FLOP time"] = total / flopTime;
  state.counters["transformer GFLOP/s"] = flops / timings.transformer * 1e-9;
}

BENCHMARK(Upscale)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// One block's window attention at the full-size token grid (the regular partition), float32 or on
// the matrix units.
void WindowAttention(benchmark::State& state) {
  c10::InferenceMode guard;
  const bool low = state.range(0) != 0;
  const auto& a = SeedVR2Architecture::seedVR2_3B();
  const int64_t tokenSide = outputTokenSide();
  const SeedVR2Windows windows(1, tokenSide, tokenSide, false);
  const int64_t n = tokenSide * tokenSide, l = SeedVR2Architecture::textLength;
  const auto video = [&] { return at::randn({n, a.heads, a.headDimension}); };
  const auto text = [&] { return at::randn({l, a.heads, a.headDimension}); };
  const auto qv = video(), kv = video(), vv = video(), qx = text(), kx = text(), vx = text();
  double flops = 0;
  for (const auto& w : windows.windows) {
    const double rows = static_cast<double>(w.tokenCount() + l);
    flops += 4 * rows * rows * static_cast<double>(a.heads * a.headDimension);
  }
  if (low && !SeedVR2Kernels::haveMatrixAttention()) {
    state.SkipWithError("no AMX-BF16");
    return;
  }
  const auto headsFirst = [](const at::Tensor& t) { return t.permute({1, 0, 2}).to(at::kBFloat16).contiguous(); };
  const auto hqv = headsFirst(qv), hkv = headsFirst(kv), hvv = headsFirst(vv);
  const auto hqx = headsFirst(qx), hkx = headsFirst(kx), hvx = headsFirst(vx);
  for (auto _ : state) {
    const auto out = low ? SeedVR2Transformer::windowAttentionHeads(hqv, hkv, hvv, hqx, hkx, hvx, windows, 0.088f)
                         : SeedVR2Transformer::windowAttention(qv, kv, vv, qx, kx, vx, windows, 0.088f);
    benchmark::DoNotOptimize(out.first.data_ptr());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The VAE's attention at a full tile (64 x 64 latent positions, 512 channels, one head): float32 or
// bfloat16 products, or on the matrix units.
void VAEAttention(benchmark::State& state) {
  c10::InferenceMode guard;
  const auto products = state.range(0) != 0 ? ProductPrecision::bfloat16 : ProductPrecision::float32;
  const bool matrix = state.range(0) == 2;
  if (matrix && !SeedVR2Kernels::haveMatrixAttention()) {
    state.SkipWithError("no AMX-BF16");
    return;
  }
  const auto q = at::randn({1, 1, 4096, 512}).to(at::kBFloat16), k = at::randn({1, 1, 4096, 512}).to(at::kBFloat16),
             v = at::randn({1, 1, 4096, 512}).to(at::kBFloat16);
  for (auto _ : state) {
    const auto out = matrix ? SeedVR2Kernels::matrixAttention(q[0][0], k[0][0], v[0][0], 0.044f)
                            : scaledDotProductAttention(q, k, v, 0.044, std::nullopt, 1024, products);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(4.0 * 4096 * 4096 * 512 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One full tile of the VAE in bfloat16 precision with the random model's VAE weights: encoding 512 x
// 512 pixels (range 0) or decoding 64 x 64 latent positions (range 1), with the rate of its
// convolutions' multiply-adds.
void VAETile(benchmark::State& state) {
  c10::InferenceMode guard;
  const bool decoding = state.range(0) != 0;
  const auto& a = SeedVR2Architecture::seedVR2_3B();
  static const SeedVR2VAE vae(
      SeedVR2Weights::loadQuantized(model() / SeedVR2Layout::vaeFile, SeedVR2Layout::quantizedVAENames(), true), a,
      SeedVR2Precision::bfloat16);
  const auto input = decoding ? at::randn({1, SeedVR2Architecture::latentChannels, 1, 64, 64})
                              : at::rand({1, 3, 1, 512, 512}) * 2 - 1;
  // As during an upscale: freed blocks stay on the heap for the next tile.
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    const auto out = decoding ? vae.decode(input) : vae.encode(input);
    benchmark::DoNotOptimize(out.data_ptr());
  }
  // 3 x 3 convolutions' multiply-adds at full tile size, counted from the channel plan.
  const auto conv = [](double in, double out, double side) { return 2.0 * 9 * in * out * side * side; };
  double flops = 0;
  const std::vector<double> c(a.vaeChannels.begin(), a.vaeChannels.end());
  if (decoding) {
    flops += conv(16, c[3], 64) + 4 * conv(c[3], c[3], 64);
    double side = 64, width = c[3];
    for (size_t i = 0; i < c.size(); ++i) {
      const double out = c[c.size() - 1 - i];
      flops += conv(width, out, side) + 5 * conv(out, out, side) + (width != out ? conv(width, out, side) / 9 : 0);
      width = out;
      if (i + 1 < c.size()) {
        flops += conv(width, 4 * width, side) / 9;
        side *= 2;
        flops += conv(width, width, side);
      }
    }
    flops += conv(width, 3, side);
  } else {
    double side = 512, width = c[0];
    flops += conv(3, width, side);
    for (size_t i = 0; i < c.size(); ++i) {
      flops += conv(width, c[i], side) + 3 * conv(c[i], c[i], side) + (width != c[i] ? conv(width, c[i], side) / 9 : 0);
      width = c[i];
      if (i + 1 < c.size()) {
        side /= 2;
        flops += conv(width, width, side);
      }
    }
    flops += 4 * conv(width, width, side) + conv(width, 2 * SeedVR2Architecture::latentChannels, side);
  }
  state.counters["conv GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(VAETile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The VAE's fused group normalisation and SiLU at the decoder's last level (128 channels at 512 x
// 512), from the float32 residual stream (range 0) or a bfloat16 convolution's output (range 1).
void VAENorm(benchmark::State& state) {
  c10::InferenceMode guard;
  const auto type = state.range(0) != 0 ? at::kBFloat16 : at::kFloat;
  const auto x = at::randn({1, 128, 512, 512}).to(type).contiguous(at::MemoryFormat::ChannelsLast);
  const auto weight = at::randn({128}), bias = at::randn({128});
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    const auto y = SeedVR2Kernels::groupNormToBFloat16(x, weight, bias, 32, 1e-6, true);
    benchmark::DoNotOptimize(y.data_ptr());
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(x.nbytes() + x.numel() * 2) * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(VAENorm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A resnet's residual sum (float32 stream plus a bfloat16 convolution's output) and the next block's
// group normalisation of it, at the decoder's last level: the normalisation summing its input itself
// (range 0) or reading the channel sums the fused sum made (range 1).
void VAEResidualNorm(benchmark::State& state) {
  c10::InferenceMode guard;
  const bool fused = state.range(0) != 0;
  const auto stream = at::randn({1, 128, 512, 512}).contiguous(at::MemoryFormat::ChannelsLast);
  const auto update = at::randn({1, 128, 512, 512}).to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
  const auto weight = at::randn({128}), bias = at::randn({128});
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    SeedVR2Kernels::ChannelSums sums;
    const auto x = SeedVR2Kernels::sum(stream, update, fused ? &sums : nullptr);
    const auto y = SeedVR2Kernels::groupNormToBFloat16(x, weight, bias, 32, 1e-6, true, fused ? &sums : nullptr);
    benchmark::DoNotOptimize(y.data_ptr());
  }
}

// The decoder's last convolution (128 channels to 3 at 512 x 512, bfloat16 input, float32 weights):
// oneDNN's float32 convolution (range 0) or the narrow kernel (range 1).
void VAELastConvolution(benchmark::State& state) {
  c10::InferenceMode guard;
  const auto x = at::randn({1, 128, 512, 512}).to(at::kBFloat16).contiguous(at::MemoryFormat::ChannelsLast);
  const auto weight = at::randn({3, 128, 3, 3}) * 0.05, bias = at::randn({3});
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    const auto y = state.range(0) != 0 ? SeedVR2Kernels::narrowConvolution(x, weight, bias)
                                       : at::conv2d(x.to(at::kFloat), weight, bias, 1, 1);
    benchmark::DoNotOptimize(y.data_ptr());
  }
}

BENCHMARK(VAELastConvolution)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK(VAEResidualNorm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(false);

// The colour correction of a 2048 x 2048 decoded image against its reference.
void ColourCorrection(benchmark::State& state) {
  c10::InferenceMode guard;
  const auto reference = at::rand({1, 3, 2048, 2048}) * 2 - 1;
  const auto decoded = (reference + at::randn({1, 3, 2048, 2048}) * 0.1).clamp(-1, 1);
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    const auto out = SeedVR2ColorCorrection::apply(decoded, reference, SeedVR2ColorCorrection::runStrength);
    benchmark::DoNotOptimize(out.data_ptr());
  }
}

BENCHMARK(ColourCorrection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The queries' normalisation and rotation of one block at the full-size token grid, from the float32
// query-key-value product into the heads-first bfloat16 the matrix-unit attention reads.
void QueryRotation(benchmark::State& state) {
  c10::InferenceMode guard;
  const auto& a = SeedVR2Architecture::seedVR2_3B();
  const int64_t tokenSide = outputTokenSide(), n = tokenSide * tokenSide;
  const auto qkv = at::randn({n, 3, a.heads, a.headDimension});
  const auto weight = at::rand({a.headDimension}) + 0.5;
  const auto angles = at::rand({n, 126}) * 100;
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    const auto out = SeedVR2Rotary::normaliseAndRotate(qkv.select(1, 0), weight, angles, 1e-5, true);
    benchmark::DoNotOptimize(out.data_ptr());
  }
}

BENCHMARK(QueryRotation)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK(VAEAttention)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK(WindowAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// WindowAttention/1 as it runs inside an upscale: the values read in place from a float32
// query-key-value product, the video rows written in bfloat16 and raster order, and the heap keeping
// its large blocks, so the results do not fault in afresh each time. Range 0: the shifted partition.
void WindowAttentionInRun(benchmark::State& state) {
  c10::InferenceMode guard;
  if (!SeedVR2Kernels::haveMatrixAttention()) {
    state.SkipWithError("no AMX-BF16");
    return;
  }
  const auto& a = SeedVR2Architecture::seedVR2_3B();
  const int64_t tokenSide = outputTokenSide();
  const SeedVR2Windows windows(1, tokenSide, tokenSide, state.range(0) != 0);
  const int64_t n = tokenSide * tokenSide, l = SeedVR2Architecture::textLength;
  const auto rows = [&](int64_t count) { return at::randn({a.heads, count, a.headDimension}).to(at::kBFloat16); };
  const auto qv = rows(n), kv = rows(n), qx = rows(l), kx = rows(l);
  const auto vv = at::randn({n, 3, a.heads, a.headDimension}).select(1, 2), vx = at::randn({l, a.heads, a.headDimension});
  double flops = 0;
  for (const auto& w : windows.windows) {
    const double r = static_cast<double>(w.tokenCount() + l);
    flops += 4 * r * r * static_cast<double>(a.heads * a.headDimension);
  }
  const TensorRuntime::HeapReuse heap;
  for (auto _ : state) {
    const auto out = SeedVR2Transformer::windowAttentionHeads(qv, kv, vv, qx, kx, vx, windows, 0.088f, true);
    benchmark::DoNotOptimize(out.first.data_ptr());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(WindowAttentionInRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const char* threads = std::getenv("LUMAGEN_BENCH_THREADS");
  const auto info = lumagen::TensorRuntime::configure(threads != nullptr ? std::atoi(threads) : 0);
  std::fprintf(stderr, "%s\n", info.describe().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
