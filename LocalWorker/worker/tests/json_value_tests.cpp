/*
 * Feeds JSON text to JSONValue::parse and checks which texts it accepts, whether a number becomes
 * an integer or a double, and how the parsed values print, compare and turn back into JSON. A
 * refused text gives an empty result, so the longer tests assert the result before they reach into
 * it. Values that JSON text cannot spell, such as infinity, are built directly.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "LocalWorker/worker/json_value.h"

namespace lumagen {
namespace {

TEST(JSONValueParse, ReadsEachKindAndRefusesWhatIsNotOneJSONValue) {
    EXPECT_EQ(JSONValue::parse("5"), JSONValue(5));
    EXPECT_TRUE(JSONValue::parse("5")->isInt());
    EXPECT_TRUE(JSONValue::parse("5.5")->isDouble());
    EXPECT_EQ(JSONValue::parse("true"), JSONValue(true));
    EXPECT_TRUE(JSONValue::parse("null")->isNull());
    EXPECT_EQ(JSONValue::parse("\"a/b\""), JSONValue("a/b"));
    EXPECT_TRUE(JSONValue::parse("[1,[2]]")->isArray());
    EXPECT_TRUE(JSONValue::parse(" {\"a\":{\"b\":[]}} ")->isObject());

    // The less obvious refusals: 0xff never occurs in UTF-8, 0xc3 needs a continuation byte that
    // 0x28 is not, 1e400 overflows a double, and a raw tab inside a string has to be escaped.
    for (const char* text : {"abc", "", "{", "{\"a\":1}x", "{\"a\":1} {}", "\"a\xff\"", "\"\xc3\x28\"",
                             "{\"a\":1,}", "1e400", "'a'", "NaN", "\"tab\there\""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(JSONValue::parse(text));
    }
    // The explicit lengths keep the zero bytes in the text. Built from a plain C string, the
    // second one would end before its zero and be the valid {"a":1}.
    EXPECT_FALSE(JSONValue::parse(std::string("{\"a\":\"b\0c\"}", 11)));
    EXPECT_FALSE(JSONValue::parse(std::string("{\"a\":1}\0", 8)));
}

TEST(JSONValueParse, NumbersOutsideSignedSixtyFourBitsAreDoubles) {
    auto max = JSONValue::parse("9223372036854775807");
    ASSERT_TRUE(max && max->isInt());
    EXPECT_EQ(max->asInt(), std::numeric_limits<std::int64_t>::max());
    auto min = JSONValue::parse("-9223372036854775808");
    ASSERT_TRUE(min && min->isInt());
    EXPECT_EQ(min->asInt(), std::numeric_limits<std::int64_t>::min());
    // The first value is one above the signed maximum. The second, 2^64 - 1, would fit an unsigned
    // integer but still has to become a double. "2.0" and "2e0" are whole numbers, yet the point
    // or exponent in the spelling makes them doubles.
    for (const char* text : {"9223372036854775808", "18446744073709551615", "1180591620717411303424",
                             "-9223372036854775809", "2.0", "2e0", "1024.5"}) {
        SCOPED_TRACE(text);
        auto v = JSONValue::parse(text);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->isDouble());
    }
}

// Rule: an object that names a key twice makes the whole text unreadable, at any depth.
TEST(JSONValueParse, DuplicateKeysRefuseTheWholeText) {
    EXPECT_FALSE(JSONValue::parse(R"({"jobID":"a","jobID":"b"})"));
    EXPECT_FALSE(JSONValue::parse(R"({"request":{"x":1,"x":1}})"));
    EXPECT_FALSE(JSONValue::parse(R"([{"k":1,"k":2}])"));
    // The same key at two depths belongs to two objects, so it is no duplicate.
    EXPECT_TRUE(JSONValue::parse(R"({"k":1,"inner":{"k":2}})"));
}

TEST(JSONValueParse, NestingIsBounded) {
    std::string ok(JSONValue::maxDepth, '[');
    ok += std::string(JSONValue::maxDepth, ']');
    EXPECT_TRUE(JSONValue::parse(ok));
    // A million levels could exhaust the stack of a parser that recursed all the way down, so the
    // limit has to take effect during parsing.
    std::string deep(1'000'000, '[');
    deep += std::string(1'000'000, ']');
    std::string reason;
    EXPECT_FALSE(JSONValue::parse(deep, &reason));
    EXPECT_EQ(reason, "nests its values more than 256 levels deep");
    // Cleared so that text left from the depth refusal cannot pass for a new reason: a plain
    // syntax error leaves the string empty.
    reason.clear();
    EXPECT_FALSE(JSONValue::parse("[1,", &reason));
    EXPECT_TRUE(reason.empty());
}

TEST(JSONValueDisplayText, MatchesTheMessageForms) {
    struct Case {
        const char* json;
        const char* text;
    };
    // The forms resemble Python's repr. A string takes single quotes, or double quotes if it holds
    // only single ones; with both kinds inside, the single ones are escaped. A newline stays raw,
    // and object keys come out sorted. Doubles turn to exponent form between 0.0001 and 0.00001 at
    // the low end, and between 2^54 (18014398509481984.0) and 2^55 (3.602879701896397e+16) at the
    // high end.
    const Case cases[] = {
        {"true", "True"},
        {"false", "False"},
        {"null", "None"},
        {"-42", "-42"},
        {"\"sdxl\"", "'sdxl'"},
        {R"("a'b")", R"("a'b")"},
        {R"("a\\b")", R"('a\\b')"},
        {R"("it's \"x\"")", R"('it\'s "x"')"},
        {R"("a\nb")", "'a\nb'"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"([1,"a",null])", "[1, 'a', None]"},
        {R"({"b":1,"a":[true]})", "{'a': [True], 'b': 1}"},
        {"2.0", "2.0"},
        {"0.5", "0.5"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"1e20", "1e+20"},
        {"1.5e-7", "1.5e-07"},
        {"123.456", "123.456"},
        {"-0.0", "-0.0"},
        {"1e16", "10000000000000000.0"},
        {"18014398509481984.0", "18014398509481984.0"},
        {"36028797018963968.0", "3.602879701896397e+16"},
        {"9223372036854775808", "9.223372036854776e+18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = JSONValue::parse(c.json);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->displayText(), c.text);
    }
    EXPECT_EQ(JSONValue(std::numeric_limits<double>::infinity()).displayText(), "inf");
    EXPECT_EQ(JSONValue(-std::numeric_limits<double>::infinity()).displayText(), "-inf");
    EXPECT_EQ(JSONValue(std::numeric_limits<double>::quiet_NaN()).displayText(), "nan");
}

TEST(JSONValueDisplayText, MissingMemberReadsNone) {
    auto v = JSONValue::parse(R"({"family":7})");
    ASSERT_TRUE(v);
    EXPECT_EQ(displayTextOf(v->asObject(), "family"), "7");
    EXPECT_EQ(displayTextOf(v->asObject(), "version"), "None");
}

TEST(JSONValueEncoding, WritesBackWhatWasRead) {
    const char* text = R"({"a":[1,-2,0.5,"x\u00e9/y",null,true],"b":{"c":{}},"d":9223372036854775807})";
    auto value = JSONValue::parse(text);
    ASSERT_TRUE(value);
    std::string written = value->toJSON().dump();
    EXPECT_EQ(JSONValue::parse(written), value);
    // Passing through a double would round this to 2^63 and lose the last digit, so finding the
    // exact digits shows that it stayed an integer.
    EXPECT_NE(written.find("\"d\":9223372036854775807"), std::string::npos);
}

TEST(JSONValueEquality, ComparesCaseAndPayload) {
    EXPECT_EQ(JSONValue::parse(R"({"a":[1,{"b":null}]})"), JSONValue::parse(R"({ "a" : [1, {"b": null}] })"));
    // Numerically equal, but one is an integer and the other a double, and equality looks at the
    // kind too.
    EXPECT_NE(JSONValue::parse("1"), JSONValue::parse("1.0"));
    EXPECT_NE(JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":2})"));
}

}  // namespace
}  // namespace lumagen
