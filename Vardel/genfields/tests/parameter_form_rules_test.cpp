// The parameter form's order, pairs, step grid, range texts, help and shown texts.

#include "Vardel/genfields/parameter_form_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace vardel {
namespace {

using comfyui::AnyCodableValue;
using Kind = ParameterType::Kind;

// Builds a parameter on the fixed node "1" with the id doubling as its label, so a test names a
// parameter once and can recognise it in a result. Without a default argument the default is an
// empty AnyCodableValue.
TemplateParameter param(std::string id, std::string fieldName, ParameterType type,
                        AnyCodableValue defaultValue = AnyCodableValue()) {
    TemplateParameter p;
    // The id is copied here because the label takes the same text on the next line; a move would
    // leave the label with an unspecified string.
    p.id = id;
    p.label = id;
    p.nodeID = "1";
    p.fieldName = std::move(fieldName);
    p.type = std::move(type);
    p.defaultValue = std::move(defaultValue);
    return p;
}

// The default of 0 ignores the range, so integer("one", "steps", 5, 5) has a default outside its
// own bounds. Tests that depend on the default pass one of their own.
TemplateParameter integer(std::string id, std::string field, std::int64_t lo, std::int64_t hi, AnyCodableValue def = 0) {
    return param(std::move(id), std::move(field), ParameterType::integer(lo, hi), std::move(def));
}
// The default is written 0.0 so that the value holds a double; a plain 0 would make it an integer
// value in a number field.
TemplateParameter number(std::string id, std::string field, double lo, double hi, AnyCodableValue def = 0.0) {
    return param(std::move(id), std::move(field), ParameterType::number(lo, hi), std::move(def));
}

std::vector<std::string> ids(const std::vector<TemplateParameter>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id);
    return out;
}

// Writes a row as its first id, followed by "+" and the second id when the row holds a pair:
// "steps+cfg" is one row, "seed" is a row with one parameter.
std::vector<std::string> rowTexts(const std::vector<ParameterRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.first.id + (r.second ? "+" + r.second->id : ""));
    return out;
}

// Checks the group order and also that a group keeps the order its parameters came in: vae stays
// before ckpt, width before prefix, and steps, seed, cfg, sampler keep their places although other
// groups were taken out from between them.
TEST(ParameterOrder, PromptsModelsOthersThenSampling) {
    const std::vector<TemplateParameter> ps{
        integer("steps", "steps", 1, 150, 20),
        param("seed", "seed", ParameterType::of(Kind::seed)),
        number("cfg", "cfg", 0, 30, 7.0),
        param("prompt", "text", ParameterType::of(Kind::text)),
        param("vae", "vae_name", ParameterType::of(Kind::vae)),
        integer("width", "width", 64, 2048, 1024),
        param("sampler", "sampler_name", ParameterType::of(Kind::sampler)),
        param("ckpt", "ckpt_name", ParameterType::of(Kind::checkpoint)),
        param("prefix", "filename_prefix", ParameterType::of(Kind::string)),
    };
    EXPECT_EQ(ids(orderedParameters(ps)),
              (std::vector<std::string>{"prompt", "vae", "ckpt", "width", "prefix", "steps", "seed", "cfg", "sampler"}));
    // The example of the form: prompt first, then steps with cfg in one row, then seed.
    const auto rows = parameterRows(orderedParameters({ps[0], ps[1], ps[2], ps[3]}));
    // After ordering, the four stand as prompt, steps, seed, cfg. The partner does not have to be
    // the next one: cfg is pulled up past seed to join steps, and seed then gets a row of its own.
    EXPECT_EQ(rowTexts(rows), (std::vector<std::string>{"prompt", "steps+cfg", "seed"}));
}

