/*
 * Runs a linear scan over the raw text and hands only what passes to the nlohmann parser. Both
 * public parsers go through one template, so they refuse alike and differ just in whether objects
 * keep key order. Scan refusals and parse errors both end as a discarded value.
 */
#include "Vardel/json/json_nesting.h"

#include <nlohmann/json.hpp>

namespace vardel {

std::optional<std::string> jsonNestingProblem(std::string_view text, int maximumNesting, std::size_t maximumValues) {
    int depth = 0;
    std::size_t values = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            // An escaped quote must not end the string, or brackets in the rest of it would count.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '{':
        case '[':
            if (++depth > maximumNesting)
                return "nests its values more than " + std::to_string(maximumNesting) + " levels deep";
            // The opening bracket stands for the first element, which no comma precedes: [1,[2,3]]
            // counts 4.
            [[fallthrough]];
        case ',':
            if (++values > maximumValues) return "holds more than " + std::to_string(maximumValues) + " values";
            break;
        case '}':
        case ']': --depth; break;
        default: break;
        }
    }
    return std::nullopt;
}

namespace {

template <class Json>
Json parseBounded(std::string_view text, std::string* reason) {
    if (auto problem = jsonNestingProblem(text)) {
        if (reason) *reason = "The document " + *problem;
        // Discarded, since a default value would be null, a valid document.
        return Json(Json::value_t::discarded);
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const typename Json::exception& e) {
        if (reason) *reason = e.what();
    }
    return Json(Json::value_t::discarded);
}

}  // namespace

nlohmann::json parseOutsideJSON(std::string_view text, std::string* reason) {
    return parseBounded<nlohmann::json>(text, reason);
}

nlohmann::ordered_json parseOutsideOrderedJSON(std::string_view text, std::string* reason) {
    return parseBounded<nlohmann::ordered_json>(text, reason);
}

}  // namespace vardel
