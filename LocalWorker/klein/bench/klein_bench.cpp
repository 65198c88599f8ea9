// Figures of the FLUX.2 klein 4B pipeline at full size on random weights in the real layout: seconds per
// transformer step with the achieved rate against this CPU's reference in the same run (bf16 matmul
// where it is fast, else fp32 matmul beside the integer 4-bit product's own rate), the products'
// agreement at a released shape and of one whole forward, the text encoder on a 512-token prompt, VAE
// encode and decode times, and the peak resident memory. Built, never run by CI.
//
//   lumagen_klein_bench [cache folder]   (LUMAGEN_BENCH_THREADS, default 8; LUMAGEN_BENCH_SIZES, default
//                                         "256,512"; LUMAGEN_BENCH_STEPS, timed rounds per size, default 3;
//                                         LUMAGEN_BENCH_PRODUCTS, the transformer's products timed in
//                                         interleaved rounds, default "float32,bfloat16": bfloat16 is the
//                                         model's precision, which runs as integer products (one byte
//                                         per activation; VARDEL_WORKER_INTEGER_PRODUCTS=two-bytes or
//                                         =sixteen-bits for the others) where the CPU has AVX512-VNNI
//                                         and no AMX, or no native bfloat16 products)
//
// The model folder (about 4.5 GB) is written once into the cache folder (default
// $HOME/.cache/lumagen-klein-bench) and reused by later runs.
#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/klein/klein_generator.h"
#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/klein/klein_model_writer.h"
#include "LocalWorker/klein/klein_scheduler.h"
#include "LocalWorker/model-core/memory_budget.h"
#include "LocalWorker/model-core/tensor/bench/product_reference.h"
#include "LocalWorker/model-core/tensor/bench/step_timing.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace {

using namespace lumagen;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

std::vector<int64_t> sizes() {
  std::vector<int64_t> out;
  const char* text = std::getenv("LUMAGEN_BENCH_SIZES");
  std::stringstream in(text && *text ? text : "256,512");
  for (std::string item; std::getline(in, item, ',');)
    if (const int64_t side = std::atoll(item.c_str()); side >= 16 && side % 16 == 0) out.push_back(side);
  return out;
}

// The transformer's products to time, in order.
std::vector<std::pair<std::string, KleinTransformer::Products>> productsTimed() {
  const char* text = std::getenv("LUMAGEN_BENCH_PRODUCTS");
  std::stringstream in(text && *text ? text : "float32,bfloat16");
  std::vector<std::pair<std::string, KleinTransformer::Products>> out;
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "float32") out.emplace_back(item, KleinTransformer::Products::float32);
    if (item == "bfloat16") out.emplace_back(item, KleinTransformer::Products::bfloat16);
  }
  return out;
}

std::string gib(uint64_t bytes) { return MemoryBudget::describe(static_cast<int64_t>(bytes)); }

}  // namespace

