#pragma once
// What a SeedVR2 model folder must hold: the model's dimensions, the expected tensor layouts of its two
// weight files (built by rules), the check of a file's header against a layout, and the pinned file
// facts. Plain C++.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LocalWorker/model-core/safetensors_header.h"

namespace lumagen {

// The dimensions that fix both layouts. seedVR2_3B() is the released model; tiny() has the same
// structure at a size that tests can run in a moment.
struct SeedVR2Architecture {
  std::string name;              // "SeedVR2 3B", used in layout messages
  int64_t width = 2560;          // token streams
  int64_t heads = 20;
  int64_t headDimension = 128;
  int64_t blocks = 32;
  int64_t separateBlocks = 10;   // blocks with their own "vid" and "txt" weights; the rest share "all"
  int64_t hidden = 6912;         // gated feed-forward layer
  int64_t ropeFrequencies = 21;  // per axis; 6 x 21 = 126 of the 128 head channels rotate
  std::vector<int64_t> vaeChannels = {128, 256, 512, 512};

  static constexpr int64_t textWidth = 5120;     // width of the text embedding
  static constexpr int64_t textLength = 58;      // tokens of the positive-prompt embedding
  static constexpr int64_t latentChannels = 16;
  static constexpr int64_t videoInputChannels = 33;  // noise, condition latent and mask
  static constexpr int64_t timestepWidth = 256;  // sinusoidal timestep embedding
  static constexpr int64_t patchFeatures = 4;    // 1 x 2 x 2 latent positions per token

  int64_t modulationWidth() const { return width * 6; }

  static const SeedVR2Architecture& seedVR2_3B();
  static const SeedVR2Architecture& tiny();

  friend bool operator==(const SeedVR2Architecture&, const SeedVR2Architecture&) = default;
};

struct SeedVR2Layout {
  struct Tensor {
    std::string dtype;  // safetensors name, "F16" throughout
    std::vector<int64_t> shape;
    friend bool operator==(const Tensor&, const Tensor&) = default;
  };
  using Table = std::map<std::string, Tensor>;

  static constexpr const char* transformerFile = "seedvr2_ema_3b_fp16.safetensors";
  static constexpr const char* vaeFile = "ema_vae_fp16.safetensors";

  // 635 tensors for the 3B model.
  static Table transformer(const SeedVR2Architecture& architecture = SeedVR2Architecture::seedVR2_3B());
  // 250 tensors for the 3B model.
  static Table vae(const SeedVR2Architecture& architecture = SeedVR2Architecture::seedVR2_3B());

  // Names whose shape has two axes, the second a multiple of 64: the weights quantised at load.
  static std::set<std::string> quantizedNames(const Table& layout);
  // The two sets of the 3B model, built once.
  static const std::set<std::string>& quantizedTransformerNames();
  static const std::set<std::string>& quantizedVAENames();

  // Names first (missing and unexpected, five of each at most), then each entry's dtype and shape.
  // Throws SeedVR2Error::invalidWeights with the file name as context.
  static void check(const std::map<std::string, SafetensorsEntry>& entries, const Table& expected,
                    const std::string& context, const std::string& layoutName = "SeedVR2 3B");
};

// How the VAE's convolutions and the transformer's 4-bit projections multiply: in float32, or with
// bfloat16 operands, float32 sums and bfloat16 results (several times the float32 rate on CPUs with a
// fast bfloat16 GEMM; elsewhere float32 is used whatever is asked).
enum class SeedVR2Precision { float32, bfloat16 };

// Pinned facts of the released weight files. The build ships none of the release's byte counts,
// digests or revision: the program reads them from the model hub and hands them over with each
// upscale request; without them the size check is skipped.
struct SeedVR2Pins {
  struct File {
    std::string name;
    std::optional<int64_t> bytes;
    std::string sha256;
  };
  File transformer{SeedVR2Layout::transformerFile, std::nullopt, ""};
  File vae{SeedVR2Layout::vaeFile, std::nullopt, ""};
  std::string revision;

  static SeedVR2Pins release() { return {}; }
};

}  // namespace lumagen
