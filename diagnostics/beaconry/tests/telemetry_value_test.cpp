/*
 * Pins down the pure rules that decide what text may leave with a signal, mostly as tables of
 * inputs and exact results. Bucket labels come first, since a label built from a count must itself
 * pass the check on range values. The later tests cover single values, then names and keys, and
 * finally the whole signal, where the earlier rules combine with the limit of 20 pairs.
 */
#include "diagnostics/beaconry/telemetry_value.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

// The en dash in UTF-8, spelled as bytes so that the result does not depend on the source
// encoding. It is joined to digits at run time because a hex escape takes in the hex digits that
// follow it in the same literal.
const std::string dash = "\xE2\x80\x93";

struct BucketCase {
    std::int64_t value;
    std::vector<std::int64_t> bounds;
    std::string label;
};

// A bucket starts one above the previous bound, so with 0, 1, 5, 10 the value 2 gives 2–5, and 1
// gives a plain "1" because both ends meet. A positive lowest bound opens at 0, even for -7, while
// a zero or negative one stands alone.
TEST(TelemetryBucketLabel, FollowsTheBoundsTable) {
    // The row with 10, 5, 5, 0 behaves like 0, 5, 10: the bounds are put in order and the repeated
    // 5 adds no bucket, so 5 falls in 1–5.
    const std::vector<BucketCase> cases = {
        {-3, {0, 1, 5, 10}, "0"},
        {0, {0, 1, 5, 10}, "0"},
        {1, {0, 1, 5, 10}, "1"},
        {2, {0, 1, 5, 10}, "2" + dash + "5"},
        {5, {0, 1, 5, 10}, "2" + dash + "5"},
        {6, {0, 1, 5, 10}, "6" + dash + "10"},
        {10, {0, 1, 5, 10}, "6" + dash + "10"},
        {11, {0, 1, 5, 10}, "10+"},
        {1000, {0, 1, 5, 10}, "10+"},
        {3, {10, 50}, "0" + dash + "10"},
        {-7, {10, 50}, "0" + dash + "10"},
        {20, {10, 50}, "11" + dash + "50"},
        {60, {10, 50}, "50+"},
        {5, {10, 5, 5, 0}, "1" + dash + "5"},
        {5, {0, 5, 10}, "1" + dash + "5"},
        {0, {0, 1}, "0"},
        {1, {0, 1}, "1"},
        {2, {0, 1}, "1+"},
        {42, {}, "any"},
        {-42, {}, "any"},
        {-10, {-5, 3}, "-5"},
        {0, {-5, 3}, "-4" + dash + "3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TelemetryValue::bucketLabel(c.value, c.bounds), c.label) << c.value;
        // The overload that takes a count must equal the one that takes the finished label.
        EXPECT_EQ(TelemetryValue::range(c.value, c.bounds), TelemetryValue::range(c.label)) << c.value;
        // Every label of the rule passes the range check.
        EXPECT_EQ(TelemetryValue::range(c.label).wireValue(), c.label);
    }
}

struct WireCase {
    TelemetryValue value;
    std::optional<std::string> wire;
};

// An invalid value is refused as a whole, never shortened or repaired. A valid one must come out
// byte for byte, so a combining accent is not merged into its letter.
TEST(TelemetryValueWire, ValidValuesLeaveUnchangedAndInvalidOnesNotAtAll) {
    const std::string forty(40, 'a');
    // Length is counted in user-perceived characters: 39 letters plus an e with a combining accent
    // are 42 bytes but 40 characters, and pass. Ranges are stricter than labels: an ASCII hyphen
    // is accepted as the minus in "-5" but not as the separator in "2-5".
    const std::vector<WireCase> cases = {
        {TelemetryValue::flag(true), "true"},
        {TelemetryValue::flag(false), "false"},
        {TelemetryValue::label(forty), forty},
        {TelemetryValue::label(forty + "a"), std::nullopt},
        {TelemetryValue::label(""), std::nullopt},
        {TelemetryValue::label("two words"), std::nullopt},
        {TelemetryValue::label("a/b"), std::nullopt},
        {TelemetryValue::label("a:b"), std::nullopt},
        {TelemetryValue::label("flux2-klein-4b-q4"), "flux2-klein-4b-q4"},
        {TelemetryValue::label("v1.2_beta+3"), "v1.2_beta+3"},
        {TelemetryValue::label("caf\xC3\xA9"), "caf\xC3\xA9"},
        // "e" with a combining acute accent: one character of two code points.
        {TelemetryValue::label("cafe\xCC\x81"), "cafe\xCC\x81"},
        // Arabic-Indic digits.
        {TelemetryValue::label("\xD9\xA1\xD9\xA2"), "\xD9\xA1\xD9\xA2"},
        {TelemetryValue::label("\xE2\x80\x93"), "\xE2\x80\x93"},
        {TelemetryValue::label("a\xFF"), std::nullopt},
        {TelemetryValue::label(std::string(39, 'a') + "e\xCC\x81"), std::string(39, 'a') + "e\xCC\x81"},
        {TelemetryValue::range("any"), "any"},
        {TelemetryValue::range("10+"), "10+"},
        {TelemetryValue::range("-5"), "-5"},
        {TelemetryValue::range("2" + dash + "5"), "2" + dash + "5"},
        {TelemetryValue::range("2-5"), std::nullopt},
        {TelemetryValue::range("5++"), std::nullopt},
        {TelemetryValue::range("ten"), std::nullopt},
        {TelemetryValue::range(""), std::nullopt},
        {TelemetryValue::range("Any"), std::nullopt},
        {TelemetryValue::range(std::string(41, '1')), std::nullopt},
        {TelemetryValue::range(std::string(40, '1')), std::string(40, '1')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].value.wireValue(), cases[i].wire) << i;
}

TEST(TelemetryIdentifier, AcceptsOnlyShortLowerCamelAsciiNamesThatAreNotReserved) {
    // Reserved names are refused in any letter case, but only as whole names, so appVersion2
    // passes. The length limit is inclusive: 40 letters pass and 41 do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"firstLaunch", true},   {"a", true},          {"FirstLaunch", false}, {"1launch", false},
        {"first_launch", false}, {"first-launch", false}, {"first launch", false}, {"", false},
        {std::string(40, 'a'), true}, {std::string(41, 'a'), false}, {"platform", false},
        {"appVersion", false},   {"AppVersion", false}, {"appversion", false}, {"APPVERSION", false},
        {"appVersion2", true},   {"caf\xC3\xA9", false}, {"telemetryClientVersion", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(isValidTelemetryIdentifier(id), ok) << id;
}

TEST(TelemetrySignal, RefusesABadNameAndKeepsTheTwentySmallestValidPairs) {
    EXPECT_FALSE(validatedSignal("platform", {}));
    EXPECT_FALSE(validatedSignal("Launch", {}));
    EXPECT_FALSE(validatedSignal("first_launch", {}));
    const auto plain = validatedSignal("firstLaunch", {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "firstLaunch");
    EXPECT_TRUE(plain->parameters.empty());

    // 25 valid flags: the 20 smallest keys leave.
    TelemetryParameters many;
    // The keys run from ka to ky, and even positions are true. The twentieth key is kt, so ku to
    // ky are cut.
    for (int i = 0; i < 25; ++i) many.emplace("k" + std::string(1, static_cast<char>('a' + i)), TelemetryValue::flag(i % 2 == 0));
    const auto limited = validatedSignal("batch", many);
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->parameters.size(), 20u);
    EXPECT_EQ(limited->parameters.begin()->first, "ka");
    EXPECT_EQ(limited->parameters.rbegin()->first, "kt");
    EXPECT_EQ(limited->parameters.at("ka"), "true");
    EXPECT_EQ(limited->parameters.at("kb"), "false");

    // Invalid keys and values among the smallest give their places to later keys; upper-case
    // keys sort before lower-case ones.
    TelemetryParameters mixed = many;
    mixed.emplace("Kz", TelemetryValue::flag(true));           // starts upper-case: skipped
    mixed.emplace("appVersion", TelemetryValue::flag(true));   // reserved: skipped
    mixed.emplace("k_1", TelemetryValue::flag(true));          // underscore: skipped
    mixed.emplace("aLabel", TelemetryValue::label("two words"));  // invalid value: skipped
    // emplace leaves an existing key untouched, so the valid ka has to be erased before the
    // invalid one can take its place.
    mixed.erase("ka");
    mixed.emplace("ka", TelemetryValue::range("2-5"));         // invalid range: skipped
    const auto shifted = validatedSignal("batch", mixed);
    ASSERT_TRUE(shifted);
    ASSERT_EQ(shifted->parameters.size(), 20u);
    EXPECT_EQ(shifted->parameters.count("ka"), 0u);
    EXPECT_EQ(shifted->parameters.count("aLabel"), 0u);
    EXPECT_EQ(shifted->parameters.begin()->first, "kb");
    // With ka refused, the twenty places go to kb through ku. Had skipped entries used up places,
    // the last key would come earlier.
    EXPECT_EQ(shifted->parameters.rbegin()->first, "ku");
}

}  // namespace
}  // namespace vardel
