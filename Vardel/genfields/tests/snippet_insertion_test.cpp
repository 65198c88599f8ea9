// Snippet insertion at the caret, after a selection or in its place, counted in characters.

#include "Vardel/genfields/snippet_insertion.h"

#include <gtest/gtest.h>

namespace vardel {
namespace {

// Both start and end, and the caret expected back, count user-perceived characters rather than
// UTF-16 units, so an emoji family before the caret moves it by one.
struct Case {
    const char* name;
    QString prompt;
    int start;
    int end;
    bool replacing;
    QString text;
    int caret;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing row by its
// name. It has to stay in the namespace of Case to be found.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SnippetInsertionTest : public ::testing::TestWithParam<Case> {};

TEST_P(SnippetInsertionTest, PlacesTheSnippetAndTheCaret) {
    const Case& c = GetParam();
    const SnippetInsertion got = insertingSnippet(QStringLiteral("SN"), c.prompt, c.start, c.end, c.replacing);
    // Compared as UTF-8 std::string, which GoogleTest can print readably when a row fails.
    EXPECT_EQ(got.text.toStdString(), c.text.toStdString()) << c.name;
    EXPECT_EQ(got.caret, c.caret) << c.name;
}

// Characters made of several code points: a family emoji (ZWJ sequence, 11 UTF-16 units), a flag
// (two regional indicators), "e" with a combining acute accent, and an emoji with a skin tone.
const QString kFamily = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6");
// Four UTF-16 units, yet the rows below count it as one character: selecting 1 to 2 in "a" + flag
// + "b" removes the whole flag.
const QString kFlag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
const QString kCombined = QString::fromUtf8("e\xCC\x81");
const QString kWave = QString::fromUtf8("\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD");

// The separator appears only when the insertion point is the end of the prompt: inserting after
// "big" in "a big cat" gives "a bigSN cat", while in "a big" it gives "a big, SN" with the caret
// at 5 + 2 + 2 = 9. Replacing without a selection discards the whole prompt. Out-of-range
// positions are clamped, and an end before the start counts as a plain caret at the start.
INSTANTIATE_TEST_SUITE_P(
    Table, SnippetInsertionTest,
    ::testing::Values(
        Case{"empty prompt", "", 0, 0, false, "SN", 2},
        Case{"blank prompt, replacing", " \n\t", 1, 2, true, "SN", 2},
        Case{"word at the end", "cat", 3, 3, false, "cat, SN", 7},
        Case{"comma at the end", "cat,", 4, 4, false, "cat, SN", 7},
        Case{"comma and space", "cat, ", 5, 5, false, "cat, SN", 7},
        Case{"word and space", "cat ", 4, 4, false, "cat , SN", 8},
        Case{"line break", "cat\n", 4, 4, false, "cat\nSN", 6},
        Case{"line break then spaces", "cat\n  ", 6, 6, false, "cat\n  SN", 8},
        Case{"paragraph separator", QString::fromUtf8("cat\xE2\x80\xA9"), 4, 4, false, QString::fromUtf8("cat\xE2\x80\xA9SN"), 6},
        Case{"caret in the middle", "a cat", 2, 2, false, "a SNcat", 4},
        Case{"selection, insert", "a big cat", 2, 5, false, "a bigSN cat", 7},
        Case{"selection reaching the end, insert", "a big", 2, 5, false, "a big, SN", 9},
        Case{"selection, replace", "a big cat", 2, 5, true, "a SN cat", 4},
        Case{"no selection, replace", "a big cat", 3, 3, true, "SN", 2},
        Case{"positions past the end", "cat", 40, 90, false, "cat, SN", 7},
        Case{"a selection past the end, replace", "a cat", 2, 90, true, "a SN", 4},
        Case{"negative start", "cat", -4, 0, false, "SNcat", 2},
        Case{"end before start", "a cat", 2, 1, false, "a SNcat", 4},
        Case{"emoji family before the caret", kFamily + "cat", 1, 1, false, kFamily + "SNcat", 3},
        Case{"emoji family at the end", "cat " + kFamily, 5, 5, false, "cat " + kFamily + ", SN", 9},
        Case{"flag selected and replaced", "a" + kFlag + "b", 1, 2, true, "aSNb", 3},
        Case{"combining mark is one character", kCombined + kCombined, 1, 1, false, kCombined + "SN" + kCombined, 3},
        Case{"skin tone at the end", kWave, 1, 1, false, kWave + ", SN", 5}));

// Spaces count as a separator only after a comma or a line break. After a bare word they do not,
// hence "cat , SN" in the table above.
TEST(SnippetSeparator, ByTheEndOfThePrompt) {
    EXPECT_EQ(snippetSeparator("cat"), ", ");
    EXPECT_EQ(snippetSeparator("cat,"), " ");
    EXPECT_EQ(snippetSeparator("cat,  "), "");
    EXPECT_EQ(snippetSeparator("cat\r\n"), "");
    EXPECT_EQ(snippetSeparator(QString::fromUtf8("cat\xC2\x85")), "");  // next line
    EXPECT_EQ(snippetSeparator(QString::fromUtf8("cat\xE2\x80\xA8 ")), "");  // line separator, then a space
    EXPECT_EQ(snippetSeparator(QString::fromUtf8("cat\xC2\xA0")), ", ");  // no-break space
    EXPECT_EQ(snippetSeparator(QString::fromUtf8("cat\xEF\xBC\x8C")), ", ");  // a full-width comma is no ","
}

TEST(CharacterPositions, ConvertBetweenCharactersAndUtf16) {
    // Three characters in 13 UTF-16 units: "a" is unit 0, the family fills units 1 to 11 and "b"
    // is unit 12.
    const QString text = "a" + kFamily + "b";
    EXPECT_EQ(characterCount(text), 3);
    EXPECT_EQ(utf16Offset(text, 0), 0);
    EXPECT_EQ(utf16Offset(text, 1), 1);
    EXPECT_EQ(utf16Offset(text, 2), 1 + kFamily.size());
    EXPECT_EQ(utf16Offset(text, 3), text.size());
    EXPECT_EQ(utf16Offset(text, 99), text.size());
    EXPECT_EQ(utf16Offset(text, -3), 0);
    EXPECT_EQ(characterIndex(text, 1 + kFamily.size()), 2);
    // Rounding goes up to the end of the cluster, so a caret never splits an emoji.
    EXPECT_EQ(characterIndex(text, 3), 2);  // inside the family: its end
    EXPECT_EQ(characterIndex(text, 999), 3);
    EXPECT_EQ(characterCount(QString()), 0);
}

}  // namespace
}  // namespace vardel
