#pragma once
// JSON documents that come from outside the program (server replies and events, manifests, pin tables,
// templates, the settings file) are refused when they nest arrays and objects deeper than a fixed bound.
// The decoders that follow walk the values recursively, and nlohmann/json's own copy and dump recurse
// too; a document a million levels deep would overflow the stack of whichever thread reads it. The
// check counts brackets outside strings before any parser runs, so it costs one pass and no memory.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel {

// The deepest nesting of arrays and objects that a document from outside may have. No format this
// program reads needs more than about a dozen levels.
inline constexpr int maximumJSONNesting = 64;

// "nests its values more than 64 levels deep" when `text` opens more than `maximumNesting` arrays or
// objects inside one another, and "holds more than N values" when it has more than `maximumValues`
// (every opened array or object and every comma counts one), whichever comes first; nothing
// otherwise (a text that is not JSON is left to the parser).
std::optional<std::string> jsonNestingProblem(std::string_view text, int maximumNesting = maximumJSONNesting,
                                              std::size_t maximumValues = SIZE_MAX);

// Parses a document from outside. Returns a discarded value (is_discarded()) when the text nests too
// deeply or is not JSON, with the reason in `reason` when given; never throws for the text's sake.
nlohmann::json parseOutsideJSON(std::string_view text, std::string* reason = nullptr);
nlohmann::ordered_json parseOutsideOrderedJSON(std::string_view text, std::string* reason = nullptr);

}  // namespace vardel
