#pragma once

// The values the store reads and writes: SQLite's storage classes.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vardel {

struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// null, integer, real, text, blob: in this order, which is also SQLite's order of storage classes
// (numbers compare with each other numerically).
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// SQLite's comparison of two values (BINARY collation for text): <0, 0, >0.
int compareValues(const Value& a, const Value& b);
// Equality as SQL's IS: null IS null, 1 IS 1.0.
bool valuesEqual(const Value& a, const Value& b);

}  // namespace vardel
