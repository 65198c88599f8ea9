/*
 * Checks that number parsing, number printing and trimming give the same results whatever the
 * process locale is. Parsers take the whole text or return no value, so stray spaces and trailing
 * characters are errors, not ignored. The locale test switches the entire process to a German
 * locale, building one if necessary, gathers its results and restores the old locale before it
 * asserts.
 */
#include "metadata/number_text.h"

#include "metadata/format_parsers.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>
#include <string>

using namespace provenix::NumberText;

TEST(NumberTextTest, IntegersReadWholeTextWithinRange) {
    EXPECT_EQ(parseInt64("42"), 42);
    EXPECT_EQ(parseInt64("+7"), 7);
    // The minimum has no positive counterpart in 64 bits, so a parser that reads the digits first
    // and negates afterwards would overflow here.
    EXPECT_EQ(parseInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    for (const char* bad : {"", "+", "-", "9223372036854775808", "99999999999999999999", " 1", "1 ", "1.0",
                            "0x10", "--1", "1e3"}) {
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
    }
    EXPECT_EQ(parseInt32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(parseInt32("2147483648").has_value());
    // Saturation clamps to the nearer limit, whereas parseInt32 above rejects a value that is out
    // of range.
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
    // Overflow gives infinity, so callers that need a usable number go through parseFiniteDouble,
    // which rejects infinities and NaN however they arise.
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
    // This is the largest unsigned 64-bit value; it would print as -1 if it passed through a
    // signed type.
    EXPECT_EQ(formatUInt(18446744073709551615ULL), "18446744073709551615");
}

namespace {

// Selects a German locale for the C library: an installed one, else one compiled by localedef
// from the locales package's sources into the build tree and found through LOCPATH.
bool selectGermanLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
        if (std::setlocale(LC_ALL, name)) {
            return true;
        }
    }
    const std::filesystem::path root = std::filesystem::path(VARDEL_BINARY_DIR) / "test-locales";
    const std::filesystem::path target = root / "de_DE.UTF-8";
    std::error_code ec;
    if (!std::filesystem::exists(target / "LC_NUMERIC", ec)) {
        std::filesystem::create_directories(root, ec);
        // The process id keeps test processes that run at the same time from writing into one
        // another's directory.
        const std::string temporary = (root / ("de_DE.UTF-8.tmp" + std::to_string(getpid()))).string();
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", temporary.c_str(), nullptr};
        // The child gets just this variable, which keeps its behaviour independent of the caller's
        // locale settings.
        const char* envp[] = {"LC_ALL=C", nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv),
                         const_cast<char* const*>(envp)) != 0) {
            return false;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // localedef exits with 1 for mere warnings; the compiled files decide.
        if (!std::filesystem::exists(std::filesystem::path(temporary) / "LC_NUMERIC", ec)) {
            std::filesystem::remove_all(temporary, ec);
            return false;
        }
        // The finished directory appears under its final name in one step. If another process got
        // there first, the rename fails, the error is ignored, and the copy that already exists is
        // used.
        std::filesystem::rename(temporary, target, ec);
        std::filesystem::remove_all(temporary, ec);
    }
    // The C library looks up LOCPATH when a locale is loaded, so it must be set before the
    // setlocale call.
    setenv("LOCPATH", root.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

}  // namespace

// A German locale uses "," as the decimal separator; nothing of the module may follow it.
TEST(NumberTextTest, GermanLocaleDoesNotChangeNumbers) {
    // The name is copied because later setlocale calls may overwrite the returned buffer.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!selectGermanLocale()) {
        GTEST_SKIP() << "no German locale and no locale sources to build one (Debian package \"locales\")";
    }
    // From here to the restoring call, results are only collected. A failing ASSERT returns from
    // the test at once and would leave the German locale active for later tests.
    const bool commaLocale = std::localeconv()->decimal_point[0] == ',';
    const double libcReading = std::strtod("7.5", nullptr);
    const auto value = parseDouble("7.5");
    const std::string printed = formatDouble(7.5);
    const auto a1111 = provenix::FormatParsers::parseAutomatic1111("p\nSteps: 20, CFG scale: 7.5", {});
    const auto invoke = provenix::FormatParsers::parseInvokeAI(R"({"cfg_scale": 7.5})", {});
    const std::string json = invoke.toJsonText();
    std::setlocale(LC_ALL, previous.c_str());

    ASSERT_TRUE(commaLocale);
    EXPECT_EQ(libcReading, 7.0);  // the locale is really in effect: the C library stops at "."
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 7.5);
    EXPECT_EQ(printed, "7.5");
    EXPECT_EQ(a1111.guidanceScale, 7.5);
    EXPECT_EQ(invoke.guidanceScale, 7.5);
    // Printing is checked through the JSON text as well, where a comma would break the syntax.
    EXPECT_NE(json.find("\"guidanceScale\":7.5"), std::string::npos) << json;
}

TEST(NumberTextTest, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(trimWhitespace(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(trimWhitespace("\xC2\xA0x\xE3\x80\x80"), "x");          // NBSP, ideographic space
    EXPECT_EQ(trimWhitespace("\xE2\x80\xA8x\xE2\x80\xA9\xC2\x85"), "x");  // U+2028, U+2029, NEL
    // The last byte of a multi-byte character must not be taken for white space, so trimming has
    // to work on whole characters.
    EXPECT_EQ(trimWhitespace("\xE6\x97\xA5"), "\xE6\x97\xA5");          // a letter ending in 0xA5
    EXPECT_EQ(trimWhitespace(" \n "), "");
    // The line break stops this trim at the end, so only the space and tab behind it are removed.
    EXPECT_EQ(trimSpacesAndTabs("\t a\n \t"), "a\n");
}
