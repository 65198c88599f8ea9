#include "LocalWorker/zimage/zimage_denoiser.h"

#include <bit>

namespace lumagen::zimage {

namespace {

// Points the prepared functions at the running call's checkpoint, also when the call throws.
struct Running {
  const Checkpoint*& slot;
  Running(const Checkpoint*& s, const Checkpoint& checkpoint) : slot(s) { slot = &checkpoint; }
  ~Running() { slot = nullptr; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

}  // namespace

std::optional<PredictionMode> predictionModeNamed(std::string_view raw) {
  if (raw == "compiled") return PredictionMode::compiled;
  if (raw == "eager") return PredictionMode::eager;
  return std::nullopt;
}

Denoiser::Denoiser(std::shared_ptr<const Transformer> transformer, ZImageVariant variant)
    : transformer_(std::move(transformer)), variant_(variant) {}

std::optional<float> Denoiser::guidedFunctionGuidance() const {
  if (!compiledGuidedPredict_) return std::nullopt;
  return std::bit_cast<float>(compiledGuidedPredict_->first);
}

Schedule Denoiser::makeScheduler(const GenerationRequest& r) const {
  return variant_ == ZImageVariant::base ? Schedule::flowMatchEuler(r.steps, r.width, r.height)
                                         : Schedule::linear(r.steps, r.width, r.height);
}

at::Tensor Denoiser::applyGuidance(const at::Tensor& conditional, const at::Tensor& unconditional, float guidance) {
  c10::InferenceMode guard;
  return conditional + (conditional - unconditional) * guidance;
}

void Denoiser::prepareWeights() {
  if (weightsResident_) return;
  transformer_->weights().touchAll();
  weightsResident_ = true;
}

void Denoiser::releaseWeights() {
  transformer_->weights().releaseResidentPages();
  weightsResident_ = false;
}

at::Tensor Denoiser::predict(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& caption,
                             PredictionMode mode, const Checkpoint& checkpoint) {
  c10::InferenceMode guard;
  if (mode == PredictionMode::eager) return transformer_->forward(latents, timestep, caption, {}, checkpoint);
  prepareWeights();
  if (!compiledPredict_) {
    ++prepared_;
    compiledPredict_ = [this, transformer = transformer_](const at::Tensor& l, const at::Tensor& t, const at::Tensor& c,
                                                           const at::Tensor&) {
      return transformer->forward(l, t, c, {}, checkpoint_ ? *checkpoint_ : Checkpoint{});
    };
  }
  const Running running(checkpoint_, checkpoint);
  return compiledPredict_(latents, timestep, caption, at::Tensor());
}

at::Tensor Denoiser::guidedPredict(const at::Tensor& latents, const at::Tensor& timestep, const at::Tensor& caption,
                                   const at::Tensor& negative, float guidance, PredictionMode mode,
                                   const Checkpoint& checkpoint) {
  c10::InferenceMode guard;
  if (mode == PredictionMode::eager) {
    const auto cond = transformer_->forward(latents, timestep, caption, {}, checkpoint);
    const auto uncond = transformer_->forward(latents, timestep, negative, {}, checkpoint);
    return applyGuidance(cond, uncond, guidance);
  }
  const uint32_t bits = std::bit_cast<uint32_t>(guidance);
  prepareWeights();
  if (!compiledGuidedPredict_ || compiledGuidedPredict_->first != bits) {
    ++prepared_;
    compiledGuidedPredict_.emplace(bits, [this, transformer = transformer_, guidance](
                                             const at::Tensor& l, const at::Tensor& t, const at::Tensor& c,
                                             const at::Tensor& n) {
      const Checkpoint& reached = checkpoint_ ? *checkpoint_ : Checkpoint{};
      const auto cond = transformer->forward(l, t, c, {}, reached);
      const auto uncond = transformer->forward(l, t, n, {}, reached);
      return applyGuidance(cond, uncond, guidance);
    });
  }
  const Running running(checkpoint_, checkpoint);
  return compiledGuidedPredict_->second(latents, timestep, caption, negative);
}

at::Tensor Denoiser::denoise(const GenerationRequest& request, const at::Tensor& captionFeatures,
                             const std::optional<at::Tensor>& negativeFeatures, PredictionMode mode,
                             const StepCallback& onStep, const Checkpoint& checkpoint) {
  c10::InferenceMode guard;
  request.validate(variant_);
  if (request.usesGuidance() && !negativeFeatures) {
    throw GenerationError("guidance " + guidanceText(request.guidance) + " needs negative caption features");
  }
  const bool guided = request.usesGuidance();
  const Schedule schedule = makeScheduler(request);
  auto latents = initialNoise(request.seed, request.height, request.width, transformer_->architecture().latentChannels);
  for (int64_t i = 0; i < request.steps; ++i) {
    const auto t = schedule.timestep(i);
    const auto v = guided ? guidedPredict(latents, t, captionFeatures, *negativeFeatures, request.guidance, mode, checkpoint)
                          : predict(latents, t, captionFeatures, mode, checkpoint);
    latents = schedule.step(v, i, latents);
    if (onStep) onStep(i, latents);
  }
  return latents;
}

}  // namespace lumagen::zimage
