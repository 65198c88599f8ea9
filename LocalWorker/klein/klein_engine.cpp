#include "LocalWorker/klein/klein_engine.h"

#include <algorithm>
#include <system_error>

#include "LocalWorker/klein/klein_generator.h"
#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/memory_budget.h"
#include "LocalWorker/model-core/tensor/image_pixels.h"
#include "LocalWorker/model-core/tensor/qwen3_text_model.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen::klein {

namespace {

// libtorch, the thread stacks and the allocator's slack.
constexpr int64_t runtimeReserve = int64_t{512} << 20;
constexpr int64_t previewCells = 16;
constexpr int64_t previewMaxPixelSize = 256;

int64_t folderBytes(const std::filesystem::path& modelDirectory) {
  int64_t total = 0;
  for (const char* component : {"text_encoder", "transformer", "vae"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(modelDirectory / component, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".safetensors") continue;
      const auto size = it->file_size(ec);
      if (!ec) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

// [N, C, H, W] averaged over f x f cells in float32, after cutting H and W to multiples of f.
at::Tensor downsampleLatents(const at::Tensor& latents, int64_t f) {
  if (f < 2) return latents;
  const int64_t n = latents.size(0), c = latents.size(1);
  const int64_t h = latents.size(2) / f, w = latents.size(3) / f;
  const auto cut = latents.slice(2, 0, h * f).slice(3, 0, w * f).to(at::kFloat);
  return cut.reshape({n, c, h, f, w, f}).mean({3, 5}).to(latents.scalar_type());
}

std::vector<uint8_t> renderPreview(const KleinGenerator& generator, const at::Tensor& latents, int64_t height,
                                   int64_t width, bool fromImage) {
  const auto grid = KleinLatent::unpack(latents, height, width);
  const auto pooled = downsampleLatents(grid, previewFactor(std::max(grid.size(2), grid.size(3))));
  const auto decoded = fromImage ? generator.vae().decodeImageToImage(pooled) : generator.vae().decode(pooled);
  const auto pixels = KleinGenerator::pixels(decoded, 16 * pooled.size(2), 16 * pooled.size(3));
  return ImageOutput::jpegPreview(pixelArray(pixels), previewMaxPixelSize);
}

}  // namespace

int64_t previewFactor(int64_t longSide) { return longSide >= previewCells ? longSide / previewCells : 1; }

MemoryEstimate estimateMemory(const KleinArchitecture& a, const std::filesystem::path& modelDirectory, int64_t width,
                              int64_t height, bool fromImage) {
  MemoryEstimate e;
  e.modelBytes = folderBytes(modelDirectory) + KleinVAE::convolutionBytes(a.vae);
  const int64_t h = height / 16, w = width / 16;
  const int64_t text = Qwen3TextModel::scratchBytes(a.textEncoder, KleinTokenizer::maxLength);
  const int64_t transformer = KleinTransformer::scratchBytes(a.transformer, h * w, KleinTokenizer::maxLength);
  const int64_t decode = KleinVAE::decodePeakBytes(a.vae, h, w);
  const int64_t encode = fromImage ? KleinVAE::encodePeakBytes(a.vae, height, width) : 0;
  e.workingBytes = std::max({text, transformer, decode, encode}) + runtimeReserve;
  return e;
}

Engine::Engine(const KleinVariant& variant, EngineOptions options)
    : variant_(variant),
      architecture_(options.architecture ? *options.architecture : KleinArchitecture::production(variant)),
      options_(std::move(options)) {
  if (options_.threads > 0) TensorRuntime::configure(options_.threads);
  TensorRuntime::keepLargeAllocations();
}

Engine::~Engine() = default;

void Engine::requireMemory(int64_t needed, int64_t width, int64_t height) const {
  MemoryBudget::require<GenerationError>(needed, options_.availableBytes, width, height, variant_.modelName());
}

void Engine::load(const std::filesystem::path& directory, int64_t width, int64_t height, bool fromImage,
                  const QwenTokenizer::Pins& tokenizerPins) {
  generator_.reset();  // the old model goes before the new one is read
  requireMemory(estimateMemory(architecture_, directory, width, height, fromImage).total(false), width, height);
  KleinArchitecture architecture = architecture_;
  for (const auto& [name, digest] : tokenizerPins) architecture.tokenizerPins[name] = digest;
  generator_ = std::make_unique<KleinGenerator>(directory, variant_, architecture);
  directory_ = directory;
}

std::vector<uint8_t> Engine::generate(const EngineRequest& request, const EngineHooks& hooks) {
  if (!generator_) throw GenerationError("model not loaded");
  const bool fromImage = request.sourceImage && request.imageStrength;
  // Before anything is allocated: sizes whose decode the memory cannot hold are refused here.
  KleinLatent::validateSize(request.height, request.width);
  requireMemory(estimateMemory(architecture_, directory_, request.width, request.height, fromImage).total(true),
                request.width, request.height);

  c10::InferenceMode guard;
  const auto check = [&] {
    if (hooks.checkCancel) hooks.checkCancel();
  };
  if (hooks.phase) hooks.phase("generate");
  check();

  bool previews = static_cast<bool>(hooks.preview);
  KleinRunHooks run;
  run.checkpoint = hooks.checkCancel;
  run.step = [&](int64_t k, const at::Tensor& latents) {
    if (hooks.step) hooks.step(k, request.steps);
    if (!previews || k % 2 == 0 || k >= request.steps) return;
    check();
    std::vector<uint8_t> jpeg;
    try {
      jpeg = renderPreview(*generator_, latents, request.height, request.width, fromImage);
    } catch (const std::exception& error) {
      previews = false;
      if (hooks.previewFailed) hooks.previewFailed(error);
    }
    if (previews) hooks.preview(jpeg);
    check();
  };
  run.trace = [&](const std::string& name, const at::Tensor&) {
    if (name == "after_loop" && hooks.phase) hooks.phase("decode");
    check();
  };

  KleinGenerationOutput output;
  if (fromImage) {
    KleinStartingImageRequest r;
    r.prompt = request.prompt;
    r.width = request.width;
    r.height = request.height;
    r.steps = request.steps;
    r.seed = request.seed;
    r.image = *request.sourceImage;
    r.strength = *request.imageStrength;
    output = generator_->generateImageToImage(r, run);
  } else {
    KleinGenerationRequest r;
    r.prompt = request.prompt;
    r.width = request.width;
    r.height = request.height;
    r.seed = request.seed;
    r.steps = request.steps;
    output = generator_->generate(r, run);
  }
  check();
  std::vector<uint8_t> png = ImageOutput::pngData(pixelArray(output.pixels.contiguous()));
  // The decoder's freed maps leave the heap with the job: kept, they would sit beside the next job's
  // text encoder and transformer weights.
  output = {};
  TensorRuntime::releaseFreeMemory();
  return png;
}

}  // namespace lumagen::klein
