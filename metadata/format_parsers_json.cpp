/*
 * Turns untrusted text into a JSON object and reads typed values out of it without throwing on
 * wrong types. Text enters through readJSONObject, which measures nesting before it lets the
 * parser run. Lookups then go through member, whose nullptr for a missing key is accepted by the
 * number and text converters, so calls can be chained without a check between them. The pointers
 * handed out refer into the parsed object and last only while it lives unchanged.
 */
#include "metadata/format_parsers_json.h"

#include "metadata/format_parsers.h"
#include "metadata/number_text.h"

#include <cmath>
#include <limits>

namespace provenix::FormatParsers {

using nlohmann::json;

namespace {

// Counts container nesting outside string literals; true when it never exceeds the limit.
bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so the quote in \" does not end the string and brackets
            // after it are still seen as text.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // The 512th open container is accepted and the 513th ends the scan.
            if (++depth > kMaxJSONNesting) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            // May drop below zero on unmatched closers; that text is malformed and the JSON parser
            // refuses it afterwards.
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<json> readJSONObject(std::string_view text) {
    // Has to run before the parse, since its purpose is to keep a deeply nested value from being
    // built at all.
    if (!nestingWithinLimit(text)) {
        return std::nullopt;
    }
    json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {  // also the "discarded" value of a failed parse
        return std::nullopt;
    }
    return parsed;
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* textMember(const json& object, std::string_view key) {
    const json* value = member(object, key);
    // get_ptr gives the stored string itself, not a copy.
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string textOrEmpty(const json& object, std::string_view key) {
    const std::string* text = textMember(object, key);
    return text ? *text : std::string();
}

std::optional<std::int64_t> wholeNumber(const json* value) {
    if (!value) {
        return std::nullopt;
    }
    // Must be tested before is_number_integer, which also accepts unsigned values: 2^63 read as a
    // signed number would turn negative instead of giving nothing.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // [-2^63, 2^63) is exactly representable at both ends as doubles.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::optional<double> exactDouble(const json* value) {
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        const auto d = static_cast<double>(u);
        // The bound is checked first because 2^64-1 rounds up to 2^64 as a double, and casting
        // that back is undefined. The round trip then catches lost digits: 9007199254740993
        // becomes 9007199254740992 and gives nothing.
        if (d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == u) {
            return d;
        }
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        const auto i = value->get<std::int64_t>();
        const auto d = static_cast<double>(i);
        // The same test for signed storage, where the largest value rounds up to 2^63 and is
        // stopped by the bound.
        if (d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i) {
            return d;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string stringValue(const json* value) {
    if (!value) {
        return {};
    }
    // Unsigned values go first so that seeds from 2^63 up to 2^64-1 keep their digits.
    if (value->is_number_unsigned()) {
        return NumberText::formatUInt(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return NumberText::formatInt(value->get<std::int64_t>());
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0) {
            return {};
        }
        // The sign after truncation picks the integer type: -7.9 gives "-7", while 1e19 is too big
        // for a signed value and goes the unsigned way. -0.5 truncates to negative zero, which is
        // not below 0, and gives "0".
        const double t = std::trunc(d);
        if (t < 0) {
            return NumberText::formatInt(static_cast<std::int64_t>(t));
        }
        return NumberText::formatUInt(static_cast<std::uint64_t>(t));
    }
    return {};
}

}  // namespace provenix::FormatParsers
