#pragma once
// A loaded Z-Image model: tokenizer, text encoder, transformer (inside its denoiser) and VAE decoder of
// one model folder, kept for as many jobs as the worker reuses it.

#include <ATen/ATen.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "LocalWorker/model-core/tensor/tensor_store.h"
#include "LocalWorker/model-core/qwen_tokenizer.h"
#include "LocalWorker/zimage/zimage_architecture.h"
#include "LocalWorker/zimage/zimage_denoiser.h"
#include "LocalWorker/zimage/zimage_request.h"
#include "LocalWorker/zimage/zimage_text_encoder.h"
#include "LocalWorker/zimage/zimage_vae.h"

namespace lumagen::zimage {

struct GeneratedImage {
  at::Tensor latents;  // [16, 1, H / 8, W / 8] bfloat16
  at::Tensor decoded;  // [1, 3, H, W] bfloat16
  at::Tensor pixels;   // [H, W, 3] uint8
};

class Generator {
public:
  // Loads, in this order, the "tokenizer" (built-in pins unless the architecture says otherwise, model
  // name "Z-Image Turbo" for both variants), "text_encoder", "transformer" and "vae". The first failure
  // propagates unchanged. The checkpoint is reached between the components.
  Generator(const std::filesystem::path& directory, ZImageVariant variant,
            const Architecture& architecture = Architecture::production(), const Checkpoint& checkpoint = {});

  // Caption features [n, hidden] bfloat16 of the prompt in the single-turn chat template.
  at::Tensor encodePrompt(const std::string& prompt, const Checkpoint& checkpoint = {});

  // Validates, encodes the prompt (and the negative prompt with guidance above 1), denoises, decodes.
  GeneratedImage generate(const GenerationRequest& request, PredictionMode mode,
                          const Denoiser::StepCallback& onStep = {}, const Checkpoint& checkpoint = {});

  // [16, 1, h, w] to the decoder's [1, 16, h, w].
  static at::Tensor toDecoderLayout(const at::Tensor& latents);
  // The decoded image's 8-bit pixels; fails with GenerationError when the decoded values are not all
  // finite (a checkpoint or a run that overflowed).
  static at::Tensor pixelsOf(const at::Tensor& decoded);

  ZImageVariant variant() const { return variant_; }
  const Architecture& architecture() const { return architecture_; }
  QwenTokenizer& tokenizer() { return *tokenizer_; }
  const TextEncoder& textEncoder() const { return *textEncoder_; }
  Denoiser& denoiser() { return *denoiser_; }
  const VAEDecoder& vae() const { return *vae_; }

private:
  ZImageVariant variant_;
  Architecture architecture_;
  std::optional<QwenTokenizer> tokenizer_;
  std::optional<TextEncoder> textEncoder_;
  // The text encoder's tensors, whose pages go back once a prompt is encoded.
  TensorStore textWeights_;
  std::optional<Denoiser> denoiser_;
  std::optional<VAEDecoder> vae_;
};

}  // namespace lumagen::zimage
