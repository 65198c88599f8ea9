#pragma once
// A loaded FLUX.2 klein model folder and its two runs: text-to-image from seeded noise, and
// image-to-image from a prepared starting image, both over the flow-matching schedule with one
// transformer prediction and one Euler step per sigma, then the VAE decode and the checked conversion to
// 8-bit pixels. Observers see every step and named arrays at fixed points; a throwing observer ends the
// run at once (that is how a caller cancels).

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "LocalWorker/model-core/tensor/tensor_store.h"
#include "LocalWorker/klein/klein_architecture.h"
#include "LocalWorker/klein/klein_starting_image.h"
#include "LocalWorker/klein/klein_text_encoder.h"
#include "LocalWorker/klein/klein_transformer.h"
#include "LocalWorker/klein/klein_vae.h"
#include "LocalWorker/model-core/qwen_tokenizer.h"

namespace lumagen {

inline constexpr const char* kleinScheduler = "flow_match_euler_discrete";

struct KleinGenerationRequest {
  std::string prompt;
  int64_t width = 0;
  int64_t height = 0;
  uint64_t seed = 0;
  int64_t steps = 0;
  double guidance = 1.0;
  std::string scheduler = kleinScheduler;
  std::optional<std::filesystem::path> startingImage;
  bool tiling = false;

  // The request rules in order; (height / 16, width / 16).
  std::pair<int64_t, int64_t> validate() const;
};

struct KleinStartingImageRequest {
  std::string prompt;
  int64_t width = 0;
  int64_t height = 0;
  int64_t steps = 0;
  uint64_t seed = 0;
  std::filesystem::path image;
  double strength = 0.0;
  double guidance = 1.0;
  std::string scheduler = kleinScheduler;
  bool tiling = false;

  // The request rules, the start index, then the prepared image read with every check.
  KleinPreparedStartingImage validate() const;
};

// The latent arithmetic of a starting image.
struct KleinStartingImageMath {
  // The first schedule step that runs: max(1, trunc(strength x steps)), below steps.
  static int64_t startIndex(int64_t steps, double strength);
  // [1, 32, h, w] (or [1, 32, 1, h, w]) centre-cropped or zero-padded to [1, 32, a, b].
  static at::Tensor matchEncoded(const at::Tensor& encoded, int64_t latentHeight, int64_t latentWidth);
  // (x - mean) / sqrt(variance + 1e-4) over 128 channels, in bfloat16: the decoder's statistics undone.
  static at::Tensor normalize(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& variance);
  // (1 - sigma) clean + sigma noise; float32 for a float32 sigma.
  static at::Tensor interpolate(const at::Tensor& clean, const at::Tensor& noise, const at::Tensor& sigma);
};

struct KleinGenerationOutput {
  at::Tensor latents;  // [1, N, 128]: bfloat16 from text, float32 from an image
  at::Tensor packed;   // [1, 128, h, w]
  at::Tensor decoded;  // bfloat16 [1, 3, H, W]
  at::Tensor pixels;   // uint8 [H, W, 3]

  // The PNG of the pixels at a new path (checked by the output path rules; never overwrites).
  void writePNG(const std::filesystem::path& path) const;
};

struct KleinRunHooks {
  std::function<void(int64_t step, const at::Tensor& latents)> step;
  std::function<void(const std::string& name, const at::Tensor& value)> trace;
  // Reached between the blocks of the long passes; throws to stop the run.
  Checkpoint checkpoint;
};

class KleinGenerator {
public:
  // Loads the tokenizer, the text encoder, the transformer and the VAE of the folder in that order,
  // checked against the architecture's layouts and pins; the first failure passes on unchanged.
  KleinGenerator(const std::filesystem::path& directory, const KleinVariant& variant,
                 const KleinArchitecture& architecture);
  KleinGenerator(const std::filesystem::path& directory, const KleinVariant& variant)
      : KleinGenerator(directory, variant, KleinArchitecture::production(variant)) {}

  KleinGenerationOutput generate(const KleinGenerationRequest& request, const KleinRunHooks& hooks = {});
  KleinGenerationOutput generateImageToImage(const KleinStartingImageRequest& request, const KleinRunHooks& hooks = {});

  // The prompt through the klein template and the text encoder.
  KleinPromptEncoding encode(const std::string& prompt, const Checkpoint& checkpoint = {});
  // Makes the transformer's weights resident where they are not: the first job's, or a job's after the
  // last decode released them (to the page cache). The generation calls it once the prompt is encoded.
  void prepareTransformer();
  // (real tokens inside the 512-token window, tokens of the whole templated prompt).
  std::pair<int64_t, int64_t> tokenSummary(const std::string& prompt);

  // A decoded bfloat16 [1, 3, height, width] image, all finite, to uint8 [height, width, 3]; anything
  // else is "decoded tensor shape/dtype/nonfinite".
  static at::Tensor pixels(const at::Tensor& decoded, int64_t height, int64_t width);

  const KleinVariant& variant() const { return variant_; }
  const KleinArchitecture& architecture() const { return architecture_; }
  const KleinVAE& vae() const { return *vae_; }
  const KleinTransformer& transformer() const { return *transformer_; }
  KleinTransformer& transformer() { return *transformer_; }
  const KleinTextEncoder& textEncoder() const { return *textEncoder_; }
  const TensorStore& transformerWeights() const { return transformerWeights_; }

private:
  // Releases the transformer's weight pages, then decodes.
  KleinGenerationOutput finish(const at::Tensor& latents, int64_t height, int64_t width, bool fromImage,
                               const KleinRunHooks& hooks);
  void releaseTransformer();

  KleinVariant variant_;
  KleinArchitecture architecture_;
  std::optional<QwenTokenizer> tokenizer_;
  std::optional<KleinTextEncoder> textEncoder_;
  // The text encoder's tensors, whose pages go back once a prompt is encoded.
  TensorStore textWeights_;
  std::optional<KleinTransformer> transformer_;
  // The transformer's tensors, resident from the steps of a job to its decode.
  TensorStore transformerWeights_;
  bool transformerResident_ = false;
  std::optional<KleinVAE> vae_;
};

}  // namespace lumagen
