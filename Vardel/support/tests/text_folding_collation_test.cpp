#include "Vardel/support/text_folding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vardel {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// The ASCII shortcut must give the collator's answer exactly: the order is stored in indexes.
void expectSameAsCollator(const std::string& a, const std::string& b) {
    EXPECT_EQ(sign(localizedStandardCompare(a, b)), sign(localizedStandardCollatorCompare(a, b)))
        << '"' << a << "\" vs \"" << b << '"';
    EXPECT_EQ(sign(localizedStandardCompare(b, a)), sign(localizedStandardCollatorCompare(b, a)))
        << '"' << b << "\" vs \"" << a << '"';
}

TEST(StandardCollationTest, FileNameOrderMatchesTheCollator) {
    // expected: the sign of the answer, or any when only agreement with the collator counts.
    constexpr int any = 2;
    struct Case {
        std::string a, b;
        int expected;
    };
    const std::vector<Case> cases = {
        // digit runs as numbers, leading zeros ignored
        {"tag2", "tag10", -1},
        {"render9.png", "render10.png", -1},
        {"a01", "a1", 0},
        {"a0", "a00", 0},
        {"a007b", "a7c", -1},
        {"1.5", "1.10", -1},
        {"x9", "x10a", -1},
        {"12345678901234567890", "12345678901234567891", -1},
        {"file 2", "file10", -1},
        // case is not a difference; ties compare equal
        {"Abc", "abc", 0},
        {"File10.PNG", "file10.png", 0},
        {"B", "a", 1},
        {"ZEBRA", "apple", 1},
        // punctuation, space and symbols in the collator's order
        {"a_b", "a-b", any},
        {"a b", "ab", any},
        {"a.png", "a-1.png", any},
        {"~", "$", any},
        {"[x]", "(x)", any},
        {"a/b", "a b", any},
        {"#1", "1", any},
        {"9", "a", -1},
        // prefixes and empty texts
        {"ab", "abc", -1},
        {"", "a", -1},
        {"", "", 0},
        {"0", "", 1},
        // left to the collator: control characters, long digit runs, text beyond ASCII
        {"a\tb", "ab", any},
        {"a\x01" "b", "ab", any},
        {std::string(70, '1'), std::string(69, '1') + "2", -1},
        {"caf\xC3\xA9", "cafe", 1},
        {"\xC3\x89t\xC3\xA9", "ete", 1},
    };
    for (const auto& c : cases) {
        expectSameAsCollator(c.a, c.b);
        if (c.expected != any) {
            EXPECT_EQ(sign(localizedStandardCompare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        }
    }
}

TEST(StandardCollationTest, EveryPairOfPrintableCharactersMatchesTheCollator) {
    for (int x = 0; x < 0x80; ++x)
        for (int y = 0; y < 0x80; ++y) {
            const std::string a(1, static_cast<char>(x)), b(1, static_cast<char>(y));
            ASSERT_EQ(sign(localizedStandardCompare(a, b)), sign(localizedStandardCollatorCompare(a, b)))
                << x << " vs " << y;
            ASSERT_EQ(sign(localizedStandardCompare("f" + a + "0", "f" + b + "00")),
                      sign(localizedStandardCollatorCompare("f" + a + "0", "f" + b + "00")))
                << x << " vs " << y;
        }
}

TEST(StandardCollationTest, RandomFileNamesMatchTheCollator) {
    // File-name-like texts from a small alphabet, so that ties and digit runs are frequent, then
    // from every printable character and a tab.
    std::string printable = "\t";
    for (char c = 0x20; c < 0x7F; ++c) printable += c;
    std::mt19937 random(20261216);
    std::uniform_int_distribution<std::size_t> length(0, 9);
    std::string alphabet = "aAbBzZ00019 -_./()~$#x";
    const auto make = [&] {
        std::string s(length(random), ' ');
        for (char& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        return s;
    };
    int mismatches = 0;
    for (int i = 0; i < 200000 && mismatches < 10; ++i) {
        if (i == 100000) alphabet = printable;
        const std::string a = make();
        // Half of the pairs share a beginning, as the paths of one folder do.
        const std::string b = (i % 2 == 0) ? a.substr(0, a.size() / 2) + make() : make();
        if (sign(localizedStandardCompare(a, b)) != sign(localizedStandardCollatorCompare(a, b))) {
            ++mismatches;
            ADD_FAILURE() << '"' << a << "\" vs \"" << b << '"';
        }
    }
}

}  // namespace
}  // namespace vardel
