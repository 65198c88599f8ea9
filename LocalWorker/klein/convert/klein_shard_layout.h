#pragma once
// The bytes of a pre-quantised component folder that do not come from tensor data: each shard's
// length prefix and compact JSON header (keys sorted by their UTF-8 bytes, "__metadata__" among them),
// the data offset of every tensor, and the component's "model.safetensors.index.json" text. No libtorch.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "LocalWorker/klein/convert/klein_convert_plan.h"

namespace lumagen {

struct KleinShardLayout {
  struct Entry {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    int64_t dataOffset = 0;  // from the end of the header
    int64_t byteCount = 0;
    bool operator==(const Entry&) const = default;

    // {"data_offsets":[b,e],"dtype":"D","shape":[...]}
    std::string jsonText() const;
  };

  std::map<std::string, Entry> entries;
  std::vector<uint8_t> headerBytes;  // the 8-byte length and the header: the file's first bytes
  int64_t fileByteCount = 0;
  bool operator==(const KleinShardLayout&) const = default;

  // The shard of these tensors (plan order). Data order: the 4-byte types first, then the 2-byte ones,
  // each in plan order, so the word and float tensors come first. Duplicate names are refused.
  static KleinShardLayout make(const std::vector<KleinPlannedTensor>& tensors,
                               const std::map<std::string, std::string>& metadata);
  // The names in the order their data is laid out.
  static std::vector<std::string> dataOrder(const std::vector<KleinPlannedTensor>& tensors);

  static std::string headerJSON(const std::map<std::string, Entry>& entries, const std::map<std::string, std::string>& metadata);
  // The index text: 2-space indentation, keys in the given order, no trailing newline.
  static std::string indexJSON(const std::vector<std::pair<std::string, std::string>>& metadata,
                               const std::vector<std::pair<std::string, std::string>>& weightMap);
  // An object of string pairs at the given indent ("{}" when empty).
  static std::string indentedObject(const std::vector<std::pair<std::string, std::string>>& pairs, int indent);
  // JSON string quoting: the short escapes, \u00XX for other control characters, everything else raw.
  static std::string quotedJSONString(const std::string& text);
};

}  // namespace lumagen
