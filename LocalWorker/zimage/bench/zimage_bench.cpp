// Figures of the Z-Image pipeline at full size on random weights in the real layout: seconds per Turbo
// transformer step with the achieved rate against this CPU's reference (bf16 matmul where it is fast,
// else fp32 matmul beside the integer 4-bit product's own rate), the products' agreement at a released
// shape and of one whole forward, the text encoder on a prompt of about 512 tokens, the VAE decode time
// and peak memory, and the peak resident memory of the whole run. Built, never run by CI.
//
//   lumagen_zimage_bench [cache folder]   (LUMAGEN_BENCH_THREADS, default 8; LUMAGEN_BENCH_SIZES, default
//                                          "512"; LUMAGEN_BENCH_STEPS, timed rounds per size, default 3;
//                                          LUMAGEN_BENCH_PRODUCTS, the transformer's products timed in
//                                          interleaved rounds, default "float32,bfloat16": bfloat16 is the
//                                          model's precision, which runs as integer products (one byte
//                                          per activation; VARDEL_WORKER_INTEGER_PRODUCTS=two-bytes or
//                                          =sixteen-bits for the others) where the CPU has AVX512-VNNI
//                                          and no AMX, or no native bfloat16 products)
//
// The model folder (about 7 GB) is written once into the cache folder (default
// $HOME/.cache/lumagen-zimage-bench) and reused by later runs.
#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/model-core/memory_budget.h"
#include "LocalWorker/model-core/tensor/bench/product_reference.h"
#include "LocalWorker/model-core/tensor/bench/step_timing.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/zimage/zimage_generator.h"
#include "LocalWorker/zimage/zimage_model_writer.h"

namespace {

using namespace lumagen;
using namespace lumagen::zimage;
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
  std::stringstream in(text && *text ? text : "512");
  for (std::string item; std::getline(in, item, ',');)
    if (const int64_t side = std::atoll(item.c_str()); side >= 16 && side % 16 == 0) out.push_back(side);
  return out;
}

// The transformer's products to time, in order.
std::vector<std::pair<std::string, ProductPrecision>> productsTimed() {
  const char* text = std::getenv("LUMAGEN_BENCH_PRODUCTS");
  std::stringstream in(text && *text ? text : "float32,bfloat16");
  std::vector<std::pair<std::string, ProductPrecision>> out;
  for (std::string item; std::getline(in, item, ',');) {
    if (item == "float32") out.emplace_back(item, ProductPrecision::float32);
    if (item == "bfloat16") out.emplace_back(item, ProductPrecision::bfloat16);
  }
  return out;
}

std::string gib(uint64_t bytes) { return MemoryBudget::describe(static_cast<int64_t>(bytes)); }

}  // namespace

