#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace comfyui {

// One JSON value of a workflow or a server record: string, int, double, bool, array or dictionary.
// JSON null has no case: a null anywhere inside fails decoding with "Unsupported JSON value".
class AnyCodableValue {
public:
    using Array = std::vector<AnyCodableValue>;
    using Dictionary = std::map<std::string, AnyCodableValue>;
    using Storage = std::variant<std::string, std::int64_t, double, bool, Array, Dictionary>;

    AnyCodableValue() : storage_(std::string()) {}
    AnyCodableValue(std::string value) : storage_(std::move(value)) {}    // NOLINT: written as constants
    AnyCodableValue(const char* value) : storage_(std::string(value)) {}  // NOLINT
    AnyCodableValue(std::int64_t value) : storage_(value) {}              // NOLINT
    AnyCodableValue(int value) : storage_(static_cast<std::int64_t>(value)) {}  // NOLINT
    AnyCodableValue(double value) : storage_(value) {}                    // NOLINT
    AnyCodableValue(bool value) : storage_(value) {}                      // NOLINT
    AnyCodableValue(Array value) : storage_(std::move(value)) {}          // NOLINT
    AnyCodableValue(Dictionary value) : storage_(std::move(value)) {}     // NOLINT

    const Storage& storage() const { return storage_; }

    bool isString() const { return std::holds_alternative<std::string>(storage_); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool isDouble() const { return std::holds_alternative<double>(storage_); }
    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isArray() const { return std::holds_alternative<Array>(storage_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(storage_); }

    // The payload of that case, or nullptr for another case.
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asDouble() const { return std::get_if<double>(&storage_); }
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&storage_); }

    // Same case and equal payloads; doubles by IEEE comparison (NaN never equal, 0.0 == -0.0).
    bool operator==(const AnyCodableValue& other) const;

    // Bool, then signed 64-bit integer, then double, then text, then array, then object; throws
    // DecodingError("Unsupported JSON value") for null anywhere inside.
    static AnyCodableValue fromJSON(const nlohmann::json& json);
    nlohmann::json toJSON() const;

private:
    Storage storage_;
};

}  // namespace comfyui
