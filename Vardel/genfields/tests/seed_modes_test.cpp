// Seed modes, the seed of a record's text, the seed field's text, the random draw and the batch
// sequences of both backends.

#include "Vardel/genfields/seed_modes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

namespace vardel {
namespace {

using comfyui::AnyCodableValue;
// The largest seed a signed 64-bit integer holds, 9223372036854775807. The tests use it as the
// start from which counting up wraps to 0.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Hands out the given draws in order, then fails the test.
SeedRandomSource scripted(std::deque<std::int64_t> draws) {
    // The queue sits behind a shared pointer so that copies of the returned function draw from one
    // sequence, and so that the lambda can remove entries without being mutable.
    auto queue = std::make_shared<std::deque<std::int64_t>>(std::move(draws));
    return [queue] {
        if (queue->empty()) {
            ADD_FAILURE() << "more random draws than scripted";
            // ADD_FAILURE records the failure but does not leave the function, so a value must
            // still be returned before front() is reached on an empty queue. The explicit type
            // matches the other return, which the lambda's deduced return type requires.
            return std::int64_t{0};
        }
        const std::int64_t v = queue->front();
        queue->pop_front();
        return v;
    };
}

// The text must be digits with at most one sign before them. Spaces are not trimmed, which differs
// from integerValue further down, where " 42\n" gives 42.
TEST(SeedValue, ReadsOnlyPlainNonNegativeDecimals) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // "-0" passes because its value is 0 and so not negative, while "-5" does not. The largest
    // 64-bit value is read and the number one above it gives nothing; it is neither clamped nor
    // wrapped.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-0", 0},
        {"0", 0},
        {"-5", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4 2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-4", std::nullopt},
        {"12345678901234567890", std::nullopt},  // twenty digits
        {"0x2A", std::nullopt},
        {"2A", std::nullopt},
        {"1e3", std::nullopt},
        {"9223372036854775807", kMax},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"\u0664\u0662", std::nullopt},  // Arabic-Indic digits
    };
    // The quotes around the text make leading and trailing spaces visible in a failure message.
    for (const Case& c : cases) EXPECT_EQ(seedValue(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SeedMode, StoredModeIsReadOnlyFromAnExactRawText) {
    struct Case {
        std::optional<AnyCodableValue> stored;
        SeedMode expected;
    };
    // Whatever is not exactly one of the known raw texts falls back to random, including a
    // different case, a leading space and values that are not texts.
    const Case cases[] = {
        {std::nullopt, SeedMode::random},
        {AnyCodableValue("fixed"), SeedMode::fixed},
        {AnyCodableValue("increment"), SeedMode::increment},
        {AnyCodableValue("decrement"), SeedMode::decrement},
        {AnyCodableValue("Fixed"), SeedMode::random},
        {AnyCodableValue(" fixed"), SeedMode::random},
        {AnyCodableValue(1), SeedMode::random},
        {AnyCodableValue(true), SeedMode::random},
    };
    for (const Case& c : cases) {
        GenerationValues values{{"seed", AnyCodableValue(7)}};
        if (c.stored) values["seed_mode"] = *c.stored;
        EXPECT_EQ(seedMode("seed", values), c.expected);
    }
    // The key is the parameter's id followed by "_mode".
    EXPECT_EQ(seedModeKey("noise_seed"), "noise_seed_mode");
    EXPECT_EQ(seedMode("noise_seed", {{"noise_seed_mode", AnyCodableValue("fixed")}}), SeedMode::fixed);
    // "seed_mode" belongs to the parameter "seed". It must not leak into "noise_seed", which has
    // no mode stored here and so stays random.
    EXPECT_EQ(seedMode("noise_seed", {{"seed_mode", AnyCodableValue("fixed")}}), SeedMode::random);
}

TEST(SeedMode, HelpTextsSayWhatAClickAndAHoldDo) {
    EXPECT_EQ(seedModeHelpText(SeedMode::random),
              "Seed unlocked: every image gets a new random seed. Click to lock; hold for Increment and Decrement.");
    EXPECT_EQ(seedModeHelpText(SeedMode::increment),
              "Seed counts up: each image uses the next seed. Click to unlock; hold for Increment and Decrement.");
    // A locked seed counts up within a batch: the text says so instead of promising one seed.
    EXPECT_EQ(seedModeHelpText(SeedMode::fixed),
              "Seed locked: the first image uses this seed, the next ones the seeds after it. Click to unlock; hold for "
              "Increment and Decrement.");
    std::vector<std::string> titles;
    for (SeedMode m : allSeedModes()) titles.emplace_back(seedModeTitle(m));
    // The titles are compared as a list, so the order of allSeedModes is checked too: Fixed stands
    // first although random is the mode used when nothing is stored.
    EXPECT_EQ(titles, (std::vector<std::string>{"Fixed", "Random", "Increment", "Decrement"}));
    EXPECT_EQ(seedModeSymbol(SeedMode::random), "lock.open");
    EXPECT_EQ(seedModeSymbol(SeedMode::fixed), "lock.fill");
}

TEST(IntegerValue, ConvertsEachKindOfValue) {
    struct Case {
        std::optional<AnyCodableValue> value;
        std::optional<std::int64_t> expected;
    };
    // Doubles round to the nearest integer with halves going away from zero, so 2.5 gives 3 and
    // -2.5 gives -3. A text gets no rounding: "4.2" is no integer. 9223372036854775808.0 is 2^63,
    // one above the largest value, and is refused.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {AnyCodableValue(7), 7},
        {AnyCodableValue(2.5), 3},
        {AnyCodableValue(-2.5), -3},
        {AnyCodableValue(1e30), std::nullopt},
        {AnyCodableValue(9223372036854775808.0), std::nullopt},
        {AnyCodableValue(std::nan("")), std::nullopt},
        {AnyCodableValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {AnyCodableValue(" 42\n"), 42},
        {AnyCodableValue("-5"), -5},
        {AnyCodableValue("+7"), 7},
        {AnyCodableValue("4.2"), std::nullopt},
        {AnyCodableValue(""), std::nullopt},
        {AnyCodableValue(true), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(integerValue(c.value ? &*c.value : nullptr), c.expected);
}

TEST(SeedFieldText, ShowsWhatTheSeedHolds) {
    struct Case {
        AnyCodableValue value;
        std::string expected;
    };
    // Here a double is cut toward zero, not rounded as in integerValue: 41.9 shows 41 and -0.5
    // shows 0, while -3.5 stays negative and shows nothing. Values too large, infinity included,
    // show the largest seed; NaN shows nothing.
    const Case cases[] = {
        {AnyCodableValue("12a"), "12a"},
        {AnyCodableValue(42), "42"},
        {AnyCodableValue(-1), ""},
        {AnyCodableValue(41.9), "41"},
        {AnyCodableValue(-0.5), "0"},
        {AnyCodableValue(-3.5), ""},
        {AnyCodableValue(std::nan("")), ""},
        {AnyCodableValue(1e30), "9223372036854775807"},
        {AnyCodableValue(std::numeric_limits<double>::infinity()), "9223372036854775807"},
        {AnyCodableValue(true), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(seedFieldText(c.value), c.expected);
}

TEST(NewRandomSeed, NeverRepeatsTheCurrentSeedAndUnlocks) {
    GenerationValues values{{"seed", AnyCodableValue(7)}, {"seed_mode", AnyCodableValue("increment")}};
    // The first two draws equal the current seed 7 and are discarded; 9 is the first that differs.
    // The stored mode changes from increment to random along with the seed.
    const std::int64_t drawn = applyNewRandomSeed(values, "seed", 7, scripted({7, 7, 9}));
    EXPECT_EQ(drawn, 9);
    EXPECT_EQ(values.at("seed"), AnyCodableValue(std::int64_t{9}));
    EXPECT_EQ(values.at("seed_mode"), AnyCodableValue("random"));
    // Without a current seed the first draw is taken.
    GenerationValues fresh;
    EXPECT_EQ(applyNewRandomSeed(fresh, "seed", std::nullopt, scripted({7})), 7);
}

// The upper bound is 2^31 - 1, far below what the seed's type can hold. The draws are real random
// numbers, so the loop samples the range and does not depend on particular values.
TEST(NewRandomSeed, SystemDrawsStayIn31Bits) {
    const SeedRandomSource random = systemSeedRandomSource();
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t v = random();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 2147483647);
    }
}

TEST(AdvanceSeeds, EachModeAcrossABatchOfThree) {
    struct Case {
        SeedMode mode;
        std::int64_t start;
        std::vector<std::int64_t> sent;   // the seeds the three images go out with
        std::optional<std::int64_t> after;  // the working value after the last image
    };
    // Counting down stops at 0, so 1 gives 1, 0, 0. Counting up wraps: after the largest seed come
    // 0 and 1, and 2 is left as the next value.
    const Case cases[] = {
        {SeedMode::fixed, 100, {100, 101, 102}, 102},  // the last image leaves the working value alone
        {SeedMode::increment, 100, {100, 101, 102}, 103},
        {SeedMode::decrement, 1, {1, 0, 0}, 0},
        {SeedMode::increment, kMax, {kMax, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        GenerationValues working{{"seed", AnyCodableValue(c.start)}};
        const BatchSeedParameter parameters[] = {{"seed", c.mode}};
        std::vector<std::int64_t> sent;
        for (int image = 0; image < 3; ++image) {
            // This has to be a copy: advanceSeeds writes to the working values while it reads what
            // the image was sent with, and a reference would make the two the same map.
            const GenerationValues resolved = working;  // what the image was sent with
            sent.push_back(*resolved.at("seed").asInt());
            // The flag marks the last image, after which a fixed seed is no longer advanced: it
            // goes 100, 101, 102 and stays. The empty script makes the test fail if one of these
            // modes draws a random number.
            advanceSeeds(working, resolved, parameters, image == 2, scripted({}));
        }
        EXPECT_EQ(sent, c.sent) << rawValue(c.mode);
        EXPECT_EQ(working.at("seed").asInt() ? std::optional(*working.at("seed").asInt()) : std::nullopt, c.after)
            << rawValue(c.mode);
    }
}

// The new values come from what was sent, since the working map starts empty. The text "55" is not
// parsed: it counts as 0, so increment stores 1 and not 56. The single scripted draw goes to "b",
// whose sent value 10 plays no part.
TEST(AdvanceSeeds, ASeedSentAsTextCountsAsZeroAndRandomDraws) {
    GenerationValues working;
    const GenerationValues sent{{"a", AnyCodableValue("55")}, {"b", AnyCodableValue(10)}};
    const BatchSeedParameter parameters[] = {{"a", SeedMode::increment}, {"b", SeedMode::random}};
    advanceSeeds(working, sent, parameters, false, scripted({1234}));
    EXPECT_EQ(working.at("a"), AnyCodableValue(std::int64_t{1}));
    EXPECT_EQ(working.at("b"), AnyCodableValue(std::int64_t{1234}));
}

TEST(BatchSeeds, SequencesAndNextValues) {
    struct Case {
        SeedMode mode;
        std::int64_t start;
        int count;
        std::vector<std::int64_t> seeds;
        std::optional<std::int64_t> next;
    };
    // An empty next value means that the mode proposes no new seed, which is the case for fixed. A
    // count of 0 or below still yields one seed, so a count of -3 from 42 gives 42 with 43 as the
    // next.
    const Case cases[] = {
        {SeedMode::increment, 42, 1, {42}, 43},
        {SeedMode::decrement, 42, 1, {42}, 41},
        {SeedMode::fixed, 42, 1, {42}, std::nullopt},
        {SeedMode::fixed, 42, 0, {42}, std::nullopt},
        {SeedMode::increment, 42, -3, {42}, 43},
        {SeedMode::fixed, 10, 4, {10, 11, 12, 13}, std::nullopt},
        {SeedMode::increment, 10, 4, {10, 11, 12, 13}, 14},
        {SeedMode::decrement, 10, 4, {10, 9, 8, 7}, 6},
        {SeedMode::decrement, 1, 3, {1, 0, 0}, 0},
        {SeedMode::increment, kMax, 2, {kMax, 0}, 1},
        {SeedMode::fixed, kMax, 3, {kMax, 0, 1}, std::nullopt},
        {SeedMode::increment, kMax, 1, {kMax}, 0},
        {SeedMode::increment, -5, 2, {0, 1}, 2},  // a negative field value counts as 0
    };
    for (const Case& c : cases) {
        const BatchSeeds result = batchSeeds(c.mode, c.start, c.count, scripted({}));
        EXPECT_EQ(result.seeds, c.seeds) << rawValue(c.mode) << " from " << c.start << " x" << c.count;
        EXPECT_EQ(result.next, c.next) << rawValue(c.mode) << " from " << c.start << " x" << c.count;
    }
}

TEST(BatchSeeds, RandomKeepsTheFirstSeedAndDrawsTheRest) {
    const BatchSeeds result = batchSeeds(SeedMode::random, 99, 3, scripted({5, 6, 7}));
    // The first image uses the seed of the field, so three images need two draws, and the third
    // draw, 7, becomes the next value.
    EXPECT_EQ(result.seeds, (std::vector<std::int64_t>{99, 5, 6}));
    EXPECT_EQ(result.next, 7);
    const BatchSeeds real = batchSeeds(SeedMode::random, kMax, 50);
    EXPECT_EQ(real.seeds.front(), kMax);
    // The check starts at the second seed because the first is the given one. It is kept as it is,
    // even though it lies far above the 31-bit range of the system's draws.
    for (std::size_t i = 1; i < real.seeds.size(); ++i) {
        EXPECT_GE(real.seeds[i], 0);
        EXPECT_LE(real.seeds[i], 2147483647);
    }
    ASSERT_TRUE(real.next);
    EXPECT_LE(*real.next, 2147483647);
}

}  // namespace
}  // namespace vardel