int main(int argc, char** argv) {
  const auto benchStart = Clock::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes
  const int threads = envInt("LUMAGEN_BENCH_THREADS", 8);
  const TensorRuntimeInfo runtime = TensorRuntime::configure(threads);
  TensorRuntime::keepLargeAllocations();
  std::printf("%s\n", runtime.describe().c_str());

  const char* home = std::getenv("HOME");
  const std::filesystem::path cache = argc > 1 ? std::filesystem::path(argv[1])
                                               : std::filesystem::path(home ? home : "/tmp") / ".cache" /
                                                     "lumagen-zimage-bench";
  // The random model's tokenizer is not the pinned one; everything else is the production record.
  Architecture architecture = Architecture::production();
  architecture.pinnedTokenizer = false;
  if (!std::filesystem::exists(cache / "complete")) {
    std::printf("writing the full-size random model into %s ...\n", cache.c_str());
    std::filesystem::remove_all(cache);
    const auto start = Clock::now();
    ModelWriter::writeModel(cache, architecture, 20);
    std::ofstream(cache / "complete") << "1\n";
    std::printf("written in %.1f s\n", secondsSince(start));
  }

  // The shape of the transformer's feed-forward input at 512 x 512.
  const auto reference = bench::measureReferenceRate(1024 + 64, 3840, 10240);
  bench::printReference(reference, 1024 + 64, 3840, 10240, threads);
  // The products' accuracy at every released shape of the transformer: attention, feed-forward in and out.
  for (const auto& [k, n] : {std::pair<int64_t, int64_t>{3840, 3840}, {3840, 10240}, {10240, 3840}}) {
    bench::printProductAgreement(1024 + 64, k, n);
  }

  auto start = Clock::now();
  Generator generator(cache, ZImageVariant::turbo, architecture);
  std::printf("load: %.2f s\n", secondsSince(start));

  c10::InferenceMode guard;
  std::string prompt;
  for (int i = 0; prompt.size() < 480; ++i) prompt += "a lighthouse at dusk " + std::to_string(i) + ", ";
  const auto tokens = generator.tokenizer().encode(prompt, QwenTokenizer::chatPrompt);
  generator.encodePrompt("warm-up");
  start = Clock::now();
  const at::Tensor caption = generator.encodePrompt(prompt);
  std::printf("text encoder: %lld tokens in %.2f s\n", static_cast<long long>(caption.size(0)), secondsSince(start));
  (void)tokens;

  // The transformer's steps see a caption of typical length.
  const at::Tensor stepCaption = generator.encodePrompt("a lighthouse at dusk, oil painting, warm light");
  const int timedSteps = envInt("LUMAGEN_BENCH_STEPS", 3);
  uint64_t runPeak = 0;
  for (const int64_t side : sizes()) {
    const GenerationRequest request{"bench", 1, side, side, 8, 0.0f, std::nullopt};
    const Schedule schedule = generator.denoiser().makeScheduler(request);
    const int64_t imageTokens = (side / 16) * (side / 16);
    const double flops = Transformer::forwardFlops(architecture.transformer, imageTokens, stepCaption.size(0));
    const auto timedProducts = productsTimed();
    // A transformer per kind of products over the loaded weights, each with latents of its own.
    std::vector<std::unique_ptr<Transformer>> transformers;
    std::vector<at::Tensor> states;
    for (const auto& [name, products] : timedProducts) {
      transformers.push_back(std::make_unique<Transformer>(architecture.transformer,
                                                           generator.denoiser().transformer().weights()));
      transformers.back()->setProducts(products);
      states.push_back(initialNoise(1, side, side));
    }
    // Step 0 of each starts from the same latents: its forward is kept for the agreement with float32.
    std::vector<at::Tensor> forwards(timedProducts.size());
    const auto step = [&](size_t p, int64_t i) {
      const auto out = transformers[p]->forward(states[p], schedule.timestep(i % 8), stepCaption);
      if (i == 0) forwards[p] = out;
      states[p] = schedule.step(out, i % 8, states[p]);
    };
    const auto times = bench::timeStepsInterleaved(timedProducts.size(), step, timedSteps);
    for (size_t p = 0; p < timedProducts.size(); ++p) {
      const auto& [name, products] = timedProducts[p];
      const std::string label =
          products == ProductPrecision::bfloat16 ? "bfloat16 = " + bench::modelPrecisionProducts() : name;
      bench::printStep(side, imageTokens, stepCaption.size(0), label, times[p], flops, reference);
    }
    std::vector<std::string> names;
    std::vector<bool> isFloat32;
    for (const auto& [name, products] : timedProducts) {
      names.push_back(name);
      isFloat32.push_back(products == ProductPrecision::float32);
    }
    bench::printAgainstFloat32(side, names, isFloat32, times, forwards);
    forwards.clear();
    for (const auto& t : times) runPeak = std::max(runPeak, t.peakBytes);
    at::Tensor latents = states.empty() ? at::Tensor() : states.back();
    transformers.clear();
    if (!latents.defined()) latents = initialNoise(1, side, side);

    const auto before = TensorRuntime::memory();
    runPeak = std::max(runPeak, before.peakBytes);
    TensorRuntime::releaseFreeMemory();
    TensorRuntime::resetPeakMemory();
    start = Clock::now();
    const at::Tensor decoded = generator.vae().decode(Generator::toDecoderLayout(latents));
    const double decode = secondsSince(start);
    const auto after = TensorRuntime::memory();
    runPeak = std::max(runPeak, after.peakBytes);
    std::printf("VAE decode %lldx%lld: %.2f s, peak resident %s (%s above the resident set before)\n",
                static_cast<long long>(side), static_cast<long long>(side), decode, gib(after.peakBytes).c_str(),
                gib(after.peakBytes > before.activeBytes ? after.peakBytes - before.activeBytes : 0).c_str());
  }
  runPeak = std::max(runPeak, TensorRuntime::memory().peakBytes);
  std::printf("peak resident of the run: %s\n", gib(runPeak).c_str());
  // The whole run, writing the model folder included where this run wrote it.
  std::printf("wall time of the run: %.0f s\n", secondsSince(benchStart));
  return 0;
}
