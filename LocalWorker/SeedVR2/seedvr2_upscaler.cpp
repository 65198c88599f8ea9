/*
 * Carries one request from input image to 8-bit pixels. The constructor settles the thread count
 * and builds a Model, which holds the prompt embedding, the transformer and the VAE.
 * Model::upscale then prepares the image, encodes it, draws noise of the latent's size, evaluates
 * the transformer once on noise plus conditioning, turns the predicted velocity into latents,
 * decodes them and matches the colours to the prepared input. Requests share the loaded Model and
 * reach it through const methods. A cancel callback is consulted as each stage but the last ends,
 * and whatever it throws abandons the run.
 */
#include "LocalWorker/SeedVR2/seedvr2_upscaler.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "LocalWorker/SeedVR2/seedvr2_color_correction.h"
#include "LocalWorker/SeedVR2/seedvr2_noise.h"
#include "LocalWorker/SeedVR2/seedvr2_preprocessing.h"
#include "LocalWorker/SeedVR2/seedvr2_run.h"
#include "LocalWorker/SeedVR2/seedvr2_vae_tiler.h"
#include "LocalWorker/model-core/tensor/image_pixels.h"
#include "LocalWorker/model-core/tensor/nn_layers.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"
#include "LocalWorker/model-core/tensor/tensor_runtime.h"

namespace lumagen {

namespace {

// The installed layout is tried before the executable's own folder: for /opt/app/bin/tool the
// first candidate is /opt/app/bin/../share/lumagen, which lexically_normal shortens to
// /opt/app/share/lumagen. The error_code overloads turn an unreadable link or path into "not
// found" instead of a filesystem exception.
std::optional<std::filesystem::path> findBundle() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto folder = executable.parent_path();
  for (const auto& candidate : {folder / ".." / "share" / "lumagen", folder}) {
    const auto bundle = candidate / SeedVR2Upscaler::bundleName;
    if (std::filesystem::is_directory(bundle, ec)) return bundle.lexically_normal();
  }
  return std::nullopt;
}

// Zero-dimensional, so it broadcasts against a tensor of any shape.
at::Tensor scalar(float value) { return at::full({}, value, at::kFloat); }

}  // namespace

std::filesystem::path SeedVR2Upscaler::resourceBundle() {
  // A failed search is remembered too: once nullopt is stored, later calls throw again without
  // looking at the disk.
  static const std::optional<std::filesystem::path> bundle = findBundle();
  if (!bundle) throw SeedVR2Error::invalidWeights("unable to find bundle named Pellucor_SeedVR2");
  return *bundle;
}

void SeedVR2Output::writePNG(const std::filesystem::path& file) const { ImageOutput::writePNG(pixelArray(pixels), file); }

at::Tensor SeedVR2Upscaler::Model::loadPositiveEmbedding(const std::filesystem::path& bundle, bool acceptStandIn) {
  c10::InferenceMode guard;
  const auto file = bundle / SeedVR2Upscaler::embeddingFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw SeedVR2Error::invalidWeights("the bundled pos_emb.safetensors is missing");
  }
  const auto contents = SafetensorsFile::load(file);
  if (!acceptStandIn && contents.metadata.count("stand_in")) {
    // Random values would upscale wrongly without a sign: the released model runs only on the real one.
    throw SeedVR2Error::invalidWeights("the bundled pos_emb.safetensors is missing");
  }
  // Type and shape are checked here, so that a wrong file fails at load time and not inside the
  // transformer's first evaluation.
  const auto it = contents.tensors.find("embedding");
  if (it == contents.tensors.end() || it->second.tensor.scalar_type() != at::kHalf ||
      it->second.tensor.sizes() != at::IntArrayRef{SeedVR2Architecture::textLength, SeedVR2Architecture::textWidth}) {
    throw SeedVR2Error::invalidWeights("the bundled pos_emb.safetensors does not hold a [58, 5120] fp16 embedding");
  }
  // clone gives the result storage of its own, independent of contents, which ends with this
  // function. unsqueeze adds the batch dimension: [1, textLength, textWidth].
  return it->second.tensor.clone().unsqueeze(0);
}

// An embedding in the model folder wins over the configured resource folder, and that one over the
// bundle beside the executable. The bundle search runs only when both of the others are absent, so
// a complete model folder needs no installed bundle.
std::filesystem::path SeedVR2Upscaler::Model::embeddingFolder(const std::filesystem::path& directory,
                                                              const SeedVR2Options& options) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(directory / SeedVR2Upscaler::embeddingFile, ec)) return directory;
  return options.resourceBundle.empty() ? SeedVR2Upscaler::resourceBundle() : options.resourceBundle;
}

// Compares the whole architecture, so an embedding whose metadata carries "stand_in" loads for the
// tiny one and makes the constructor throw for others.
bool SeedVR2Upscaler::Model::acceptsStandInEmbedding(const SeedVR2Architecture& architecture) {
  return architecture == SeedVR2Architecture::tiny();
}

// Members are initialised in the order the struct declares them, whatever the order here. weights
// must stay declared ahead of transformer and vae, which move their parts out of it; afterwards
// those parts of weights are no longer usable.
SeedVR2Upscaler::Model::Model(const std::filesystem::path& directory, const SeedVR2Options& options)
    : architecture(options.architecture),
      positiveEmbedding(loadPositiveEmbedding(embeddingFolder(directory, options),
                                              acceptsStandInEmbedding(options.architecture))),
      weights(SeedVR2Weights::load(directory, options.architecture, options.pins)),
      transformer(std::move(weights.transformer), options.architecture, options.precision),
      vae(std::move(weights.vae), options.architecture, options.precision) {}

