#pragma once
// The official release a folder must be byte for byte: repository, revision, the required files with
// their sizes and SHA-256 digests, the optional files, the architecture the plans are built from and
// the digests of the tokenizer files the conversion produces. Only klein 9B has one. The table is a
// value, so tests convert a small release of their own pins with the same code. No libtorch here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LocalWorker/klein/klein_architecture.h"

namespace lumagen {

struct KleinOfficialRelease {
  struct File {
    std::string path;  // relative, "/"-separated
    // Values of the release that could not be taken from it are unknown: -1 and empty. An unknown
    // size is measured, an unknown digest is not compared; everything else is still checked.
    int64_t byteCount = -1;
    std::string sha256;
    bool operator==(const File&) const = default;
  };

  KleinVariant variant = KleinVariant::klein9B;
  KleinArchitecture architecture;
  std::string repository;
  std::string revision;
  std::vector<File> requiredFiles;
  std::vector<std::string> optionalFiles;
  // "tokenizer.json", "tokenizer_config.json", "chat_template.jinja" -> digest of the converted file
  // (empty: not compared).
  QwenTokenizer::Pins convertedTokenizerPins;

  // The required files whose path ends in ".safetensors", in table order.
  std::vector<File> weightFiles() const;
  // Sum of the weight files' byte counts.
  int64_t weightByteCount() const;
  const File* file(const std::string& path) const;

  // The built-in release of klein 9B.
  static const KleinOfficialRelease& klein9B();
  // klein 9B's release; none for klein 4B.
  static std::optional<KleinOfficialRelease> pinned(const KleinVariant& variant);
  // The fifteen required paths of a klein release, in table order, and its optional paths.
  static std::vector<std::string> requiredPaths();
  static std::vector<std::string> optionalPaths();
};

}  // namespace lumagen
