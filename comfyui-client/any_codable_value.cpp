/*
 * Converts between nlohmann JSON and a variant-based value, and compares such values. fromJSON()
 * enters a recursive decoder at depth 0, which picks the storage case from the JSON type and
 * counts the nesting as it descends; toJSON() walks the variant back the same way. Anything the
 * variant has no case for ends the decoding with an exception.
 */
#include "comfyui-client/any_codable_value.h"

#include "comfyui-client/platform_errors.h"
#include "Vardel/json/json_nesting.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace comfyui {

bool AnyCodableValue::operator==(const AnyCodableValue& other) const {
    // The integer 1 and the double 1.0 are therefore unequal. Equal indexes also guarantee that
    // std::get below finds the same type and does not throw.
    if (storage_.index() != other.storage_.index()) {
        return false;
    }
    return std::visit(
        [&](const auto& mine) {
            using T = std::decay_t<decltype(mine)>;
            return mine == std::get<T>(other.storage_);
        },
        storage_);
}

namespace {

AnyCodableValue decoded(const nlohmann::json& json, int depth);

}  // namespace

AnyCodableValue AnyCodableValue::fromJSON(const nlohmann::json& json) { return decoded(json, 0); }

namespace {

// Replies are refused before parsing when they nest too deeply; a value built elsewhere meets the same
// bound here, so that the recursion below stays shallow whatever it is given.
AnyCodableValue decoded(const nlohmann::json& json, int depth) {
    // Only containers are bounded. With a limit of 2, [[1]] would pass, its arrays being at depths
    // 0 and 1, while [[[1]]] would throw at the third array.
    if ((json.is_array() || json.is_object()) && depth >= vardel::maximumJSONNesting) {
        throw DecodingError("The value nests more than " + std::to_string(vardel::maximumJSONNesting) + " levels deep");
    }
    using Array = AnyCodableValue::Array;
    using Dictionary = AnyCodableValue::Dictionary;
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return AnyCodableValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return AnyCodableValue(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        // 7 is stored as a signed integer, while 9223372036854775808, one above the signed
        // maximum, becomes a double. Doubles this large lose low digits: 18446744073709551615
        // turns into 18446744073709551616.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return AnyCodableValue(static_cast<std::int64_t>(value));
        }
        return AnyCodableValue(static_cast<double>(value));
    }
    case nlohmann::json::value_t::number_float:
        return AnyCodableValue(json.get<double>());
    case nlohmann::json::value_t::string:
        return AnyCodableValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        Array items;
        items.reserve(json.size());
        for (const auto& element : json) {
            items.push_back(decoded(element, depth + 1));
        }
        return AnyCodableValue(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        Dictionary members;
        for (const auto& [key, value] : json.items()) {
            members.emplace(key, decoded(value, depth + 1));
        }
        return AnyCodableValue(std::move(members));
    }
    default:
        break;
    }
    // Null and binary values end up here. The exception leaves the whole recursion, so no partly
    // decoded value is returned.
    throw DecodingError("Unsupported JSON value");
}

}  // namespace

nlohmann::json AnyCodableValue::toJSON() const {
    return std::visit(
        [](const auto& value) -> nlohmann::json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Array>) {
                // Starting from an explicit array keeps an empty one as [] instead of null; the
                // object branch does the same for {}.
                nlohmann::json out = nlohmann::json::array();
                for (const auto& element : value) {
                    out.push_back(element.toJSON());
                }
                return out;
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                nlohmann::json out = nlohmann::json::object();
                for (const auto& [key, member] : value) {
                    out[key] = member.toJSON();
                }
                return out;
            } else {
                return nlohmann::json(value);
            }
        },
        storage_);
}

}  // namespace comfyui
