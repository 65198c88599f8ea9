#pragma once
// A model folder of the tiny architecture with random weights, written once per test process.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "LocalWorker/zimage/zimage_model_writer.h"

namespace lumagen::zimage::testing {

class TinyModel {
public:
  static const std::filesystem::path& path() {
    static const TinyModel model;
    return model.path_;
  }
  ~TinyModel() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

private:
  TinyModel()
      : path_(std::filesystem::path(VARDEL_BINARY_DIR) / "zimage-test-tmp" / ("tiny-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    ModelWriter::writeModel(path_, Architecture::tiny(), 2024);
  }
  std::filesystem::path path_;
};

}  // namespace lumagen::zimage::testing
