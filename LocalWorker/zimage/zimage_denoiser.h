#pragma once
// The flow-matching Euler loop: the variant's schedule, seeded noise, one transformer prediction per
// step (two with classifier-free guidance), the Euler update, and the caller's step callback.
//
// Predictions run eagerly or through prepared ("compiled") prediction functions that the denoiser
// builds once and keeps: preparing one brings every transformer weight into memory first, so no step
// waits for the disk, and the guided one has its guidance fixed inside, kept until a job asks for
// another.

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/zimage/zimage_request.h"
#include "LocalWorker/zimage/zimage_schedule.h"
#include "LocalWorker/zimage/zimage_transformer.h"

namespace lumagen::zimage {

enum class PredictionMode { compiled, eager };
std::optional<PredictionMode> predictionModeNamed(std::string_view raw);  // "compiled" or "eager"

class Denoiser {
public:
  // Called after every step with the step index (from 0) and the latents after it; may throw to stop.
  using StepCallback = std::function<void(int64_t step, const at::Tensor& latents)>;
  using Prediction = std::function<at::Tensor(const at::Tensor& latents, const at::Tensor& timestep,
                                              const at::Tensor& caption, const at::Tensor& negative)>;

  Denoiser(std::shared_ptr<const Transformer> transformer, ZImageVariant variant);

  const Transformer& transformer() const { return *transformer_; }
  ZImageVariant variant() const { return variant_; }

  // Final latents [16, 1, H / 8, W / 8] bfloat16. Validates the request first; guidance above 1 needs
  // negative features. The checkpoint is reached inside each transformer pass.
  at::Tensor denoise(const GenerationRequest& request, const at::Tensor& captionFeatures,
                     const std::optional<at::Tensor>& negativeFeatures, PredictionMode mode,
                     const StepCallback& onStep = {}, const Checkpoint& checkpoint = {});

  Schedule makeScheduler(const GenerationRequest& request) const;
  at::Tensor predict(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& caption,
                     PredictionMode mode, const Checkpoint& checkpoint = {});
  at::Tensor guidedPredict(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& caption,
                           const at::Tensor& negative, float guidance, PredictionMode mode,
                           const Checkpoint& checkpoint = {});
  // cond + guidance * (cond - uncond).
  static at::Tensor applyGuidance(const at::Tensor& conditional, const at::Tensor& unconditional, float guidance);

  // Gives back the transformer's weight pages until the next prepared prediction, which maps them
  // again before its first product (from the page cache): the decode runs without them resident.
  void releaseWeights();

  // How many prediction functions were prepared so far (the unguided one at most once).
  int64_t preparedFunctions() const { return prepared_; }
  bool hasUnguidedFunction() const { return static_cast<bool>(compiledPredict_); }
  std::optional<float> guidedFunctionGuidance() const;

private:
  // Makes the transformer's weights resident where they are not (the first prediction, or the first
  // after releaseWeights).
  void prepareWeights();

  std::shared_ptr<const Transformer> transformer_;
  ZImageVariant variant_;
  Prediction compiledPredict_;
  std::optional<std::pair<uint32_t, Prediction>> compiledGuidedPredict_;  // guidance bits and function
  const Checkpoint* checkpoint_ = nullptr;  // of the running call, seen by the prepared functions
  int64_t prepared_ = 0;
  bool weightsResident_ = false;
};

}  // namespace lumagen::zimage
