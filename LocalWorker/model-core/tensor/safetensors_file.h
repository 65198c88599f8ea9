#pragma once
// Safetensors files as ATen tensors: loading by memory map without copies (the mapping lives as long as
// any tensor made from it) and writing.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumagen {

// A tensor with the element type it is stored as. "U32" data (packed 4-bit codes) is held in an int32
// tensor of the same bits, since ATen has no uint32.
struct StoredTensor {
  at::Tensor tensor;
  std::string dtype;  // "BF16", "F16", "F32", "U32", "I32", "I64", "U8"
};

class SafetensorsFile {
public:
  struct Contents {
    std::map<std::string, StoredTensor> tensors;
    std::map<std::string, std::string> metadata;
  };

  // Maps the file read-only (copy-on-write: writing into a tensor never changes the file) and returns
  // every tensor as a view into the mapping. The header is checked as SafetensorsHeader checks it, and its
  // errors pass through. A file whose name does not end in ".safetensors" is refused.
  static Contents load(const std::filesystem::path& file);

  // Writes tensors in the given order (and "__metadata__" when not empty) to a temporary file in the same
  // folder and renames it into place. Each dtype must match its tensor ("U32" for int32 words).
  static void write(const std::filesystem::path& file,
                    const std::vector<std::pair<std::string, StoredTensor>>& tensors,
                    const std::map<std::string, std::string>& metadata = {});

  // One tensor of a file written piece by piece.
  struct PlannedTensor {
    std::string name;
    std::string dtype;  // "BF16", "F16", "F32", "U32", "I32", "I64", "U8"
    std::vector<int64_t> shape;
    int64_t byteCount() const;
  };
  using Filler = std::function<void(const PlannedTensor& tensor, std::span<uint8_t> bytes)>;

  // Writes the header for the tensors in the given order, then each tensor's bytes as fill produces them
  // (one tensor in memory at a time), to a temporary file renamed into place. Without a fill the data
  // section is left a hole: a sparse file of the full size that reads as zeros.
  static void writeStreamed(const std::filesystem::path& file, const std::vector<PlannedTensor>& tensors,
                            const std::map<std::string, std::string>& metadata, const Filler* fill);

  // ATen type of a safetensors dtype name; throws for names outside the list above.
  static at::ScalarType scalarType(const std::string& dtype);
  // The safetensors name of a tensor's type (int32 is "I32"; pass "U32" explicitly for packed words).
  static std::string dtypeName(at::ScalarType type);
};

}  // namespace lumagen
