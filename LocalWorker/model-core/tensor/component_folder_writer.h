#pragma once
// Writing pre-quantised component folders ("model.safetensors.index.json" and its shards) from a
// tensor table: with random weights of sensible magnitudes (the tests' tiny models and the benchmarks'
// full-size ones), or as sparse files whose headers are real and whose data are holes (folder checks
// on full-size layouts without writing gigabytes).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "LocalWorker/model-core/tensor/safetensors_file.h"
#include "LocalWorker/model-core/tensor/text_encoder_layout.h"

namespace lumagen {

struct ComponentFolderWriter {
  // One shard to write: its file name, its tensors in file order, its header metadata.
  struct Shard {
    std::string file;
    std::vector<SafetensorsFile::PlannedTensor> tensors;
    std::map<std::string, std::string> metadata;
  };

  // The tensors of a layout shared out into shards of at most maxShardBytes each (a tensor larger than
  // that gets a shard of its own), named "model-00001-of-0000N.safetensors". Within a shard the 4-byte
  // types come first, so every tensor of a shard starts at an offset its element size divides.
  static std::vector<Shard> plan(const std::map<std::string, TensorSpec>& layout, int64_t maxShardBytes,
                                 const std::map<std::string, std::string>& metadata);

  // The index of these shards: "metadata" (the given texts) and "weight_map".
  static void writeIndex(const std::filesystem::path& componentFolder, const std::vector<Shard>& shards,
                         const std::map<std::string, std::string>& metadata);

  // Writes the shards into the folder; fill == nullptr writes sparse files.
  static void writeShards(const std::filesystem::path& componentFolder, const std::vector<Shard>& shards,
                          const SafetensorsFile::Filler* fill);

  // Random weights for a tensor table, the same for one seed whatever the thread count: packed words
  // uniformly random; ".scales" and ".biases" of a 4-bit linear such that its weights have mean 0 and
  // standard deviation 1 / sqrt(inputs); one-axis ".weight" (norms) near 1 and ".bias" near 0;
  // four-axis convolution weights [out, k, k, in] with standard deviation 1 / sqrt(k * k * in); any other
  // tensor standard normal. `overrides` fill named tensors themselves (float32 values in row-major order,
  // converted to the stored type).
  static SafetensorsFile::Filler randomFill(
      uint64_t seed, std::map<std::string, std::function<std::vector<float>(const SafetensorsFile::PlannedTensor&)>>
                         overrides = {});
};

}  // namespace lumagen
