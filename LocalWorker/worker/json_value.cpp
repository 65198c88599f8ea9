/*
 * Turns one line of JSON text into a JSONValue tree, and writes such a tree out again as message
 * text or as an nlohmann value. Parsing feeds the library's events to a builder that keeps the
 * open containers on its own stack; a handler that gives false ends the parse, and the whole text
 * is refused. The two ways out visit the variant and recurse into arrays and objects, so they go
 * as deep as the value does.
 */
#include "LocalWorker/worker/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace lumagen {

namespace {

// Builds a JSONValue from the parser's events. Containers under construction live on an explicit
// stack, so depth costs no recursion here; the depth itself is bounded by maxDepth.
class ValueBuilder {
public:
    using json = nlohmann::json;

    bool null() { return add(JSONValue(nullptr)); }
    bool boolean(bool b) { return add(JSONValue(b)); }
    bool number_integer(json::number_integer_t i) { return add(JSONValue(static_cast<std::int64_t>(i))); }
    // Non-negative integers arrive here. 9223372036854775807 still fits and becomes an int;
    // 9223372036854775808 is one too large for the signed type and becomes a double.
    bool number_unsigned(json::number_unsigned_t u) {
        if (u <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(JSONValue(static_cast<std::int64_t>(u)));
        return add(JSONValue(static_cast<double>(u)));
    }
    bool number_float(json::number_float_t d, const json::string_t&) { return add(JSONValue(d)); }
    bool string(json::string_t& s) { return add(JSONValue(std::move(s))); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(JSONValue(JSONValue::Object{})); }
    bool key(json::string_t& k) {
        Frame& frame = stack_.back();
        if (frame.value.asObject().count(k) != 0) return false;  // duplicate key: refuse the text
        // The key waits in its own object's frame until the value is complete. In {"a":{"b":1}}
        // the outer frame keeps a while the inner one takes b.
        frame.pendingKey = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JSONValue(JSONValue::Array{})); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<JSONValue> result() { return std::move(result_); }
    bool tooDeep() const { return tooDeep_; }

private:
    struct Frame {
        JSONValue value;
        std::string pendingKey;
    };

    // The check comes before the push: with 256 containers open the next one is refused, so a
    // depth of exactly 256 still parses.
    bool open(JSONValue container) {
        if (static_cast<int>(stack_.size()) >= JSONValue::maxDepth) {
            tooDeep_ = true;
            return false;
        }
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    // The finished container leaves the stack before add() runs, so add() finds its parent on top.
    // For [[1]] the inner array goes into the outer one, and the outer one, leaving an empty
    // stack, becomes the result.
    bool close() {
        JSONValue done = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(done));
    }

    bool add(JSONValue v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            return true;
        }
        Frame& frame = stack_.back();
        if (frame.value.isObject()) {
            frame.value.asObject().emplace(std::move(frame.pendingKey), std::move(v));
            frame.pendingKey.clear();
        } else {
            frame.value.asArray().push_back(std::move(v));
        }
        return true;
    }

    std::vector<Frame> stack_;
    std::optional<JSONValue> result_;
    bool tooDeep_ = false;
};

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view text) { return parse(text, nullptr); }

std::optional<JSONValue> JSONValue::parse(std::string_view text, std::string* reason) {
    // A raw NUL byte is never valid JSON, but the underlying lexer takes it for the end of input and
    // would accept whatever came before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ValueBuilder builder;
    bool ok = false;
    try {
        // The last argument demands the end of input after the value, so 1 2 is refused as a
        // whole.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        // An exception thrown while the tree is built, such as a failed allocation, counts as a
        // refusal too.
        ok = false;
    }
    if (!ok) {
        if (reason && builder.tooDeep())
            *reason = "nests its values more than " + std::to_string(maxDepth) + " levels deep";
        return std::nullopt;
    }
    return builder.result();
}

