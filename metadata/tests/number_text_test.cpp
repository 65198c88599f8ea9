#include "metadata/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

using namespace provenix::NumberText;

TEST(NumberTextTest, IntegersReadWholeTextWithinRange) {
    EXPECT_EQ(parseInt64("42"), 42);
    EXPECT_EQ(parseInt64("+7"), 7);
    EXPECT_EQ(parseInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    for (const char* bad : {"", "+", "-", "9223372036854775808", "99999999999999999999", " 1", "1 ", "1.0",
                            "0x10", "--1", "1e3"}) {
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
    }
    EXPECT_EQ(parseInt32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(parseInt32("2147483648").has_value());
    EXPECT_EQ(saturateToInt32(40000000000LL), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturateToInt32(-40000000000LL), std::numeric_limits<std::int32_t>::min());
}

TEST(NumberTextTest, DoublesReadLikeTheStandardConversion) {
    const struct {
        const char* text;
        double value;
    } good[] = {{"7.5", 7.5},   {"+7.5", 7.5}, {"-0.25", -0.25}, {".5", 0.5},     {"5.", 5.0},
                {"1e3", 1000},  {"1E-2", 0.01}, {"0x1.8p1", 3.0}, {"-0X10", -16.0}, {"1e-400", 0.0}};
    for (const auto& c : good) {
        ASSERT_TRUE(parseDouble(c.text).has_value()) << c.text;
        EXPECT_EQ(*parseDouble(c.text), c.value) << c.text;
    }
    EXPECT_TRUE(std::isinf(*parseDouble("1e400")));
    EXPECT_TRUE(std::isinf(*parseDouble("-Infinity")));
    EXPECT_TRUE(std::isnan(*parseDouble("nan")));
    for (const char* bad : {"", "abc", "7,5", " 7.5", "7.5 ", "+-1", "1e", "0x", "0x+1", "."}) {
        EXPECT_FALSE(parseDouble(bad).has_value()) << bad;
    }
    for (const char* nonFinite : {"nan", "NaN", "inf", "-infinity", "1e999"}) {
        EXPECT_FALSE(parseFiniteDouble(nonFinite).has_value()) << nonFinite;
    }
}

TEST(NumberTextTest, ShortestRoundTripPrinting) {
    EXPECT_EQ(formatDouble(7.5), "7.5");
    EXPECT_EQ(formatDouble(0.1), "0.1");
    EXPECT_EQ(formatInt(-1), "-1");
    EXPECT_EQ(formatUInt(18446744073709551615ULL), "18446744073709551615");
}

// A German locale uses "," as the decimal separator; reading and printing must not follow it.
TEST(NumberTextTest, GermanLocaleDoesNotChangeNumbers) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* german = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
        if (std::setlocale(LC_ALL, name)) {
            german = name;
            break;
        }
    }
    if (!german) {
        GTEST_SKIP() << "no German locale installed; the readers use std::from_chars, which never consults it";
    }
    const auto value = parseDouble("7.5");
    const std::string printed = formatDouble(7.5);
    const bool commaLocale = std::localeconv()->decimal_point[0] == ',';
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(commaLocale);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 7.5);
    EXPECT_EQ(printed, "7.5");
}

TEST(NumberTextTest, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(trimWhitespace(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(trimWhitespace("\xC2\xA0x\xE3\x80\x80"), "x");          // NBSP, ideographic space
    EXPECT_EQ(trimWhitespace("\xE2\x80\xA8x\xE2\x80\xA9\xC2\x85"), "x");  // U+2028, U+2029, NEL
    EXPECT_EQ(trimWhitespace("\xE6\x97\xA5"), "\xE6\x97\xA5");          // a letter ending in 0xA5
    EXPECT_EQ(trimWhitespace(" \n "), "");
    EXPECT_EQ(trimSpacesAndTabs("\t a\n \t"), "a\n");
}
