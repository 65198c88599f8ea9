#pragma once

// JSON helpers shared by the generator parsers (internal to the metadata module).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace provenix::FormatParsers {

// Containers nested deeper than this make the text unreadable as JSON. It keeps every later
// walk, copy and destruction of a parsed value shallow however hostile the input.
inline constexpr int kMaxJSONNesting = 512;

// The text read as JSON when its top-level value is an object; nothing for malformed JSON, other
// top-level values or nesting deeper than kMaxJSONNesting. Integers arrive as signed or unsigned
// 64-bit values, everything else as doubles, so numbers and texts stay apart and nested objects
// stay objects.
std::optional<nlohmann::json> readJSONObject(std::string_view text);

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member's text, or nullptr when missing or not text.
const std::string* textMember(const nlohmann::json& object, std::string_view key);
// The member's text, or "" when missing or not text.
std::string textOrEmpty(const nlohmann::json& object, std::string_view key);

// A number whose value is exactly a whole number in the signed 64-bit range (20 and 20.0, not
// 20.5 and not 2^63); nothing for any other value, texts included.
std::optional<std::int64_t> wholeNumber(const nlohmann::json* value);
// A number whose value a double holds exactly (every decimal fraction the reader produces, every
// integer below 2^53); nothing for any other value, texts included.
std::optional<double> exactDouble(const nlohmann::json* value);

}  // namespace provenix::FormatParsers
