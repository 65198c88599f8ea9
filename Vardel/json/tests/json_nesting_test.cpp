/*
 * Feeds generated and handwritten JSON text to the nesting check and to the two parsers built for
 * outside text, and pins down both the verdict and the wording of a refusal. The helpers build
 * text of an exact depth or length, so cases can sit right at a bound. The check gives an absent
 * value for accepted text and a message fragment otherwise; the parsers signal refusal with a
 * discarded value and a reason.
 */
#include "Vardel/json/json_nesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vardel {
namespace {

// levels counts containers only, not the scalar in the middle: nested(2) gives [[1]].
std::string nested(int levels, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// flatList(3) gives [0,[],[]]: the depth stays at two however large count gets.
std::string flatList(int count) {
    std::string text = "[0";
    for (int i = 1; i < count; ++i) text += ",[]";
    return text + "]";
}

TEST(JSONNesting, RefusesOnlyWhatNestsDeeperThanTheBound) {
    // The 64 is spelled out, so changing maximumJSONNesting fails this test until the text is
    // updated.
    const std::string refused = "nests its values more than 64 levels deep";
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"arrays at the bound", nested(maximumJSONNesting), true},
        {"arrays one past the bound", nested(maximumJSONNesting + 1), false},
        {"objects one past the bound", nested(maximumJSONNesting + 1, R"({"a":)", "}"), false},
        {"a million levels", nested(1'000'000), false},
        {"a million openings and no end", std::string(1'000'000, '['), false},
        {"brackets inside a string", R"({"a":")" + std::string(1000, '[') + R"("})", true},
        {"escaped quotes do not end the string", R"({"a":"\"[[[[)" + std::string(1000, '{') + R"("})", true},
        {"a long flat list", flatList(100000), true},
        {"siblings never add up", "[" + nested(40) + "," + nested(40) + "]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = jsonNestingProblem(c.text);
        EXPECT_EQ(problem.has_value(), !c.accepted);
        if (problem) {
            EXPECT_EQ(*problem, refused);
        }
    }
}

TEST(JSONNesting, CountsValuesWhenABoundIsGiven) {
    // Every opened array or object and every comma outside strings counts one.
    EXPECT_EQ(jsonNestingProblem("[1,2]", maximumJSONNesting, 2), std::nullopt);
    // One opening plus two commas make three, one past the bound; the line above stops at two.
    EXPECT_EQ(jsonNestingProblem("[1,2,3]", maximumJSONNesting, 2), "holds more than 2 values");
    EXPECT_EQ(jsonNestingProblem(R"(["a,b,c,d"])", maximumJSONNesting, 1), std::nullopt);
    // Without a count bound, even 199,999 counted openings and commas pass.
    EXPECT_EQ(jsonNestingProblem(flatList(100000)), std::nullopt);
    // Whichever bound is passed first decides.
    EXPECT_EQ(jsonNestingProblem("[[[1,2,3]]]", 2, 100), "nests its values more than 2 levels deep");
    // The third comma brings the count to four while the depth is still one, so the count is
    // reported.
    EXPECT_EQ(jsonNestingProblem("[1,2,3,[[[]]]]", 2, 3), "holds more than 3 values");
}

TEST(JSONNesting, ParsesWhatItAcceptsAndSaysWhyItRefuses) {
    std::string reason;
    const auto ok = parseOutsideJSON(R"({"a":[1,{"b":"[["}]})", &reason);
    ASSERT_FALSE(ok.is_discarded());
    EXPECT_EQ(ok["a"][1]["b"], "[[");
    EXPECT_TRUE(reason.empty());

    const auto deep = parseOutsideJSON(nested(1'000'000), &reason);
    EXPECT_TRUE(deep.is_discarded());
    EXPECT_EQ(reason, "The document nests its values more than 64 levels deep");

    // The reason still holds the refusal above, which must not leak into the next check.
    reason.clear();
    const auto broken = parseOutsideOrderedJSON(R"({"a":)", &reason);
    EXPECT_TRUE(broken.is_discarded());
    EXPECT_NE(reason.find("parse error"), std::string::npos) << reason;

    // A sorting parser would put "a" first.
    const auto ordered = parseOutsideOrderedJSON(R"({"z":1,"a":2})");
    ASSERT_FALSE(ordered.is_discarded());
    EXPECT_EQ(ordered.begin().key(), "z");
}

}  // namespace
}  // namespace vardel
