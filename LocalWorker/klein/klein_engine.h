#pragma once
// A FLUX.2 klein model held for the worker: loads a model folder once (after checking that the machine
// can hold the run), then turns generation requests, from text or from a prepared starting image, into
// PNG bytes, reporting every step, rendering small previews of the latents on odd steps below the last,
// and stopping wherever the caller's cancellation check throws. No libtorch here: the worker includes
// this header.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "LocalWorker/klein/klein_architecture.h"
#include "LocalWorker/model-core/engine_hooks.h"

namespace lumagen {

class KleinGenerator;

namespace klein {

// The engine's own refusals ("model not loaded", a run the memory cannot hold); what() is the text alone.
class GenerationError : public std::runtime_error {
public:
  static constexpr const char* kindName = "GenerationError";
  explicit GenerationError(const std::string& message) : std::runtime_error(message) {}
};

struct EngineOptions {
  // The sizes and pins of the folders to load; the released model of the variant when empty.
  std::optional<KleinArchitecture> architecture;
  int threads = 0;  // the tensor layer's threads; 0 leaves them as they are
  // Bytes the process can still take; nothing when unknown (then no run is refused for its memory).
  std::function<std::optional<int64_t>()> availableBytes;
};

struct EngineRequest {
  std::string prompt;
  int64_t width = 0;
  int64_t height = 0;
  int64_t steps = 0;
  uint64_t seed = 0;
  // Both present: an image-to-image run from this prepared PNG.
  std::optional<std::filesystem::path> sourceImage;
  std::optional<double> imageStrength;
};

using lumagen::EngineHooks;

// What a run takes from memory, known before anything is loaded.
struct MemoryEstimate {
  int64_t modelBytes = 0;    // the mapped shards and the VAE's float32 convolution weights
  int64_t workingBytes = 0;  // the largest pass (text encoder, transformer, VAE encode or decode) and a reserve
  int64_t total(bool modelLoaded) const { return workingBytes + (modelLoaded ? 0 : modelBytes); }
};
MemoryEstimate estimateMemory(const KleinArchitecture& architecture, const std::filesystem::path& modelDirectory,
                              int64_t width, int64_t height, bool fromImage);

// The pooling factor of a preview for a packed grid whose long side is `longSide`: longSide / 16 from 16
// on, else 1, so that the pooled grid's long side lies between 16 and 31 cells.
int64_t previewFactor(int64_t longSide);

class Engine {
public:
  explicit Engine(const KleinVariant& variant, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const KleinVariant& variant() const { return variant_; }
  const KleinArchitecture& architecture() const { return architecture_; }
  bool loaded() const { return static_cast<bool>(generator_); }

  // Drops the loaded model, refuses a first run of width x height that the memory cannot hold, then
  // loads the folder. tokenizerPins (file name -> SHA-256), where given, are the digests the
  // folder's tokenizer files must have in place of the architecture's. A failure leaves the engine
  // unloaded.
  void load(const std::filesystem::path& directory, int64_t width, int64_t height, bool fromImage,
            const QwenTokenizer::Pins& tokenizerPins = {});

  // Runs the request and returns the PNG of its pixels; "model not loaded" without a model.
  std::vector<uint8_t> generate(const EngineRequest& request, const EngineHooks& hooks);

  // Throws GenerationError when `needed` bytes exceed what the options (else the machine) report available.
  void requireMemory(int64_t needed, int64_t width, int64_t height) const;

private:
  KleinVariant variant_;
  KleinArchitecture architecture_;
  EngineOptions options_;
  std::filesystem::path directory_;
  std::unique_ptr<KleinGenerator> generator_;
};

}  // namespace klein
}  // namespace lumagen