// Appends a channel of ones to the encoded latent: [1, 16, 1, h, w] becomes [1, 17, 1, h, w]. The
// mask has batch size 1 and cat does not broadcast, so encoded must hold a single image.
at::Tensor SeedVR2Upscaler::Model::conditioning(const at::Tensor& encoded) {
  c10::InferenceMode guard;
  const auto z = encoded.dim() == 4 ? encoded.unsqueeze(2) : encoded;
  const auto mask = at::ones({1, 1, 1, z.size(3), z.size(4)}, at::kFloat);
  return at::cat({z.to(at::kFloat), mask}, 1);
}

at::Tensor SeedVR2Upscaler::Model::velocity(const at::Tensor& noise, const at::Tensor& conditioning,
                                            const std::function<void()>& checkCancel) const {
  c10::InferenceMode guard;
  // The order is fixed: noise channels first, then the conditioning's latent and mask. The
  // transformer tells them apart by channel position alone.
  return transformer.forward(at::cat({noise, conditioning}, 1), positiveEmbedding, scalar(timestep), checkCancel);
}

// One step along a straight path from noise to image, with the timestep scaled from thousandths to
// t. At timestep 500, t is 0.5, and noise 0.8 with velocity 0.6 gives 0.8 - 0.5 * 0.6 = 0.5.
at::Tensor SeedVR2Upscaler::Model::latents(const at::Tensor& velocity, const at::Tensor& noise) {
  c10::InferenceMode guard;
  const auto t = scalar(timestep) / 1000.0f;
  return noise - t * velocity;
}

SeedVR2Output SeedVR2Upscaler::Model::upscale(const SeedVR2Request& request, const std::function<void()>& checkCancel,
                                              SeedVR2Timings* timings) const {
  c10::InferenceMode guard;
  const TensorRuntime::HeapReuse heap;
  auto mark = std::chrono::steady_clock::now();
  // Ends a stage: its time into the timings, then the cancel check.
  const auto stage = [&](double SeedVR2Timings::*field) {
    const auto now = std::chrono::steady_clock::now();
    if (timings) timings->*field = std::chrono::duration<double>(now - mark).count();
    // Moved before the cancel check, so time spent in the callback counts towards the next stage.
    mark = now;
    reach(checkCancel);
  };
  request.validate();
  auto prepared = SeedVR2Preprocessing::prepare(request.image, request.resolution, request.softness);
  stage(&SeedVR2Timings::preparation);
  SeedVR2Output out;
  out.width = prepared.width;
  out.height = prepared.height;
  out.input = prepared.image;
  out.encoded = SeedVR2VAETiler::encode(out.input, vae, checkCancel);
  stage(&SeedVR2Timings::encode);
  // Sized from the encoded latent, not from the request, because velocity joins the two along the
  // channels and needs equal height and width.
  out.noise = SeedVR2Noise::noise(out.encoded.size(-2), out.encoded.size(-1), request.seed);
  const auto v = velocity(out.noise, conditioning(out.encoded), checkCancel);
  out.latents = latents(v, out.noise);
  stage(&SeedVR2Timings::transformer);
  const auto decoded = SeedVR2VAETiler::decode(out.latents, vae, checkCancel);
  stage(&SeedVR2Timings::decode);
  // The prepared image may be larger than width x height. Cropping from the origin assumes the
  // extra rows and columns lie at the bottom and right; the reference below gets the same crop so
  // that both line up pixel by pixel.
  out.decoded = decoded.narrow(2, 0, out.height).narrow(3, 0, out.width);
  const auto reference = out.input.narrow(2, 0, out.height).narrow(3, 0, out.width);
  const auto corrected = SeedVR2ColorCorrection::apply(out.decoded, reference, SeedVR2ColorCorrection::runStrength);
  out.pixels = uint8Pixels(corrected);
  // Does not go through stage, so a finished result is no longer given up to a cancellation. The
  // time includes the cropping and the conversion to 8 bits.
  if (timings) timings->colorCorrection = std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
  return out;
}

SeedVR2Upscaler::SeedVR2Upscaler(const std::filesystem::path& directory, const SeedVR2Options& options) {
  // Comes before the Model is built, so that loading already runs with the requested threads. The
  // setting belongs to the process and so reaches other upscalers as well.
  if (options.threads > 0) TensorRuntime::configure(options.threads);
  else TensorRuntime::info();
  model_ = std::make_unique<Model>(directory, options);
}

// Defined here and not in the header, where Model is incomplete and unique_ptr could not delete
// it.
SeedVR2Upscaler::~SeedVR2Upscaler() = default;

SeedVR2Output SeedVR2Upscaler::upscale(const SeedVR2Request& request, const std::function<void()>& checkCancel) const {
  return model_->upscale(request, checkCancel);
}

ImageOutput::RGBImage SeedVR2Upscaler::upscaleImage(const SeedVR2Request& request,
                                                    const std::function<void()>& checkCancel) const {
  const auto out = upscale(request, checkCancel);
  // The copy below reads numel() consecutive bytes through a raw pointer, which is right only for
  // a dense, row-major tensor.
  const auto pixels = out.pixels.contiguous();
  const uint8_t* p = pixels.data_ptr<uint8_t>();
  return ImageOutput::RGBImage(out.width, out.height, std::vector<uint8_t>(p, p + pixels.numel()));
}

}  // namespace lumagen
