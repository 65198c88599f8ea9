// libFuzzer target: the safetensors header rules over arbitrary header text and data sizes.
#include "LocalWorker/model-core/safetensors_header.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t dataSize = 0;
  std::memcpy(&dataSize, data, 4);
  const std::string_view header(reinterpret_cast<const char*>(data + 4), size - 4);
  try {
    const auto parsed = lumagen::SafetensorsHeader::parse(header, dataSize, "f.safetensors");
    // Accepted entries tile [0, dataSize) exactly.
    std::int64_t covered = 0;
    for (const auto& [name, entry] : parsed.entries) {
      if (entry.byteRange.lowerBound < 0 || entry.byteRange.upperBound > dataSize) __builtin_trap();
      covered += entry.byteRange.count();
    }
    if (covered != dataSize) __builtin_trap();
  } catch (const lumagen::SafetensorsError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
