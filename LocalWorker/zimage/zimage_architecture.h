#pragma once
// The architecture records of the Z-Image networks and the tables built from them: the tensor layout
// of each component folder (what the loaders check a folder against) and the list of its 4-bit linears.
// The production record holds the numbers of the released Turbo and Base checkpoints; the tiny record
// has the same structure and names at a few dozen channels, for tests that run every network for real.
// No libtorch here.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {
struct QuantizedComponent;
}

namespace lumagen::zimage {

struct TransformerArchitecture {
  int64_t hiddenSize = 3840;
  int64_t headCount = 30;
  int64_t headDim = 128;
  int64_t layerCount = 30;
  int64_t refinerLayerCount = 2;
  int64_t ffnHiddenSize = 10240;
  int64_t latentChannels = 16;
  int64_t patchSize = 2;
  int64_t framePatchSize = 1;
  int64_t captionFeatureSize = 2560;
  int64_t frequencyEmbeddingSize = 256;
  int64_t timestepHiddenSize = 1024;
  int64_t adaLNEmbeddingSize = 256;
  std::array<int64_t, 3> axesDims{32, 48, 48};
  std::array<int64_t, 3> axesLens{1024, 512, 512};
  float normEpsilon = 1e-5f;
  float finalNormEpsilon = 1e-6f;
  float ropeTheta = 256.0f;
  float timestepScale = 1000.0f;
  double maxPeriod = 10000.0;
  bool operator==(const TransformerArchitecture&) const = default;

  // Values of one image token: channels times the patch (64).
  int64_t tokenWidth() const { return latentChannels * patchSize * patchSize * framePatchSize; }
  // "2-1": the patch suffix of "all_x_embedder.2-1" and "all_final_layer.2-1".
  std::string patchKey() const { return std::to_string(patchSize) + "-" + std::to_string(framePatchSize); }
};

struct VAEArchitecture {
  struct Block {
    int64_t in = 0;
    int64_t out = 0;
    bool resample = false;  // an upsampler after an up block, a downsampler after a down block
    bool operator==(const Block&) const = default;
  };
  int64_t latentChannels = 16;
  int64_t imageChannels = 3;
  int64_t normGroups = 32;
  int64_t midChannels = 512;
  std::vector<Block> upBlocks{{512, 512, true}, {512, 512, true}, {512, 256, true}, {256, 128, false}};
  std::vector<Block> downBlocks{{128, 128, true}, {128, 256, true}, {256, 512, true}, {512, 512, false}};
  int64_t decoderResnets = 3;
  int64_t encoderResnets = 2;
  float scalingFactor = 0.3611f;
  float shiftFactor = 0.1159f;
  float normEpsilon = 1e-6f;
  bool operator==(const VAEArchitecture&) const = default;

  // Each upsampler doubles the sides.
  int64_t upscale() const;
};

struct Architecture {
  std::string name;
  TextEncoderLayout textEncoder;
  int64_t textEncoderLayersUsed = 35;  // the caption features are the hidden states after these
  TransformerArchitecture transformer;
  VAEArchitecture vae;
  bool pinnedTokenizer = true;  // the tokenizer files must match the built-in digests
  bool operator==(const Architecture&) const = default;

  static const Architecture& production();
  static const Architecture& tiny();
  // "production" or "tiny"; nothing for any other name.
  static const Architecture* named(std::string_view name);
};

struct TransformerLayout {
  struct Quantized {
    std::string name;
    int64_t out = 0;
    int64_t input = 0;
    bool bias = false;
    bool operator==(const Quantized&) const = default;
  };
  struct Block {
    std::string prefix;  // "noise_refiner.0.", "context_refiner.1.", "layers.29."
    bool modulated = false;
    bool operator==(const Block&) const = default;
  };

  // Noise refiners (modulated), context refiners (not modulated), then the main layers (modulated).
  static std::vector<Block> blocks(const TransformerArchitecture& a);
  static std::vector<Quantized> blockLinears(const TransformerArchitecture& a, const std::string& prefix, bool modulated);
  // The six top-level linears, then every block's.
  static std::vector<Quantized> quantizedLinears(const TransformerArchitecture& a);
  static std::map<std::string, TensorSpec> expectedTensors(const TransformerArchitecture& a);
  // Folder "transformer", prefixes "transformer: " and "transformer ", layout name "Z-Image layout".
  static QuantizedComponent component(const TransformerArchitecture& a);
};

struct VAELayout {
  // The attention projections of the encoder's and then the decoder's middle block.
  static std::vector<std::string> quantizedLinears();
  static std::map<std::string, TensorSpec> expectedTensors(const VAEArchitecture& a);
  // Folder "vae", prefixes "vae: " and "vae ", layout name "Z-Image VAE layout".
  static QuantizedComponent component(const VAEArchitecture& a);
};

// The three component folders of a model folder: "text_encoder", "transformer", "vae".
enum class Component { textEncoder, transformer, vae };

// Folder "text_encoder" over the Qwen3 layout.
QuantizedComponent textEncoderComponent(const TextEncoderLayout& layout);

}  // namespace lumagen::zimage
