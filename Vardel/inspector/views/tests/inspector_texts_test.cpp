// The inspector's display texts and file-name checks, as tables of cases.
#include "Vardel/inspector/inspector_texts.h"
#include "Vardel/inspector/views/mixed_blank_formatter.h"
#include "Vardel/inspector/views/tags_flow_layout.h"
#include "Vardel/inspector/tags_view_model.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vardel {
namespace {

using namespace inspector_texts;
constexpr double inf = std::numeric_limits<double>::infinity();
// Not constexpr like inf, because std::nan is an ordinary function call.
const double nan = std::nan("");

// The sign stays outside the grouping, and the noun follows the total, not the progress: a total
// of 1 gives "1 file".
TEST(InspectorTexts, HashCheckingCounts) {
    const std::pair<std::int64_t, std::string> counts[] = {
        {0, "0"},         {999, "999"}, {1000, "1,000"}, {2010, "2,010"}, {123456, "123,456"}, {1234567, "1,234,567"},
        {-1000, "-1,000"}};
    for (const auto& [count, text] : counts) EXPECT_EQ(groupedCount(count), text) << count;
    EXPECT_EQ(hashCheckingText(900, 2010), "Checking 900 of 2,010 files\u2026");
    EXPECT_EQ(hashCheckingText(0, 1), "Checking 0 of 1 file\u2026");
}

// Fractions of a second are cut, not rounded, so 59.9 stays 0:59. Hours appear from 3600 on and do
// not roll over into days: 1e9 seconds are 27777 hours with 2800 seconds left, which is 46:40.
// Zero, negative and non-finite values give "--".
TEST(InspectorTexts, Durations) {
    const std::pair<double, const char*> cases[] = {
        {59.9, "0:59"},     {3599.99, "59:59"}, {3600, "1:00:00"}, {86399, "23:59:59"}, {1e9, "27777:46:40"},
        {0, "--"},          {-1, "--"},         {nan, "--"},       {inf, "--"},         {1, "0:01"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), text) << seconds;
}

// Rates round to two decimals without trailing zeros. The check for a missing rate looks at the
// value before rounding: 0.004 is positive and shows "0 fps", while 0 itself shows "--".
TEST(InspectorTexts, FrameRates) {
    const std::pair<double, const char*> cases[] = {
        {30, "30 fps"}, {29.97002997, "29.97 fps"}, {23.976, "23.98 fps"}, {0.004, "0 fps"},
        {0, "--"},      {inf, "--"},                {nan, "--"},           {-24, "--"},       {59.94, "59.94 fps"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(frameRateText(rate), text) << rate;
}

// Blanks around a code are ignored for the lookup, but case counts. A code that is not recognised
// comes back exactly as given, blanks included.
TEST(InspectorTexts, CodecsAndDimensions) {
    const std::pair<const char*, const char*> cases[] = {
        {" avc1 ", "H.264"}, {"h264", "H.264"}, {"hev1", "H.265"}, {"\tav01", "AV1"}, {"vp09", "VP9"},
        {"vp08", "VP8"},     {"AVC1", "AVC1"},  {"mp4v", "mp4v"},  {"", "--"},        {" mp4v ", " mp4v "},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(codecText(code), text) << code;
    EXPECT_EQ(dimensionsText(1920, 1080), "1920 \u00d7 1080");
    EXPECT_EQ(dimensionsText(0, 1080), "");
    EXPECT_EQ(dimensionsText(1920, -1), "");
}

// The order of the checks shows where two rules apply: ".a:b" is reported as hidden, not for its
// colon, and "." and ".." as invalid, not hidden.
TEST(InspectorTexts, FileNameProblemsInOrder) {
    using Kind = FileFailureReason::Kind;
    const std::pair<const char*, std::optional<Kind>> cases[] = {
        {"", Kind::invalidName},          {".", Kind::invalidName},        {"..", Kind::invalidName},
        {"a/b", Kind::invalidName},       {".hidden", Kind::hiddenName},   {".a:b", Kind::hiddenName},
        {"a:b", Kind::colonInName},       {"photo 1", std::nullopt},       {"...x", Kind::hiddenName},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(fileNameProblem(name), kind) << name;
    // Length alone can make a name invalid: 256 plain letters are refused.
    EXPECT_EQ(fileNameProblem(std::string(256, 'a')), Kind::invalidName);
}

TEST(InspectorTexts, MixedBlankFormatterBlanksOnlyNegativeNumbers) {
    const MixedBlankFormatter integer(std::make_shared<IntegerFormatter>(QLocale::c()));
    const MixedBlankFormatter decimal(std::make_shared<DecimalFormatter>(2, QLocale::c()));
    EXPECT_EQ(integer.text(-1), QString());
    EXPECT_EQ(decimal.text(-0.5), QString());
    EXPECT_EQ(integer.text(0), QStringLiteral("0"));
    EXPECT_EQ(decimal.text(7.25), QStringLiteral("7.25"));
    // A string that reads as -3 would pass as a negative number; the formatter tests the variant's
    // type as well, so text goes to the base formatter untouched.
    EXPECT_EQ(integer.text(QStringLiteral("-3")), IntegerFormatter(QLocale::c()).text(QStringLiteral("-3")));
    EXPECT_EQ(integer.value(QString()), IntegerFormatter(QLocale::c()).value(QString()));
    EXPECT_EQ(integer.value(QStringLiteral("12")), std::optional<QVariant>(QVariant::fromValue<qlonglong>(12)));
}

// Spacing is 8 throughout. In {30, 120, 30} the middle item is capped to 100, and 30 + 8 + 100 =
// 138 does not fit, so it stands alone, and the last item starts a third row. A width of -1 sets
// no bound.
TEST(TagsFlowLayout, RowsFollowTheAvailableWidth) {
    struct Case {
        std::vector<int> widths;
        int available;
        std::vector<std::vector<int>> rows;
    };
    const Case cases[] = {
        {{40, 50, 20}, 100, {{0, 1}, {2}}},
        {{120, 30}, 100, {{0}, {1}}},
        {{30, 120, 30}, 100, {{0}, {1}, {2}}},
        {{40, 50, 20}, -1, {{0, 1, 2}}},
        {{}, 100, {{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(flowRows(c.widths, c.available, 8), c.rows) << c.available;
}

TEST(TagsModel, NamesAreCappedAtACharacterBoundary) {
    // 254 single-byte characters, then two of two bytes each: the cut at 255 would split one.
    std::string name(254, 'a');
    // The name is now 258 bytes. A cap of 255 falls inside the first two-byte character and steps
    // back to 254; 256 ends exactly behind it; 1000 changes nothing.
    for (int i = 0; i < 2; ++i) name.append({'\xc3', '\xa9'});
    EXPECT_EQ(cappedTagName(name, 255).size(), 254u);
    EXPECT_EQ(cappedTagName(name, 256).size(), 256u);
    EXPECT_EQ(cappedTagName(name, 1000).size(), name.size());
}

}  // namespace
}  // namespace vardel
