#include "LocalWorker/klein/klein_generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "LocalWorker/klein/klein_latent.h"
#include "LocalWorker/klein/klein_paths.h"
#include "LocalWorker/klein/klein_scheduler.h"
#include "LocalWorker/model-core/image_output.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"
#include "LocalWorker/model-core/tensor/image_pixels.h"

namespace lumagen {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw KleinTransformerError::invalidInput(message); }

// An observer of the VAE's own trace points that passes one of them on.
KleinVAE::Trace forwardOnly(const KleinRunHooks& hooks, const char* key) {
  if (!hooks.trace) return {};
  return [&hooks, key](const std::string& name, const at::Tensor& value) {
    if (name == key) hooks.trace(name, value);
  };
}

}  // namespace

std::pair<int64_t, int64_t> KleinGenerationRequest::validate() const {
  if (guidance != 1.0 || scheduler != kleinScheduler || startingImage || tiling) {
    refuse("only untiled text-to-image, guidance=1, flow_match_euler_discrete is supported");
  }
  if (steps < KleinScheduler::minimumSteps || steps > KleinScheduler::maximumSteps || prompt.empty()) {
    refuse("nonempty prompt and steps 1...8 required");
  }
  return KleinLatent::validateSize(height, width);
}

KleinPreparedStartingImage KleinStartingImageRequest::validate() const {
  if (prompt.empty() || guidance != 1.0 || scheduler != kleinScheduler || tiling) {
    refuse("nonempty prompt, guidance=1, untiled flow_match_euler_discrete required");
  }
  KleinStartingImageMath::startIndex(steps, strength);
  return KleinPreparedStartingImage::read(image, width, height);
}

int64_t KleinStartingImageMath::startIndex(int64_t steps, double strength) {
  if (steps < 2 || steps > 8 || !std::isfinite(strength) || !(strength > 0.0) || !(strength < 1.0)) {
    refuse("img2img requires steps 2...8 and finite 0 < strength < 1");
  }
  int64_t k = static_cast<int64_t>(strength * static_cast<double>(steps));
  if (k < 1) k = 1;
  if (k >= steps) refuse("no remaining denoising step");
  return k;
}

at::Tensor KleinStartingImageMath::matchEncoded(const at::Tensor& encoded, int64_t a, int64_t b) {
  at::Tensor x = encoded;
  if (x.dim() == 5 && x.size(2) == 1) x = x.select(2, 0);
  if (x.dim() != 4 || x.size(0) != 1 || x.size(1) != 32 || x.size(2) <= 1 || x.size(3) <= 1 || a <= 0 || b <= 0 ||
      a % 2 != 0 || b % 2 != 0) {
    refuse("invalid encoded spatial shape");
  }
  c10::InferenceMode guard;
  const auto fit = [](at::Tensor t, int64_t axis, int64_t target) {
    const int64_t size = t.size(axis);
    if (size > target) return t.narrow(axis, (size - target) / 2, target);
    if (size < target) {
      const int64_t before = (target - size) / 2;
      const int64_t after = target - size - before;
      // constant_pad_nd pads the last axis first.
      return axis == 3 ? at::constant_pad_nd(t, {before, after}) : at::constant_pad_nd(t, {0, 0, before, after});
    }
    return t;
  };
  return fit(fit(x, 2, a), 3, b);
}

at::Tensor KleinStartingImageMath::normalize(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& variance) {
  const auto statistic = [](const at::Tensor& s) {
    return s.dim() == 1 && s.size(0) == 128 && s.scalar_type() == at::kBFloat16;
  };
  if (x.dim() != 4 || x.size(1) != 128 || x.numel() == 0 || x.scalar_type() != at::kBFloat16 || !statistic(mean) ||
      !statistic(variance)) {
    refuse("BN requires BF16 patched encoded and statistics");
  }
  c10::InferenceMode guard;
  const auto m = mean.reshape({1, 128, 1, 1}).to(x.scalar_type());
  const auto root = (variance.reshape({1, 128, 1, 1}).to(at::kFloat) + KleinVAE::batchNormEpsilon).sqrt().to(x.scalar_type());
  return (x - m) / root;
}

at::Tensor KleinStartingImageMath::interpolate(const at::Tensor& clean, const at::Tensor& noise, const at::Tensor& sigma) {
  if (clean.sizes() != noise.sizes() || clean.numel() == 0 || clean.scalar_type() != at::kBFloat16 ||
      noise.scalar_type() != at::kBFloat16 || sigma.dim() != 0 || sigma.scalar_type() != at::kFloat) {
    refuse("invalid img2img interpolation");
  }
  c10::InferenceMode guard;
  // A float32 sigma makes the mix float32 (a 0-d tensor alone would not promote the bfloat16 operands).
  return (1.0f - sigma) * clean.to(at::kFloat) + sigma * noise.to(at::kFloat);
}