// Pairing looks forward from the leader, which is width, steps or the sampler. When height, cfg or
// scheduler comes first it gets its own row, and the leader after it finds no partner, so the
// order given to parameterRows matters.
TEST(ParameterRows, PairsEachLeaderWithItsFirstFreePartner) {
    struct Case {
        std::string name;
        std::vector<TemplateParameter> parameters;  // in the order given to the pairing
        std::vector<std::string> rows;
    };
    // A partner is used up by the first leader that takes it. With w1, w2 and h, w1 takes h and w2
    // stays alone; with w, h1 and h2, w takes h1 and h2 becomes its own row.
    const Case cases[] = {
        {"width and height", {integer("w", "width", 64, 2048), integer("h", "height", 64, 2048)}, {"w+h"}},
        {"two heights",
         {integer("w", "width", 64, 2048), integer("h1", "height", 64, 2048), integer("h2", "height", 64, 2048)},
         {"w+h1", "h2"}},
        {"height before width", {integer("h", "height", 64, 2048), integer("w", "width", 64, 2048)}, {"h", "w"}},
        {"cfg before steps", {number("cfg", "cfg", 0, 30), integer("steps", "steps", 1, 150)}, {"cfg", "steps"}},
        {"ComfyUI's sampler_name with scheduler",
         {param("sa", "sampler_name", ParameterType::of(Kind::sampler)),
          param("sc", "scheduler", ParameterType::of(Kind::scheduler))},
         {"sa+sc"}},
        {"scheduler before sampler",
         {param("sc", "scheduler", ParameterType::of(Kind::scheduler)),
          param("sa", "sampler", ParameterType::of(Kind::sampler))},
         {"sc", "sa"}},
        {"two widths, one height",
         {integer("w1", "width", 64, 2048), integer("w2", "width", 64, 2048), integer("h", "height", 64, 2048)},
         {"w1+h", "w2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rowTexts(parameterRows(c.parameters)), c.rows) << c.name;
    // A sampler pairs by field name: "sampler" with "scheduler".
    auto sa = param("sa", "sampler", ParameterType::of(Kind::sampler));
    auto sc = param("sc", "scheduler", ParameterType::of(Kind::scheduler));
    // In the table the field "sampler" comes after its scheduler and forms no pair. Placed first,
    // it leads one just as "sampler_name" does.
    EXPECT_EQ(rowTexts(parameterRows({sa, sc})), (std::vector<std::string>{"sa+sc"}));
    // A parameter whose partner is itself is never paired with itself.
    auto odd = integer("x", "width", 0, 10);
    EXPECT_EQ(rowTexts(parameterRows({odd})), (std::vector<std::string>{"x"}));
}

// Width and height step by 8 while steps moves by 1, though all three are integers. For the two
// number fields a span of 1 gives 0.05 and a span of 30 gives 0.5.
TEST(NumberStep, GridByTypeFieldAndSpan) {
    EXPECT_EQ(numberStep(integer("w", "width", 64, 2048)), 8);
    EXPECT_EQ(numberStep(integer("h", "height", 64, 2048)), 8);
    EXPECT_EQ(numberStep(integer("s", "steps", 1, 150)), 1);
    // This compares doubles exactly, so the step has to equal the literal 0.05; a value that is
    // merely close would fail here.
    EXPECT_EQ(numberStep(number("d", "denoise", 0, 1)), 0.05);
    EXPECT_EQ(numberStep(number("c", "cfg", 0, 30)), 0.5);
}

// Runs steppedValue on a map that holds at most this one value. Passing nullopt leaves the map
// empty, which is how the tests reach the path that starts from the parameter's default. An empty
// result means that there is nothing to store.
std::optional<AnyCodableValue> step(const TemplateParameter& p, std::optional<AnyCodableValue> stored, int delta) {
    GenerationValues values;
    if (stored) values[p.id] = *stored;
    return steppedValue(p, values, delta);
}

// The value is brought to the grid, moved by one step and then held to the range. For 0.33 on a
// grid of 0.05 that means 0.35 first and 0.40 after the step; adding without snapping would give
// 0.38.
TEST(SteppedValue, SnapsToTheGridMovesOneStepAndClamps) {
    // The default 1024 differs from the stored 1000, so the result shows where a step started:
    // 1008 or 992 comes from the stored value, 1032 or 1016 from the default.
    const auto width = integer("w", "width", 64, 2048, 1024);
    const auto denoise = number("d", "denoise", 0, 1, 1.0);
    const auto cfg = number("c", "cfg", 1, 30, 7.0);
    struct Case {
        std::string name;
        TemplateParameter p;
        std::optional<AnyCodableValue> stored;
        int delta;
        AnyCodableValue expected;
    };
    // Clamping comes after the step: 9e30 stepped down gives 2048, where clamping first would give
    // 2040, and -9e30 stepped up gives 64, not 72. NaN and infinity are not clamped at all; they
    // count as no number, and the step starts from the default.
    const Case cases[] = {
        {"1000 up", width, AnyCodableValue(1000), +1, AnyCodableValue(std::int64_t{1008})},
        {"1000 down", width, AnyCodableValue(1000), -1, AnyCodableValue(std::int64_t{992})},
        {"max up", width, AnyCodableValue(2048), +1, AnyCodableValue(std::int64_t{2048})},
        {"min down", width, AnyCodableValue(64), -1, AnyCodableValue(std::int64_t{64})},
        {"typed text", width, AnyCodableValue(" 1000 "), +1, AnyCodableValue(std::int64_t{1008})},
        {"not a number: from the default", width, AnyCodableValue("wide"), +1, AnyCodableValue(std::int64_t{1032})},
        {"nothing stored: from the default", width, std::nullopt, -1, AnyCodableValue(std::int64_t{1016})},
        {"9e30 stepped", width, AnyCodableValue("9e30"), +1, AnyCodableValue(std::int64_t{2048})},
        {"9e30 stepped down", width, AnyCodableValue(9e30), -1, AnyCodableValue(std::int64_t{2048})},
        {"-9e30 stepped up", width, AnyCodableValue(-9e30), +1, AnyCodableValue(std::int64_t{64})},
        {"NaN from the default", cfg, AnyCodableValue(std::nan("")), +1, AnyCodableValue(7.5)},
        {"infinity from the default", cfg, AnyCodableValue(std::numeric_limits<double>::infinity()), -1,
         AnyCodableValue(6.5)},
        {"0.33 up snaps to 0.35", denoise, AnyCodableValue(0.33), +1, AnyCodableValue(0.4)},
        {"comma decimal", denoise, AnyCodableValue("0,5"), -1, AnyCodableValue(0.45)},
        {"double max", denoise, AnyCodableValue(1.0), +1, AnyCodableValue(1.0)},
        {"an int value in a double field", cfg, AnyCodableValue(7), +1, AnyCodableValue(7.5)},
    };
    for (const Case& c : cases) {
        const auto got = step(c.p, c.stored, c.delta);
        ASSERT_TRUE(got) << c.name;
        if (const double* d = c.expected.asDouble()) {
            // The result must be a double whenever the expected value is one, so the integer 7
            // stored in the cfg field has to come back as the double 7.5.
            ASSERT_TRUE(got->asDouble()) << c.name;
            // Sums on a decimal grid carry rounding errors, since 0.05 has no exact binary form,
            // so doubles are compared within a small tolerance. Integers go through the exact
            // comparison below.
            EXPECT_NEAR(*got->asDouble(), *d, 1e-12) << c.name;
        } else {
            EXPECT_EQ(*got, c.expected) << c.name;
        }
    }
}

TEST(SteppedValue, SizeTextsInANumberFieldAreNoNumbers) {
    // A width field holding a pasted size: none of these is a width, so the text shows as typed
    // and a step starts from the default (1024) instead of reading a number out of it.
    const auto width = integer("w", "width", 64, 2048, 1024);
    for (const char* text : {"1024x768", "\u00d7768", "1\u00d72\u00d73", "1024\u00d7768", "768 ", "0x400"}) {
        GenerationValues values{{"w", AnyCodableValue(text)}};
        // The field shows the stored text unchanged, including the trailing space of "768 ", even
        // where a step can read a number from it.
        EXPECT_EQ(numberFieldText(width, values), text);
        const auto stepped = steppedValue(width, values, +1);
        ASSERT_TRUE(stepped) << text;
        // "768 " is the one text here that is a number once its space is trimmed, so it steps to
        // 768 + 8 = 776. The others give 1032, the default 1024 plus one step.
        const std::int64_t expected = std::string(text) == "768 " ? 776 : 1032;
        EXPECT_EQ(*stepped, AnyCodableValue(expected)) << text;
    }
}

TEST(SteppedValue, ARangeThatCannotBeSteppedStoresNothing) {
    // Min above max: there is no value to step to, so nothing is stored and the field offers no steps.
    const auto reversed = integer("w", "width", 2048, 64, 1024);
    EXPECT_FALSE(hasSteppableRange(reversed));
    // The stored 1000 lies between 64 and 2048, yet it is refused: reversed bounds are not swapped
    // into order. The same holds below for a default of 3.0 between 5 and 1.
    EXPECT_FALSE(step(reversed, AnyCodableValue(1000), +1));
    const auto reversedDouble = number("c", "cfg", 5, 1, 3.0);
    EXPECT_FALSE(step(reversedDouble, std::nullopt, -1));
    // Equal bounds still count as steppable. The helper's default of 0 lies below the range, and
    // the step up from it is clamped to the single allowed value, 5.
    EXPECT_TRUE(hasSteppableRange(integer("one", "steps", 5, 5)));
    EXPECT_EQ(*step(integer("one", "steps", 5, 5), std::nullopt, +1), AnyCodableValue(std::int64_t{5}));
    // The whole 64-bit range steps without overflowing.
    const auto huge = integer("big", "steps", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    // The limit must come back exactly. A detour through double would round 2^63 - 1 up to 2^63,
    // which is no longer a valid 64-bit integer.
    EXPECT_EQ(*step(huge, AnyCodableValue(std::numeric_limits<std::int64_t>::max()), +1),
              AnyCodableValue(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(*step(huge, AnyCodableValue(std::numeric_limits<std::int64_t>::min()), -1),
              AnyCodableValue(std::numeric_limits<std::int64_t>::min()));
    // Only numbers step.
    EXPECT_FALSE(step(param("p", "text", ParameterType::of(Kind::string)), std::nullopt, +1));
}

// The escapes are an en dash between the bounds and a middle dot before the default. A double
// without a fraction is written without decimals, so the upper bound 30.0 reads "30" and the
// default "1,0" reads "1".
TEST(RangeText, WholeNumbersPlainOthersShortest) {
    EXPECT_EQ(rangeText(integer("s", "steps", 1, 150, 20)), "Range 1\u2013150 \u00b7 default 20");
    // A default written as a text with a decimal comma.
    EXPECT_EQ(rangeText(number("d", "denoise", 0, 1, AnyCodableValue("1,0"))), "Range 0\u20131 \u00b7 default 1");
    EXPECT_EQ(rangeText(number("c", "cfg", 0.5, 30, 7.25)), "Range 0.5\u201330 \u00b7 default 7.25");
    EXPECT_EQ(rangeText(number("c", "cfg", 0, 1, 0.1)), "Range 0\u20131 \u00b7 default 0.1");
    // A default that is no number falls back to the minimum.
    EXPECT_EQ(rangeText(integer("s", "steps", 4, 8, AnyCodableValue("many"))), "Range 4\u20138 \u00b7 default 4");
    // A boolean is not read as 1 or 0. The text falls back to the minimum, just as it does for
    // "many".
    EXPECT_EQ(rangeText(integer("s", "steps", 4, 8, AnyCodableValue(true))), "Range 4\u20138 \u00b7 default 4");
    // A whole number beyond the 64-bit range is written out in full, without an exponent. No
    // double equals 9e30 exactly, so the digits are those of the nearest one.
    EXPECT_EQ(formNumberText(9e30), "8999999999999999897486646837248");
    // The label's info is the range text, a blank line and the field's help. Width has no help, so
    // its info below ends after the range, without an empty paragraph.
    EXPECT_EQ(numberLabelInfo(integer("s", "steps", 1, 150, 20)),
              "Range 1\u2013150 \u00b7 default 20\n\nRecommended steps; more steps take longer.");
    EXPECT_EQ(numberLabelInfo(integer("w", "width", 64, 2048, 1024)), "Range 64\u20132048 \u00b7 default 1024");
}

// Number fields get their help by field name, the sampler and the weight type by parameter type.
// The sentences are compared in full, so a change of wording has to be made here as well.
TEST(ParameterHelp, ByFieldNameForNumbersAndByType) {
    EXPECT_EQ(parameterHelp(number("c", "cfg", 0, 30)),
              "How closely the image follows the prompt. Higher is more literal, lower is looser and more varied.");
    EXPECT_EQ(parameterHelp(number("d", "denoise", 0, 1)),
              "How much of the starting image is repainted. 1 replaces everything, lower keeps more of the original.");
    EXPECT_EQ(parameterHelp(param("s", "sampler_name", ParameterType::of(Kind::sampler))),
              "The algorithm that turns noise into the image. Different samplers give different detail and speed.");
    EXPECT_EQ(parameterHelp(param("w", "weight_dtype", ParameterType::of(Kind::weightDtype))),
              "Numeric precision the model loads in. Default is safe; fp8 uses less memory but may lose some quality.");
    // "steps" as the field name of a text parameter has no help.
    EXPECT_FALSE(parameterHelp(param("s", "steps", ParameterType::of(Kind::string))));
    EXPECT_FALSE(parameterHelp(param("c", "ckpt", ParameterType::of(Kind::checkpoint))));
}

TEST(FieldTexts, StoredValueOrDefault) {
    const auto cfg = number("c", "cfg", 0, 30, 7.0);
    struct Case {
        std::optional<AnyCodableValue> stored;
        std::string number;
        std::string text;
    };
    // The default appears when nothing is stored; a stored value that cannot be shown, such as
    // NaN, infinity or true, leaves the field empty instead. A whole double keeps its decimal here
    // ("7.0"), unlike in the range text, and fieldText returns nothing but stored texts.
    const Case cases[] = {
        {std::nullopt, "7.0", ""},
        {AnyCodableValue(7.5), "7.5", ""},
        {AnyCodableValue(0.1), "0.1", ""},
        {AnyCodableValue(12), "12", ""},
        {AnyCodableValue("7,5x"), "7,5x", "7,5x"},
        {AnyCodableValue(std::nan("")), "", ""},
        {AnyCodableValue(std::numeric_limits<double>::infinity()), "", ""},
        {AnyCodableValue(true), "", ""},
    };
    for (const Case& c : cases) {
        GenerationValues values;
        if (c.stored) values["c"] = *c.stored;
        EXPECT_EQ(numberFieldText(cfg, values), c.number);
        EXPECT_EQ(fieldText(cfg, values), c.text);
    }
}

TEST(ModelListKind, TheFormOffersEveryListOnce) {
    const auto kinds = allModelListKinds();
    EXPECT_EQ(kinds.size(), 7u);
    // A set drops duplicates, so seven entries in it as well as in the list mean that no list is
    // offered twice.
    EXPECT_EQ(std::set<ModelListKind>(kinds.begin(), kinds.end()).size(), 7u);
    for (const ModelListKind kind : kinds) {
        // Each list the form offers is the list of a parameter type.
        bool named = false;
        // Tries the parameter types one by one until one of them maps to this list. A new kind of
        // list needs its type added here and both counts above raised.
        for (const Kind type : {Kind::checkpoint, Kind::diffusionModel, Kind::sampler, Kind::scheduler,
                                Kind::weightDtype, Kind::clipModel, Kind::vae})
            named = named || ServerModelLists::kindOf(ParameterType::of(type)) == kind;
        EXPECT_TRUE(named);
    }
}

}  // namespace
}  // namespace vardel
