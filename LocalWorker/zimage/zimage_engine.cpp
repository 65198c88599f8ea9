#include "LocalWorker/zimage/zimage_engine.h"

#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/memory_budget.h"
#include "LocalWorker/model-core/tensor/image_pixels.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/zimage/zimage_generator.h"
#include "LocalWorker/zimage/zimage_memory.h"
#include "LocalWorker/zimage/zimage_preview.h"

namespace lumagen::zimage {

Engine::Engine(ZImageVariant variant, EngineOptions options) : variant_(variant), options_(std::move(options)) {
  if (!options_.architecture) options_.architecture = &Architecture::production();
  if (options_.threads > 0) TensorRuntime::configure(options_.threads);
  TensorRuntime::keepLargeAllocations();
}

Engine::~Engine() = default;

void Engine::requireMemory(int64_t needed, int64_t width, int64_t height) const {
  MemoryBudget::require<GenerationError>(needed, options_.availableBytes, width, height,
                                         "Z-Image " + std::string(rawValue(variant_)));
}

void Engine::load(const std::filesystem::path& directory, int64_t width, int64_t height, bool guided) {
  generator_.reset();  // the old model goes before the new one is read
  const MemoryEstimate estimate = estimateMemory(architecture(), directory, width, height, guided);
  requireMemory(estimate.total(false), width, height);
  generator_ = std::make_unique<Generator>(directory, variant_, architecture());
  directory_ = directory;
}

std::vector<uint8_t> Engine::generate(const GenerationRequest& request, const EngineHooks& hooks) {
  if (!generator_) throw GenerationError("model not loaded");
  request.validate(variant_);
  const bool guided = request.usesGuidance();
  requireMemory(estimateMemory(architecture(), directory_, request.width, request.height, guided).total(true),
                request.width, request.height);

  c10::InferenceMode guard;
  const Checkpoint checkpoint = hooks.checkCancel ? Checkpoint(hooks.checkCancel) : Checkpoint();
  if (hooks.phase) hooks.phase("generate");
  const at::Tensor caption = generator_->encodePrompt(request.prompt, checkpoint);
  reach(checkpoint);
  std::optional<at::Tensor> negative;
  if (guided) negative = generator_->encodePrompt(request.effectiveNegativePrompt(), checkpoint);
  reach(checkpoint);

  bool previews = static_cast<bool>(hooks.preview);
  const Denoiser::StepCallback onStep = [&](int64_t i, const at::Tensor& latents) {
    const int64_t k = i + 1;
    if (hooks.step) hooks.step(k, request.steps);
    if (!previews || k % 2 == 0 || k >= request.steps) return;
    std::vector<uint8_t> jpeg;
    try {
      jpeg = renderPreview(generator_->vae(), latents);
    } catch (const std::exception& error) {
      previews = false;
      if (hooks.previewFailed) hooks.previewFailed(error);
      return;
    }
    hooks.preview(jpeg);
  };
  at::Tensor latents;
  {
    // The steps' large activations come from the heap and their pages are kept from one layer to the
    // next, as the benchmarks run them; the scope's end gives them back before the decode.
    const TensorRuntime::HeapReuse heap;
    latents = generator_->denoiser().denoise(request, caption, negative, PredictionMode::compiled, onStep, checkpoint);
  }

  if (hooks.phase) hooks.phase("decode");
  // The decode's maps take the place of the transformer's weights and the loop's freed activations.
  generator_->denoiser().releaseWeights();
  TensorRuntime::releaseFreeMemory();
  std::vector<uint8_t> png;
  {
    const at::Tensor decoded = generator_->vae().decode(Generator::toDecoderLayout(latents));
    const at::Tensor pixels = Generator::pixelsOf(decoded).contiguous();
    png = ImageOutput::pngData(pixelArray(pixels));
  }
  // The decoder's freed maps leave the heap with the job: kept, they would sit beside the next job's
  // text encoder and transformer weights.
  TensorRuntime::releaseFreeMemory();
  return png;
}

}  // namespace lumagen::zimage
