#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Decoding of the byte encodings that metadata texts come in, always to UTF-8 std::string.
namespace provenix::TextEncoding {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);
bool isASCII(std::string_view bytes);

// ISO 8859-1: every byte is the code point of the same value. Always succeeds.
std::string latin1ToUTF8(std::string_view bytes);

// Text that was declared Latin-1 but is often written as UTF-8 by real tools: bytes that are valid
// UTF-8 and hold non-ASCII characters are taken as UTF-8, everything else as Latin-1.
std::string latin1OrUTF8(std::string_view bytes);

// UTF-16 in the given byte order. An odd number of bytes does not decode; a lone surrogate
// becomes U+FFFD.
std::optional<std::string> decodeUTF16(std::span<const std::uint8_t> bytes, bool bigEndian);

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace provenix::TextEncoding
