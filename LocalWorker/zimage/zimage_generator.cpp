#include "LocalWorker/zimage/zimage_generator.h"

#include "LocalWorker/model-core/tensor/image_pixels.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/zimage/zimage_weights.h"

namespace lumagen::zimage {

Generator::Generator(const std::filesystem::path& directory, ZImageVariant variant, const Architecture& architecture,
                     const Checkpoint& checkpoint)
    : variant_(variant), architecture_(architecture) {
  c10::InferenceMode guard;
  const std::optional<QwenTokenizer::Pins> pins =
      architecture.pinnedTokenizer ? std::nullopt : std::optional<QwenTokenizer::Pins>(QwenTokenizer::Pins{});
  tokenizer_.emplace(directory, pins, "Z-Image Turbo");
  reach(checkpoint);
  textWeights_ = TensorStore(loadComponent(directory, Component::textEncoder, architecture).tensors);
  textEncoder_.emplace(architecture, textWeights_);
  reach(checkpoint);
  auto transformer = std::make_shared<const Transformer>(
      architecture.transformer, TensorStore(loadComponent(directory, Component::transformer, architecture).tensors));
  denoiser_.emplace(std::move(transformer), variant);
  reach(checkpoint);
  vae_.emplace(architecture.vae, TensorStore(loadComponent(directory, Component::vae, architecture).tensors));
}

at::Tensor Generator::encodePrompt(const std::string& prompt, const Checkpoint& checkpoint) {
  c10::InferenceMode guard;
  const TokenizedPrompt tokens = tokenizer_->encode(prompt, QwenTokenizer::chatPrompt);
  auto encoded = textEncoder_->forward(tokens, checkpoint);
  // The text encoder is not needed again until the next prompt: its weights' pages make room for the
  // transformer's activations instead of adding to the job's peak.
  textWeights_.releaseResidentPages();
  return encoded;
}

at::Tensor Generator::toDecoderLayout(const at::Tensor& latents) { return latents.unsqueeze(0).squeeze(2); }

at::Tensor Generator::pixelsOf(const at::Tensor& decoded) {
  c10::InferenceMode guard;
  if (!at::isfinite(decoded).all().item<bool>()) {
    throw GenerationError("the decoded image holds values that are not finite");
  }
  return uint8Pixels(decoded);
}

GeneratedImage Generator::generate(const GenerationRequest& request, PredictionMode mode,
                                   const Denoiser::StepCallback& onStep, const Checkpoint& checkpoint) {
  c10::InferenceMode guard;
  request.validate(variant_);
  const auto caption = encodePrompt(request.prompt, checkpoint);
  std::optional<at::Tensor> negative;
  if (request.usesGuidance()) negative = encodePrompt(request.effectiveNegativePrompt(), checkpoint);
  GeneratedImage image;
  image.latents = denoiser_->denoise(request, caption, negative, mode, onStep, checkpoint);
  // The transformer's weights and the denoising loop's freed activations go back before the decoder
  // allocates its own.
  denoiser_->releaseWeights();
  TensorRuntime::releaseFreeMemory();
  image.decoded = vae_->decode(toDecoderLayout(image.latents), checkpoint);
  image.pixels = pixelsOf(image.decoded);
  return image;
}

}  // namespace lumagen::zimage
