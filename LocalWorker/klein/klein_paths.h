#pragma once
// Whether a path may receive a new FLUX.2 klein result: absolute and physical (no "..", no symbolic
// link on the way), not inside the model folder, not existing yet. No libtorch here.

#include <filesystem>
#include <optional>

namespace lumagen {

struct KleinGenerationPaths {
  // Throws KleinTransformerError::invalidInput with the first rule that fails.
  static void validateOutput(const std::filesystem::path& output, const std::optional<std::filesystem::path>& model);
};

}  // namespace lumagen
