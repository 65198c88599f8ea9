/*
 * Checks the helpers that take values out of untrusted JSON: seeds as text, whole objects, and
 * numbers without loss. Each test is a table of JSON snippets, parsed and passed to the helper by
 * pointer or, for readJSONObject, as raw text. A value of the wrong kind yields an empty string or
 * an empty optional, not an exception.
 */
#include "metadata/format_parsers.h"
#include "metadata/format_parsers_json.h"

#include <gtest/gtest.h>

#include <string>

using namespace provenix::FormatParsers;
using nlohmann::json;

TEST(FormatParsersJsonTest, SeedTextOfEveryJsonKind) {
    // Fractions are cut toward zero, so -1.9 gives "-1" and not "-2". 1e30 and -1e19 lie outside
    // the signed 64-bit range, where converting a double to an integer is undefined, and give
    // empty text.
    const struct {
        const char* json;
        const char* seed;
    } cases[] = {
        {"42", "42"},
        {"-1", "-1"},
        {"18446744073709551615", "18446744073709551615"},  // 2^64 - 1, above the signed range
        {"9223372036854775807", "9223372036854775807"},
        {"1.9", "1"},
        {"-1.9", "-1"},
        {"42.0", "42"},
        {"\"123\"", "123"},
        {"\"not a number\"", "not a number"},
        {"1e30", ""},
        {"-1e19", ""},
        {"[1]", ""},
        {"{}", ""},
        {"null", ""},
        {"true", ""},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.json);
        EXPECT_EQ(stringValue(&value), c.seed) << c.json;
    }
    // A null pointer is accepted and reads as empty text.
    EXPECT_EQ(stringValue(nullptr), "");
}

TEST(FormatParsersJsonTest, ReadsOnlyObjectsOfBoundedNesting) {
    EXPECT_TRUE(readJSONObject(R"({"a": [1, {"b": "}"}]})").has_value());
    // The root must be an object with nothing after it; "{} x" fails on the trailing text.
    for (const char* bad : {"", "[]", "42", "\"text\"", "{", "{} x", "{'a': 1}", R"({"a": NaN})"}) {
        EXPECT_FALSE(readJSONObject(bad).has_value()) << bad;
    }
    // Deep nesting (a hostile file) is refused rather than walked, copied or freed recursively.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(readJSONObject(deep).has_value());
    // One hundred levels of arrays must still be accepted, so a nesting limit cannot drop below
    // that.
    const std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(readJSONObject(fine).has_value());
}

TEST(FormatParsersJsonTest, NumbersTakenExactly) {
    // Each number is tried as an integer and as a double. 2^63 - 1 fits long long, but the nearest
    // double is 2^63, so exactDouble gives nothing. 2^63 itself is the reverse: exact as a double,
    // one too large for long long.
    const struct {
        const char* json;
        bool whole;
        long long wholeValue;
        bool isDouble;
        double doubleValue;
    } cases[] = {
        {"20", true, 20, true, 20},
        {"20.0", true, 20, true, 20},
        {"20.5", false, 0, true, 20.5},
        {"9223372036854775807", true, 9223372036854775807LL, false, 0},  // no double holds it
        {"9223372036854775808", false, 0, true, 9223372036854775808.0},
        {"9007199254740992", true, 9007199254740992LL, true, 9007199254740992.0},
        {"\"20\"", false, 0, false, 0},
        {"true", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.json);
        EXPECT_EQ(wholeNumber(&value).has_value(), c.whole) << c.json;
        if (c.whole) {
            EXPECT_EQ(*wholeNumber(&value), c.wholeValue) << c.json;
        }
        EXPECT_EQ(exactDouble(&value).has_value(), c.isDouble) << c.json;
        if (c.isDouble) {
            EXPECT_EQ(*exactDouble(&value), c.doubleValue) << c.json;
        }
    }
}
