// Dates keep the locale's order and words, with a four-digit year and Latin digits.

#include "Vardel/support/date_text.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(DateText, WidensEveryYearFieldAndLeavesQuotedText) {
    // A year field of one or two letters becomes four, and one that already has four stays as it
    // is. In the last case the y inside the quoted words is literal text, so only the yy after the
    // quotes is widened.
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"dd.MM.yy", "dd.MM.yyyy"},
        {"M/d/yy", "M/d/yyyy"},
        {"yyyy-MM-dd", "yyyy-MM-dd"},
        {"d/M/y", "d/M/yyyy"},
        {"d 'of year' yy", "d 'of year' yyyy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fourDigitYearFormat(QString::fromLatin1(c.format)), QString::fromLatin1(c.expected)) << c.format;
}

TEST(DateText, FourDigitYearAndLatinDigitsInEveryLocale) {
    // Day 30 cannot be mistaken for a month, so a swapped order shows, and 16:27 tells a 24-hour
    // clock from a 12-hour one, where it reads 4:27.
    const QDateTime when(QDate(2026, 12, 30), QTime(16, 27), QTimeZone::utc());
    const struct {
        const char* locale;
        const char* expected;
    } cases[] = {
        {"de_DE", "30.12.2026 16:27"},
        {"en_US", "12/30/2026 4:27\u202fPM"},
        {"en_GB", "30/12/2026 16:27"},
    };
    for (const auto& c : cases) {
        const QString text = shortDateTimeText(when, QLocale(QString::fromLatin1(c.locale)));
        // Whatever space the locale puts before AM/PM, the figures are these.
        QString normal = text;
        // The narrow no-break space is turned into a plain one on both sides, so the comparison
        // holds with either.
        normal.replace(QChar(0x202f), QLatin1Char(' '));
        QString expected = QString::fromUtf8(c.expected);
        expected.replace(QChar(0x202f), QLatin1Char(' '));
        EXPECT_EQ(normal, expected) << c.locale;
    }
    // Egyptian Arabic: its order and its words, the digits 0-9 of every other figure.
    const QLocale arabic(QStringLiteral("ar_EG"));
    // With Latin digits as the locale's own there would be nothing to replace, and the checks
    // below would pass without testing the conversion.
    ASSERT_NE(arabic.zeroDigit(), QStringLiteral("0")) << "this Qt gives Egyptian Arabic Latin digits";
    const QString text = shortDateTimeText(when, arabic);
    EXPECT_TRUE(text.contains(QStringLiteral("2026"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("30"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("27"))) << text.toStdString();
    // U+0660 to U+0669 are the Arabic-Indic digits 0 to 9; none may be left in the text.
    for (QChar c : text) EXPECT_FALSE(c.unicode() >= 0x0660 && c.unicode() <= 0x0669) << text.toStdString();
    // The locale's own AM/PM word stays.
    EXPECT_TRUE(text.contains(arabic.pmText())) << text.toStdString();
}

TEST(DateText, OnlyTheLocalesDigitsAreReplaced) {
    const QLocale arabic(QStringLiteral("ar_EG"));
    // Each digit is replaced by its distance from the locale's zero: U+0663 is three after U+0660
    // and becomes 3. Letters and spaces pass through.
    EXPECT_EQ(latinDigits(QString::fromUtf8("\u0663\u0660 abc \u0669"), arabic), QStringLiteral("30 abc 9"));
    // The German zero is the Latin 0, so these digits are not that locale's own and stay as they
    // are.
    EXPECT_EQ(latinDigits(QString::fromUtf8("\u0663\u0660"), QLocale(QStringLiteral("de_DE"))),
              QString::fromUtf8("\u0663\u0660"));
}

}  // namespace
}  // namespace vardel
