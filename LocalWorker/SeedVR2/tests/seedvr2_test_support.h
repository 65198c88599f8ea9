#pragma once
// Shared pieces of the upscaler tests: temporary folders, the tiny model written once per process, and
// the upscaler options that load it.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "LocalWorker/SeedVR2/seedvr2_upscaler.h"
#include "LocalWorker/SeedVR2/testing/seedvr2_test_weights.h"

namespace lumagen::testing {

class TemporaryFolder {
public:
  TemporaryFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("seedvr2-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// A tiny model folder with random weights, written on first use and kept for the process.
inline const std::filesystem::path& tinyModel() {
  static TemporaryFolder folder;
  static const bool written = [] {
    SeedVR2TestWeights::writeModel(folder.path(), SeedVR2Architecture::tiny(), 11);
    return true;
  }();
  (void)written;
  return folder.path();
}

inline SeedVR2Options tinyOptions() {
  SeedVR2Options options;
  options.architecture = SeedVR2Architecture::tiny();
  options.resourceBundle = LUMAGEN_SEEDVR2_BUNDLE;
  return options;
}

// Deterministic pseudo-random RGB bytes.
inline std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator() & 0xFF);
  return bytes;
}

}  // namespace lumagen::testing
