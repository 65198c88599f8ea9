#pragma once
// A Z-Image model held for the worker: loads a model folder once (after checking that the machine can
// hold the run), then turns generation requests into PNG bytes, reporting every step, rendering small
// previews of the latents on odd steps below the last, and stopping wherever the caller's cancellation
// check throws. No libtorch here: the worker includes this header.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "LocalWorker/model-core/engine_hooks.h"
#include "LocalWorker/zimage/zimage_architecture.h"
#include "LocalWorker/zimage/zimage_request.h"

namespace lumagen::zimage {

class Generator;

struct EngineOptions {
  const Architecture* architecture = &Architecture::production();
  int threads = 0;  // the tensor layer's threads; 0 leaves them as they are
  // Bytes the process can still take; nothing when unknown (then no run is refused for its memory).
  std::function<std::optional<int64_t>()> availableBytes;
};

using lumagen::EngineHooks;

class Engine {
public:
  explicit Engine(ZImageVariant variant, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ZImageVariant variant() const { return variant_; }
  const Architecture& architecture() const { return *options_.architecture; }
  bool loaded() const { return static_cast<bool>(generator_); }

  // Drops the loaded model, refuses a first run of width x height (guided or not) that the machine's
  // memory cannot hold, then loads the folder. A failure leaves the engine unloaded.
  void load(const std::filesystem::path& directory, int64_t width, int64_t height, bool guided);

  // Validates the request, encodes the prompt (and the negative prompt with guidance above 1), denoises
  // with the prepared prediction functions, decodes, and returns the PNG of the pixels. "model not loaded"
  // without a model.
  std::vector<uint8_t> generate(const GenerationRequest& request, const EngineHooks& hooks);

  // Throws GenerationError when `needed` bytes exceed what the options (else the machine) report available.
  void requireMemory(int64_t needed, int64_t width, int64_t height) const;

private:
  ZImageVariant variant_;
  EngineOptions options_;
  std::filesystem::path directory_;
  std::unique_ptr<Generator> generator_;
};

}  // namespace lumagen::zimage
