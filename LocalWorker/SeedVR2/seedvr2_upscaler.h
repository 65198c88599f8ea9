#pragma once
// The SeedVR2 upscaler: one still RGB image enlarged in a single diffusion pass (prepared input,
// tiled VAE encode, one transformer evaluation, tiled decode, colour correction). Loads a model folder
// once and then serves any number of requests. This header keeps libtorch out; the full output with
// its intermediate tensors is declared in seedvr2_run.h.

#include <filesystem>
#include <functional>
#include <memory>

#include "LocalWorker/SeedVR2/seedvr2_layout.h"
#include "LocalWorker/SeedVR2/seedvr2_request.h"
#include "LocalWorker/model-core/image_output.h"

namespace lumagen {

struct SeedVR2Output;

struct SeedVR2Options {
  SeedVR2Architecture architecture = SeedVR2Architecture::seedVR2_3B();
  SeedVR2Pins pins = SeedVR2Pins::release();
  // The resource folder to take "pos_emb.safetensors" from, when the model folder holds none, instead
  // of the bundle found beside the executable.
  std::filesystem::path resourceBundle;
  // Threads of the tensor layer for the process; 0 keeps what it has (every processor by default).
  int threads = 0;
  // The VAE's convolutions and the transformer's projections.
  SeedVR2Precision precision = SeedVR2Precision::bfloat16;
};

class SeedVR2Upscaler {
public:
  static constexpr const char* bundleName = "Pellucor_SeedVR2.bundle";
  static constexpr const char* embeddingFile = "pos_emb.safetensors";

  // Loads the positive-prompt embedding and the model folder; throws SeedVR2Error, the safetensors
  // readers' errors or the file system's.
  explicit SeedVR2Upscaler(const std::filesystem::path& directory, const SeedVR2Options& options = {});
  ~SeedVR2Upscaler();
  SeedVR2Upscaler(const SeedVR2Upscaler&) = delete;
  SeedVR2Upscaler& operator=(const SeedVR2Upscaler&) = delete;

  // checkCancel, when set, runs between tiles and transformer blocks; what it throws ends the run.
  SeedVR2Output upscale(const SeedVR2Request& request, const std::function<void()>& checkCancel = {}) const;
  // The same run, keeping only the final pixels.
  ImageOutput::RGBImage upscaleImage(const SeedVR2Request& request, const std::function<void()>& checkCancel = {}) const;

  // The resource bundle beside the executable ("<dir>/../share/lumagen/" or "<dir>/" + bundleName),
  // looked up once per process; fails with "unable to find bundle named Pellucor_SeedVR2".
  static std::filesystem::path resourceBundle();

  struct Model;

private:
  std::unique_ptr<Model> model_;
};

}  // namespace lumagen
