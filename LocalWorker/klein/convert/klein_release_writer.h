#pragma once
// Release folders in the official multi-folder form, with random BF16 weights, for the converter's
// tests and benchmark: the configuration files of an architecture, the two transformer shards, four
// text-encoder shards and the VAE file as real safetensors, and a tokenizer of the release's form. The
// release record returned pins every file as written. No libtorch here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "LocalWorker/klein/convert/klein_official_release.h"

namespace lumagen {

struct KleinReleaseWriter {
  struct Tensor {
    std::string name;
    std::string dtype;  // "BF16" or "I64"
    std::vector<int64_t> shape;
  };

  // Every weight file of a release of the architecture with its tensors, as the release names them.
  static std::map<std::string, std::vector<Tensor>> weightFiles(const KleinArchitecture& architecture);

  // Writes the folder (which must not hold a release yet) and returns its record: the variant and
  // architecture given, every required file with its size and digest, and the digests of the three
  // tokenizer files the conversion must produce. Weight values are random in [-0.05, 0.05) for a seed;
  // sparse weight files (full-size layouts without writing their data) are pinned by size only.
  static KleinOfficialRelease write(const std::filesystem::path& directory, const KleinArchitecture& architecture,
                                    uint64_t seed, const KleinVariant& variant = KleinVariant::klein9B,
                                    bool sparse = false);

  // "tokenizer/tokenizer.json" in the release's form (pretty-printed, both ByteLevel blocks with the
  // released values) and in the converted form the loaders accept, serialised independently.
  static std::string officialTokenizerJSON();
  static std::string convertedTokenizerJSON();

  // A safetensors file of these tensors in order, random BF16 values; returns its SHA-256. Sparse: the
  // data section is left a hole of zeros and the digest is not computed (empty).
  static std::string writeSafetensors(const std::filesystem::path& file, const std::vector<Tensor>& tensors, uint64_t seed,
                                      bool sparse = false);
};

}  // namespace lumagen