int main(int argc, char** argv) {
  const auto benchStart = Clock::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int threads = envInt("LUMAGEN_BENCH_THREADS", 8);
  const TensorRuntimeInfo runtime = TensorRuntime::configure(threads);
  TensorRuntime::keepLargeAllocations();
  std::printf("%s\n", runtime.describe().c_str());

  const char* home = std::getenv("HOME");
  const std::filesystem::path cache = argc > 1 ? std::filesystem::path(argv[1])
                                               : std::filesystem::path(home ? home : "/tmp") / ".cache" /
                                                     "lumagen-klein-bench";
  const KleinVariant variant = KleinVariant::klein4B;
  KleinArchitecture architecture = KleinArchitecture::production(variant);
  if (!std::filesystem::exists(cache / "complete")) {
    std::printf("writing the full-size random model into %s ...\n", cache.c_str());
    std::filesystem::remove_all(cache);
    const auto start = Clock::now();
    KleinModelWriter::writeModel(cache, variant, architecture, 20);
    std::ofstream(cache / "complete") << "1\n";
    std::printf("written in %.1f s\n", secondsSince(start));
  }
  // The random model's tokenizer is not the released one: its own digests are the pins.
  architecture.tokenizerPins = KleinModelWriter::tokenizerPins(cache);

  // The shape of a single-stream block's fused projection at 512².
  const auto reference = bench::measureReferenceRate(1024 + 512, 3072, 9 * 3072);
  bench::printReference(reference, 1024 + 512, 3072, 9 * 3072, threads);
  // The products' accuracy at every released shape of the transformer: attention, the double blocks'
  // feed-forward in and out, the single blocks' fused projection and output.
  for (const auto& [k, n] : {std::pair<int64_t, int64_t>{3072, 3072}, {3072, 6 * 3072}, {3 * 3072, 3072},
                             {3072, 9 * 3072}, {4 * 3072, 3072}}) {
    bench::printProductAgreement(1024 + 512, k, n);
  }

  auto start = Clock::now();
  KleinGenerator generator(cache, variant, architecture);
  std::printf("load: %.2f s\n", secondsSince(start));

  c10::InferenceMode guard;
  generator.encode("warm-up");
  start = Clock::now();
  const auto encoding = generator.encode("a red kite over the dunes at dusk, oil painting, warm light");
  std::printf("text encoder: 512 tokens through 27 layers in %.2f s\n", secondsSince(start));
  start = Clock::now();
  generator.prepareTransformer();
  std::printf("transformer weights resident in %.2f s\n", secondsSince(start));

  const int timedSteps = envInt("LUMAGEN_BENCH_STEPS", 3);
  uint64_t runPeak = 0;
  for (const int64_t side : sizes()) {
    const auto noise = KleinLatent::packedInitialNoise(1, side, side);
    const KleinScheduler schedule(4, side, side);
    const auto timedProducts = productsTimed();
    // Latents of its own for each kind of products; step 0 of each starts from the same noise, and its
    // prediction is kept for the agreement with float32.
    std::vector<at::Tensor> states(timedProducts.size(), noise.noise);
    std::vector<at::Tensor> predictions(timedProducts.size());
    const auto chosen = generator.transformer().products();
    const auto step = [&](size_t p, int64_t i) {
      generator.transformer().setProducts(timedProducts[p].second);
      const auto prediction = generator.transformer().predict(states[p], noise.ids, encoding.promptEmbeds,
                                                              encoding.textIDs, schedule.timesteps()[i % 4]);
      if (i == 0) predictions[p] = prediction;
      states[p] = schedule.step(prediction, i % 4, states[p]).contiguous();
    };
    const int64_t imageTokens = (side / 16) * (side / 16);
    const double flops = KleinTransformer::forwardFlops(architecture.transformer, imageTokens, 512);
    const auto times = bench::timeStepsInterleaved(timedProducts.size(), step, timedSteps);
    generator.transformer().setProducts(chosen);
    for (size_t p = 0; p < timedProducts.size(); ++p) {
      const auto& [name, products] = timedProducts[p];
      const std::string label =
          products == KleinTransformer::Products::bfloat16 ? "bfloat16 = " + bench::modelPrecisionProducts() : name;
      bench::printStep(side, imageTokens, 512, label, times[p], flops, reference);
      runPeak = std::max(runPeak, times[p].peakBytes);
    }
    std::vector<std::string> names;
    std::vector<bool> isFloat32;
    for (const auto& [name, products] : timedProducts) {
      names.push_back(name);
      isFloat32.push_back(products == KleinTransformer::Products::float32);
    }
    bench::printAgainstFloat32(side, names, isFloat32, times, predictions);
    predictions.clear();
    const at::Tensor x = states.empty() ? noise.noise : states.back();

    const auto before = TensorRuntime::memory();
    runPeak = std::max(runPeak, before.peakBytes);
    TensorRuntime::releaseFreeMemory();
    TensorRuntime::resetPeakMemory();
    start = Clock::now();
    const auto decoded = generator.vae().decode(KleinLatent::unpack(x, side, side));
    const double decode = secondsSince(start);
    start = Clock::now();
    const auto encoded = generator.vae().encode(decoded.to(at::kFloat).clamp(-1, 1));
    const double encode = secondsSince(start);
    const auto after = TensorRuntime::memory();
    runPeak = std::max(runPeak, after.peakBytes);
    std::printf("VAE %lldx%lld: decode %.2f s, encode %.2f s, peak resident %s\n", static_cast<long long>(side),
                static_cast<long long>(side), decode, encode, gib(after.peakBytes).c_str());
  }
  runPeak = std::max(runPeak, TensorRuntime::memory().peakBytes);
  std::printf("peak resident of the run: %s\n", gib(runPeak).c_str());
  // The whole run, writing the model folder included where this run wrote it.
  std::printf("wall time of the run: %.0f s\n", secondsSince(benchStart));
  return 0;
}