void KleinGenerationOutput::writePNG(const std::filesystem::path& path) const {
  KleinGenerationPaths::validateOutput(path, std::nullopt);
  const auto png = ImageOutput::pngData(pixelArray(pixels.contiguous()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

KleinGenerator::KleinGenerator(const std::filesystem::path& directory, const KleinVariant& variant,
                               const KleinArchitecture& architecture)
    : variant_(variant), architecture_(architecture) {
  c10::InferenceMode guard;
  tokenizer_.emplace(KleinTokenizer::load(directory, variant, architecture.tokenizerPins));
  auto textWeights = KleinTextWeights::load(directory, variant, architecture.textEncoder);
  textWeights_ = TensorStore(textWeights.tensors);
  textEncoder_.emplace(std::move(textWeights));
  const auto transformerWeights =
      KleinTransformerWeights::load(directory, variant, architecture.transformerShards, architecture.transformer);
  const auto vaeWeights = KleinVAEWeights::load(directory, variant, KleinVAEWeights::pinnedShards(), architecture.vae);
  transformer_.emplace(transformerWeights);
  transformerWeights_ = TensorStore(transformerWeights.tensors);
  vae_.emplace(vaeWeights, architecture.vae);
}

void KleinGenerator::prepareTransformer() {
  // Once the text encoder's pages are gone, so that the two are never resident together; the first
  // step then never waits for the disk.
  if (transformerResident_) return;
  transformerWeights_.touchAll();
  transformerResident_ = true;
}

void KleinGenerator::releaseTransformer() {
  transformerWeights_.releaseResidentPages();
  transformerResident_ = false;
}

KleinPromptEncoding KleinGenerator::encode(const std::string& prompt, const Checkpoint& checkpoint) {
  auto encoding = KleinPromptEncoder::encode(KleinTokenizer::encode(prompt, *tokenizer_), *textEncoder_, checkpoint);
  // The text encoder is not needed again until the next prompt: its weights' pages make room for the
  // transformer's activations instead of adding to the job's peak.
  textWeights_.releaseResidentPages();
  return encoding;
}

std::pair<int64_t, int64_t> KleinGenerator::tokenSummary(const std::string& prompt) {
  const auto tokens = KleinTokenizer::encode(prompt, *tokenizer_);
  const auto whole = tokenizer_->tokenIDs(KleinTokenizer::chatPrompt(prompt));
  return {tokens.validTokenCount(), static_cast<int64_t>(whole.size())};
}

at::Tensor KleinGenerator::pixels(const at::Tensor& decoded, int64_t height, int64_t width) {
  const char* refusal = "decoded tensor shape/dtype/nonfinite";
  if (height <= 0 || width <= 0 || decoded.dim() != 4 || decoded.size(0) != 1 || decoded.size(1) != 3 ||
      decoded.size(2) != height || decoded.size(3) != width || decoded.scalar_type() != at::kBFloat16) {
    refuse(refusal);
  }
  c10::InferenceMode guard;
  if (decoded.numel() > 0 && !at::isfinite(decoded.to(at::kFloat)).all().item<bool>()) refuse(refusal);
  return uint8Pixels(decoded).contiguous();
}

KleinGenerationOutput KleinGenerator::finish(const at::Tensor& latents, int64_t height, int64_t width, bool fromImage,
                                             const KleinRunHooks& hooks) {
  const auto report = [&](const std::string& name, const at::Tensor& value) {
    if (hooks.trace) hooks.trace(name, value);
  };
  // The transformer's weights and the denoising loop's freed activations go back before the decoder
  // allocates its own; the next job's steps map the weights again.
  releaseTransformer();
  TensorRuntime::releaseFreeMemory();
  KleinGenerationOutput out;
  out.latents = latents;
  out.packed = KleinLatent::unpack(latents, height, width);
  report("packed", out.packed);
  const auto observer = forwardOnly(hooks, "unpacked");
  out.decoded = fromImage ? vae_->decodeImageToImage(out.packed, observer, hooks.checkpoint)
                          : vae_->decode(out.packed, observer, hooks.checkpoint);
  out.pixels = pixels(out.decoded, height, width);
  report("decoded", out.decoded);
  report("pixels", out.pixels);
  return out;
}

KleinGenerationOutput KleinGenerator::generate(const KleinGenerationRequest& request, const KleinRunHooks& hooks) {
  c10::InferenceMode guard;
  request.validate();
  const auto report = [&](const std::string& name, const at::Tensor& value) {
    if (hooks.trace) hooks.trace(name, value);
  };
  const auto encoding = encode(request.prompt, hooks.checkpoint);
  prepareTransformer();
  const auto noise = KleinLatent::packedInitialNoise(request.seed, request.height, request.width);
  const KleinScheduler schedule(request.steps, request.height, request.width);
  at::Tensor x = noise.noise;
  report("prompt_embeds", encoding.promptEmbeds);
  report("text_ids", encoding.textIDs);
  report("latent_ids", noise.ids);
  report("sigmas", schedule.sigmas());
  report("timesteps", schedule.timesteps());
  report("initial", x);
  for (int64_t i = 0; i < request.steps; ++i) {
    const auto t = schedule.timesteps()[i];
    const auto prediction =
        transformer_->predict(x, noise.ids, encoding.promptEmbeds, encoding.textIDs, t, hooks.checkpoint);
    x = schedule.step(prediction, i, x).contiguous();
    report("noise." + std::to_string(i), prediction);
    report("step." + std::to_string(i + 1), x);
    if (hooks.step) hooks.step(i + 1, x);
  }
  report("after_loop", x);
  return finish(x, request.height, request.width, false, hooks);
}

KleinGenerationOutput KleinGenerator::generateImageToImage(const KleinStartingImageRequest& request,
                                                           const KleinRunHooks& hooks) {
  c10::InferenceMode guard;
  const KleinPreparedStartingImage image = request.validate();
  const int64_t k = KleinStartingImageMath::startIndex(request.steps, request.strength);
  const auto report = [&](const std::string& name, const at::Tensor& value) {
    if (hooks.trace) hooks.trace(name, value);
  };
  report("source_rgb", at::from_blob(const_cast<uint8_t*>(image.rgb.data()), {image.height, image.width, 3}, at::kByte));
  const auto prepared = image.tensor();
  report("prepared", prepared);
  report("encoder_input", prepared);
  const auto encoded = vae_->encode(prepared, forwardOnly(hooks, "encoded"), hooks.checkpoint);
  const auto matched = KleinStartingImageMath::matchEncoded(encoded, request.height / 8, request.width / 8);
  report("matched", matched);
  const auto patched = KleinLatent::patchify(matched);
  report("patched", patched);
  const auto normalized = KleinStartingImageMath::normalize(patched, vae_->runningMean(), vae_->runningVariance());
  report("normalized_latent", normalized);
  const auto clean = KleinLatent::pack(normalized).contiguous();
  report("clean", clean);

  const auto encoding = encode(request.prompt, hooks.checkpoint);
  prepareTransformer();
  const auto noise = KleinLatent::packedInitialNoise(request.seed, request.height, request.width);
  const KleinScheduler schedule(request.steps, request.height, request.width);
  at::Tensor x = KleinStartingImageMath::interpolate(clean, noise.noise, schedule.sigmas()[k]).contiguous();
  report("prompt_embeds", encoding.promptEmbeds);
  report("text_ids", encoding.textIDs);
  report("latent_ids", noise.ids);
  report("seeded_noise", noise.noise);
  report("sigmas", schedule.sigmas());
  report("timesteps", schedule.timesteps());
  report("initial", x);
  report("start", at::scalar_tensor(static_cast<int32_t>(k), at::kInt));

  std::vector<int32_t> recorded;
  for (int64_t i = k; i < request.steps; ++i) {
    report("input." + std::to_string(i), x);
    const auto prediction = transformer_->predict(x, noise.ids, encoding.promptEmbeds, encoding.textIDs,
                                                  schedule.timesteps()[i], hooks.checkpoint);
    x = schedule.step(prediction, i, x).contiguous();
    report("noise." + std::to_string(i), prediction);
    report("step." + std::to_string(i + 1), x);
    recorded.push_back(static_cast<int32_t>(i + 1));
    if (hooks.step) hooks.step(i + 1, x);
  }
  report("callback_indices", at::tensor(recorded, at::kInt));
  report("after_loop", x);
  auto out = finish(x, request.height, request.width, true, hooks);
  if (KleinHashing::sha256HexOfFile(request.image) != image.fileSHA256) {
    throw KleinTransformerError::artifactChanged("source PNG changed");
  }
  return out;
}

}  // namespace lumagen
