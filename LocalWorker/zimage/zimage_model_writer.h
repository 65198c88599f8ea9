#pragma once
// Model folders with random weights in the real layout of an architecture: tiny ones for tests that run
// every network, full-size ones for the benchmarks, or sparse full-size ones for the folder checks.

#include <cstdint>
#include <filesystem>

#include "LocalWorker/zimage/zimage_architecture.h"

namespace lumagen::zimage {

struct ModelWriter {
  static constexpr int64_t defaultShardBytes = int64_t{2} << 30;

  // "tokenizer/tokenizer.json": a byte-level BPE tokenizer of the supported structure whose vocabulary is
  // the 256 byte characters and a few merges, with the Qwen chat tokens at their real ids. Its digest
  // is not the pinned one, so it loads only for architectures without pinned tokenizer files.
  static void writeTokenizer(const std::filesystem::path& modelDirectory);

  // One component folder: index and shards of at most maxShardBytes, random weights of the seed (the
  // text encoder's rotary inverse frequencies are the real ones), or sparse shards.
  static void writeComponent(const std::filesystem::path& modelDirectory, Component component,
                             const Architecture& architecture, uint64_t seed, int64_t maxShardBytes = defaultShardBytes,
                             bool sparse = false);

  // The tokenizer and the three components.
  static void writeModel(const std::filesystem::path& modelDirectory, const Architecture& architecture, uint64_t seed,
                         int64_t maxShardBytes = defaultShardBytes);
};

}  // namespace lumagen::zimage
