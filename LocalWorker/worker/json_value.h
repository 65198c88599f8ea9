#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumagen {

// A JSON value as the worker reads it from an input line. Integers that fit a signed 64-bit
// integer are `int`; every other number (fractions, exponents, integers beyond 64 bits) is `double`.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;

    // Deepest nesting of arrays and objects that parse() accepts.
    static constexpr int maxDepth = 256;

    JSONValue() : value_(nullptr) {}
    JSONValue(std::nullptr_t) : value_(nullptr) {}
    JSONValue(bool b) : value_(b) {}
    JSONValue(std::int64_t i) : value_(i) {}
    JSONValue(int i) : value_(static_cast<std::int64_t>(i)) {}
    JSONValue(double d) : value_(d) {}
    JSONValue(std::string s) : value_(std::move(s)) {}
    JSONValue(const char* s) : value_(std::string(s)) {}
    JSONValue(Array a) : value_(std::move(a)) {}
    JSONValue(Object o) : value_(std::move(o)) {}

    // Parses one line. Gives nothing for text that is not exactly one JSON value: syntax errors,
    // invalid UTF-8, raw NUL bytes, trailing characters, nesting deeper than maxDepth, and objects that name the
    // same key twice (a duplicate key makes the whole text unreadable, so no reader can pick a
    // different one of the two values than another).
    static std::optional<JSONValue> parse(std::string_view text);
    // The same; when the text nests too deeply, `reason` says so ("nests its values more than 256
    // levels deep"), and is left as it was for every other refusal.
    static std::optional<JSONValue> parse(std::string_view text, std::string* reason);

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(value_); }
    bool isDouble() const { return std::holds_alternative<double>(value_); }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isArray() const { return std::holds_alternative<Array>(value_); }
    bool isObject() const { return std::holds_alternative<Object>(value_); }

    bool asBool() const { return std::get<bool>(value_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    const Array& asArray() const { return std::get<Array>(value_); }
    Array& asArray() { return std::get<Array>(value_); }
    const Object& asObject() const { return std::get<Object>(value_); }
    Object& asObject() { return std::get<Object>(value_); }
    // The value of an integer or a double as a double; call only when isNumber().
    double asDouble() const;

    // The short text of the value used inside messages: 'text', True/False, None, 2.0, [1, 2], {'a': 1}.
    std::string displayText() const;

    nlohmann::json toJSON() const;

    friend bool operator==(const JSONValue&, const JSONValue&) = default;

private:
    std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t> value_;
};

// The value of `key` in an object, or null when the object has no such key.
const JSONValue* member(const JSONValue::Object& object, std::string_view key);

// Display text of a member, or "None" when the key is missing.
std::string displayTextOf(const JSONValue::Object& object, std::string_view key);

// Shortest text that reads back as the same double, in the display form.
std::string doubleDisplayText(double value);

}  // namespace lumagen
