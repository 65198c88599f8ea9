#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Number reading and printing that never consults the process locale ("7.5" is 7.5 under a
// German locale too). Readers consume the whole text; nothing else (no white space) is accepted.
namespace provenix::NumberText {

// Optional "+" or "-", then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text);
// The same, within the signed 32-bit range (no saturation: out of range does not read).
std::optional<std::int32_t> parseInt32(std::string_view text);

// Decimal or hexadecimal ("0x1.8p3") floating-point text with optional sign and exponent, and
// "inf"/"infinity"/"nan" in any case. May return a non-finite value; see parseFiniteDouble.
std::optional<double> parseDouble(std::string_view text);
// As parseDouble, but infinities and NaN do not read.
std::optional<double> parseFiniteDouble(std::string_view text);

// Saturating conversion of a 64-bit integer to the 32-bit signed range.
std::int32_t saturateToInt32(std::int64_t value);

// Shortest text that reads back to the same double ("7.5", "1e+30", "0.1").
std::string formatDouble(double value);
std::string formatInt(std::int64_t value);
std::string formatUInt(std::uint64_t value);

// Trims spaces and tabs only.
std::string_view trimSpacesAndTabs(std::string_view text);
// Trims white space and line breaks (space, \t, \n, \r, \v, \f) at both ends.
std::string_view trimWhitespace(std::string_view text);

}  // namespace provenix::NumberText