// Integers beyond 2^53 in size may round: 9007199254740993 gives 9007199254740992. A value that is
// not a number makes std::get throw.
double JSONValue::asDouble() const {
    if (isInt()) return static_cast<double>(asInt());
    return std::get<double>(value_);
}

std::string doubleDisplayText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is settled here, since its magnitude would fail the range test below and come out in
    // exponent form.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: d[.ddd]e±x
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, end);
    bool negative = sci.front() == '-';
    if (negative) sci.erase(0, 1);
    std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    double magnitude = std::fabs(value);
    std::string out = negative ? "-" : "";
    // Both ends belong to the decimal range: 0.0001 prints as it is, 0.00001 as 1e-05.
    if (magnitude >= 1e-4 && magnitude <= 18014398509481984.0 /* 2^54 */) {
        // Decimal notation with at least one fractional digit.
        int pointPosition = exponent + 1;  // digits before the decimal point
        if (pointPosition <= 0) {
            // 0.00123 has digits 123 and exponent -3, so the point position is -2 and two zeros go
            // between the point and the digits.
            out += "0.";
            out.append(static_cast<std::size_t>(-pointPosition), '0');
            out += digits;
        } else if (pointPosition >= static_cast<int>(digits.size())) {
            // 1500 has digits 15 and point position 4, so two zeros fill up the whole part, giving
            // 1500.0.
            out += digits;
            out.append(static_cast<std::size_t>(pointPosition) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(pointPosition));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(pointPosition));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    std::string exponentDigits = std::to_string(exponent < 0 ? -exponent : exponent);
    // The exponent has at least two digits: 1.5e-7 prints as 1.5e-07, and 1e100 as 1e+100.
    if (exponentDigits.size() < 2) exponentDigits.insert(0, "0");
    out += exponentDigits;
    return out;
}

namespace {

// The content picks the quotes: it's is put in double quotes, while text holding both kinds stays
// in single quotes with its single quotes escaped.
std::string stringDisplayText(const std::string& s) {
    bool hasSingle = s.find('\'') != std::string::npos;
    bool hasDouble = s.find('"') != std::string::npos;
    if (hasSingle && !hasDouble) return "\"" + s + "\"";
    std::string out = "'";
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
    }
    out += "'";
    return out;
}

}  // namespace

std::string JSONValue::displayText() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return doubleDisplayText(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return stringDisplayText(v);
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string out = "[";
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ", ";
                    out += v[i].displayText();
                }
                return out + "]";
            } else if constexpr (std::is_same_v<T, Object>) {
                std::string out = "{";
                bool first = true;
                // std::map iterates in key order, so the members print sorted by key and not in
                // the order of the input text.
                for (const auto& [key, item] : v) {
                    if (!first) out += ", ";
                    first = false;
                    out += stringDisplayText(key) + ": " + item.displayText();
                }
                return out + "}";
            } else {
                return "None";
            }
        },
        value_);
}

nlohmann::json JSONValue::toJSON() const {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Array>) {
                // Starting from an explicit array keeps an empty one as []; a default-constructed
                // nlohmann value would be null.
                nlohmann::json out = nlohmann::json::array();
                for (const auto& item : v) out.push_back(item.toJSON());
                return out;
            } else if constexpr (std::is_same_v<T, Object>) {
                nlohmann::json out = nlohmann::json::object();
                for (const auto& [key, item] : v) out[key] = item.toJSON();
                return out;
            } else {
                return nlohmann::json(v);
            }
        },
        value_);
}

// The pointer leads into the object itself, so it holds only while that entry exists. A key whose
// value is JSON null gives a pointer to that null, not a null pointer.
const JSONValue* member(const JSONValue::Object& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &it->second;
}

// A stored JSON null also reads None, so the text does not tell it from a missing key.
std::string displayTextOf(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* v = member(object, key);
    return v ? v->displayText() : "None";
}

}  // namespace lumagen
