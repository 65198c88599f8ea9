#pragma once

// Pieces of the Automatic1111 / SwarmUI / Fooocus readers, exposed for tests (internal to the
// module).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace provenix::FormatParsers {

// The last line containing "Steps:", with its index.
std::optional<std::pair<std::size_t, std::string_view>> settingsLine(const std::vector<std::string_view>& lines);

// Calls `visit(key, value)` for every pair of the settings line, left to right, with the results
// of the pattern `(\w[\w\s]*?):\s*("(?:[^"\\]|\\.)*"|[^,]+)` (Unicode word and space classes;
// "." stops at line terminators): key and value trimmed of spaces and tabs, and a value wrapped in
// double quotes unwrapped (escapes inside kept). A hand-written scanner, linear in the line.
void forEachKeyValuePair(std::string_view line,
                         const std::function<void(std::string_view key, std::string_view value)>& visit);

// The pairs as a map; a repeated key keeps its last value.
std::map<std::string, std::string> keyValuePairs(std::string_view line);

// A JSON value as a number: numbers (fractions cut toward zero) and decimal integer texts
// (spaces and tabs trimmed) saturate to 32 bits; anything else is 0.
std::int32_t int32Value(const nlohmann::json* value);
// A JSON number, or a text read as a floating-point number; 0 for anything else and for
// infinities and NaN.
double doubleValue(const nlohmann::json* value);

}  // namespace provenix::FormatParsers
