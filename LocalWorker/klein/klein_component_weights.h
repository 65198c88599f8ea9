#pragma once
// The "transformer" and "vae" components of a converted FLUX.2 klein folder: the index and shard headers
// checked against the component's layout, the variant's index metadata and the pinned shard list before
// any tensor data is read, then every shard mapped and the loaded tensors checked again. Failures are
// KleinTransformerError::invalidWeights; read, JSON, header and mapping errors pass through.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/klein/klein_layout.h"
#include "LocalWorker/klein/klein_types.h"
#include "LocalWorker/model-core/safetensors_header.h"
#include "LocalWorker/model-core/tensor/safetensors_file.h"

namespace lumagen {

// Shard file name -> tensors it must hold.
using KleinShardPins = std::map<std::string, int64_t>;

// What one component contributes to the checks.
struct KleinComponent {
  std::string folder;      // "transformer", "vae"
  std::string layoutName;  // "Flux2 transformer layout"
  std::map<std::string, TensorSpec> expected;
  KleinShardPins pins;
  // Quantised linears (name prefix, input width) whose stored shapes must imply 4 bits and groups of
  // 64, with the count of recorded tensors checked before them; empty for none of these checks.
  std::vector<std::pair<std::string, int64_t>> quantizedLinears;
  // The text encoder: its failures are KleinError::invalidWeights, its shard set is whatever the index
  // names (no pins), and the count of recorded tensors is always checked.
  bool textSide = false;

  static KleinComponent transformer(const KleinVariant& variant, const KleinShardPins& pins,
                                    const KleinTransformerLayout& layout);
  static KleinComponent transformer(const KleinVariant& variant, const KleinShardPins& pins) {
    return transformer(variant, pins, variant.transformerLayout());
  }
  static KleinComponent vae(const KleinShardPins& pins, const KleinVAEChannels& channels = KleinVAEChannels::production());
  static KleinComponent textEncoder(const TextEncoderLayout& layout);
};

struct KleinComponentWeights {
  static constexpr const char* indexFileName = "model.safetensors.index.json";

  struct Inspection {
    int64_t indexTensorCount = 0;
    std::vector<std::pair<std::string, SafetensorsHeader>> shards;  // by file name, ascending
  };

  // Reads the index and the headers of the shards it names; no tensor data.
  static Inspection inspect(const std::filesystem::path& modelDirectory, const KleinComponent& component,
                            const KleinVariant& variant);
  // The checks of the parsed index (tensor -> shard file, metadata) and of the shard headers, in order.
  static void validate(const std::map<std::string, std::string>& weightMap,
                       const std::map<std::string, std::string>& metadata,
                       const std::map<std::string, SafetensorsHeader>& shards, const KleinComponent& component,
                       const KleinVariant& variant);
  // Inspects, maps every shard and checks the loaded tensors. The shard files must stay unchanged
  // while the tensors are in use.
  static std::map<std::string, StoredTensor> load(const std::filesystem::path& modelDirectory,
                                                  const KleinComponent& component, const KleinVariant& variant);
};

struct KleinTransformerWeights {
  std::map<std::string, StoredTensor> tensors;
  KleinTransformerLayout layout;

  static KleinComponentWeights::Inspection inspect(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                                   const KleinShardPins& pins);
  static KleinComponentWeights::Inspection inspect(const std::filesystem::path& modelDirectory, const KleinVariant& variant) {
    return inspect(modelDirectory, variant, variant.transformerShards());
  }
  static KleinTransformerWeights load(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                      const KleinShardPins& pins);
  // A folder of another layout of the same structure (the tests' small models).
  static KleinTransformerWeights load(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                      const KleinShardPins& pins, const KleinTransformerLayout& layout);
  static KleinTransformerWeights load(const std::filesystem::path& modelDirectory, const KleinVariant& variant) {
    return load(modelDirectory, variant, variant.transformerShards());
  }

  const at::Tensor& tensor(const std::string& name) const { return tensors.at(name).tensor; }
};

struct KleinVAEWeights {
  // The VAE lives in one shard of all 266 tensors.
  static const KleinShardPins& pinnedShards();

  std::map<std::string, StoredTensor> tensors;

  static KleinComponentWeights::Inspection inspect(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                                                   const KleinShardPins& pins = pinnedShards());
  static KleinVAEWeights load(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                              const KleinShardPins& pins = pinnedShards(),
                              const KleinVAEChannels& channels = KleinVAEChannels::production());

  const at::Tensor& tensor(const std::string& name) const { return tensors.at(name).tensor; }
};

// The "text_encoder" component: the variant's Qwen3 layout (905 tensors), any shard names, failures as
// KleinError::invalidWeights.
struct KleinTextWeights {
  std::map<std::string, StoredTensor> tensors;
  TextEncoderLayout layout;

  static KleinComponentWeights::Inspection inspect(const std::filesystem::path& modelDirectory, const KleinVariant& variant);
  static KleinTextWeights load(const std::filesystem::path& modelDirectory, const KleinVariant& variant);
  // A folder of another Qwen3 layout (the tests' small models).
  static KleinTextWeights load(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                               const TextEncoderLayout& layout);
};

// ["a", "b"]: sorted, quoted, at most `limit` names (all when limit is 0).
std::string kleinNameList(const std::vector<std::string>& names, size_t limit = 0);
// [3072, 384].
std::string kleinShapeText(const std::vector<int64_t>& shape);

}  // namespace lumagen
