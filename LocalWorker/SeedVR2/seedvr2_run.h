#pragma once
// The steps of an upscale run and its full output, with the intermediate tensors.

#include <ATen/ATen.h>

#include <filesystem>
#include <functional>

#include "LocalWorker/SeedVR2/seedvr2_transformer.h"
#include "LocalWorker/SeedVR2/seedvr2_upscaler.h"
#include "LocalWorker/SeedVR2/seedvr2_vae.h"
#include "LocalWorker/SeedVR2/seedvr2_weights.h"

namespace lumagen {

struct SeedVR2Output {
  at::Tensor pixels;  // uint8 [H, W, 3]
  int64_t width = 0;
  int64_t height = 0;
  at::Tensor input;    // float32 [1, 3, Hp, Wp], the prepared, padded input in [-1, 1]
  at::Tensor encoded;  // the VAE latent of input
  at::Tensor noise;    // float32 [1, 16, 1, h, w]
  at::Tensor latents;  // the predicted clean latent
  at::Tensor decoded;  // [1, 3, H, W] before colour correction

  // PNG of the pixels written to the file (replacing one there).
  void writePNG(const std::filesystem::path& file) const;
};

// Seconds spent in each stage of one run.
struct SeedVR2Timings {
  double preparation = 0;
  double encode = 0;
  double transformer = 0;
  double decode = 0;
  double colorCorrection = 0;
};

struct SeedVR2Upscaler::Model {
  static constexpr float timestep = 1000.0f;

  SeedVR2Architecture architecture;
  at::Tensor positiveEmbedding;  // float16 [1, 58, 5120], loaded before the model folder
  SeedVR2Weights weights;  // its two dictionaries are handed over to the networks, which convert tensors
  SeedVR2Transformer transformer;
  SeedVR2VAE vae;

  Model(const std::filesystem::path& directory, const SeedVR2Options& options);

  // float16 [1, 58, 5120] from <bundle>/pos_emb.safetensors. A stand-in of random values (its
  // metadata "stand_in" is "random") is taken only with acceptStandIn; otherwise it counts as missing.
  static at::Tensor loadPositiveEmbedding(const std::filesystem::path& bundle, bool acceptStandIn = true);
  // The folder whose pos_emb.safetensors a model folder uses: its own, installed with the weights,
  // when it holds one; else the resource folder of the options, or the bundle beside the executable.
  static std::filesystem::path embeddingFolder(const std::filesystem::path& directory, const SeedVR2Options& options);
  // Only the tiny test architecture runs on the random stand-in.
  static bool acceptsStandInEmbedding(const SeedVR2Architecture& architecture);
  // The latent [1, 16, 1, h, w] (or [1, 16, h, w]) with a mask of ones: [1, 17, 1, h, w].
  static at::Tensor conditioning(const at::Tensor& encoded);
  at::Tensor velocity(const at::Tensor& noise, const at::Tensor& conditioning,
                      const std::function<void()>& checkCancel = {}) const;
  static at::Tensor latents(const at::Tensor& velocity, const at::Tensor& noise);

  SeedVR2Output upscale(const SeedVR2Request& request, const std::function<void()>& checkCancel,
                        SeedVR2Timings* timings = nullptr) const;
};

}  // namespace lumagen
