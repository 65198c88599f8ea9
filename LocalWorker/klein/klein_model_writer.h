#pragma once
// Converted klein model folders with random weights in the real layout of an architecture: tiny ones
// for tests that run every network, full-size ones for the benchmarks, or sparse full-size ones (real
// headers, data left a hole) for the folder checks. No libtorch here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "LocalWorker/klein/klein_architecture.h"
#include "LocalWorker/model-core/tensor/component_folder_writer.h"

namespace lumagen {

struct KleinModelWriter {
  // "tokenizer/": a byte-level BPE "tokenizer.json" of the supported structure (the 256 byte characters,
  // a few merges, the Qwen chat tokens at their real ids), "tokenizer_config.json" and
  // "chat_template.jinja".
  static void writeTokenizer(const std::filesystem::path& modelDirectory);
  // The SHA-256 of each of the three tokenizer files of a folder: pins that folder passes.
  static QwenTokenizer::Pins tokenizerPins(const std::filesystem::path& modelDirectory);

  // A table shared out as the pins say (the first names in order to the first file), 4-byte types
  // first within each shard, every shard with the variant's metadata.
  static std::vector<ComponentFolderWriter::Shard> shards(const std::map<std::string, TensorSpec>& table,
                                                          const KleinShardPins& pins, const KleinVariant& variant);

  // One component folder ("text_encoder", "transformer" or "vae") with random weights of the seed
  // (real rotary frequencies, positive latent variances), or sparse.
  static void writeComponent(const std::filesystem::path& modelDirectory, const std::string& component,
                             const KleinVariant& variant, const KleinArchitecture& architecture, uint64_t seed,
                             bool sparse = false);
  // The tokenizer and the three components.
  static void writeModel(const std::filesystem::path& modelDirectory, const KleinVariant& variant,
                         const KleinArchitecture& architecture, uint64_t seed);
};

}  // namespace lumagen
