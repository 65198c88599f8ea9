#pragma once
// A klein 4B model folder of the tiny architecture with random weights, written once per test process.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "LocalWorker/klein/klein_model_writer.h"

namespace lumagen::testing {

class KleinTinyModel {
public:
  static const std::filesystem::path& path() { return instance().path_; }
  // The tiny architecture with the folder's own tokenizer digests as its pins.
  static const KleinArchitecture& architecture() { return instance().architecture_; }
  ~KleinTinyModel() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

private:
  static const KleinTinyModel& instance() {
    static const KleinTinyModel model;
    return model;
  }
  KleinTinyModel()
      : path_(std::filesystem::temp_directory_path() / ("klein-tiny-" + std::to_string(::getpid()))),
        architecture_(KleinArchitecture::tiny()) {
    std::filesystem::remove_all(path_);
    KleinModelWriter::writeModel(path_, KleinVariant::klein4B, architecture_, 2026);
    architecture_.tokenizerPins = KleinModelWriter::tokenizerPins(path_);
  }
  std::filesystem::path path_;
  KleinArchitecture architecture_;
};

}  // namespace lumagen::testing
