#pragma once
// Weight files in the SeedVR2 layouts for tests and benchmarks: random values of a plausible size for
// each kind of tensor, or only the header over a sparse data section of the right length.

#include <cstdint>
#include <filesystem>

#include "LocalWorker/SeedVR2/seedvr2_layout.h"

namespace lumagen {

struct SeedVR2TestWeights {
  // Writes every tensor of the layout in name order. Values are random (seeded) for "F16", "BF16" and
  // "F32" entries; with sparse, the data section is left as a hole and never written.
  static void writeFile(const std::filesystem::path& file, const SeedVR2Layout::Table& layout, uint64_t seed,
                        bool sparse = false);

  // Both files of a model folder for the architecture (the folder is created).
  static void writeModel(const std::filesystem::path& folder, const SeedVR2Architecture& architecture, uint64_t seed,
                         bool sparse = false);
};

}  // namespace lumagen
