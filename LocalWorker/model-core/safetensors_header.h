#pragma once

// The header of a safetensors file: an 8-byte little-endian length, a JSON header, then the data
// section. Only the prefix and the header are read; the tensors must tile the data section exactly.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumagen {

// One tensor: its element type, its dimensions as stored, and its half-open byte range counted from
// the first byte of the data section (absolute position = 8 + header length + offset).
struct SafetensorsEntry {
  struct ByteRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    std::int64_t count() const { return upperBound - lowerBound; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
  };

  std::string dtype;
  std::vector<std::int64_t> shape;
  ByteRange byteRange;

  friend bool operator==(const SafetensorsEntry&, const SafetensorsEntry&) = default;
};

// what() is the case's prefix followed by the message.
class SafetensorsError : public std::runtime_error {
 public:
  enum class Kind { truncated, malformedHeader, inconsistent };
  static constexpr const char* kindName = "SafetensorsError";

  SafetensorsError(Kind kind, const std::string& message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  static std::string_view prefix(Kind kind);

 private:
  Kind kind_;
  std::string message_;
};

struct SafetensorsHeader {
  // Header lengths above this are refused before anything is allocated.
  static constexpr std::uint64_t maxHeaderLength = 64ull * 1024 * 1024;

  std::map<std::string, SafetensorsEntry> entries;
  std::map<std::string, std::string> metadata;  // "__metadata__"; empty when absent

  // Accepted element types and their sizes in bytes.
  static const std::map<std::string, std::int64_t>& dtypeByteSizes();

  // Reads the prefix and header of a file. Throws SafetensorsError, nlohmann::json::parse_error for
  // a header that is not JSON, and std::system_error for failures of opening, seeking and reading.
  static SafetensorsHeader contentsOf(const std::filesystem::path& file);

  // Parses the JSON header (without its length prefix) for a data section of dataSize bytes;
  // fileName names the file in messages.
  static SafetensorsHeader parse(std::string_view header, std::int64_t dataSize,
                                 std::string_view fileName);

  friend bool operator==(const SafetensorsHeader&, const SafetensorsHeader&) = default;
};

}  // namespace lumagen
