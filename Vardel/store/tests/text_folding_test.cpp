/*
 * Checks substring search under every mix of the case and diacritic options against one reference
 * answer. Generated texts come from fixed seeds, so a failing round comes back on the next run,
 * while a hand-written table pins chosen cases and the reference itself. The last test asks the
 * same question through SQL on an in-memory database, one row per haystack.
 */
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/support/text_folding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace vardel;

namespace {

// What a contains test must answer: both sides folded in full, then a plain search.
bool referenceContains(const std::string& haystack, const std::string& needle, int options) {
    // An empty needle is found at position 0, so it counts as contained in whatever text it is
    // compared with.
    return foldText(haystack, options).find(foldText(needle, options)) != std::string::npos;
}

constexpr int allOptions[] = {foldNone, foldCase, foldDiacritics, foldCase | foldDiacritics};

// Letters at the edges of "A" to "Z" and "a" to "z", and a few texts that fold to something else.
const std::vector<std::string> pieces{"a", "A", "z", "Z", "@", "[", "`", "{", "\x7f", " ", "m", "M",
                                      "é", "É", "ß", "İ", "\u212A", "e\u0301"};

std::string randomText(std::mt19937& random, std::size_t maxPieces, bool asciiOnly) {
    std::string out;
    const std::size_t n = random() % (maxPieces + 1);
    // The first 12 entries of pieces are the single-byte ASCII ones, so a new ASCII entry belongs
    // before "é" and this count must grow with it.
    const std::size_t choices = asciiOnly ? 12 : pieces.size();
    for (std::size_t i = 0; i < n; ++i) out += pieces[random() % choices];
    return out;
}

}  // namespace

TEST(TextContains, AgreesWithFullFoldingOnGeneratedTexts) {
    std::mt19937 random(11);
    for (int round = 0; round < 4000; ++round) {
        // Mostly ASCII haystacks of every length around the eight-byte steps, some with other text.
        const bool ascii = round % 4 != 0;
        const std::string haystack = randomText(random, 40, ascii);
        std::string needle;
        if (round % 3 == 0 && !haystack.empty()) {
            // Cutting the needle out of the haystack makes matches common, which random needles
            // alone would seldom give. The cut counts bytes, so in rounds divisible by 12 it may
            // split a multi-byte letter, and the answers must agree there too. Near the end substr
            // shortens it: 10 bytes, from 8, asking for 5, gives 2.
            const std::size_t from = random() % haystack.size();
            needle = haystack.substr(from, 1 + random() % 6);
        } else {
            needle = randomText(random, 3, round % 5 != 0);
        }
        for (int options : allOptions) {
            const bool expected = referenceContains(haystack, needle, options);
            ASSERT_EQ(textContains(haystack, needle, options), expected)
                << "haystack \"" << haystack << "\" needle \"" << needle << "\" options " << options;
            // This variant takes a needle already folded with the same options, while the haystack
            // is still passed raw.
            ASSERT_EQ(foldedTextContains(haystack, foldText(needle, options), options), expected)
                << "haystack \"" << haystack << "\" needle \"" << needle << "\" options " << options;
        }
    }
}

TEST(TextContains, CapitalsAndOtherTextAcrossWordSteps) {
    struct Case {
        std::string haystack;
        std::string needle;
        int options;
        bool expected;
    };
    // Places the next text at byte 29, so "GOLDEN" covers bytes 29 to 34 and crosses the
    // eight-byte boundary at 32.
    const std::string longAscii(29, 'x');
    // Covers folds that change length ("ß" against "SS"), the Kelvin sign matching "k" by case
    // alone, and "%" and "_" taken literally rather than as wildcards. "@" and "[" sit just
    // outside the capitals and differ from "`" and "{" by the bit that separates "A" from "a", so
    // folding must leave them alone.
    const std::vector<Case> cases{
        {"golden hour, Cinematic", "cinematic", foldCase, true},
        {"golden hour, Cinematic", "cinematic", foldNone, false},
        {"golden hour, Cinematic", "cinematic", foldDiacritics, false},
        {longAscii + "GOLDEN", "golden", foldCase | foldDiacritics, true},
        {longAscii + "Golde", "golden", foldCase, false},
        {longAscii + "Crème", "creme", foldCase | foldDiacritics, true},
        {longAscii + "Crème", "creme", foldCase, false},
        {longAscii + "\u212A", "k", foldCase, true},
        {"Straße " + longAscii, "STRASSE", foldCase, true},
        {"100%_DONE", "%_d", foldCase, true},
        {"a_b", "a%b", foldCase, false},
        {"@[`{", "@[`{", foldCase, true},
        {"@[`{", "`{", foldCase, true},
        {"", "a", foldCase, false},
        {"abc", "", foldCase, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textContains(c.haystack, c.needle, c.options), c.expected) << c.haystack << " / " << c.needle;
        // Holding the reference to the same table keeps the generated tests from agreeing with a
        // wrong yardstick.
        EXPECT_EQ(referenceContains(c.haystack, c.needle, c.options), c.expected) << c.haystack << " / " << c.needle;
    }
}

// The store's SQL function gives the same answers, for text values read from a table as for
// bound ones, empty texts included.
TEST(TextContains, StoreFunctionAgreesWithMemory) {
    SqliteConnection c(":memory:", {});
    // SQLite functions belong to one connection, so this must come before the query that names
    // vardel_contains is prepared.
    registerStoreFunctions(c.handle());
    c.execute("CREATE TABLE t (text TEXT)");
    std::mt19937 random(5);
    std::vector<std::string> haystacks{"", "Golden Hour", std::string(40, 'A') + "é"};
    for (int i = 0; i < 200; ++i) haystacks.push_back(randomText(random, 30, i % 3 != 0));
    auto insert = c.prepare("INSERT INTO t (text) VALUES (?)");
    for (const auto& h : haystacks) {
        insert.bind(1, h);
        insert.run();
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
    }
    const std::vector<std::string> needles{"", "a", "golden h", "AZ", "é", "E", "k", "ss", "@["};
    for (const auto& needle : needles)
        for (int options : allOptions) {
            // Rowid order is insertion order here, which lets row index haystacks directly.
            auto s = c.prepare("SELECT text, vardel_contains(text, ?, ?) FROM t ORDER BY rowid");
            s.bind(1, needle).bind(2, std::int64_t{options});
            std::size_t row = 0;
            while (s.step()) {
                ASSERT_LT(row, haystacks.size());
                EXPECT_EQ(s.columnInt(1) != 0, referenceContains(haystacks[row], needle, options))
                    << "haystack \"" << haystacks[row] << "\" needle \"" << needle << "\" options " << options;
                ++row;
            }
            // Without this, a query that returned too few rows would pass unnoticed.
            EXPECT_EQ(row, haystacks.size());
        }
}
