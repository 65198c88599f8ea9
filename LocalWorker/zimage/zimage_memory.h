#pragma once
// What a Z-Image generation takes from memory, known before anything is loaded, so that a request the
// machine cannot hold is refused instead of ending in the kernel's out-of-memory kill. No libtorch here.

#include <cstdint>
#include <filesystem>

#include "LocalWorker/zimage/zimage_architecture.h"

namespace lumagen::zimage {

struct MemoryEstimate {
  int64_t modelBytes = 0;    // the mapped shards and the decoder's float32 convolution weights
  int64_t workingBytes = 0;  // the largest pass: text encoder, transformer or VAE decoder, plus a reserve
  int64_t total(bool modelLoaded) const { return workingBytes + (modelLoaded ? 0 : modelBytes); }
};

// Bytes of the shards of the three component folders (0 for what cannot be read).
int64_t componentFolderBytes(const std::filesystem::path& modelDirectory);

MemoryEstimate estimateMemory(const Architecture& architecture, const std::filesystem::path& modelDirectory,
                              int64_t width, int64_t height, bool guided);

}  // namespace lumagen::zimage
