/*
 * Builds the text and byte parts of a shard that surround its tensor data. make orders the planned
 * tensors, gives them back-to-back offsets, and has headerJSON render the entries into the header
 * that follows the 8-byte length. indexJSON separately renders the component's index through
 * indentedObject. The functions share no state and do no file I/O, so equal input gives equal
 * bytes.
 */
#include "LocalWorker/klein/convert/klein_shard_layout.h"

#include <cstdio>

#include "LocalWorker/klein/convert/klein_conversion_error.h"

namespace lumagen {

std::string KleinShardLayout::quotedJSONString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case 0x08: out += "\\b"; break;
    case 0x09: out += "\\t"; break;
    case 0x0A: out += "\\n"; break;
    case 0x0C: out += "\\f"; break;
    case 0x0D: out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
      } else {
        out += ch;
      }
    }
  }
  return out + "\"";
}

// The end offset is exclusive: a BF16 tensor of shape [2,2] at offset 16 gives
// "data_offsets":[16,24]. An empty shape gives [].
std::string KleinShardLayout::Entry::jsonText() const {
  std::string s = "{\"data_offsets\":[" + std::to_string(dataOffset) + "," + std::to_string(dataOffset + byteCount) +
                  "],\"dtype\":\"" + dtype + "\",\"shape\":[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]}";
}

std::string KleinShardLayout::headerJSON(const std::map<std::string, Entry>& entries,
                                         const std::map<std::string, std::string>& metadata) {
  // std::map<std::string> orders by char_traits<char>::compare, which compares as unsigned bytes.
  std::map<std::string, std::string> pairs;
  for (const auto& [name, entry] : entries) pairs[name] = entry.jsonText();
  std::string meta = "{";
  bool first = true;
  for (const auto& [k, v] : metadata) {
    meta += (first ? "" : ",") + quotedJSONString(k) + ":" + quotedJSONString(v);
    first = false;
  }
  // Goes through the same sorted map as the tensors, so "__metadata__" lands after names that
  // start with an uppercase letter and before those that start with a lowercase one. The values in
  // this map are finished JSON, which is why the loop below quotes just the keys.
  pairs["__metadata__"] = meta + "}";
  std::string out = "{";
  first = true;
  for (const auto& [k, v] : pairs) {
    out += (first ? "" : ",") + quotedJSONString(k) + ":" + v;
    first = false;
  }
  return out + "}";
}

// With indent 2 the pairs sit 4 spaces in and the closing brace 2; the opening brace continues the
// caller's line.
std::string KleinShardLayout::indentedObject(const std::vector<std::pair<std::string, std::string>>& pairs, int indent) {
  if (pairs.empty()) return "{}";
  const std::string inner(static_cast<size_t>(indent) + 2, ' ');
  std::string out = "{\n";
  for (size_t i = 0; i < pairs.size(); ++i) {
    out += inner + quotedJSONString(pairs[i].first) + ": " + quotedJSONString(pairs[i].second);
    out += i + 1 < pairs.size() ? ",\n" : "\n";
  }
  return out + std::string(static_cast<size_t>(indent), ' ') + "}";
}

std::string KleinShardLayout::indexJSON(const std::vector<std::pair<std::string, std::string>>& metadata,
                                        const std::vector<std::pair<std::string, std::string>>& weightMap) {
  return "{\n  \"metadata\": " + indentedObject(metadata, 2) + ",\n  \"weight_map\": " + indentedObject(weightMap, 2) + "\n}";
}

// Pass 0 takes what is not BF16, pass 1 the BF16 tensors: a BF16, b U32, c BF16, d F32 gives b, d,
// a, c.
std::vector<std::string> KleinShardLayout::dataOrder(const std::vector<KleinPlannedTensor>& tensors) {
  std::vector<std::string> order;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& t : tensors)
      if ((t.dtype != "BF16") == (pass == 0)) order.push_back(t.name);
  return order;
}

KleinShardLayout KleinShardLayout::make(const std::vector<KleinPlannedTensor>& tensors,
                                        const std::map<std::string, std::string>& metadata) {
  std::map<std::string, const KleinPlannedTensor*> byName;
  for (const auto& t : tensors)
    if (!byName.emplace(t.name, &t).second) throw KleinConversionError::io("duplicate tensor names in a shard");
  KleinShardLayout layout;
  int64_t offset = 0;
  for (const std::string& name : dataOrder(tensors)) {
    const KleinPlannedTensor& t = *byName.at(name);
    layout.entries[name] = Entry{t.name, t.dtype, t.shape, offset, t.byteCount()};
    offset += t.byteCount();
  }
  const std::string header = headerJSON(layout.entries, metadata);
  const uint64_t n = header.size();
  // Little-endian length: a 300-byte header gives 2C 01 and six zero bytes, and its data starts at
  // byte 308.
  for (int b = 0; b < 8; ++b) layout.headerBytes.push_back(static_cast<uint8_t>(n >> (8 * b)));
  layout.headerBytes.insert(layout.headerBytes.end(), header.begin(), header.end());
  layout.fileByteCount = static_cast<int64_t>(layout.headerBytes.size()) + offset;
  return layout;
}

}  // namespace lumagen
